// The copy of a recovery: each planned file read from the source and written
// into the run's new folder, what went wrong counted in the result.
#include "SovantaCore/Recovery/Recovery.h"

#include <cerrno>
#include <chrono>

#include <sys/stat.h>
#include <sys/statvfs.h>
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
    explicit Room(const fs::path& folder) : folder_(folder) { measure(); }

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
        struct statvfs info {};
        measured_ = Clock::now();
        spent_ = 0;
        // A file system that says it has no blocks at all (FUSE drivers
        // without statfs) tells nothing of its room: every file is tried.
        known_ = ::statvfs(folder_.c_str(), &info) == 0 && info.f_frsize > 0 && info.f_blocks > 0;
        if (!known_) return;
        // Root may write into the blocks the file system keeps for it.
        const uint64_t blocks = ::geteuid() == 0 ? info.f_bfree : info.f_bavail;
        block_ = info.f_frsize;
        free_ = blocks > UINT64_MAX / block_ ? UINT64_MAX : blocks * block_;
    }

    uint64_t free() const { return known_ ? (free_ > spent_ ? free_ - spent_ : 0) : UINT64_MAX; }

private:
    static constexpr auto lookAgain = std::chrono::seconds(1);
    const fs::path folder_;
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
    CopyRun(DiskSource& source, const fs::path& folder, const NameRules& rules, const RecoveryOptions& options,
            WorkProgress& reporter, const std::function<void(const RecoveryProgress&)>& progress)
        : source_(source), folder_(folder), options_(options), reporter_(reporter), progress_(progress),
          made_(folder, rules), room_(folder), keepsHoles_(keepsSparseFiles(folder)),
          keepsDates_(keepsDates(folder)) {
        folderKnown_ = ::stat(folder_.c_str(), &folderStat_) == 0;
    }

    // Copies the plan's files in order until the work is cancelled or the
    // destination is full. The report gets its header at once and each
    // file's row as the file is done, so that a run that is killed leaves the
    // rows of what it did.
    RecoveryResult run(const RecoveryPlan& plan) {
        // The report's name is taken first, so that a recovered file of the
        // same name gets a number instead of being overwritten by the report.
        if (options_.writeReport) report_.open(folder_);
        result_.folder = folder_;
        made_.plan(plan);
        state_.filesTotal = static_cast<int64_t>(plan.files.size());
        state_.bytesTotal = plan.totalBytes;
        report();
        addRow(std::string(RecoveryEngine::reportHeader) + "\n");
        lastReport_ = Clock::now();
        size_t next = 0;
        while (next < plan.files.size()) {
            if (reporter_.isCancelled()) {
                stop(RecoveryOutcome::cancelled);
                break;
            }
            if (sourceGone()) break;
            lastFile_ = next + 1 == plan.files.size();
            if (!guardedCopy(plan, plan.files[next++])) break;
        }
        sourceGone();
        result_.notTried = static_cast<int64_t>(plan.files.size() - next);
        result_.foldersNotRead = static_cast<int64_t>(plan.notedFolders.size());
        for (auto& item : plan.notedFolders) {
            // The folder is made only for files it holds; its row names it
            // as the plan has it, below the new folder.
            const std::string path = options_.keepFolderStructure ? plan.folderOf(item).string() : item.node->name;
            addRow(reportRow(path + "/", 0, "Ikke læst", item, 0, RowRemark()));
        }
        report();
        if (options_.writeReport) closeReport();
        // What was left out for room is said last, after every file's own line.
        if (result_.noRoom > 0) result_.failures.push_back(noRoomLine(result_.noRoom, lastLeftOut_));
        // What stopped the run comes last of all.
        if (stoppedBy_) result_.failures.push_back(programErrorLine(exceptionText(stoppedBy_)));
        // A failure line of the run's own (a report that could not be written,
        // a cut-short file that could not be taken away) is a remark too. So
        // is a folder whose entries were not read: what it holds is not in
        // the new folder.
        if (result_.failed > 0 || result_.withErrors > 0 || result_.notTried > 0 || result_.foldersNotRead > 0 ||
            !result_.failures.empty())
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
        try {
            return copyFile(plan, item);
        } catch (...) {
            stoppedByError(std::current_exception(), *item.node);
            return false;
        }
    }

    // The run stopped by an error of the program in node: its unfinished
    // copy is taken away, and it counts as failed.
    void stoppedByError(const std::exception_ptr& error, const FileNode& node) {
        if (inHand_) {
            if (inHand_->fd >= 0) ::close(inHand_->fd);
            if (const int removeError = made_.remove(inHand_->path)) {
                result_.leftUnfinished.push_back(inHand_->path);
                result_.failures.push_back("Den ufærdige fil " + inHand_->path +
                                           " kunne ikke fjernes: " + errorText(removeError));
            }
            inHand_.reset();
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

    // Whether the run's folder is still where it was made: the path leads to
    // the same folder on the same device. Where that folder could not be
    // told when the run began, a folder at its path is taken for it.
    bool folderStillThere() const {
        if (folderKnown_) return Files::stillThere(folder_.string(), folderStat_, true);
        struct stat st {};
        return ::stat(folder_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    // A failure of one file; true when it stops the run: the destination
    // has gone, which is said once. An error that may mean a gone
    // destination (ENOENT, EIO, ENOTCONN ...) may as well be one file's own:
    // only the run's folder tells.
    bool fail(const std::string& line, int error) {
        ++result_.failed;
        result_.failures.push_back(line);
        if (error != 0 && !folderStillThere()) {
            stop(RecoveryOutcome::destinationGone);
            result_.failures.push_back(RecoveryEngine::destinationGoneLine);
            return true;
        }
        return false;
    }

    // A file that does not fit: left out with its row, and the run goes on
    // with the files after it, which may. error is what the destination
    // said, or 0 when its free room showed it before anything was written.
    void leaveOut(const RecoveryPlanItem& item, const std::string& path, int error, RowRemark remark) {
        const FileNode& node = *item.node;
        ++result_.failed;
        ++result_.noRoom;
        lastLeftOut_ = lastFile_ && result_.noRoom == 1;
        stop(RecoveryOutcome::destinationFull);
        const std::string free = byteCount(room_.free());
        result_.failures.push_back(node.path() + ": ikke plads (" + byteCount(node.size) +
                                   (error != 0 ? "): " + errorText(error) : ", " + free + " fri)"));
        remark.more = error != 0 ? "Ikke plads: " + errorText(error)
                                 : "Ikke plads: kopien kræver mindst " + byteCount(leastStored(node, source_.size)) +
                                       ", destinationen har " + free + " fri";
        report();
        addRow(reportRow(path, node.size, RecoveryEngine::noRoomStatus, item, 0, remark));
        // What the failed write took is free again, and the count of it lost.
        if (error != 0) room_.measure();
    }

    // What the row of a file says of its name and place: the path or name it
    // has on its volume, where the copy could not keep it (a folder above it
    // renamed or left out, or its own name changed; a number for a name
    // taken is no change).
    static RowRemark placeRemark(const RecoveryPlan& plan, const RecoveryPlanItem& item,
                                 const std::string& targetFolder, const std::string& name) {
        const FileNode& node = *item.node;
        RowRemark remark;
        const std::string renamedFolder =
            item.folder < plan.originalFolders.size() ? plan.originalFolders[item.folder] : std::string();
        if (!renamedFolder.empty())
            remark.original = "Oprindelig sti: " + joinPath(renamedFolder, node.name);
        else if (targetFolder != plan.folderOf(item).string())
            remark.original = "Oprindelig sti: " + joinPath(plan.folderOf(item).string(), node.name);
        else if (name != node.name)
            remark.original = "Oprindeligt navn: " + node.name;
        return remark;
    }

    // One file of the plan; false when no later file can be copied.
    bool copyFile(const RecoveryPlan& plan, const RecoveryPlanItem& item) {
        const FileNode& node = *item.node;
        state_.currentFile = node.name;
        // Nothing is known of where the bytes of this file lie: an empty copy
        // of a file that is not empty would pass for a recovered one.
        if (std::holds_alternative<NoData>(node.data) && node.size > 0)
            return !fail(node.path() + ": " + errorText(ENODATA), ENODATA);
        const std::string sanitized = sanitize(node.name);
        if (!room_.mayFit(leastStored(node, source_.size))) {
            leaveOut(item, joinPath(plan.folderOf(item).string(), sanitized), 0, RowRemark());
            return true;
        }
        std::string targetFolder;
        if (int error = made_.folder(plan.folderOf(item), sanitized, targetFolder)) {
            if (!isDestinationFull(error)) return !fail(node.path() + ": " + errorText(error), error);
            leaveOut(item, joinPath(plan.folderOf(item).string(), sanitized), error, RowRemark());
            return true;
        }
        size_t limit = 0;
        const std::string name = made_.name(targetFolder, sanitized, limit);
        RowRemark remark = placeRemark(plan, item, targetFolder, name);
        std::string temporaryName;
        int createError = 0;
        int fd = made_.temporary(targetFolder, name, limit, temporaryName, createError);
        if (fd < 0) {
            if (!isDestinationFull(createError))
                return !fail(node.path() + ": " + notCreatedText(name, createError), createError);
            leaveOut(item, joinPath(targetFolder, name), createError, remark);
            return true;
        }

        const std::string temporaryPath = joinPath(targetFolder, temporaryName);
        inHand_ = Unfinished{fd, temporaryPath};
        Streamed streamed = stream(item, fd);
        // Only a whole file gets its own name; a part cut short by a
        // cancellation gets one that says so.
        const bool cut = (streamed.cutByCancel || streamed.cutBySource) && streamed.written < node.size;
        const bool dateKept = finish(fd, node, cut, streamed);
        inHand_.reset();

        if (streamed.writeError != 0)
            return failWritten(item, temporaryPath, joinPath(targetFolder, name), streamed.writeError,
                               node.path() + ": " + errorText(streamed.writeError), streamed.written, remark);
        int renameError = 0;
        const std::string wanted = cut ? made_.interrupted(name, limit) : name;
        const std::string finalName = made_.commit(targetFolder, temporaryName, wanted, limit, renameError);
        // No name of it can be made there: as a file that cannot be created.
        if (renameError != 0)
            return failWritten(item, temporaryPath, joinPath(targetFolder, name), renameError,
                               node.path() + ": " + notCreatedText(name, renameError), streamed.written, remark);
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
            status = "Ulæselige sektorer";
        }
        result_.bytes = saturatingAdd(result_.bytes, node.size);
        ++state_.filesDone;
        report();
        addRow(reportRow(reportPath, node.size, status, item, streamed.unreadable, remark));
        return true;
    }

    // Closes the copy of node open at fd, which streamed came to: its length
    // and date made final, what it took counted. Whether the destination
    // kept the date (also when none was given).
    bool finish(int fd, const FileNode& node, bool cut, Streamed& streamed) {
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
        if (::close(fd) != 0 && streamed.writeError == 0 && errno != EINTR) streamed.writeError = errno;
        room_.spend(streamed.stored);
        return dateKept;
    }

    // A file whose copy was made in part and could not be finished: its
    // temporary file is taken away. One that did not fit is left out and the
    // run goes on; false when the failure stops the run.
    bool failWritten(const RecoveryPlanItem& item, const std::string& temporaryPath,
                     const std::string& path, int error, const std::string& line, uint64_t written,
                     const RowRemark& remark) {
        if (isDestinationFull(error) && made_.remove(temporaryPath) == 0) {
            leaveOut(item, path, error, remark);
            return true;
        }
        const bool stopped = fail(line, error);
        removeUnfinished(temporaryPath, written, item, remark);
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

    // A piece of the file written where the file has come to; false after an error.
    static bool writePiece(int fd, const Bytes& piece, Streamed& out) {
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
    void removeUnfinished(const std::string& reportPath, uint64_t written, const RecoveryPlanItem& item,
                          RowRemark remark) {
        const int error = made_.remove(reportPath);
        if (error == 0) return;
        result_.leftUnfinished.push_back(reportPath);
        result_.failures.push_back("Den ufærdige fil " + reportPath + " kunne ikke fjernes: " + errorText(error));
        remark.more = "Ufuldstændig kopi, kunne ikke fjernes: " + errorText(error);
        addRow(reportRow(reportPath, written, "Ufærdig", item, 0, remark));
    }

    void addRow(const std::string& text) {
        if (options_.writeReport) report_.add(text);
    }

    void closeReport() {
        if (int error = report_.close())
            result_.failures.push_back(std::string("Rapporten ") + RecoveryEngine::reportName +
                                       " kunne ikke skrives: " + errorText(error));
    }

    DiskSource& source_;
    const fs::path folder_;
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
    // The copy being written, until it is closed.
    struct Unfinished {
        int fd;
        std::string path;
    };
    std::optional<Unfinished> inHand_;
    std::exception_ptr stoppedBy_;  // the error of the program that stopped the run
    bool sourceSaid_ = false;  // the failures say that the source went away
    bool lastFile_ = false;     // the file in hand is the plan's last
    bool lastLeftOut_ = false;  // the one file left out for room is the plan's last
    struct stat folderStat_ {};
    bool folderKnown_ = false;
};

}  // namespace

RecoveryResult copy(const RecoveryPlan& plan, const std::string& rootName, DiskSource& source,
                    const fs::path& destination, const RecoveryOptions& options, WorkProgress& reporter,
                    const std::function<void(const RecoveryProgress&)>& progress) {
    fs::path folder;
    NameRules rules;
    try {
        if (int error =
                createRunFolder(destination, sanitize(rootName.empty() ? "Gendannet" : rootName), folder, rules)) {
            RecoveryResult result;
            result.outcome = RecoveryOutcome::folderNotMade;
            result.failed = static_cast<int64_t>(plan.files.size());
            result.failures.push_back(folderNotMadeLine(destination, folder, error));
            return result;
        }
        return CopyRun(source, folder, rules, options, reporter, progress).run(plan);
    } catch (...) {
        // What the run did is not known here: nothing of it is counted.
        return stoppedResult(std::current_exception(), folder);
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
    return "Gendannelsen blev stoppet af en fejl i programmet: " + reason + ".";
}

std::string noRoomLine(int64_t count, bool onlyTheLast) {
    if (onlyTheLast) return "Den sidste fil fik ikke plads på destinationen.";
    return (count == 1 ? std::string("1 fil") : groupedNumber(count) + " filer") +
           " fik ikke plads på destinationen og blev udeladt.";
}

}  // namespace sovanta::RecoveryEngine
