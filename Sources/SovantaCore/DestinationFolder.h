// The folder a run writes into, opened once: what its file system keeps, its
// free room, whether its path still leads to it, and the folders and files
// made in it, each relative to its own folder's descriptor, never through a
// symbolic link, and never in a folder the run did not make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "SovantaCore/Files.h"

namespace sovanta {

// What the file system of a destination keeps, looked up in one table of the
// file systems a destination may be on.
struct DestinationTraits {
    // FAT, exFAT and NTFS (the kernel's drivers, ntfs3 included, or through
    // FUSE) and Windows shares: names as Windows takes them.
    bool windowsNames = false;
    size_t maxNameBytes = 255;  // the longest name in bytes of UTF-8
    // Whether bytes skipped in a file stay a hole: FAT, exFAT and HFS+ fill
    // them with zeros written out.
    bool keepsHoles = true;
    // Whether each date from 1980 to 2038 is known to be kept (within the
    // file system's own precision): the kernel's own drivers; a FUSE driver
    // may drop one.
    bool keepsDates = false;
    // Whether each file has an owner of its own: FAT, exFAT, NTFS, Windows
    // shares and FUSE drivers report one owner (the mount's) for everything.
    bool keepsOwners = true;
    // An overlay of other file systems (what lies below it cannot be told).
    bool layered = false;

    // The traits of the file system that holds the open folder (or file) fd,
    // or of path.
    static DestinationTraits of(int fd);
    static DestinationTraits of(const std::string& path);
    // The traits of a file system by the type statfs gives it (its magic
    // number; on macOS its type name) and, for FUSE, the type the mount
    // table gives it ("fuseblk", "fuse.sshfs").
    static DestinationTraits ofType(const std::string& type, const std::string& mountType);
    static DestinationTraits ofType(int64_t magic, const std::string& mountType);
};

// A folder open for a run: made by it, or chosen by the user.
class DestinationFolder {
public:
    DestinationFolder() = default;
    DestinationFolder(DestinationFolder&&) noexcept = default;
    DestinationFolder& operator=(DestinationFolder&&) noexcept = default;

    // The folder at path as the user chose it (links on the way followed),
    // its traits read once; error is the errno when it cannot be opened.
    static DestinationFolder open(const std::string& path, int& error);

    // How making a folder in this one came out.
    enum class Made {
        made,     // made and opened: the folder just made
        taken,    // something has the name already
        swapped,  // made, but what the name leads to now is not that folder; nothing is written there
        failed,   // error says why
    };
    // Makes name as a new folder in this one and opens it without following
    // a link, and only when it is the folder just made: an empty folder on
    // this one's device, owned by the running user (or, where the file system
    // keeps no owners, by the owner this folder has). why says what was found
    // instead, in Danish, after a swap.
    Made makeFolder(const std::string& name, DestinationFolder& made, int& error, std::string* why = nullptr) const;
    // Opens the folder name in this one, made earlier by the run, one level
    // and never through a link: only when it is still the folder identity
    // describes. ELOOP for a link at the name, ESTALE for another folder.
    int openFolder(const std::string& name, const struct stat& identity, DestinationFolder& opened) const;

    // What stands at name in the open folder, in Danish: "en symbolsk
    // henvisning", "en anden mappe", "en fil" or "intet".
    static std::string whatStandsAt(int folder, const std::string& name);

    int fd() const { return fd_ ? fd_->get() : -1; }
    explicit operator bool() const { return fd_ && *fd_; }
    // The folder's descriptor, shared with the temporary files made in it:
    // each keeps it open for as long as it may have to remove itself.
    const std::shared_ptr<const Files::Descriptor>& descriptor() const { return fd_; }
    const std::string& path() const { return path_; }
    const struct stat& identity() const { return identity_; }
    const DestinationTraits& traits() const { return traits_; }

    // The free room as the file system says it now, its block size and its
    // whole size; none where it does not tell (FUSE drivers without statfs).
    struct Room {
        uint64_t free = 0;
        uint64_t block = 1;
        uint64_t capacity = 0;
    };
    std::optional<Room> room() const;

    // Whether the folder's path still leads to this folder (through the
    // links the user chose it through): not after the destination was
    // unmounted, or the folder moved and another put at its name.
    bool stillThere() const;

    // A new file name in this folder, open for writing: never over
    // anything, never through a link. -1 with errno.
    int createNew(const std::string& name, mode_t mode) const { return Files::createNew(fd(), name, mode); }

private:
    // Opens the folder name in the open folder parent into fd_, never
    // through a link: whether it opened, errno saying why not.
    bool openAt(int parent, const std::string& name);

    std::shared_ptr<const Files::Descriptor> fd_;
    std::string path_;
    struct stat identity_ {};
    DestinationTraits traits_;
};

// A file written under a temporary name in a folder and then kept under its
// own name, exclusively or in place of an older version of itself, or
// discarded: a temporary file that is neither kept nor discarded by its
// owner is removed when the object goes. It keeps its folder's descriptor
// open (a share of it, or one of its own), so that it is kept or removed in
// the folder it was made in, wherever that folder has been moved meanwhile
// and whoever else has closed it.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    // Makes name new in the open folder, open for writing: never over
    // anything, never through a link. 0, or the errno: EEXIST when the name
    // is taken by a file, ELOOP when a link holds it.
    int create(std::shared_ptr<const Files::Descriptor> folder, const std::string& name, mode_t mode = 0644);
    // The same in a folder only lent: the file takes a descriptor of its own.
    int create(int folder, const std::string& name, mode_t mode = 0644);

    int fd() const { return file_.get(); }
    const std::string& name() const { return name_; }
    // Whether the file is made and neither kept, discarded nor left.
    bool present() const { return present_; }

    // Closes the file: a close that fails may mean that written bytes never
    // reached the destination. 0 or the errno.
    int close();
    // Gives the closed file name, never in place of anything there, a link
    // that leads nowhere included: 0, EEXIST when the name is taken by a
    // file, ELOOP when a link holds it, or the errno.
    int keepAs(const std::string& name);
    // Gives the closed file name in place of what is there (an older version
    // of the same file), in one step, so that one of the two is there at every
    // moment; a link at the name is replaced as the link it is.
    int replace(const std::string& name);
    // Removes the file: 0 or the errno (the file is then left there).
    int discard();
    // Leaves the file where it is (one that could not be removed, and is
    // said to be there); it is closed.
    void leave() {
        (void)close();
        present_ = false;
    }

private:
    std::shared_ptr<const Files::Descriptor> folder_;
    std::string name_;
    Files::Descriptor file_;
    bool present_ = false;  // the file is at name_ and is neither kept nor discarded
};

}  // namespace sovanta
