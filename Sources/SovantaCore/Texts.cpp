/*
 * Turns system error numbers and exceptions into Danish reason texts, and formats counts with a
 * dot between groups of three digits. systemErrorText maps each listed errno to a fixed text and
 * otherwise builds a sentence from the number and strerror. exceptionText rethrows an
 * exception_ptr to classify it and sends system_error codes through systemErrorText.
 * programErrorText wraps such a reason into a full sentence, and byteCount builds on
 * groupedNumber.
 */
#include "SovantaCore/Texts.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace sovanta {

// Each case returns at once; only an unlisted number reaches the code after the switch. Every
// label must be a distinct value. A name that equals a listed one on the platform, such as
// EWOULDBLOCK beside EAGAIN where the two are equal, therefore cannot be added as a second case.
std::string systemErrorText(int errorNumber) {
    switch (errorNumber) {
        // The destination: full, read-only, gone or not as the path says.
        case ENOSPC: return "Der er ikke mere plads på drevet";
        // Kept apart from ENOSPC so that the text names the user's quota rather than the whole
        // drive.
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
        case EMLINK: return "For mange links til filen";
        case EACCES: return "Ingen tilladelse";
        case EPERM: return "Handlingen er ikke tilladt";
        case EIO: return "Ind-/uddatafejl (enheden kunne ikke læse eller skrive)";
        case EBUSY: return "Enheden eller filen er optaget";
        case ETXTBSY: return "Programfilen er i brug";
        case EXDEV: return "Filen kan ikke flyttes til et andet drev";
        case ENODATA: return "Der er ingen data at læse";
        case ENOTSUP: return "Handlingen understøttes ikke af filsystemet";
        case EMFILE: return "For mange åbne filer";
        case ENFILE: return "For mange åbne filer i systemet";
        case ENOMEM: return "Der er ikke nok hukommelse";
        case EINVAL: return "Ugyldig værdi";
        case EOVERFLOW: return "Værdien er for stor til datatypen";
        case ESPIPE: return "Filen kan kun læses fortløbende";
        // EUCLEAN, like ERESTART, ENOKEY, EHWPOISON and ERFKILL below, is not a POSIX name, so the
        // file builds only where <cerrno> defines all of them.
        case EUCLEAN: return "Filsystemets struktur er beskadiget og skal repareres";
        // A device or the connection to it that went away.
        case ENODEV: return "Enheden er fjernet";
        case ENXIO: return "Enheden findes ikke længere";
        case ENOTBLK: return "Der kræves en blokenhed";
        case ENOTTY: return "Handlingen passer ikke til enheden";
        case ENOMEDIUM: return "Der er intet medie i drevet";
        case EMEDIUMTYPE: return "Mediet i drevet er af en forkert type";
        case EREMOTEIO: return "Ind-/uddatafejl på fjernenheden";
        case EBADF: return "Filen er ikke længere åben";
        case EBADFD: return "Filbeskrivelsen er i en ugyldig tilstand";
        case ENOTCONN: return "Forbindelsen til filsystemet er afbrudt";
        case ECONNABORTED: return "Forbindelsen blev afbrudt";
        case ESHUTDOWN: return "Forbindelsen til enheden er lukket";
        case ECONNRESET: return "Forbindelsen blev nulstillet af den anden side";
        case ECONNREFUSED: return "Forbindelsen blev afvist";
        case ENOLINK: return "Forbindelsen til fjernenheden er brudt";
        case ETIMEDOUT: return "Enheden svarer ikke (tidsfristen udløb)";
        case EHOSTDOWN: return "Værten er nede";
        case EHOSTUNREACH: return "Værten kan ikke nås";
        case ENETUNREACH: return "Netværket kan ikke nås";
        case ENETDOWN: return "Netværket er nede";
        case ENETRESET: return "Netværket afbrød forbindelsen ved en nulstilling";
        case ESTALE: return "Filen findes ikke længere på netværksdrevet";
        case EPIPE: return "Forbindelsen til modtageren er brudt";
        case EHWPOISON: return "Hukommelsessiden har en hardwarefejl";
        // Processes, memory and the system's own limits.
        case ESRCH: return "Processen findes ikke";
        case EINTR: return "Systemkaldet blev afbrudt";
        case ERESTART: return "Systemkaldet blev afbrudt og skal startes igen";
        case E2BIG: return "Argumentlisten er for lang";
        case ENOEXEC: return "Programfilen har et ukendt format";
        case ECHILD: return "Der er ingen underprocesser";
        case EAGAIN: return "Ressourcen er midlertidigt utilgængelig";
        case EFAULT: return "Ugyldig adresse i hukommelsen";
        case EDOM: return "Tallet er uden for funktionens definitionsområde";
        case ERANGE: return "Resultatet er uden for det tilladte område";
        case EDEADLK: return "En baglås blev undgået";
        case ENOLCK: return "Der er ingen låse til rådighed";
        case ENOSYS: return "Funktionen findes ikke i systemet";
        case EILSEQ: return "Ugyldigt eller ufuldstændigt tegn";
        case EUSERS: return "For mange brugere";
        case ECANCELED: return "Handlingen blev annulleret";
        case EOWNERDEAD: return "Ejeren af låsen er afsluttet";
        case ENOTRECOVERABLE: return "Tilstanden kan ikke genoprettes";
        case ERFKILL: return "Handlingen er ikke mulig, fordi radioen er slået fra";
        case EALREADY: return "Handlingen er allerede i gang";
        case EINPROGRESS: return "Handlingen er nu i gang";
        case ETIME: return "Tiden udløb";
        // Shared libraries, messages, keys and old streams.
        case ENOPKG: return "Pakken er ikke installeret";
        case ELIBACC: return "Et nødvendigt delt bibliotek kan ikke nås";
        case ELIBBAD: return "Et delt bibliotek er beskadiget";
        case ELIBSCN: return "En sektion i et delt bibliotek er beskadiget";
        case ELIBMAX: return "Forsøg på at bruge for mange delte biblioteker";
        case ELIBEXEC: return "Et delt bibliotek kan ikke køres direkte";
        case ENOMSG: return "Der er ingen meddelelse af den ønskede type";
        case EBADMSG: return "Ugyldig meddelelse";
        case EMSGSIZE: return "Meddelelsen er for lang";
        case EIDRM: return "Identifikatoren er fjernet";
        case ENOKEY: return "Den nødvendige nøgle findes ikke";
        case EKEYEXPIRED: return "Nøglen er udløbet";
        case EKEYREVOKED: return "Nøglen er tilbagekaldt";
        case EKEYREJECTED: return "Nøglen blev afvist af tjenesten";
        case ENOSTR: return "Enheden er ikke en strøm";
        case ENOSR: return "Der er ikke flere strømressourcer";
        case ESTRPIPE: return "Fejl i et strømrør";
        case ECHRNG: return "Kanalnummeret er uden for området";
        case EL2NSYNC: return "Niveau 2 er ikke synkroniseret";
        case EL3HLT: return "Niveau 3 er standset";
        case EL3RST: return "Niveau 3 er nulstillet";
        case ELNRNG: return "Linknummeret er uden for området";
        case EUNATCH: return "Protokoldriveren er ikke tilknyttet";
        case ENOCSI: return "Der er ingen CSI-struktur til rådighed";
        case EL2HLT: return "Niveau 2 er standset";
        case EBADE: return "Ugyldig udveksling";
        case EBADR: return "Ugyldig beskrivelse af en anmodning";
        case EXFULL: return "Udvekslingen er fuld";
        case ENOANO: return "Ingen anode";
        case EBADRQC: return "Ugyldig anmodningskode";
        case EBADSLT: return "Ugyldig plads";
        case EBFONT: return "Ugyldigt format i skrifttypefilen";
        case ENOTNAM: return "Ikke en navngiven XENIX-fil";
        case ENAVAIL: return "Der er ingen XENIX-semaforer til rådighed";
        case EISNAM: return "Det er en navngiven fil";
        // Networks and sockets.
        case ENONET: return "Maskinen er ikke på netværket";
        case EREMOTE: return "Objektet ligger på en anden maskine";
        case EADV: return "Fejl ved annoncering";
        case ESRMNT: return "Fejl ved fjernmontering";
        case ECOMM: return "Kommunikationsfejl ved afsendelse";
        case EPROTO: return "Protokolfejl";
        case EMULTIHOP: return "Forsøg på en forbindelse over flere led";
        case EDOTDOT: return "Fejl i fjernfilsystemet (RFS)";
        case ENOTUNIQ: return "Navnet er ikke entydigt på netværket";
        case EREMCHG: return "Fjernadressen er ændret";
        case ENOTSOCK: return "Handlingen kræver en netværkssokkel";
        case EDESTADDRREQ: return "Der kræves en modtageradresse";
        case EPROTOTYPE: return "Protokollen passer ikke til soklen";
        case ENOPROTOOPT: return "Protokollen er ikke tilgængelig";
        case EPROTONOSUPPORT: return "Protokollen understøttes ikke";
        case ESOCKTNOSUPPORT: return "Sokkeltypen understøttes ikke";
        case EPFNOSUPPORT: return "Protokolfamilien understøttes ikke";
        case EAFNOSUPPORT: return "Adressefamilien understøttes ikke af protokollen";
        case EADDRINUSE: return "Adressen er allerede i brug";
        case EADDRNOTAVAIL: return "Adressen kan ikke tildeles";
        case ENOBUFS: return "Der er ikke mere bufferplads";
        case EISCONN: return "Forbindelsen er allerede oprettet";
        case ETOOMANYREFS: return "For mange referencer";
        // Unlisted numbers, 0 among them, leave the switch here and go on below.
        default: break;
    }
    // Zero means no error at all, so it gets a plain unknown-error text rather than a number
    // sentence. Any other unlisted number, say 12345, gives "Systemfejl nr. 12345 (" followed by
    // the system's own text. std::to_string leaves that number ungrouped, unlike groupedNumber.
    if (errorNumber == 0) return "Ukendt fejl";
    return "Systemfejl nr. " + std::to_string(errorNumber) + " (" + std::strerror(errorNumber) + ")";
}

