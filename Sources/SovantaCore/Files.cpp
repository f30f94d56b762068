/*
 * Wraps POSIX calls so that files on a destination are made relative to an open folder descriptor,
 * created only where the name is free, never opened through a symbolic link, and moved without
 * replacing anything. Each open retries while the call is interrupted (EINTR). Opens return a
 * descriptor, or -1 with errno set; the rename and the writes return 0 or an error number.
 * Descriptor owns one descriptor and closes it when destroyed or assigned over.
 */
#include "SovantaCore/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace sovanta::Files {

// The self-check matters: without it, a self-move would close the descriptor and then keep the
// closed number.
Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For example, "/a" gives "/", "a/b/c" gives "a/b" and "name" gives ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    auto slash = path.rfind('/');
    // A path ending in a slash, such as "a/", gives an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Descriptor openFolder(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return Descriptor(fd);
}

Descriptor openFolderAt(int parent, const std::string& name) {
    int fd;
    do fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return Descriptor(fd);
}

bool exists(int folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool isLink(int folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

bool stillThere(const std::string& path, const struct stat& made, bool throughLinks) {
    struct stat st {};
    return ::fstatat(AT_FDCWD, path.c_str(), &st, throughLinks ? 0 : AT_SYMLINK_NOFOLLOW) == 0 && sameFile(st, made);
}

int createNew(int folder, const std::string& name, mode_t mode) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd;
    do fd = ::openat(folder, name.c_str(), flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int openExistingForWriting(int folder, const std::string& name) {
    // Without blocking: a FIFO put at the name must not hold the caller.
    int fd;
    do fd = ::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st {};
    const bool described = ::fstat(fd, &st) == 0;
    if (!described || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        // What fstat said went wrong, or what the file is not.
        const int error = described ? EINVAL : errno;
        ::close(fd);
        // close may overwrite errno, so the error saved before it is put back for the caller.
        errno = error;
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    // Blocking is restored so that later writes wait rather than fail with EAGAIN; if fcntl fails,
    // the descriptor stays non-blocking.
    if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

int renameNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
#ifdef __APPLE__
    if (::renameatx_np(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_EXCL) == 0) return 0;
    // ENOTSUP means the file system cannot rename exclusively, so the hard-link path below is
    // tried; any other error is final.
    if (errno != ENOTSUP) return errno;
#else
    if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL, ENOSYS and ENOTSUP mean the flag or the call is not supported, so the hard-link path
    // below is tried.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
    // A file system that cannot rename exclusively: a hard link is exclusive
    // too; where there are none, the name is checked first, as well as it
    // can be done.
    if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) == 0) {
        ::unlinkat(fromFolder, from.c_str(), 0);
        return 0;
    }
    if (errno == EEXIST) return EEXIST;
    // linkat failed for another reason, such as a file system without hard links, so the name is
    // tested before a plain renameat.
    if (exists(toFolder, to)) return EEXIST;
    if (::renameat(fromFolder, from.c_str(), toFolder, to.c_str()) != 0) return errno;
    return 0;
}

int writeAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that accepts zero bytes would otherwise loop forever.
        if (n == 0) return EIO;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// On Linux with ext4, single writes of a whole MiB into the page cache were
// several times slower than the same bytes in writes of 256 KiB.
constexpr uint64_t writeSlice = 262144;

int writeAllAt(int fd, const void* data, uint64_t size, uint64_t offset) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t done = 0;
    while (done < size) {
        // For example, 600000 bytes go out as 262144, 262144 and 75712 bytes.
        const uint64_t slice = std::min(size - done, writeSlice);
        ssize_t n = ::pwrite(fd, bytes + done, static_cast<size_t>(slice), static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        // A short write only advances done, so the next pwrite starts exactly where the last one
        // stopped, both in the buffer and in the file.
        done += static_cast<uint64_t>(n);
    }
    return 0;
}

std::string linkRefusedText(const std::string& what, const std::string& path) {
    return what + " " + path +
           " er en symbolsk henvisning. Der skrives aldrig gennem en henvisning; fjern den, eller vælg et andet "
           "navn.";
}

}  // namespace sovanta::Files
