// Loaded into a program with LD_PRELOAD, plays the other user who swaps a
// folder the program has just made: right after mkdir or mkdirat makes a
// folder named SOVANTA_SWAP_NAME (the first time only), the folder is moved to
// the path SOVANTA_SWAP_ASIDE and in its place comes a symbolic link to
// SOVANTA_SWAP_LINK, or, without that, an empty folder owned by the user id
// SOVANTA_SWAP_OWNER. And plays the program that moves a folder away while a
// file is being made in it: right after openat makes a file named
// SOVANTA_MOVE_AFTER_FILE (the first time only), the folder that holds it is
// moved to SOVANTA_SWAP_ASIDE, and nothing is put in its place.
#include <cerrno>
#include <climits>
#include <cstdarg>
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

// Whether path names the entry that the variable watched names, the first
// time (done then turns true) and only where there is an aside to move it to.
bool firstTime(const char* watched, bool& done, const char* path) {
    const char* name = std::getenv(watched);
    if (done || !name || !std::getenv("SOVANTA_SWAP_ASIDE")) return false;
    const char* slash = std::strrchr(path, '/');
    if (std::strcmp(slash ? slash + 1 : path, name) != 0) return false;
    done = true;
    return true;
}

void swapAfterMaking(int folder, const char* path) {
    if (!firstTime("SOVANTA_SWAP_NAME", swapped, path)) return;
    const char* aside = std::getenv("SOVANTA_SWAP_ASIDE");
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

// Moves the folder that holds the file just made at path in folder aside.
void moveAfterMaking(int folder, const char* path) {
    static bool moved = false;
    if (!firstTime("SOVANTA_MOVE_AFTER_FILE", moved, path)) return;
    const char* slash = std::strrchr(path, '/');
    const int saved = errno;
    std::string holder;
    if (folder != AT_FDCWD && path[0] != '/') {
        char target[PATH_MAX];
        const ssize_t length =
            ::readlink(("/proc/self/fd/" + std::to_string(folder)).c_str(), target, sizeof target - 1);
        if (length > 0) holder.assign(target, static_cast<size_t>(length));
        if (slash) holder += "/" + std::string(path, static_cast<size_t>(slash - path));
    } else {
        holder = slash ? std::string(path, static_cast<size_t>(slash - path)) : ".";
    }
    (void)::rename(holder.c_str(), std::getenv("SOVANTA_SWAP_ASIDE"));
    errno = saved;
}

using OpenAt = int (*)(int, const char*, int, ...);

int openAndMove(OpenAt real, int folder, const char* path, int flags, va_list rest) {
    const bool withMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    const mode_t mode = withMode ? static_cast<mode_t>(va_arg(rest, int)) : 0;
    const int result = real(folder, path, flags, mode);
    if (result >= 0 && (flags & O_CREAT) != 0) moveAfterMaking(folder, path);
    return result;
}

}  // namespace

extern "C" int openat(int folder, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    static const auto real = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
    const int result = openAndMove(real, folder, path, flags, rest);
    va_end(rest);
    return result;
}

// The same function under its large-file name, which 64-bit systems make one
// with openat.
extern "C" int openat64(int folder, const char* path, int flags, ...) __attribute__((alias("openat")));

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