// The outer try is what lets noexcept hold: constructing any returned std::string can itself throw
// std::bad_alloc, and the outer handler catches that failure. The inner try only classifies, and
// every path that matches no case ends at the generic program-error text.
std::string exceptionText(const std::exception_ptr& error) noexcept {
    try {
        try {
            // A null pointer throws nothing, so it also ends at the generic program-error text.
            if (error) std::rethrow_exception(error);
        } catch (const std::bad_alloc&) {
            return "Der var ikke hukommelse nok";
        } catch (const std::system_error& failure) {
            // Only these two categories are read as errno values. A code of another category, such
            // as one from iostreams, could share a number with an unrelated errno, so it falls
            // through to the generic text.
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

std::string programErrorText(const std::string& work, const std::string& reason) {
    // The reason sits between the colon and a final period, and the texts from exceptionText carry
    // no period of their own. With work "Scanningen" and reason "Ingen tilladelse", the result is
    // "Scanningen blev stoppet af en fejl i programmet: Ingen tilladelse."
    return work + " blev stoppet af en fejl i programmet: " + reason + ".";
}

// A separator goes before digit i whenever the digits left from i form whole groups of three. For
// "1234567" (7 digits) that is i = 1 (6 left) and i = 4 (3 left), giving "1.234.567". The reserve
// covers the (n - 1) / 3 separators, since n / 3 is never less.
std::string groupedNumber(uint64_t value) {
    std::string digits = std::to_string(value);
    std::string text;
    text.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        // Without i > 0, a length divisible by three, such as "123456", would start with a dot.
        if (i > 0 && (digits.size() - i) % 3 == 0) text += '.';
        text += digits[i];
    }
    return text;
}

// For INT64_MIN the unsigned negation yields 9223372036854775808, which no int64_t holds, so the
// text is "-9.223.372.036.854.775.808"; negating as int64_t would overflow.
std::string groupedNumber(int64_t value) {
    // The magnitude taken in unsigned arithmetic, so that the smallest value has one too.
    if (value < 0) return "-" + groupedNumber(0 - static_cast<uint64_t>(value));
    return groupedNumber(static_cast<uint64_t>(value));
}

// Only exactly 1 takes the singular: 0 gives "0 bytes" and 1000 gives "1.000 bytes".
std::string byteCount(uint64_t bytes) { return groupedNumber(bytes) + (bytes == 1 ? " byte" : " bytes"); }

}  // namespace sovanta
