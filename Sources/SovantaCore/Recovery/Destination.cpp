// Makes the files and folders of a recovery on its destination: the run's
// new folder, each file under a temporary name and then its own, exclusively
// and as the destination's file system can hold them, and the dates given
// back to what is written.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <sys/statfs.h>
#endif

#include "SovantaCore/DiskList.h"
#include "SovantaCore/Recovery/Parts.h"

namespace sovanta::RecoveryEngine::parts {

namespace fs = std::filesystem;

bool keepsSparseFiles(const fs::path& folder) {
#ifdef __APPLE__
    (void)folder;
    return true;
#else
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return true;
    using Magic = decltype(info.f_type);
    constexpr Magic msdos = 0x4d44, exfat = 0x2011BAB0, hfs = 0x4244, hfsplus = 0x482b, fuse = 0x65735546;
    switch (info.f_type) {
    case msdos:
    case exfat:
    case hfs:
    case hfsplus:
        return false;
    case fuse: {
        // "fuseblk" may be exfat-fuse as well as ntfs-3g: taken as keeping no
        // holes, which costs no byte that was read.
        std::string type = DiskList::mountType(folder).value_or("");
        for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return type != "fuseblk" && type.find("fat") == std::string::npos && type.find("msdos") == std::string::npos;
    }
    default:
        return true;
    }
#endif
}

int createRunFolder(const fs::path& destination, const std::string& wanted, fs::path& created, NameRules& rules) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) {
        created = destination / wanted;
        return ec.value();
    }
    rules = nameRules(destination);
    const std::string name = adaptName(wanted, rules, true);
    for (uint64_t n = 1;; ++n) {
        created = destination / (n == 1 ? name : numberedToFit(name, n, true, rules));
        if (::mkdir(created.c_str(), 0755) == 0) return 0;
        if (errno != EEXIST) return errno;
    }
}

std::string folderNotMadeLine(const fs::path& destination, const fs::path& folder, int error) {
    // A link that leads nowhere is taken, so the folder cannot be made
    // there; the system only says that the name exists.
    if (error == EEXIST || error == ENOENT) {
        for (fs::path p = destination; !p.empty(); p = p.parent_path()) {
            std::error_code ec;
            if (Files::isLink(p.string()) && !fs::exists(p, ec) && !ec) {
                const fs::path target = fs::read_symlink(p, ec);
                return "Destinationen " + p.string() + " er en symbolsk henvisning til " + target.string() +
                       ", som ikke findes. Vælg en mappe, der findes.";
            }
            if (p == p.parent_path()) break;
        }
    }
    return "Kunne ikke oprette mappen " + folder.string() + ": " + errorText(error);
}

std::string notCreatedText(const std::string& name, int error) {
    std::string text = "kunne ikke oprette " + name;
    if (error == ELOOP)
        text += ": navnet er en symbolsk henvisning, som ikke er lavet af gendannelsen, og der skrives aldrig "
                "gennem en henvisning";
    return text;
}

namespace {

// The longest path below root that the system still takes (PATH_MAX holds
// its closing NUL), measured from the file-system root.
size_t pathBudget(const fs::path& root) {
    std::error_code ec;
    const size_t used = fs::absolute(root, ec).string().size() + 1;  // and the "/" after it
    return used < PATH_MAX - 1 ? PATH_MAX - 1 - used : 0;
}

// How far from the date a destination may keep a file's modification date
// for its own clock.
constexpr int64_t maxDateDrift = 2;

timespec modificationTime(const struct stat& st) {
#ifdef __APPLE__
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

timespec toTimespec(const Date& date) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(date.time_since_epoch()).count();
    auto seconds = ns / 1000000000;
    auto rest = ns % 1000000000;
    if (rest < 0) rest += 1000000000, seconds -= 1;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(rest);
    return ts;
}

}  // namespace

