#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "SovantaCore/Texts.h"

using namespace sovanta;

// Every error number the system names has a Danish text of its own, never
// the system's English one, nor the sentence kept for numbers it does not
// name; the reasons of a full, read-only or failing destination read as
// written here.
TEST(Texts, SystemErrorsAreDanish) {
    const std::string unnamed = "Unknown error";
    int highest = 0;
    for (int error = 1; error < 4096; ++error)
        if (!std::string(std::strerror(error)).starts_with(unnamed)) highest = error;
    ASSERT_GE(highest, ENOTRECOVERABLE);
    for (int error = 1; error <= highest; ++error) {
        const std::string english = std::strerror(error);
        if (english.starts_with(unnamed)) continue;
        SCOPED_TRACE(std::to_string(error) + " " + english);
        const std::string text = systemErrorText(error);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find(english), std::string::npos) << text;
        EXPECT_FALSE(text.starts_with("Systemfejl nr.")) << text;
    }
    EXPECT_EQ(systemErrorText(ENOSPC), "Der er ikke mere plads på drevet");
    EXPECT_EQ(systemErrorText(EROFS), "Drevet er skrivebeskyttet");
    EXPECT_EQ(systemErrorText(EIO), "Ind-/uddatafejl (enheden kunne ikke læse eller skrive)");
}

// A number the system does not name keeps the system's text, after a
// Danish sentence that gives the number; none is empty.
TEST(Texts, AnUnknownSystemErrorKeepsTheSystemsText) {
    EXPECT_EQ(systemErrorText(4000), std::string("Systemfejl nr. 4000 (") + std::strerror(4000) + ")");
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
