// Copies chosen files out of a source into one new folder, with their folder
// structure and dates, never overwriting anything, and writes the report
// "Gendannelsesrapport.csv". Never throws: what goes wrong is counted and
// described in the result, an error of the program itself (memory that ran
// out) too, which stops a run as a cancellation does.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SovantaCore/DiskSource.h"
#include "SovantaCore/Model.h"

namespace sovanta {

struct RecoveryOptions {
    bool keepFolderStructure = true;  // recreate the files' folders below the new folder
    bool restoreDates = true;         // give each written file the node's dates
    bool writeReport = true;          // write "Gendannelsesrapport.csv", a row as each file is done
};

struct RecoveryProgress {
    int64_t filesDone = 0;   // files written completely (failed files are not counted)
    int64_t filesTotal = 0;  // files to copy
    uint64_t bytesDone = 0;  // bytes written so far, pieces of failed files included
    uint64_t bytesTotal = 0;
    std::string currentFile;
};

// How a run ended, decided once by the engine where the run meets it: the
// command's exit status and the sheet's notice both follow it.
enum class RecoveryOutcome {
    whole,            // every file tried and written without unreadable bytes
    withRemarks,      // every file tried; some written with unreadable bytes, or failed one by one
    folderNotMade,    // the run's new folder could not be made: no file was tried
    destinationFull,  // files were left out for room; the run went on with those that fit
    destinationGone,  // stopped: the destination went away
    sourceGone,       // stopped: the source went away or was cut short
    cancelled,        // stopped by a cancellation
    programError,     // stopped: an error of the program itself (memory that ran out)
};

struct RecoveryResult {
    RecoveryOutcome outcome = RecoveryOutcome::whole;
    int64_t recovered = 0;   // written without unreadable bytes
    int64_t withErrors = 0;  // written with unreadable bytes (zeros in their place)
    // Could not be written, cut short by a cancellation or a source that went
    // away, or left out for room (noRoom of them).
    int64_t failed = 0;
    int64_t noRoom = 0;      // left out: the destination had no room for them
    int64_t notTried = 0;    // never started: the run stopped (cancellation, source or destination gone) before them
    // Folders of the plan whose entries were not read (too deep, or
    // overwritten): what they held is not among the files, and the report
    // gives each a row "Ikke læst".
    int64_t foldersNotRead = 0;
    uint64_t bytes = 0;      // sum of the sizes of the written files
    std::optional<std::filesystem::path> folder;  // the new folder, absent when it could not be created
    // Cut-short temporary files (".ufærdig") that could not be removed, below folder.
    std::vector<std::string> leftUnfinished;
    // Why the report "Gendannelsesrapport.csv" is not whole: it could not be
    // made, or its last rows could not be written (the report ends after its
    // last whole row). A failure of the run, which the front ends show on its
    // own, never among the failures. Absent when the report is whole or was
    // not asked for.
    std::optional<std::string> reportFailure;
    std::vector<std::string> failures;            // one Danish line per failure, in order

    // Why a run whose outcome is destinationGone stopped, the line that says
    // it: the destination went away, or a folder of the run was replaced.
    std::string destinationStopLine() const;
};

// What a selection of nodes holds, each file counted once, as a recovery of
// them plans it: the files among them and below their folders.
struct RecoverySelection {
    int64_t files = 0;
    uint64_t bytes = 0;  // saturating
    int64_t lost = 0;    // files that are not existing (deleted, orphaned or carved)
    bool operator==(const RecoverySelection&) const = default;
};

// One file of a recovery: the node, whose fields stay as they are once its
// tree is handed over, and its folder in the plan.
struct RecoveryPlanItem {
    FileNodePtr node;
    uint32_t folder = 0;  // index into the plan's folders
};

// The files of one recovery in the order they are copied; no node twice.
// The existing files rated good come first, then the other files rated good
// (deleted files whose clusters nothing took since), then the rest (carved,
// cut short or placed on a guess), each group in the order the folders are
// walked.
struct RecoveryPlan {
    std::vector<RecoveryPlanItem> files;
    // The relative folders below the new root folder; the first is the empty
    // one (no folder structure, or a file at the tree's root).
    std::vector<std::filesystem::path> folders{std::filesystem::path()};
    // For each of folders, its path as the volume names it where a folder of
    // that path could not keep its name; else empty.
    std::vector<std::string> originalFolders{std::string()};
    uint64_t totalBytes = 0;
    // Folders of the plan that carry a note and list nothing (a folder whose
    // entries were not read or are overwritten), each with its own place in
    // folders: the report gives each a row, so that what was left out is said.
    std::vector<RecoveryPlanItem> notedFolders;

