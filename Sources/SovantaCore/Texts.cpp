#include "SovantaCore/Texts.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace sovanta {

std::string systemErrorText(int errorNumber) {
    switch (errorNumber) {
        // The destination: full, read-only, gone or not as the path says.
        case ENOSPC: return "Der er ikke mere plads på drevet";
        case EDQUOT: return "Der er ikke mere plads til denne bruger på drevet (kvoten er brugt op)";
        case EFBIG: return "Filen er for stor til filsystemet";
        case EROFS: return "Drevet er skrivebeskyttet";
        case ENOENT: return "Filen eller mappen findes ikke";
        case ENOTDIR: return "En del af stien er ikke en mappe";
        case EISDIR: return "Det er en mappe";
        case EEXIST: return "Der findes allerede en fil med det navn";
        case ENOTEMPTY: return "Mappen er ikke tom";
        case ENAMETOOLONG: return "Navnet er for langt";
        case ELOOP: return "For mange symbolske links i stien";
        case EACCES: return "Ingen tilladelse";
        case EPERM: return "Handlingen er ikke tilladt";
        case EIO: return "Ind-/uddatafejl (enheden kunne ikke læse eller skrive)";
        case EBUSY: return "Enheden eller filen er optaget";
        case EXDEV: return "Filen kan ikke flyttes til et andet drev";
        case ENODATA: return "Der er ingen data at læse";
        case ENOTSUP: return "Handlingen understøttes ikke af filsystemet";
        case EMFILE:
        case ENFILE: return "For mange åbne filer";
        case ENOMEM: return "Der er ikke nok hukommelse";
        case EINVAL: return "Ugyldig værdi";
        // A device or the connection to it that went away.
        case ENODEV: return "Enheden er fjernet";
        case ENXIO: return "Enheden findes ikke længere";
#ifdef ENOMEDIUM
        case ENOMEDIUM: return "Der er intet medie i drevet";
#endif
        case EBADF: return "Filen er ikke længere åben";
        case ENOTCONN: return "Forbindelsen til filsystemet er afbrudt";
        case ECONNABORTED: return "Forbindelsen blev afbrudt";
        case ESHUTDOWN: return "Forbindelsen til enheden er lukket";
        case ECONNRESET: return "Forbindelsen blev nulstillet af den anden side";
        case ENOLINK: return "Forbindelsen til fjernenheden er brudt";
        case ETIMEDOUT: return "Enheden svarer ikke (tidsfristen udløb)";
        case EHOSTDOWN: return "Værten er nede";
        case EHOSTUNREACH: return "Værten kan ikke nås";
        case ENETUNREACH: return "Netværket kan ikke nås";
        case ENETDOWN: return "Netværket er nede";
        case ESTALE: return "Filen findes ikke længere på netværksdrevet";
        default: break;
    }
    if (errorNumber == 0) return "Ukendt fejl";
    return "Systemfejl nr. " + std::to_string(errorNumber) + " (" + std::strerror(errorNumber) + ")";
}

std::string exceptionText(const std::exception_ptr& error) noexcept {
    try {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::bad_alloc&) {
            return "Der var ikke hukommelse nok";
        } catch (const std::system_error& failure) {
            if (failure.code().category() == std::generic_category() ||
                failure.code().category() == std::system_category())
                return systemErrorText(failure.code().value());
        } catch (...) {
        }
        return "Der opstod en fejl i programmet";
    } catch (...) {
        // Even the text could not be made: no memory for it.
        return {};
    }
}

std::string groupedNumber(uint64_t value) {
    std::string digits = std::to_string(value);
    std::string text;
    text.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += '.';
        text += digits[i];
    }
    return text;
}

std::string groupedNumber(int64_t value) {
    // The magnitude taken in unsigned arithmetic, so that the smallest value has one too.
    if (value < 0) return "-" + groupedNumber(0 - static_cast<uint64_t>(value));
    return groupedNumber(static_cast<uint64_t>(value));
}

std::string byteCount(uint64_t bytes) { return groupedNumber(bytes) + (bytes == 1 ? " byte" : " bytes"); }

}  // namespace sovanta
