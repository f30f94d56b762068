// The files the core makes on a destination: made so that they can never
// follow a symbolic link or open a file the core did not make, moved without
// replacing anything, written whole, and told apart from another file that
// has come to stand at their name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace sovanta::Files {

// A descriptor closed with its owner.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    ~Descriptor();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// The folder that holds path, as the path names it ("." for a bare name),
// and the last component.
std::string folderOf(const std::string& path);
std::string nameOf(const std::string& path);

// Opens a folder to make files in by name (openat): what the path leads to
// now, whatever is later put at its name. -1 with errno set when it cannot.
Descriptor openFolder(const std::string& path);

// Opens the folder name in the open folder parent, never through a symbolic
// link (ELOOP). -1 with errno set when it cannot.
Descriptor openFolderAt(int parent, const std::string& name);

// Whether anything, a symbolic link that leads nowhere included, has name
// in folder (AT_FDCWD: a path).
bool exists(int folder, const std::string& name);
inline bool exists(const std::string& path) { return exists(AT_FDCWD, path); }

// Whether name in folder is a symbolic link itself.
bool isLink(int folder, const std::string& name);
inline bool isLink(const std::string& path) { return isLink(AT_FDCWD, path); }

// Makes a new file name in folder (AT_FDCWD: a path) with mode, open for
// writing: never over anything that is there, a link or a file, and never
// through a link. -1 with errno set (EEXIST when the name is taken).
int createNew(int folder, const std::string& name, mode_t mode);
inline int createNew(const std::string& path, mode_t mode) { return createNew(AT_FDCWD, path, mode); }

// Opens the file that name in folder is, for writing, but never through a
// symbolic link (ELOOP) and only when it is a regular file or a block device
// (EINVAL otherwise, and it is not kept open). -1 with errno set.
int openExistingForWriting(int folder, const std::string& name);

// Moves from to to unless something is at to, even a link that leads
// nowhere: 0, or the error number (EEXIST when to is taken). Neither name is
// followed when it is a link: a link is moved as the link it is.
int renameNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to);
inline int renameNoReplace(const std::string& from, const std::string& to) {
    return renameNoReplace(AT_FDCWD, from, AT_FDCWD, to);
}

// Writes all size bytes at the file's position; 0, or the error number (EIO
// for a write that takes nothing).
int writeAll(int fd, const void* data, size_t size);
// The same at offset, in slices that the page cache takes fast.
int writeAllAt(int fd, const void* data, uint64_t size, uint64_t offset);

// Whether two descriptions are of one file: the file a run made is still the
// one its name leads to.
inline bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
// Whether path still leads to the file made (as fstat described it): the
// name itself, or, with throughLinks, what a link at it leads to (a folder
// the user chose through a link).
bool stillThere(const std::string& path, const struct stat& made, bool throughLinks = false);

// The Danish sentence for a name that a symbolic link holds, which is never
// written through: "… er en symbolsk henvisning …".
std::string linkRefusedText(const std::string& what, const std::string& path);

}  // namespace sovanta::Files