    const std::filesystem::path& folderOf(const RecoveryPlanItem& item) const { return folders.at(item.folder); }
};

namespace RecoveryEngine {

inline constexpr const char* reportName = "Gendannelsesrapport.csv";
inline constexpr const char* reportHeader = "Sti;Størrelse;Status;Chance;Ulæselige bytes;Bemærkning";
// The status of a report row of a file left out for room.
inline constexpr const char* noRoomStatus = "Ikke plads";
inline constexpr const char* destinationGoneLine =
    "Destinationen er ikke længere tilgængelig – gendannelsen blev stoppet.";
// The last failure line of a run that found one of its folders replaced by
// another's (a symbolic link, or a folder it did not make); its outcome is
// destinationGone.
inline constexpr const char* destinationChangedLine =
    "En mappe i gendannelsen er blevet udskiftet af en anden – der skrives aldrig uden for destinationen, så "
    "gendannelsen blev stoppet.";

// The files among nodes, and every file below the folders among them, with
// their folders below the new folder (distinct folders of one name numbered,
// as files are). Reads the tree through snapshots: any thread may call it
// while the tree's owner adds to it. Nodes added below the chosen folders
// after FileNode::additions() was addedUpTo are left out.
RecoveryPlan plan(const std::vector<FileNodePtr>& nodes, const RecoveryOptions& options,
                  uint64_t addedUpTo = UINT64_MAX);

// What plan would take of nodes, counted through the same walk: the
// browser's and the recovery sheet's count of a selection. Any thread; walks
// whole trees.
RecoverySelection countSelection(const std::vector<FileNodePtr>& nodes, uint64_t addedUpTo = UINT64_MAX);

// The line that says files were left out for room: how many, or, where only
// the plan's last file was, that it did not fit.
std::string noRoomLine(int64_t count, bool onlyTheLast);

// Copies the planned files into a new folder named after rootName inside
// destination. A file that cannot fit is left out with a report row "Ikke
// plads" and the run goes on with the files after it; where the
// destination's free room already shows that a file cannot fit, nothing of
// it is written. Each file is written under a temporary name ("navn.ext.ufærdig")
// and given its own only when whole; one that a cancellation or a source that
// went away cuts short is named "navn (afbrudt).ext". Of the tree it reads the
// planned nodes' own fields and, through node.path() for its failure lines,
// the names and parent links above them: it relies on the hand-over rule of
// FileNode (Model.h), that none of these changes once the tree is handed
// over, to run on a worker while the tree grows. Only the reporter's cancel
// flag is used; progress runs on the calling thread.
RecoveryResult copy(const RecoveryPlan& plan, const std::string& rootName, DiskSource& source,
                    const std::filesystem::path& destination, const RecoveryOptions& options, WorkProgress& reporter,
                    const std::function<void(const RecoveryProgress&)>& progress);

// Runs on the copying thread after each piece of a file is written, with the
// progress so far, before the cancel flag is looked at: where tests hold a
// run or stop it mid-file. Empty in the programs; set it only while no copy runs.
inline std::function<void(const RecoveryProgress&)> afterPiece;

// Runs on the calling thread of recover once the plan is made, before the
// copy begins: where tests make a run fail before its first file. Empty in
// the programs; set it only while no recovery runs.
inline std::function<void(const RecoveryPlan&)> planned;

// plan (of the nodes added up to addedUpTo), then copy, on the calling
// thread. When the new folder cannot be made, every planned file counts as
// failed; when the plan cannot be made, nothing is tried.
RecoveryResult recover(const std::vector<FileNodePtr>& nodes, const std::string& rootName, DiskSource& source,
                       const std::filesystem::path& destination, const RecoveryOptions& options,
                       WorkProgress& reporter, const std::function<void(const RecoveryProgress&)>& progress,
                       uint64_t addedUpTo = UINT64_MAX);

// The failure line of a run that an error of the program stopped, with the
// reason (exceptionText of what stopped it).
std::string programErrorLine(const std::string& reason);

// A file name that is safe to create: no "/" or NUL, no blanks at the ends,
// never empty, "." or "..", at most 250 bytes of UTF-8 cut between characters.
std::string sanitize(const std::string& name);

// The names a destination's file system can hold.
struct NameRules {
    // FAT, exFAT and NTFS (and Windows shares): no : ? * " < > | \ or control
    // characters, no dot or blank at the end, no device name (CON, NUL, COM1 ...).
    bool windows = false;
    size_t maxBytes = 255;  // the longest name in bytes of UTF-8
    size_t maxUnits = 0;    // the longest name in UTF-16 code units; 0: no such limit
};

// A sanitized name as rules allow it, within limit bytes when limit is not 0:
// each character they forbid becomes "_", dots and blanks at the end go, a
// device name gets "_" after it, and a name too long is cut between
// characters, its extension kept where it is short. Never empty.
std::string adaptName(const std::string& name, const NameRules& rules, bool isDirectory, size_t limit = 0);

// The n-th candidate for a taken adapted name, "name (n).ext" (folders and
// files without extension: "name (n)"), its stem cut so that it stays
// within the rules and limit.
std::string numberedToFit(const std::string& name, uint64_t n, bool isDirectory, const NameRules& rules,
                          size_t limit = 0);

// The name a file named name (adapted) is written under while it is copied,
// "name.ext.ufærdig", and the one it gets when its copy is cut short,
// "name (afbrudt).ext": what they add kept whole, the name cut as far as
// needed to stay within the rules and limit.
std::string unfinishedName(const std::string& name, const NameRules& rules, size_t limit = 0);
std::string interruptedName(const std::string& name, const NameRules& rules, size_t limit = 0);

}  // namespace RecoveryEngine

}  // namespace sovanta
