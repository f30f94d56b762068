// What the parts of a recovery share: the destination the files are made
// on and the report (names and numbering are in Names.h). Only the
// recovery's own sources include it.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "SovantaCore/Checked.h"
#include "SovantaCore/DestinationFolder.h"
#include "SovantaCore/Files.h"
#include "SovantaCore/Recovery/Recovery.h"
#include "SovantaCore/Texts.h"
#include "SovantaCore/Recovery/Names.h"

namespace sovanta::RecoveryEngine::parts {

inline std::string errorText(int error) { return systemErrorText(error); }

using Files::writeAll;

// Makes the new folder of a run in the open destination exclusively: the
// first of name, "name (2)" ... that does not exist yet, as the destination's
// file system can hold it, and opens it as the folder just made. Returns the
// error number of the failure, or 0; created is the folder's path either way,
// and why says what stood at its name instead, after a swap.
int createRunFolder(const DestinationFolder& destination, const std::string& wanted, DestinationFolder& created,
                    std::string& createdPath, std::string& why);
// The failure line of a new folder that could not be made in destination:
// a symbolic link that leads nowhere, at the destination or above it, is
// named as such, and a folder swapped for another as it was made is named so.
std::string folderNotMadeLine(const std::filesystem::path& destination, const std::filesystem::path& folder,
                              int error, const std::string& why = std::string());
// "kunne ikke oprette name" and why: that a symbolic link holds the name,
// or else reason.
std::string notCreatedText(const std::string& name, int error, const std::string& reason);

// The note of a file whose modification date the destination did not keep.
inline constexpr const char* dateNotKeptNote = "Destinationen beholdt ikke filens ændringsdato";

// Gives the written file open at fd its modification date and, with
// readBack, reads it back; false when the destination did not keep it. This
// platform keeps no settable creation date.
bool restoreModified(int fd, const Date& modified, bool readBack);

// Whether a date is one that every file system whose traits say it keeps
// dates keeps (within its own precision), so that it need not be read back.
bool commonDate(const Date& date);

// Makes the files and folders of a run below its new folder, each
// exclusively under the first free name: a planned folder whose name a file
// of the run already took (a deleted file beside a live folder of its name)
// is numbered as a file would be, instead of failing every file inside it.
// Names are made as the destination's file system can hold them (rules),
// and a path that would grow past what the system takes is shortened: its
// folder names cut, or, where not even a short folder fits, its files put in
// the deepest folder that does. Every folder is made and opened one level at
// a time relative to its parent, and every file relative to its own folder,
// never through a link: a folder of the run that is found replaced (by a
// link, or by another folder) stops the run's use of it (swapped()).
class Destination {
public:
    // root: the run's new folder as it was made; it outlives this.
    Destination(const DestinationFolder& root, const NameRules& rules);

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

    // Makes file new in the made folder under a name that says it is not
    // finished (name's temporary name): 0 or the error number (ELOOP for a
    // link at a name the run makes). The file gets its own name only when it
    // is whole.
    int temporary(const std::string& folder, const std::string& name, size_t limit, TemporaryFile& file);

    // Gives the closed temporary file in the made folder the first free one
    // of name, "name (2).ext" ...; never replaces anything. The name given, or
    // empty with the error number in error.
    std::string commit(TemporaryFile& file, const std::string& folder, const std::string& name, size_t limit,
                       int& error);

    // The name a file named name gets when its copy was cut short, within limit (0: the rules' own).
    std::string interrupted(const std::string& name, size_t limit) const {
        return interruptedName(name, rules_, limit);
    }

    // Removes a temporary file of the run from the folder it was made in,
    // wherever that has gone; one that cannot be removed is left there (and
    // said to be). 0 or the error number.
    int remove(TemporaryFile& file) const;

    // Why the last folder(), temporary() or commit() failed with error, in
    // Danish: a folder of the run moved away, removed or replaced during the
    // run, or else the system's reason.
    std::string reason(int error) const;

    // Why a folder of the run that was found replaced is not written into,
    // in Danish; empty while none is.
    const std::string& swapped() const { return swapped_; }

private:
    // A folder name cut shorter than this says too little: its files go into
    // the folder above instead.
    static constexpr size_t shortestCutFolder = 16;
    // A file name is not cut shorter than this for its path.
    static constexpr size_t shortestCutFile = 64;
    // What a file's temporary (".ufærdig"), interrupted (" (afbrudt)") or
    // numbered name adds to it at most, kept free in its path.
    static constexpr size_t suffixRoom = 12;

    // The made folder, opened one level at a time from the new folder (or the
    // levels already open); its descriptor, or -1 with the error number.
    int open(const std::string& made, int& error);
    // Whether the new folder and the open levels down to the made folder
    // (the one open last) are still where they were made, so that a file
    // given its name there is where the user finds it: 0, the error number
    // of one gone (the levels from it closed), or ESTALE after a swap.
    int inPlace(const std::string& made);
    // Makes name in the made folder parent (open) and opens it.
    Numbering::Answer makeFolder(const std::string& parent, const std::string& name, int& error);
    void swappedAt(const std::string& made, const std::string& why);
    // The made folder is no longer at its name: removed, moved away, or
    // either (none: not known).
    void goneAt(const std::string& made, std::optional<bool> removed);

