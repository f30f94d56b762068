#include "SovantaCore/DestinationFolder.h"

#include <cctype>
#include <cerrno>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <sys/statfs.h>
#endif

#include "SovantaCore/DiskList.h"

namespace sovanta {

namespace {

// The table of destination file systems: the type statfs gives each (on
// macOS its name), and what it keeps.
struct Known {
#ifdef __APPLE__
    std::string_view type;
#else
    int64_t type;
#endif
    bool windowsNames, keepsHoles, keepsDates, keepsOwners, layered;
};
constexpr Known knownFileSystems[] = {
#ifdef __APPLE__
    // type      names  holes  dates  owners layered (the system fills what
    // a file system cannot keep as a hole)
    {"apfs", false, true, true, true, false},
    {"hfs", false, true, true, true, false},
    {"msdos", true, true, false, false, false},
    {"exfat", true, true, false, false, false},
    {"ntfs", true, true, false, false, false},
    {"smbfs", true, true, false, false, false},
#else
    // magic     names  holes  dates  owners layered
    {0xEF53, false, true, true, true, false},      // ext2, ext3, ext4
    {0x58465342, false, true, true, true, false},  // xfs
    {0x9123683E, false, true, true, true, false},  // btrfs
    {0x01021994, false, true, true, true, false},  // tmpfs
    {0xF2F52010, false, true, true, true, false},  // f2fs
    {0x4d44, true, false, true, false, false},     // FAT (vfat, msdos)
    {0x2011BAB0, true, false, true, false, false}, // exFAT
    {0x7366746e, true, true, true, false, false},  // NTFS by the kernel's ntfs3
    {0x5346544e, true, true, false, false, false}, // NTFS by the kernel's older driver
    {0x4244, false, false, false, true, false},    // HFS
    {0x482b, false, false, false, true, false},    // HFS+
    {0xFF534D42, true, true, false, false, false}, // CIFS
    {0xFE534D42, true, true, false, false, false}, // SMB2
    {0x517B, true, true, false, false, false},     // SMB
    {0x794c7630, false, true, false, true, true},  // overlay
#endif
};
constexpr int64_t fuseMagic = 0x65735546;

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

template <typename Type>
DestinationTraits fromTable(const Type& type, const std::string& mountType) {
    DestinationTraits traits;
    // FUSE tells its drivers apart only in the mount table: "fuseblk"
    // (ntfs-3g, exfat-fuse on a block device) or "fuse.<driver>". Every FUSE
    // driver may drop a date, and reports one owner for everything.
    const std::string lower = lowered(mountType);
    if (lower == "fuse" || lower == "fuseblk" || lower.starts_with("fuse.") || lower.starts_with("macfuse")) {
        const std::string driver = lower.starts_with("fuse.") ? lower.substr(5) : std::string();
        const bool fat = driver.find("fat") != std::string::npos || driver.find("msdos") != std::string::npos;
        traits.windowsNames = lower == "fuseblk" || fat || driver.find("ntfs") != std::string::npos;
        // "fuseblk" may be exfat-fuse as well as ntfs-3g: taken as keeping
        // no holes, which costs no byte that was read.
        traits.keepsHoles = lower != "fuseblk" && !fat;
        traits.keepsDates = false;
        traits.keepsOwners = false;
        return traits;
    }
    for (const Known& known : knownFileSystems)
        if (known.type == type) {
            traits.windowsNames = known.windowsNames;
            traits.keepsHoles = known.keepsHoles;
            traits.keepsDates = known.keepsDates;
            traits.keepsOwners = known.keepsOwners;
            traits.layered = known.layered;
            return traits;
        }
    return traits;
}

// where names the folder for the mount table.
DestinationTraits traitsOf(const struct statfs& info, const std::string& where) {
#ifdef __APPLE__
    (void)where;
    return DestinationTraits::ofType(std::string(info.f_fstypename), std::string(info.f_fstypename));
#else
    const auto magic = static_cast<int64_t>(static_cast<uint32_t>(info.f_type));
    DestinationTraits traits =
        DestinationTraits::ofType(magic, magic == fuseMagic ? DiskList::mountType(where).value_or("fuse") : "");
    if (info.f_namelen > 0 && info.f_namelen < 255) traits.maxNameBytes = static_cast<size_t>(info.f_namelen);
    return traits;
#endif
}

// Whether the open folder holds nothing but "." and "..".
bool isEmptyFolder(int fd) {
    const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    bool empty = true;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

DestinationTraits DestinationTraits::ofType(const std::string& type, const std::string& mountType) {
#ifdef __APPLE__
    return fromTable(std::string_view(type), mountType);
#else
    (void)type;
    return fromTable(int64_t{-1}, mountType);
#endif
}

DestinationTraits DestinationTraits::ofType(int64_t magic, const std::string& mountType) {
#ifdef __APPLE__
    (void)magic;
    return fromTable(std::string_view(), mountType);
#else
    return fromTable(magic, mountType);
#endif
}

DestinationTraits DestinationTraits::of(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return DestinationTraits();
    return traitsOf(info, "/proc/self/fd/" + std::to_string(fd));
}

DestinationTraits DestinationTraits::of(const std::string& path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return DestinationTraits();
    return traitsOf(info, path);
}

DestinationFolder DestinationFolder::open(const std::string& path, int& error) {
    DestinationFolder folder;
    error = 0;
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    Files::Descriptor opened(fd);
    if (!opened || ::fstat(fd, &folder.identity_) != 0) {
        error = errno;
        return DestinationFolder();
    }
    folder.fd_ = std::make_shared<const Files::Descriptor>(std::move(opened));
    folder.path_ = path;
    folder.traits_ = DestinationTraits::of(fd);
    return folder;
}

DestinationFolder::Made DestinationFolder::makeFolder(const std::string& name, DestinationFolder& made, int& error,
                                                      std::string* why) const {
    error = 0;
    if (::mkdirat(fd(), name.c_str(), 0755) != 0) {
        error = errno;
        return error == EEXIST ? Made::taken : Made::failed;
    }
    DestinationFolder folder;
    folder.path_ = joined(path_, name);
    folder.traits_ = traits_;
    const bool opened = folder.openAt(fd(), name);
    auto swapped = [&](const std::string& what) {
        if (why) *why = what;
        error = ESTALE;
        return Made::swapped;
    };
    if (!opened) {
        error = errno;
        // Taken away between its making and its opening, or a link or a file
        // put in its place.
        if (error == ELOOP || error == ENOTDIR || error == ENOENT)
            return swapped("ved navnet står nu " + whatStandsAt(fd(), name));
        return Made::failed;
    }
    if (::fstat(folder.fd(), &folder.identity_) != 0) {
        error = errno;
        return Made::failed;
    }
    const struct stat& st = folder.identity_;
    // A file system that keeps no owners gives every file the mount's:
    // the folder just made has the owner this one has.
    const bool ownOwner =
        st.st_uid == ::geteuid() || (!traits_.keepsOwners && st.st_uid == identity_.st_uid);
    if (st.st_dev != identity_.st_dev) return swapped("mappen ved navnet ligger på et andet drev");
    if (!ownOwner)
        return swapped("mappen ved navnet ejes af en anden bruger (bruger-id " + std::to_string(st.st_uid) + ")");
    if (!isEmptyFolder(folder.fd())) return swapped("mappen ved navnet er ikke tom");
    made = std::move(folder);
    return Made::made;
}

int DestinationFolder::openFolder(const std::string& name, const struct stat& identity,
                                  DestinationFolder& opened) const {
    DestinationFolder folder;
    folder.path_ = joined(path_, name);
    folder.traits_ = traits_;
    if (!folder.openAt(fd(), name)) return errno == ENOTDIR ? ESTALE : errno;
    if (::fstat(folder.fd(), &folder.identity_) != 0) return errno;
    if (!Files::sameFile(folder.identity_, identity)) return ESTALE;
    opened = std::move(folder);
    return 0;
}

std::string DestinationFolder::whatStandsAt(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "intet";
    if (S_ISLNK(st.st_mode)) return "en symbolsk henvisning";
    if (S_ISDIR(st.st_mode)) return "en anden mappe";
    return "en fil";
}

std::optional<DestinationFolder::Room> DestinationFolder::room() const {
    struct statvfs info {};
    // A file system that says it has no blocks at all (FUSE drivers without
    // statfs) tells nothing of its room.
    if (::fstatvfs(fd(), &info) != 0 || info.f_frsize == 0 || info.f_blocks == 0) return std::nullopt;
    // Root may write into the blocks the file system keeps for it.
    const uint64_t blocks = ::geteuid() == 0 ? info.f_bfree : info.f_bavail;
    Room room;
    room.block = info.f_frsize;
    room.free = blocks > UINT64_MAX / room.block ? UINT64_MAX : blocks * room.block;
    room.capacity = info.f_blocks > UINT64_MAX / room.block ? UINT64_MAX : info.f_blocks * room.block;
    return room;
}

bool DestinationFolder::openAt(int parent, const std::string& name) {
    Files::Descriptor opened = Files::openFolderAt(parent, name);
    if (!opened) return false;
    fd_ = std::make_shared<const Files::Descriptor>(std::move(opened));
    return true;
}

bool DestinationFolder::stillThere() const { return fd_ && Files::stillThere(path_, identity_, true); }

TemporaryFile::~TemporaryFile() { (void)discard(); }

int TemporaryFile::create(std::shared_ptr<const Files::Descriptor> folder, const std::string& name, mode_t mode) {
    (void)discard();
    if (!folder || !*folder) return EBADF;
    const int fd = Files::createNew(folder->get(), name, mode);
    if (fd < 0) {
        // Nothing of the run's own stands at a name it makes new: a link
        // there was put by someone else, and is reported.
        const int error = errno;
        return error == EEXIST && Files::isLink(folder->get(), name) ? ELOOP : error;
    }
    folder_ = std::move(folder);
    name_ = name;
    file_ = Files::Descriptor(fd);
    present_ = true;
    return 0;
}

int TemporaryFile::create(int folder, const std::string& name, mode_t mode) {
    Files::Descriptor own(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!own) return errno;
    return create(std::make_shared<const Files::Descriptor>(std::move(own)), name, mode);
}

int TemporaryFile::close() {
    const int fd = file_.release();
    if (fd < 0) return 0;
    return ::close(fd) != 0 && errno != EINTR ? errno : 0;
}

int TemporaryFile::keepAs(const std::string& name) {
    if (!present_) return ENOENT;
    const int error = Files::renameNoReplace(folder_->get(), name_, folder_->get(), name);
    if (error == EEXIST && Files::isLink(folder_->get(), name)) return ELOOP;
    if (error == 0) {
        present_ = false;
        name_ = name;
    }
    return error;
}

int TemporaryFile::replace(const std::string& name) {
    if (!present_) return ENOENT;
    if (::renameat(folder_->get(), name_.c_str(), folder_->get(), name.c_str()) != 0) return errno;
    present_ = false;
    name_ = name;
    return 0;
}

int TemporaryFile::discard() {
    (void)close();
    if (!present_) return 0;
    if (::unlinkat(folder_->get(), name_.c_str(), 0) != 0 && errno != ENOENT) return errno;
    present_ = false;
    return 0;
}

}  // namespace sovanta
