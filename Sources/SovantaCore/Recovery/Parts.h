// What the parts of a recovery share: names and numbering, the destination
// the files are made on, and the report. Only the recovery's own sources
// include it.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "SovantaCore/Checked.h"
#include "SovantaCore/Files.h"
#include "SovantaCore/Recovery.h"

namespace sovanta::RecoveryEngine::parts {

inline std::string errorText(int error) { return std::strerror(error); }

// Whether anything, a dangling link included, is at path.
inline bool somethingAt(const std::filesystem::path& path) { return Files::exists(path.string()); }

// The n-th candidate for a taken name: "report (2).pdf", "Gendannet (2)".
std::string numberedName(const std::string& name, uint64_t n, bool isDirectory);

using Files::writeAll;

inline std::string joinPath(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// Candidate names for a taken name, numbered from where the last search for
// it ended, so that thousands of entries of one name do not each probe from 2
// again.
class Numbering {
public:
    enum class Answer { taken, chosen, failed };

    // The first of name, "name (2)" ... (files: "name (2).ext") in folder that
    // try does not call taken; the last candidate tried when it fails. With
    // rules, the numbered names are cut to stay within them and limit.
    template <typename Try>
    std::string first(const std::string& folder, const std::string& name, bool isDirectory, Try attempt,
                      const NameRules* rules = nullptr, size_t limit = 0) {
        const std::string key = (isDirectory ? "d" : "f") + joinPath(folder, name);
        auto it = next_.find(key);
        for (uint64_t n = it == next_.end() ? 1 : it->second;; ++n) {
            std::string candidate = n == 1 ? name
                                    : rules ? numberedToFit(name, n, isDirectory, *rules, limit)
                                            : numberedName(name, n, isDirectory);
            Answer answer = attempt(candidate);
            if (answer == Answer::taken) continue;
            if (answer == Answer::chosen) next_[key] = n + 1;
            return candidate;
        }
    }

private:
    std::unordered_map<std::string, uint64_t> next_;
};

// Creates the new folder exclusively: the first of name, "name (2)" ... that
// does not exist yet, as the destination's file system can hold it (rules,
// found there). Returns the error number of the failure, or 0.
int createRunFolder(const std::filesystem::path& destination, const std::string& wanted, std::filesystem::path& created, NameRules& rules);
// The failure line of a new folder that could not be made in destination:
// a symbolic link that leads nowhere, at the destination or above it, is
// named as such.
std::string folderNotMadeLine(const std::filesystem::path& destination, const std::filesystem::path& folder,
                              int error);
// "kunne ikke oprette name", and why when a symbolic link holds the name.
std::string notCreatedText(const std::string& name, int error);

// Whether files on the file system that holds folder keep holes: FAT, exFAT
// and HFS+ fill every byte skipped with zeros written out, so a file's
// unreadable stretches would take their full room there.
bool keepsSparseFiles(const std::filesystem::path& folder);

// The note of a file whose modification date the destination did not keep.
inline constexpr const char* dateNotKeptNote = "Destinationen beholdt ikke filens ændringsdato";

// Gives the written file open at fd its modification date and reads it back;
// false when the destination did not keep it. This platform keeps no
// settable creation date.
bool restoreModified(int fd, const Date& modified);

// Makes the files and folders of a run below its new folder, each
// exclusively under the first free name: a planned folder whose name a file
// of the run already took (a deleted file beside a live folder of its name)
// is numbered as a file would be, instead of failing every file inside it.
// Names are made as the destination's file system can hold them (rules),
// and a path that would grow past what the system takes is shortened: its
// folder names cut, or, where not even a short folder fits, its files put in
// the deepest folder that does.
class Destination {
public:
    Destination(std::filesystem::path root, const NameRules& rules);

    // The folders the plan makes for its files, and those above them, which
    // no file takes. A folder that holds no file of the plan is never made
    // and keeps no name from a file.
    void plan(const RecoveryPlan& plan);

    // Whether a folder of the run has name in the made folder, or is to have it.
    bool folderNamed(const std::string& folder, const std::string& name) const;

    // The made folder's path relative to the new folder for a file named
    // fileName (sanitized) planned in it, or the error number.
    int folder(const std::filesystem::path& planned, const std::string& fileName, std::string& made);

    // The name a file named name (sanitized) gets in the made folder as the
    // destination can hold it, with room left for what its temporary and
    // interrupted names add, and the longest its numbered names may be (0:
    // the rules' own). Where the folder leaves too little room for a readable
    // name (it was made for a file of a shorter one), the file goes up to the
    // deepest folder above it that does, and folder says which.
    std::string name(std::string& folder, const std::string& name, size_t& limit) const;

    // The open descriptor of a new file in the made folder under a name that
    // says it is not finished (name's temporary name), or -1 with the error
    // number in error. The file gets its own name only when it is whole.
    // Every file and folder of the run is made in the new folder as it was
    // made, whatever is later put at its path, and never through a link: a
    // link at a name the run makes fails that file with ELOOP.
    int temporary(const std::string& folder, const std::string& name, size_t limit, std::string& temporaryName,
                  int& error);

    // Gives the temporary file in the made folder the first free one of name,
    // "name (2).ext" ...; never replaces anything. The name given, or empty
    // with the error number in error.
    std::string commit(const std::string& folder, const std::string& temporaryName, const std::string& name,
                       size_t limit, int& error);

    // The name a file named name gets when its copy was cut short, within limit (0: the rules' own).
    std::string interrupted(const std::string& name, size_t limit) const {
        return interruptedName(name, rules_, limit);
    }

    // Removes a file of the run by its path below the new folder, through
    // the folder's own path: on a destination that has gone, the file is
    // left there and said to be; 0 or the error number.
    int remove(const std::string& path) const;

private:
    // A folder name cut shorter than this says too little: its files go into
    // the folder above instead.
    static constexpr size_t shortestCutFolder = 16;
    // A file name is not cut shorter than this for its path.
    static constexpr size_t shortestCutFile = 64;
    // What a file's temporary (".ufærdig"), interrupted (" (afbrudt)") or
    // numbered name adds to it at most, kept free in its path.
    static constexpr size_t suffixRoom = 12;

    std::filesystem::path root_;
    Files::Descriptor rootFolder_;  // the new folder as it was made
    struct stat rootFile_ {};       // and what fstat said of it
    int rootError_ = 0;             // why it could not be opened
    NameRules rules_;
    size_t budget_;
    std::unordered_map<std::string, std::string> folders_;  // planned path -> made path
    std::unordered_set<std::string> plannedFolders_;
    Numbering numbering_;
};

// A row of the report; original, where the file could not keep its name or
// place, follows the node's note in the last column.
std::string reportRow(const std::string& path, uint64_t size, const char* status, const RecoveryPlanItem& item,
                      int64_t unreadable, const std::string& original);

// The report of a run, "Gendannelsesrapport.csv" in its new folder: each
// text is appended at once; after a failed write it takes nothing more.
class ReportFile {
public:
    ReportFile() = default;
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;
    ~ReportFile();

    // Creates the report in folder, never over anything there.
    void open(const std::filesystem::path& folder);
    void add(const std::string& text);
    // Closes the report; the error number of what failed since it was opened, or 0.
    int close();

private:
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace sovanta::RecoveryEngine::parts