// Both times are given: exfat-fuse and other FUSE drivers that are handed an
// omitted access time drop the modification time as well. The access time
// is now, as the write of the file just left it. With readBack, the date is
// read back to tell whether the destination kept it.
bool restoreModified(int fd, const Date& modified, bool readBack) {
    timespec times[2];
    if (::clock_gettime(CLOCK_REALTIME, &times[0]) != 0) return false;
    times[1] = toTimespec(modified);
    if (::futimens(fd, times) != 0) return false;
    if (!readBack) return true;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // FAT keeps even seconds only, exFAT hundredths.
    const auto kept = static_cast<int64_t>(modificationTime(st).tv_sec);
    const auto wanted = static_cast<int64_t>(times[1].tv_sec);
    return kept - wanted <= maxDateDrift && wanted - kept <= maxDateDrift;
}

bool commonDate(const Date& date) {
    // 1 January 1980 to 18 January 2038: what every file system of
    // keepsDates keeps, FAT's first year and a 32-bit time's last day.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
    return seconds >= 315532800 && seconds <= 2147483647 - 86400;
}

bool keepsDates(const fs::path& folder) {
#ifdef __APPLE__
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return false;
    const std::string type = info.f_fstypename;
    return type == "apfs" || type == "hfs";
#else
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return false;
    using Magic = decltype(info.f_type);
    constexpr Magic ext = 0xEF53, xfs = 0x58465342, btrfs = static_cast<Magic>(0x9123683E), tmpfs = 0x01021994,
                    f2fs = static_cast<Magic>(0xF2F52010), msdos = 0x4d44, exfat = 0x2011BAB0, ntfs3 = 0x7366746e;
    // The kernel's own drivers; a FUSE driver may drop a date.
    switch (info.f_type) {
    case ext:
    case xfs:
    case btrfs:
    case tmpfs:
    case f2fs:
    case msdos:
    case exfat:
    case ntfs3:
        return true;
    default:
        return false;
    }
#endif
}

Destination::Destination(fs::path root, const NameRules& rules)
    : root_(std::move(root)), rules_(rules), budget_(pathBudget(root_)) {
    // The folder the run has just made, never a link put at its name; what
    // is later put there changes nothing of where the run writes.
    rootFolder_ = Files::Descriptor(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFolder_ || ::fstat(rootFolder_.get(), &rootFile_) != 0) {
        rootError_ = errno;
        rootFolder_ = Files::Descriptor();
    }
}

int Destination::remove(const std::string& path) const {
    if (!rootFolder_) return rootError_;
    if (!Files::stillThere(root_.string(), rootFile_)) return ENOENT;
    return ::unlinkat(rootFolder_.get(), path.c_str(), 0) == 0 ? 0 : errno;
}

void Destination::plan(const RecoveryPlan& plan) {
    // Up from each file's folder to one already reserved, whose own folders
    // above are reserved with it.
    for (auto& item : plan.files) {
        fs::path planned = plan.folderOf(item);
        while (!planned.empty() && plannedFolders_.insert(planned.string()).second) planned = planned.parent_path();
    }
}

bool Destination::folderNamed(const std::string& folder, const std::string& name) const {
    const std::string path = joinPath(folder, name);
    struct stat st {};
    return plannedFolders_.count(path) ||
           (rootFolder_ && ::fstatat(rootFolder_.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode));
}

int Destination::folder(const fs::path& planned, const std::string& fileName, std::string& made) {
    made.clear();
    if (!rootFolder_) return rootError_;
    // The file's name and room for what its temporary, numbered or
    // interrupted names add; needed only for a folder not made yet.
    size_t need = 0;
    std::string plannedSoFar;
    bool full = false;
    for (auto& part : planned) {
        plannedSoFar = joinPath(plannedSoFar, part.string());
        if (auto it = folders_.find(plannedSoFar); it != folders_.end()) {
            made = it->second;
            continue;
        }
        if (need == 0) need = adaptName(fileName, rules_, false).size() + suffixRoom;
        // Room for this folder's name with a "/" and the file's name after it.
        const size_t used = made.empty() ? 0 : made.size() + 1;
        const size_t room = budget_ > used + 1 + need ? budget_ - used - 1 - need : 0;
        std::string name = adaptName(part.string(), rules_, true);
        if (full || (name.size() > room && room < shortestCutFolder)) {
            full = true;
            folders_.emplace(plannedSoFar, made);
            continue;
        }
        const size_t limit = room < rules_.maxBytes ? room : 0;
        if (name.size() > room) name = adaptName(name, rules_, true, limit);
        int error = 0;
        name = numbering_.first(
            made, name, true,
            [&](const std::string& candidate) {
                if (::mkdirat(rootFolder_.get(), joinPath(made, candidate).c_str(), 0755) == 0)
                    return Numbering::Answer::chosen;
                if (errno == EEXIST) return Numbering::Answer::taken;
                error = errno;
                return Numbering::Answer::failed;
            },
            &rules_, limit);
        if (error != 0) return error;
        made = joinPath(made, name);
        folders_.emplace(plannedSoFar, made);
    }
    return 0;
}