    const DestinationFolder& root_;
    NameRules rules_;
    size_t budget_;
    std::unordered_map<std::string, std::string> folders_;  // planned path -> made path
    std::unordered_set<std::string> plannedFolders_;
    // The folders the run made, by made path, as they were when made.
    std::unordered_map<std::string, struct stat> madeFolders_;
    // The made folders open now, from the one below the new folder down.
    struct Level {
        std::string name;
        DestinationFolder folder;
    };
    std::vector<Level> open_;
    std::string swapped_;
    // The made folders found gone from their names, and why the last step failed.
    std::unordered_map<std::string, std::string> gone_;
    std::string why_;
    Numbering numbering_;
};

// What a report row says of its file beside the node's own note, each part
// where it applies, in this order after the note: a copy that ends before
// the file does, the path or name the file had where the copy could not keep
// it, a date the destination did not keep, and what else befell the copy.
struct RowRemark {
    std::optional<uint64_t> endsAfter;  // where a shortened copy ends
    std::string original;               // "Oprindelig sti: ..." or "Oprindeligt navn: ..."
    bool dateNotKept = false;
    std::string more;

    // The remark of the row of node, its note first.
    std::string text(const FileNode& node) const;
};

// The statuses of rows beside "OK", "Afbrudt", "Ufærdig" and
// RecoveryEngine::noRoomStatus; unreadableStatus is the longest of them.
inline constexpr const char* unreadableStatus = "Ulæselige sektorer";
inline constexpr const char* notReadStatus = "Ikke læst";

// A row of the report. Every row is made here, and so is every bound of a
// row's length, so that the room held for the report follows its columns.
std::string reportRow(const std::string& path, uint64_t size, const char* status, const RecoveryPlanItem& item,
                      int64_t unreadable, const RowRemark& remark);

// What the row of a file says of its name and place: the path or name it
// has on its volume, where the copy could not keep it (a folder above it
// renamed or left out, or its own name changed; a number for a name taken is
// no change).
RowRemark placeRemark(const RecoveryPlan& plan, const RecoveryPlanItem& item, const std::string& targetFolder,
                      const std::string& name);

// What the row of a file left out before its copy says where the room
// allows: what the copy needs at least, the free room, and the part of it
// held for the report where that is what it lacks (forReport > 0).
std::string noRoomRemark(uint64_t least, uint64_t free, uint64_t forReport);

// The row of a noted folder whose entries were not read. The folder is made
// only for files it holds; its row names it as the plan has it, below the
// new folder.
std::string notReadRow(const RecoveryPlan& plan, const RecoveryPlanItem& item, bool keepFolderStructure);


// The report of a run, "Gendannelsesrapport.csv" in its new folder: each
// row is appended at once, and never left half written. A row the
// destination cannot take whole is taken away again and held, with every
// row after it, for one more try when the report is closed.
class ReportFile {
public:
    ReportFile() = default;
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Creates the report in the open folder, never over anything there.
    void open(const DestinationFolder& folder);
    // Holds room for the rows of the plan still to come: of each file the
    // row it gets when it is written as planned (dates the destination does
    // not keep said, where datesKept is false), with the longer status of a
    // file left out before its copy where the file is not empty and so may
    // be; and of each noted folder its row.
    void reserve(const RecoveryPlan& plan, const RecoveryOptions& options, bool datesKept);
    // The plan's file at index file is in hand: the room held for its row
    // is the run's again, to be bounded for the file apart.
    void reach(size_t file);
    // The room the rows not yet written take as held: those still to come,
    // and those waiting for another try.
    uint64_t needs() const;
    // Whether a row of row bytes fits in free bytes beside the rows not yet
    // written, on a destination of blocks of block bytes.
    bool fits(uint64_t row, uint64_t free, uint64_t block) const;
    // The room the report needs while the file in hand (item, the one
    // reached last) is copied on a destination of blocks of block bytes: the
    // rows not yet written and the longest row the file may get, whatever
    // befalls its copy. 0 for a report that takes no rows.
    uint64_t needsBeside(const RecoveryPlan& plan, const RecoveryPlanItem& item, uint64_t block) const;
    // Appends one row (or the header).
    void add(const std::string& text);
    // Whether rows given now can still reach the report.
    bool takesRows() const { return fd_ && !torn_; }
    // The bytes of the rows written whole.
    uint64_t written() const { return written_; }
    // Writes what is held and closes the report; the error number of what
    // failed since it was opened, or 0.
    int close();
    // The rows (the header among them) that the report was given, and those
    // of them that are not in it: the last ones, after every row it holds.
    int64_t rows() const { return rows_; }
    int64_t rowsMissing() const { return rowsMissing_; }

private:
    // Writes what is held; false when the destination did not take it all,
    // and then the report ends after its last whole row again.
    bool writeHeld();

    Files::Descriptor fd_;
    int error_ = 0;
    uint64_t written_ = 0;
    std::string held_;
    int64_t rows_ = 0;
    int64_t heldRows_ = 0;
    int64_t rowsMissing_ = 0;
    bool torn_ = false;  // a part of a row could not be taken away again
    std::vector<uint64_t> holds_;  // by the plan's files
    uint64_t reserved_ = 0;        // the holds of the rows still to come
    size_t inHand_ = 0;            // the file reached last
};

}  // namespace sovanta::RecoveryEngine::parts
