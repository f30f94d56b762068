// Makes the files and folders of a recovery on its destination: the run's
// new folder, each file under a temporary name and then its own, exclusively
// and as the destination's file system can hold them, and the dates given
// back to what is written.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "SovantaCore/Recovery/Parts.h"

namespace sovanta::RecoveryEngine::parts {

namespace fs = std::filesystem;

int createRunFolder(const DestinationFolder& destination, const std::string& wanted, DestinationFolder& created,
                    std::string& createdPath, std::string& why) {
    const NameRules rules = nameRules(destination.traits());
    const std::string name = adaptName(wanted, rules, true);
    for (uint64_t n = 1;; ++n) {
        const std::string candidate = n == 1 ? name : numberedToFit(name, n, true, rules);
        createdPath = (fs::path(destination.path()) / candidate).string();
        int error = 0;
        switch (destination.makeFolder(candidate, created, error, &why)) {
        case DestinationFolder::Made::made:
            return 0;
        case DestinationFolder::Made::taken:
            continue;
        case DestinationFolder::Made::swapped:
        case DestinationFolder::Made::failed:
            return error;
        }
    }
}

std::string folderNotMadeLine(const fs::path& destination, const fs::path& folder, int error, const std::string& why) {
    // Another took the folder away as it was made and put something of
    // theirs at its name: nothing is written there.
    if (!why.empty())
        return "Mappen " + folder.string() + " blev udskiftet, lige efter at den blev oprettet: " + why +
               ". Der gendannes aldrig i en mappe, som gendannelsen ikke selv har oprettet.";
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

std::string notCreatedText(const std::string& name, int error, const std::string& reason) {
    if (error == ELOOP)
        return "kunne ikke oprette " + name +
               ": navnet er en symbolsk henvisning, som ikke er lavet af gendannelsen, og der skrives aldrig "
               "gennem en henvisning";
    return "kunne ikke oprette " + name + ": " + reason;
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

Destination::Destination(const DestinationFolder& root, const NameRules& rules)
    : root_(root), rules_(rules), budget_(pathBudget(root.path())) {}

int Destination::remove(TemporaryFile& file) const {
    const int error = file.discard();
    if (error != 0) file.leave();
    return error;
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
    return plannedFolders_.count(path) || madeFolders_.count(path);
}

void Destination::swappedAt(const std::string& made, const std::string& why) {
    if (swapped_.empty())
        swapped_ = "Mappen " + (fs::path(root_.path()) / made).string() +
                   " er blevet udskiftet under gendannelsen: " + why + ".";
}

std::string Destination::reason(int error) const {
    if (!why_.empty()) return why_;
    if (error == ESTALE && !swapped_.empty()) return "dens mappe er udskiftet";
    return errorText(error);
}

void Destination::goneAt(const std::string& made, std::optional<bool> removed) {
    const std::string what = !removed ? "flyttet eller slettet" : *removed ? "slettet" : "flyttet væk";
    gone_[made] = why_ = "mappen " + made + " blev " + what + " under gendannelsen";
}

int Destination::open(const std::string& made, int& error) {
    error = 0;
    if (!swapped_.empty()) {
        error = ESTALE;
        return -1;
    }
    // The levels open now that lead to the made folder stay open.
    size_t keep = 0, at = 0;
    std::string prefix;
    while (keep < open_.size() && at < made.size()) {
        const size_t slash = made.find('/', at);
        const std::string part = made.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part != open_[keep].name) break;
        prefix = joinPath(prefix, part);
        ++keep;
        at = slash == std::string::npos ? made.size() : slash + 1;
    }
    // Whether the levels kept open are still in place is told when the
    // file made in them is given its name.
    open_.resize(keep);
    while (at < made.size()) {
        const size_t slash = made.find('/', at);
        const std::string part = made.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        at = slash == std::string::npos ? made.size() : slash + 1;
        prefix = joinPath(prefix, part);
        const DestinationFolder& parent = open_.empty() ? root_ : open_.back().folder;
        auto known = madeFolders_.find(prefix);
        if (known == madeFolders_.end()) {
            error = ENOENT;
            return -1;
        }
        DestinationFolder folder;
        error = parent.openFolder(part, known->second, folder);
        if (error == ENOENT) {
            // Taken away from its name during the run: what a look at it
            // while it was open found, or that it is gone.
            auto found = gone_.find(prefix);
            if (found != gone_.end()) why_ = found->second;
            else goneAt(prefix, std::nullopt);
        }
        if (error == ELOOP || error == ESTALE) {
            swappedAt(prefix, "ved navnet står nu " + DestinationFolder::whatStandsAt(parent.fd(), part));
            error = ESTALE;
        }
        if (error != 0) return -1;
        open_.push_back(Level{part, std::move(folder)});
    }
    return open_.empty() ? root_.fd() : open_.back().folder.fd();
}

int Destination::inPlace(const std::string& made) {
    // One look at the made folder's whole path, the new folder's path
    // through the links the user chose it through: where it leads to the
    // open folder, everything is in place.
    const DestinationFolder& at = open_.empty() ? root_ : open_.back().folder;
    struct stat st {};
    const std::string path = made.empty() ? root_.path() : root_.path() + "/" + made;
    if (::stat(path.c_str(), &st) == 0 && Files::sameFile(st, at.identity())) return 0;
    if (!root_.stillThere()) {
        why_ = "mappen " + root_.path() + " findes ikke længere på sin plads";
        return ENOENT;
    }
    // Each open level's name in the level above still leads to it: a folder
    // moved away fails the file alone, one put in its place (a link, another
    // folder) is a swap.
    for (size_t i = 0; i < open_.size(); ++i) {
        const int parent = i == 0 ? root_.fd() : open_[i - 1].folder.fd();
        std::string levelPath;
        for (size_t j = 0; j <= i; ++j) levelPath = joinPath(levelPath, open_[j].name);
        struct stat level {};
        if (::fstatat(parent, open_[i].name.c_str(), &level, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (error == ENOENT) {
                // The folder still open tells whether it was moved away or removed.
                struct stat held {};
                goneAt(levelPath, ::fstat(open_[i].folder.fd(), &held) == 0 ? std::optional(held.st_nlink == 0)
                                                                             : std::nullopt);
            }
            open_.resize(i);
            return error;
        }
        if (!Files::sameFile(level, open_[i].folder.identity())) {
            swappedAt(levelPath, "ved navnet står nu " + DestinationFolder::whatStandsAt(parent, open_[i].name));
            open_.resize(i);
            return ESTALE;
        }
    }
    return 0;
}

Numbering::Answer Destination::makeFolder(const std::string& parent, const std::string& name, int& error) {
    if (open(parent, error) < 0) return Numbering::Answer::failed;
    const DestinationFolder& in = open_.empty() ? root_ : open_.back().folder;
    DestinationFolder made;
    std::string why;
    switch (in.makeFolder(name, made, error, &why)) {
    case DestinationFolder::Made::made:
        madeFolders_.emplace(joinPath(parent, name), made.identity());
        open_.push_back(Level{name, std::move(made)});
        error = 0;
        return Numbering::Answer::chosen;
    case DestinationFolder::Made::taken:
        error = 0;
        return Numbering::Answer::taken;
    case DestinationFolder::Made::swapped:
        swappedAt(joinPath(parent, name), why);
        return Numbering::Answer::failed;
    case DestinationFolder::Made::failed:
        break;
    }
    return Numbering::Answer::failed;
}

int Destination::folder(const fs::path& planned, const std::string& fileName, std::string& made) {
    made.clear();
    why_.clear();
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
            made, name, true, [&](const std::string& candidate) { return makeFolder(made, candidate, error); },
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

int Destination::temporary(const std::string& folder, const std::string& name, size_t limit, TemporaryFile& file) {
    why_.clear();
    int error = 0;
    if (open(folder, error) < 0) return error;
    // The file shares the folder's descriptor: it can remove itself even
    // after the folder was found moved away and closed here.
    const auto& in = (open_.empty() ? root_ : open_.back().folder).descriptor();
    for (uint64_t n = 1;; ++n) {
        const size_t numberedLimit =
            limit == 0 ? 0 : std::max<size_t>(limit > suffixRoom ? limit - suffixRoom : 0, 1);
        const std::string temporaryName =
            unfinishedName(n == 1 ? name : numberedToFit(name, n, false, rules_, numberedLimit), rules_, limit);
        error = file.create(in, temporaryName);
        if (error != EEXIST) return error;
    }
}

std::string Destination::commit(TemporaryFile& file, const std::string& folder, const std::string& name, size_t limit,
                                int& error) {
    error = 0;
    why_.clear();
    // A whole file gets its name only where the user will find it: while
    // the new folder's path still leads to it (not after the destination
    // was unmounted, or the folder moved and something else put at its
    // name).
    if ((error = inPlace(folder)) != 0) return std::string();
    std::string chosen = numbering_.first(
        folder, name, false,
        [&](const std::string& candidate) {
            // A numbered name may be one the plan gave a folder that is
            // made later ("unavngivet (2)" for a second folder "..");
            // taking it would number that folder once more.
            if (plannedFolders_.count(joinPath(folder, candidate))) return Numbering::Answer::taken;
            const int result = file.keepAs(candidate);
            if (result == 0) return Numbering::Answer::chosen;
            // A link at the name is no file of the run's: reported, and
            // the file is not numbered around it.
            if (result == EEXIST) return Numbering::Answer::taken;
            error = result;
            return Numbering::Answer::failed;
        },
        &rules_, limit);
    return error == 0 ? chosen : std::string();
}

}  // namespace sovanta::RecoveryEngine::parts
