// Loaded into a program with LD_PRELOAD, plays the other user who swaps a
// folder the program has just made: right after mkdir or mkdirat makes a
// folder named SOVANTA_SWAP_NAME (the first time only), the folder is moved to
// the path SOVANTA_SWAP_ASIDE and in its place comes a symbolic link to
// SOVANTA_SWAP_LINK, or, without that, an empty folder owned by the user id
// SOVANTA_SWAP_OWNER.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using MkdirAt = int (*)(int, const char*, mode_t);
using Mkdir = int (*)(const char*, mode_t);

bool swapped = false;

MkdirAt realMkdirAt() { return reinterpret_cast<MkdirAt>(::dlsym(RTLD_NEXT, "mkdirat")); }

void swapAfterMaking(int folder, const char* path) {
    const char* watched = std::getenv("SOVANTA_SWAP_NAME");
    const char* aside = std::getenv("SOVANTA_SWAP_ASIDE");
    if (swapped || !watched || !aside) return;
    const char* slash = std::strrchr(path, '/');
    if (std::strcmp(slash ? slash + 1 : path, watched) != 0) return;
    swapped = true;
    const int saved = errno;
    if (::renameat(folder, path, AT_FDCWD, aside) == 0) {
        if (const char* target = std::getenv("SOVANTA_SWAP_LINK")) {
            (void)::symlinkat(target, folder, path);
        } else if (realMkdirAt()(folder, path, 0755) == 0) {
            const char* owner = std::getenv("SOVANTA_SWAP_OWNER");
            const auto id = static_cast<uid_t>(owner ? std::strtoul(owner, nullptr, 10) : 65534);
            (void)::fchownat(folder, path, id, static_cast<gid_t>(id), AT_SYMLINK_NOFOLLOW);
        }
    }
    errno = saved;
}

}  // namespace

extern "C" int mkdirat(int folder, const char* path, mode_t mode) {
    const int result = realMkdirAt()(folder, path, mode);
    if (result == 0) swapAfterMaking(folder, path);
    return result;
}

extern "C" int mkdir(const char* path, mode_t mode) {
    static const auto real = reinterpret_cast<Mkdir>(::dlsym(RTLD_NEXT, "mkdir"));
    const int result = real(path, mode);
    if (result == 0) swapAfterMaking(AT_FDCWD, path);
    return result;
}