std::string Destination::name(std::string& folder, const std::string& name, size_t& limit) const {
    std::string chosen = adaptName(name, rules_, false);
    auto roomIn = [&](const std::string& made) {
        const size_t used = made.empty() ? 0 : made.size() + 1;
        return budget_ > used ? budget_ - used : 0;
    };
    const size_t wanted = std::min(chosen.size() + suffixRoom, shortestCutFile);
    while (!folder.empty() && roomIn(folder) < wanted) {
        const size_t slash = folder.rfind('/');
        folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    }
    const size_t room = roomIn(folder);
    limit = room < rules_.maxBytes ? std::max<size_t>(room, 1) : 0;
    const size_t own = room > suffixRoom ? room - suffixRoom : 1;
    if (chosen.size() > own) chosen = adaptName(chosen, rules_, false, own);
    return chosen;
}

int Destination::temporary(const std::string& folder, const std::string& name, size_t limit, std::string& temporaryName,
                           int& error) {
    error = rootError_;
    if (!rootFolder_) return -1;
    for (uint64_t n = 1;; ++n) {
        const size_t numberedLimit =
            limit == 0 ? 0 : std::max<size_t>(limit > suffixRoom ? limit - suffixRoom : 0, 1);
        temporaryName =
            unfinishedName(n == 1 ? name : numberedToFit(name, n, false, rules_, numberedLimit), rules_, limit);
        const std::string path = joinPath(folder, temporaryName);
        const int fd = Files::createNew(rootFolder_.get(), path, 0644);
        if (fd >= 0) return fd;
        error = errno;
        // Nothing of the run's own stands at an unfinished name: a link
        // there was put by someone else, and is reported.
        if (error == EEXIST && Files::isLink(rootFolder_.get(), path)) error = ELOOP;
        if (error != EEXIST) return -1;
        error = 0;
    }
}

std::string Destination::commit(const std::string& folder, const std::string& temporaryName, const std::string& name,
                                size_t limit, int& error) {
    error = rootError_;
    if (!rootFolder_) return std::string();
    // A whole file gets its name only where the user will find it: while
    // the new folder's path still leads to it (not after the destination
    // was unmounted, or the folder moved and something else put at its
    // name).
    if (!Files::stillThere(root_.string(), rootFile_)) {
        error = ENOENT;
        return std::string();
    }
    const std::string from = joinPath(folder, temporaryName);
    std::string chosen = numbering_.first(
        folder, name, false,
        [&](const std::string& candidate) {
            // A numbered name may be one the plan gave a folder that is
            // made later ("unavngivet (2)" for a second folder "..");
            // taking it would number that folder once more.
            if (plannedFolders_.count(joinPath(folder, candidate))) return Numbering::Answer::taken;
            const std::string to = joinPath(folder, candidate);
            const int result = Files::renameNoReplace(rootFolder_.get(), from, rootFolder_.get(), to);
            if (result == 0) return Numbering::Answer::chosen;
            // A link at the name is no file of the run's: reported, and
            // the file is not numbered around it.
            if (result == EEXIST && !Files::isLink(rootFolder_.get(), to)) return Numbering::Answer::taken;
            error = result == EEXIST ? ELOOP : result;
            return Numbering::Answer::failed;
        },
        &rules_, limit);
    return error == 0 ? chosen : std::string();
}

}  // namespace sovanta::RecoveryEngine::parts
