#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "SovantaCore/Texts.h"

using namespace sovanta;

// The reasons the user meets most, each in Danish; none of them the
// system's English text.
TEST(Texts, SystemErrorsAreDanish) {
    struct Case {
        int error;
        const char* text;
    };
    const Case cases[] = {
        {ENOSPC, "Der er ikke mere plads på drevet"},
        {EDQUOT, "Der er ikke mere plads til denne bruger på drevet (kvoten er brugt op)"},
        {EFBIG, "Filen er for stor til filsystemet"},
        {EROFS, "Drevet er skrivebeskyttet"},
        {ENOENT, "Filen eller mappen findes ikke"},
        {ENOTDIR, "En del af stien er ikke en mappe"},
        {EISDIR, "Det er en mappe"},
        {EEXIST, "Der findes allerede en fil med det navn"},
        {ENAMETOOLONG, "Navnet er for langt"},
        {EACCES, "Ingen tilladelse"},
        {EPERM, "Handlingen er ikke tilladt"},
        {EIO, "Ind-/uddatafejl (enheden kunne ikke læse eller skrive)"},
        {ENODATA, "Der er ingen data at læse"},
        {ENODEV, "Enheden er fjernet"},
        {ENXIO, "Enheden findes ikke længere"},
        {ENOMEDIUM, "Der er intet medie i drevet"},
        {EBADF, "Filen er ikke længere åben"},
        {ENOTCONN, "Forbindelsen til filsystemet er afbrudt"},
        {ECONNABORTED, "Forbindelsen blev afbrudt"},
        {ESHUTDOWN, "Forbindelsen til enheden er lukket"},
        {ECONNRESET, "Forbindelsen blev nulstillet af den anden side"},
        {ENOLINK, "Forbindelsen til fjernenheden er brudt"},
        {ETIMEDOUT, "Enheden svarer ikke (tidsfristen udløb)"},
        {EHOSTDOWN, "Værten er nede"},
        {EHOSTUNREACH, "Værten kan ikke nås"},
        {ENETUNREACH, "Netværket kan ikke nås"},
        {ENETDOWN, "Netværket er nede"},
        {ESTALE, "Filen findes ikke længere på netværksdrevet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        EXPECT_EQ(systemErrorText(c.error), c.text);
    }
}

// A number without a Danish text of its own keeps the system's text, after
// a Danish sentence that gives the number; none is empty.
TEST(Texts, AnUnknownSystemErrorKeepsTheSystemsText) {
    EXPECT_EQ(systemErrorText(EDOM), std::string("Systemfejl nr. ") + std::to_string(EDOM) + " (" +
                                         std::strerror(EDOM) + ")");
    EXPECT_EQ(systemErrorText(0), "Ukendt fejl");
    EXPECT_EQ(systemErrorText(-7).rfind("Systemfejl nr. -7 (", 0), 0u);
}

TEST(Texts, NumbersAndByteCountsAreGrouped) {
    EXPECT_EQ(groupedNumber(uint64_t{0}), "0");
    EXPECT_EQ(groupedNumber(uint64_t{999}), "999");
    EXPECT_EQ(groupedNumber(uint64_t{1000}), "1.000");
    EXPECT_EQ(groupedNumber(uint64_t{72050632}), "72.050.632");
    EXPECT_EQ(groupedNumber(std::numeric_limits<uint64_t>::max()), "18.446.744.073.709.551.615");
    EXPECT_EQ(groupedNumber(int64_t{-1000}), "-1.000");
    EXPECT_EQ(groupedNumber(std::numeric_limits<int64_t>::min()), "-9.223.372.036.854.775.808");
    EXPECT_EQ(byteCount(0), "0 bytes");
    EXPECT_EQ(byteCount(1), "1 byte");
    EXPECT_EQ(byteCount(122683392), "122.683.392 bytes");
}
