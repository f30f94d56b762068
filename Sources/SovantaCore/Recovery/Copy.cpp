// The copy of a recovery: each planned file read from the source and written
// into the run's new folder, what went wrong counted in the result.
#include "SovantaCore/Recovery/Recovery.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <sys/stat.h>
#include <unistd.h>

#include "SovantaCore/FileGaps.h"
#include "SovantaCore/Recovery/Parts.h"

namespace sovanta::RecoveryEngine {

namespace fs = std::filesystem;
using namespace parts;

namespace {

constexpr auto progressInterval = std::chrono::milliseconds(150);

// The result of a run that an error of the program stopped where nothing of
// what it did is known (before its first file, or in what ends it).
RecoveryResult stoppedResult(const std::exception_ptr& error, const fs::path& folder) noexcept {
    RecoveryResult result;
    result.outcome = RecoveryOutcome::programError;
    try {
        if (!folder.empty()) result.folder = folder;
        result.failures.push_back(programErrorLine(exceptionText(error)));
    } catch (...) {
    }
    return result;
}

// A write that stops here leaves no room for anything more on the destination.
bool isDestinationFull(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

using Clock = std::chrono::steady_clock;

// What streaming one file into its copy came to.
struct Streamed {
    int64_t unreadable = 0;
    uint64_t written = 0;  // bytes of the file done, those left a hole included
    uint64_t stored = 0;   // where the bytes written to the copy end
    bool shortened = false;  // the unplaced bytes at the end take no room and make no length
    int writeError = 0;
    bool cutByCancel = false;
    bool cutBySource = false;  // the source went away or was cut short while the file was read
    uint64_t taken = 0;        // bytes written to the copy, holes not counted
    // The copy came to more than the room left beside what the report keeps
    // (compressed data, which the free room did not count before): needs is
    // what it would have taken at least.
    bool overBudget = false;
    uint64_t needs = 0;
};

// How much an outcome that stops or fails a run weighs: a stop by the
// destination or the source is a failure, whatever else happened, and is
// said before files left out for room, and these before a cancellation that
// came with them.
int weight(RecoveryOutcome outcome) {
    switch (outcome) {
    case RecoveryOutcome::programError:
        return 6;
    case RecoveryOutcome::destinationGone:
        return 5;
    case RecoveryOutcome::sourceGone:
        return 4;
    case RecoveryOutcome::destinationFull:
        return 3;
    case RecoveryOutcome::cancelled:
        return 2;
    case RecoveryOutcome::withRemarks:
        return 1;
    case RecoveryOutcome::whole:
    case RecoveryOutcome::folderNotMade:
        break;
    }
    return 0;
}

// The fewest bytes the copy of node stores: what its allocation places on
// the source. Holes, unknown bytes and what lies past the source's end may
// take no room; compressed data is not counted. A file is left out before
// its copy only when even this does not fit.
uint64_t leastStored(const FileNode& node, uint64_t sourceSize) {
    if (const auto* resident = std::get_if<ResidentData>(&node.data))
        return std::min<uint64_t>(resident->bytes.size(), node.size);
    const auto* extents = std::get_if<std::vector<Extent>>(&node.data);
    if (!extents) return 0;
    uint64_t total = 0, at = 0;
    for (const Extent& extent : *extents) {
        if (at >= node.size) break;
        const uint64_t length = std::min(extent.length, node.size - at);
        at += length;
        if (extent.offset && *extent.offset < sourceSize)
            total = saturatingAdd(total, std::min(length, sourceSize - *extent.offset));
    }
    return total;
}

// The free room of the destination, looked up once and then counted down by
// what the run writes, so that a file that cannot fit is left out without
// writing any of it and without a look at the destination for each such file.
class Room {
public:
    explicit Room(const DestinationFolder& folder) : folder_(folder) { measure(); }

    // Whether a copy of need bytes may fit. The count since the last look may
    // be more than what the files took (compression, metadata counted in
    // whole blocks): before a file that the last look had room for is left
    // out, the destination is looked at again; a larger one waits a while
    // for it, since only other programs can free room.
    bool mayFit(uint64_t need) {
        if (!known_) return true;
        if (need <= (free_ > spent_ ? free_ - spent_ : 0)) return true;
        if ((spent_ > 0 && need <= free_) || Clock::now() - measured_ >= lookAgain) {
            measure();
            return !known_ || need <= free_;
        }
        return false;
    }

    // What the run wrote, counted in whole blocks.
    void spend(uint64_t bytes) {
        const uint64_t blocks = bytes / block_ + (bytes % block_ != 0);
        spent_ = blocks > UINT64_MAX / block_ ? UINT64_MAX : saturatingAdd(spent_, blocks * block_);
    }

    // The free room as the destination says it now.
    void measure() {
        measured_ = Clock::now();
        spent_ = 0;
        // Where the destination tells nothing of its room, every file is tried.
        const auto room = folder_.room();
        known_ = room.has_value();
        if (!known_) return;
        block_ = room->block;
        free_ = room->free;
    }

    uint64_t free() const { return known_ ? (free_ > spent_ ? free_ - spent_ : 0) : UINT64_MAX; }
    uint64_t block() const { return block_; }

    // What a file growing from one length to another takes: the blocks it
    // comes to more.
    void grow(uint64_t from, uint64_t to) {
        const auto blocks = [this](uint64_t bytes) { return bytes / block_ + (bytes % block_ != 0); };
        if (to > from) spend((blocks(to) - blocks(from)) * block_);
    }

private:
    static constexpr auto lookAgain = std::chrono::seconds(1);
    const DestinationFolder& folder_;
    bool known_ = false;
    uint64_t free_ = 0;
    uint64_t spent_ = 0;
    uint64_t block_ = 1;
    Clock::time_point measured_;
};

// One run of copy into its new folder: the counts, the report's text and the
// progress reported as the files go.
class CopyRun {
public:
    // folder: the run's new folder as it was made.
    CopyRun(DiskSource& source, DestinationFolder folder, const RecoveryOptions& options, WorkProgress& reporter,
            const std::function<void(const RecoveryProgress&)>& progress)
        : source_(source), folder_(std::move(folder)), options_(options), reporter_(reporter), progress_(progress),
          made_(folder_, nameRules(folder_.traits())), room_(folder_), keepsHoles_(folder_.traits().keepsHoles),
          keepsDates_(folder_.traits().keepsDates) {}

    // Copies the plan's files in order until the work is cancelled or the
    // destination is full. The report gets its header at once and each
    // file's row as the file is done, so that a run that is killed leaves the
    // rows of what it did.
    RecoveryResult run(const RecoveryPlan& plan) {
        // The report's name is taken first, so that a recovered file of the
        // same name gets a number instead of being overwritten by the report.
        if (options_.writeReport) report_.open(folder_);
        result_.folder = fs::path(folder_.path());
        made_.plan(plan);
        state_.filesTotal = static_cast<int64_t>(plan.files.size());
        state_.bytesTotal = plan.totalBytes;
        report();
        addRow(std::string(RecoveryEngine::reportHeader) + "\n");
        // Room is kept for the row of every file and noted folder: a file is
        // left out rather than the report cut short.
        report_.reserve(plan, options_, keepsDates_);
        lastReport_ = Clock::now();
        size_t next = 0;
        while (next < plan.files.size()) {
            if (reporter_.isCancelled()) {
                stop(RecoveryOutcome::cancelled);
                break;
            }
            if (sourceGone()) break;
            lastFile_ = next + 1 == plan.files.size();
            report_.reach(next);
            if (!guardedCopy(plan, plan.files[next++])) break;
        }
        sourceGone();
        result_.notTried = static_cast<int64_t>(plan.files.size() - next);
        result_.foldersNotRead = static_cast<int64_t>(plan.notedFolders.size());
        for (auto& item : plan.notedFolders) addRow(notReadRow(plan, item, options_.keepFolderStructure));
        report();
        if (options_.writeReport) closeReport();
        // What was left out for room is said last, after every file's own line.
        if (result_.noRoom > 0) result_.failures.push_back(noRoomLine(result_.noRoom, lastLeftOut_));
        // What stopped the run comes last of all.
        if (stoppedBy_) result_.failures.push_back(programErrorLine(exceptionText(stoppedBy_)));
        // A failure line of the run's own (a cut-short file that could not be
        // taken away) is a remark too, and so is a report that is not whole.
        // So is a folder whose entries were not read: what it holds is not in
        // the new folder.
        if (result_.failed > 0 || result_.withErrors > 0 || result_.notTried > 0 || result_.foldersNotRead > 0 ||
            !result_.failures.empty() || result_.reportFailure)
            stop(RecoveryOutcome::withRemarks);
        return std::move(result_);
    }

private:
    void report() {
        if (progress_) progress_(state_);
    }

    // The run's outcome becomes outcome unless it already says more.
    void stop(RecoveryOutcome outcome) {
        if (weight(outcome) > weight(result_.outcome)) result_.outcome = outcome;
    }

    // copyFile, where an error of the program (memory that ran out) stops
    // the run as a cancellation does: what is whole stays, and the report
    // says what was done; false then.
    bool guardedCopy(const RecoveryPlan& plan, const RecoveryPlanItem& item) {
        // Held here, so that a copy that a throw leaves unfinished is still
        // in hand to be taken away and said to be.
        TemporaryFile file;
        try {
            return copyFile(plan, item, file);
        } catch (...) {
            stoppedByError(std::current_exception(), *item.node, file);
            return false;
        }
    }

    // The run stopped by an error of the program in node: its unfinished
    // copy is taken away, and it counts as failed.
    void stoppedByError(const std::exception_ptr& error, const FileNode& node, TemporaryFile& file) {
        if (file.present()) {
            if (const int removeError = made_.remove(file)) {
                result_.leftUnfinished.push_back(inHandPath_);
                result_.failures.push_back("Den ufærdige fil " + inHandPath_ +
                                           " kunne ikke fjernes: " + errorText(removeError));
            }
        }
        ++result_.failed;
        result_.failures.push_back(node.path() + ": " + exceptionText(error));
        stoppedBy_ = error;
        stop(RecoveryOutcome::programError);
    }

    // Whether the source has gone away or been cut short; the first time it
    // has, the failures say so. Every later read would give only zeros, so no
    // further file is started.
    bool sourceGone() {
        if (!source_.hasVanished()) return false;
        if (!sourceSaid_) {
            sourceSaid_ = true;
            stop(RecoveryOutcome::sourceGone);
            if (auto end = source_.shrunkTo())
                result_.failures.push_back("Kilden er blevet mindre under gendannelsen: den ender nu ved byte " +
                                           groupedNumber(*end) + " i stedet for " + groupedNumber(source_.size) +
                                           " – gendannelsen blev stoppet.");
            else
                result_.failures.push_back("Kilden svarer ikke længere – gendannelsen blev stoppet.");
        }
        return true;
    }

    // A failure of one file; true when it stops the run: the destination
    // has gone, or a folder of the run has been replaced, which is said once.
    // An error that may mean a gone destination (ENOENT, EIO, ENOTCONN ...)
    // may as well be one file's own: only the run's folder tells.
    bool fail(const std::string& line, int error) {
        ++result_.failed;
        result_.failures.push_back(line);
        if (!made_.swapped().empty()) {
            // Someone else has put a link or a folder of theirs in the run's
            // folders: what the run would write there could land anywhere.
            stop(RecoveryOutcome::destinationGone);
            result_.failures.push_back(made_.swapped());
            result_.failures.push_back(RecoveryEngine::destinationChangedLine);
            return true;
        }
        if (error != 0 && !folder_.stillThere()) {
            stop(RecoveryOutcome::destinationGone);
            result_.failures.push_back(RecoveryEngine::destinationGoneLine);
            return true;
        }
        return false;
    }

    // A file that does not fit: left out with its row, and the run goes on
    // with the files after it, which may. error is what the destination
    // said, or 0 when its free room showed it, beside forReport, the room
    // kept for the report: the copy needs least at least.
    void leaveOut(const RecoveryPlanItem& item, const std::string& path, int error, RowRemark remark,
                  uint64_t forReport = 0, uint64_t least = 0) {
        const FileNode& node = *item.node;
        ++result_.failed;
        ++result_.noRoom;
        lastLeftOut_ = lastFile_ && result_.noRoom == 1;
        stop(RecoveryOutcome::destinationFull);
        const uint64_t free = room_.free();
        result_.failures.push_back(node.path() + ": ikke plads (" + byteCount(node.size) +
                                   (error != 0 ? "): " + errorText(error) : ", " + byteCount(free) + " fri)"));
        // The row says why where the room allows it beside the rows still to
        // come; else it is the short row held for it.
        RowRemark said = remark;
        said.more = error != 0 ? "Ikke plads: " + errorText(error)
                               : noRoomRemark(least, free, least <= free ? std::min(forReport, free) : 0);
        std::string row = reportRow(path, node.size, RecoveryEngine::noRoomStatus, item, 0, said);
        if (!report_.fits(row.size(), free, room_.block()))
            row = reportRow(path, node.size, RecoveryEngine::noRoomStatus, item, 0, remark);
        report();
        addRow(row);
        // What the failed write took is free again, and the count of it lost.
        if (error != 0) room_.measure();
    }

    // Whether the file in hand (its name sanitized) may fit beside the room
    // the report needs meanwhile; else it is left out with its row. An empty
    // file takes no room the report could use: it is always tried. Sets what
    // the copy may take, as far as the free room tells.
    bool roomFor(const RecoveryPlan& plan, const RecoveryPlanItem& item, const std::string& sanitized) {
        const FileNode& node = *item.node;
        forReport_ = report_.needsBeside(plan, item, room_.block());
        const uint64_t least = leastStored(node, source_.size);
        if (node.size > 0 && !room_.mayFit(saturatingAdd(least, forReport_))) {
            leaveOut(item, joinPath(plan.folderOf(item).string(), sanitized), 0, RowRemark(), forReport_, least);
            return false;
        }
        budget_ = forReport_ == 0 ? UINT64_MAX : room_.free() > forReport_ ? room_.free() - forReport_ : 0;
        budgetLooked_ = false;
        return true;
    }

    // One file of the plan; false when no later file can be copied.
    bool copyFile(const RecoveryPlan& plan, const RecoveryPlanItem& item, TemporaryFile& file) {
        const FileNode& node = *item.node;
        state_.currentFile = node.name;
        // Nothing is known of where the bytes of this file lie: an empty copy
        // of a file that is not empty would pass for a recovered one.
        if (std::holds_alternative<NoData>(node.data) && node.size > 0)
            return !fail(node.path() + ": " + errorText(ENODATA), ENODATA);
        const std::string sanitized = sanitize(node.name);
        if (!roomFor(plan, item, sanitized)) return true;
        std::string targetFolder;
        if (int error = made_.folder(plan.folderOf(item), sanitized, targetFolder)) {
            // A folder of the run found replaced says so; the run stops there.
            if (!made_.swapped().empty())
                return !fail(node.path() + ": ikke skrevet, da dens mappe er udskiftet", error);
            if (!isDestinationFull(error)) return !fail(node.path() + ": " + made_.reason(error), error);
            leaveOut(item, joinPath(plan.folderOf(item).string(), sanitized), error, RowRemark());
            return true;
        }
        size_t limit = 0;
        const std::string name = made_.name(targetFolder, sanitized, limit);
        RowRemark remark = placeRemark(plan, item, targetFolder, name);
        if (int createError = made_.temporary(targetFolder, name, limit, file)) {
            if (!isDestinationFull(createError))
                return !fail(node.path() + ": " + notCreatedText(name, createError, made_.reason(createError)),
                             createError);
            leaveOut(item, joinPath(targetFolder, name), createError, remark);
            return true;
        }

        inHandPath_ = joinPath(targetFolder, file.name());
        Streamed streamed = stream(item, file.fd());
        // Only a whole file gets its own name; a part cut short by a
        // cancellation gets one that says so.
        const bool cut = (streamed.cutByCancel || streamed.cutBySource) && streamed.written < node.size;
        const bool dateKept = finish(file, node, cut, streamed);

        const std::string temporaryPath = joinPath(targetFolder, file.name());
        if (streamed.overBudget && made_.remove(file) == 0) {
            // What the copy took is free again.
            room_.measure();
            leaveOut(item, joinPath(targetFolder, name), 0, remark, forReport_, streamed.needs);
            return true;
        }
        if (streamed.writeError != 0)
            return failWritten(item, file, temporaryPath, joinPath(targetFolder, name), streamed.writeError,
                               node.path() + ": " + errorText(streamed.writeError), streamed.written, remark);
        int renameError = 0;
        const std::string wanted = cut ? made_.interrupted(name, limit) : name;
        const std::string finalName = made_.commit(file, targetFolder, wanted, limit, renameError);
        // No name of it can be made there: as a file that cannot be created.
        if (renameError != 0)
            return failWritten(item, file, temporaryPath, joinPath(targetFolder, name), renameError,
                               node.path() + ": " + notCreatedText(name, renameError, made_.reason(renameError)),
                               streamed.written, remark);
        // A folder of the run has the file's name: the number is a change,
        // since no row of the report shows what took the name.
        if (remark.original.empty() && finalName != wanted && made_.folderNamed(targetFolder, wanted))
            remark.original = "Oprindeligt navn: " + node.name;
        if (streamed.shortened) remark.endsAfter = streamed.stored;
        const std::string reportPath = joinPath(targetFolder, finalName);
        if (cut) {
            // The part copied before the cancellation (or before the source
            // went away) stays, but it is not the file: it counts as failed
            // and its row says so.
            fail(node.path() + ": afbrudt efter " + groupedNumber(streamed.written) + " af " +
                     byteCount(node.size),
                 0);
            if (streamed.cutByCancel) stop(RecoveryOutcome::cancelled);
            report();
            addRow(reportRow(reportPath, streamed.written, "Afbrudt", item, streamed.unreadable, remark));
            return true;
        }
        remark.dateNotKept = !dateKept;
        const char* status;
        // A copy that ends before the file does is never a whole one.
        if (streamed.unreadable == 0 && !streamed.shortened) {
            ++result_.recovered;
            status = "OK";
        } else {
            ++result_.withErrors;
            status = unreadableStatus;
        }
        result_.bytes = saturatingAdd(result_.bytes, node.size);
        ++state_.filesDone;
        report();
        addRow(reportRow(reportPath, node.size, status, item, streamed.unreadable, remark));
        return true;
    }

    // Closes the copy of node, which streamed came to: its length and date
    // made final, what it took counted. Whether the destination kept the
    // date (also when none was given).
    bool finish(TemporaryFile& file, const FileNode& node, bool cut, Streamed& streamed) {
        const int fd = file.fd();
        // Bytes that no allocation places take no room: a hole where the
        // destination keeps one, else the copy ends with the last byte read.
        // A part cut short keeps the length it came to, as a whole copy does.
        if (streamed.writeError == 0 && streamed.written > streamed.stored) {
            if (!keepsHoles_ || streamed.written > uint64_t{INT64_MAX} ||
                ::ftruncate(fd, static_cast<off_t>(streamed.written)) != 0)
                streamed.shortened = true;
        }
        // The date is set through the descriptor still open, after the last
        // change of the file's length; it is read back only where the
        // destination may not keep it.
        const bool dateKept =
            streamed.writeError != 0 || cut || !options_.restoreDates || !node.modified ||
            restoreModified(fd, *node.modified, !(keepsDates_ && commonDate(*node.modified)));
        // A close that fails can mean that buffered data never reached the
        // destination (network file systems report it there): it counts as a
        // write error, not as a finished file.
        if (const int error = file.close(); error != 0 && streamed.writeError == 0) streamed.writeError = error;
        room_.spend(streamed.stored);
        return dateKept;
    }

    // A file whose copy was made in part and could not be finished: its
    // temporary file is taken away. One that did not fit is left out and the
    // run goes on; false when the failure stops the run.
    bool failWritten(const RecoveryPlanItem& item, TemporaryFile& file, const std::string& temporaryPath,
                     const std::string& path, int error, const std::string& line, uint64_t written,
                     const RowRemark& remark) {
        if (isDestinationFull(error) && made_.remove(file) == 0) {
            leaveOut(item, path, error, remark);
            return true;
        }
        const bool stopped = fail(line, error);
        removeUnfinished(file, temporaryPath, written, item, remark);
        return !stopped;
    }

    // The file's bytes into fd, the progress reported at most every interval;
    // a file read in pieces stops at the piece after a cancellation.
    Streamed stream(const RecoveryPlanItem& item, int fd) {
        const FileData& data = item.node->data;
        const bool cancellable =
            std::holds_alternative<std::vector<Extent>>(data) || std::holds_alternative<CompressedRuns>(data);
        Streamed out;
        out.unreadable = FileReader::stream(
            *item.node, source_, FileReader::defaultChunkSize, item.node->size,
            [&](const Bytes& piece) {
                return writePiece(fd, piece, out) && afterBytes(piece.size(), cancellable, out);
            },
            [&](uint64_t length, bool known) {
                if (known && !keepsHoles_) {
                    // Zeros of the file that this destination cannot keep as a hole.
                    Bytes zeros(static_cast<size_t>(std::min<uint64_t>(length, FileReader::defaultChunkSize)), 0);
                    for (uint64_t done = 0; done < length;) {
                        const uint64_t n = std::min<uint64_t>(length - done, zeros.size());
                        zeros.resize(static_cast<size_t>(n));
                        if (!writePiece(fd, zeros, out) || !afterBytes(n, cancellable, out)) return false;
                        done += n;
                    }
                    return true;
                }
                out.written = saturatingAdd(out.written, length);
                return afterBytes(length, cancellable, out);
            });
        return out;
    }

    // A piece of the file written where the file has come to; false after an
    // error, or where the piece would take room kept for the report.
    bool writePiece(int fd, const Bytes& piece, Streamed& out) {
        if (out.taken + piece.size() > budget_ && !budgetLooked_) {
            // The free room may have grown since it was looked at: once per
            // file it is looked at again, the copy's own bytes in it.
            budgetLooked_ = true;
            room_.measure();
            budget_ = out.taken + (room_.free() > forReport_ ? room_.free() - forReport_ : 0);
        }
        if (out.taken + piece.size() > budget_) {
            out.writeError = ENOSPC;
            out.overBudget = true;
            out.needs = out.taken + piece.size();
            return false;
        }
        if (out.written != out.stored) {
            // After a hole: the copy goes on where the file does.
            if (out.written > uint64_t{INT64_MAX} - piece.size()) {
                out.writeError = EFBIG;
                return false;
            }
            if (::lseek(fd, static_cast<off_t>(out.written), SEEK_SET) < 0) {
                out.writeError = errno;
                return false;
            }
        }
        if (int error = writeAll(fd, piece.data(), piece.size())) {
            out.writeError = error;
            return false;
        }
        out.written += piece.size();
        out.stored = out.written;
        out.taken += piece.size();
        return true;
    }

    // Progress and the checks after bytes of the file are done; false ends the file.
    bool afterBytes(uint64_t length, bool cancellable, Streamed& out) {
        state_.bytesDone = saturatingAdd(state_.bytesDone, length);
        if (afterPiece) afterPiece(state_);
        auto now = Clock::now();
        if (now - lastReport_ > progressInterval) {
            report();
            lastReport_ = now;
        }
        if (cancellable && reporter_.isCancelled()) {
            out.cutByCancel = true;
            return false;
        }
        // What a gone source gives from here on is zeros, not the file.
        if (cancellable && source_.hasVanished()) {
            out.cutBySource = true;
            return false;
        }
        return true;
    }

    // Removes the temporary file of a copy that failed. One that cannot be
    // removed (its destination gone or failing) holds part of a file under a
    // name that says so; the result and the report name it, so that it is
    // never taken for the file.
    void removeUnfinished(TemporaryFile& file, const std::string& reportPath, uint64_t written,
                          const RecoveryPlanItem& item, RowRemark remark) {
        const int error = made_.remove(file);
        if (error == 0) return;
        result_.leftUnfinished.push_back(reportPath);
        result_.failures.push_back("Den ufærdige fil " + reportPath + " kunne ikke fjernes: " + errorText(error));
        remark.more = "Ufuldstændig kopi, kunne ikke fjernes: " + errorText(error);
        addRow(reportRow(reportPath, written, "Ufærdig", item, 0, remark));
    }

    void addRow(const std::string& text) {
        if (!options_.writeReport) return;
        const uint64_t before = report_.written();
        report_.add(text);
        room_.grow(before, report_.written());
    }

    void closeReport() {
        const int error = report_.close();
        const std::string report = std::string("Rapporten ") + RecoveryEngine::reportName;
        const std::string why = errorText(error != 0 ? error : EIO);
        if (report_.rowsMissing() >= report_.rows() && report_.written() == 0)
            result_.reportFailure = report + " kunne ikke skrives: " + why;
        else if (report_.rowsMissing() > 0)
            result_.reportFailure = report + " er ufuldstændig: " +
                                    (report_.rowsMissing() == 1 ? std::string("den sidste")
                                                                : "de sidste " + groupedNumber(report_.rowsMissing())) +
                                    " af " + groupedNumber(report_.rows()) + " rækker kunne ikke skrives: " + why;
        else if (error != 0)
            result_.reportFailure = report + " kunne ikke skrives: " + why;
    }

    DiskSource& source_;
    const DestinationFolder folder_;
    const RecoveryOptions& options_;
    WorkProgress& reporter_;
    const std::function<void(const RecoveryProgress&)>& progress_;
    Destination made_;
    RecoveryResult result_;
    RecoveryProgress state_;
    ReportFile report_;
    Clock::time_point lastReport_;
    Room room_;
    const bool keepsHoles_;
    const bool keepsDates_;
    // The room kept for the report while the file in hand is copied, and
    // what the copy may take beside it; whether the free room was looked at
    // again for the file.
    uint64_t forReport_ = 0;
    uint64_t budget_ = UINT64_MAX;
    bool budgetLooked_ = false;
    // The path below the new folder of the copy in hand.
    std::string inHandPath_;
    std::exception_ptr stoppedBy_;  // the error of the program that stopped the run
    bool sourceSaid_ = false;  // the failures say that the source went away
    bool lastFile_ = false;     // the file in hand is the plan's last
    bool lastLeftOut_ = false;  // the one file left out for room is the plan's last
};

}  // namespace

RecoveryResult copy(const RecoveryPlan& plan, const std::string& rootName, DiskSource& source,
                    const fs::path& destination, const RecoveryOptions& options, WorkProgress& reporter,
                    const std::function<void(const RecoveryProgress&)>& progress) {
    const std::string wanted = sanitize(rootName.empty() ? "Gendannet" : rootName);
    auto notMade = [&](const std::string& folder, int error, const std::string& why) {
        RecoveryResult result;
        result.outcome = RecoveryOutcome::folderNotMade;
        result.failed = static_cast<int64_t>(plan.files.size());
        result.failures.push_back(folderNotMadeLine(destination, folder, error, why));
        return result;
    };
    std::string folderPath;
    try {
        // The destination the user chose is opened once, and the run's folder
        // made in it and opened from it as the folder just made.
        std::error_code ec;
        fs::create_directories(destination, ec);
        if (ec) return notMade((destination / wanted).string(), ec.value(), std::string());
        int error = 0;
        const DestinationFolder chosen = DestinationFolder::open(destination.string(), error);
        if (!chosen) return notMade((destination / wanted).string(), error, std::string());
        DestinationFolder folder;
        std::string why;
        if ((error = createRunFolder(chosen, wanted, folder, folderPath, why))) return notMade(folderPath, error, why);
        return CopyRun(source, std::move(folder), options, reporter, progress).run(plan);
    } catch (...) {
        // What the run did is not known here: nothing of it is counted.
        return stoppedResult(std::current_exception(), folderPath);
    }
}

RecoveryResult recover(const std::vector<FileNodePtr>& nodes, const std::string& rootName, DiskSource& source,
                       const fs::path& destination, const RecoveryOptions& options, WorkProgress& reporter,
                       const std::function<void(const RecoveryProgress&)>& progress, uint64_t addedUpTo) {
    RecoveryPlan made;
    try {
        made = plan(nodes, options, addedUpTo);
        if (planned) planned(made);
    } catch (...) {
        return stoppedResult(std::current_exception(), {});
    }
    return copy(made, rootName, source, destination, options, reporter, progress);
}

std::string programErrorLine(const std::string& reason) {
    return programErrorText("Gendannelsen", reason);
}

}  // namespace sovanta::RecoveryEngine

namespace sovanta {

std::string RecoveryResult::destinationStopLine() const {
    for (const std::string& line : failures)
        if (line == RecoveryEngine::destinationChangedLine) return line;
    return RecoveryEngine::destinationGoneLine;
}

}  // namespace sovanta

namespace sovanta::RecoveryEngine {

std::string noRoomLine(int64_t count, bool onlyTheLast) {
    if (onlyTheLast) return "Den sidste fil fik ikke plads på destinationen.";
    return (count == 1 ? std::string("1 fil") : groupedNumber(count) + " filer") +
           " fik ikke plads på destinationen og blev udeladt.";
}

}  // namespace sovanta::RecoveryEngine
