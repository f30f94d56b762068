/*
 * Maps the file-type bits of an st_mode to a Danish noun phrase with its article, for messages
 * naming a file's kind.
 */
#include "SovantaCore/FileKind.h"

#include <sys/stat.h>

namespace sovanta {

std::string fileKindText(mode_t mode) {
    // Masking with S_IFMT drops permission bits; any type not listed gets the generic default.
    switch (mode & S_IFMT) {
    case S_IFREG: return "en almindelig fil";
    case S_IFDIR: return "en mappe";
    case S_IFIFO: return "et navngivet rør (FIFO)";
    case S_IFSOCK: return "en socket";
    case S_IFCHR: return "en tegnenhed";
    case S_IFBLK: return "en blokenhed";
    case S_IFLNK: return "en symbolsk henvisning";
    default: return "en særlig fil";
    }
}

}  // namespace sovanta
