// The copy of a recovery: each planned file read from the source and written
// into the run's new folder, what went wrong counted in the result.
#include "SovantaCore/Recovery.h"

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

// How a run that made its folder ended: a stop by the destination or the
// source is a failure, whatever else happened, and is said before a
// cancellation that came with it.
RecoveryOutcome outcomeOf(const RecoveryResult& result) {
    if (result.destinationGone) return RecoveryOutcome::destinationGone;
    if (result.destinationFull) return RecoveryOutcome::destinationFull;
    if (result.sourceGone) return RecoveryOutcome::sourceGone;
    if (result.cancelled) return RecoveryOutcome::cancelled;
    // A failure line of the run's own (a report that could not be written, a
    // cut-short file that could not be taken away) is a remark too.
    // So is a folder whose entries were not read: what it holds is not in
    // the new folder.
    if (result.failed > 0 || result.withErrors > 0 || result.notTried > 0 || result.foldersNotRead > 0 ||
        !result.failures.empty())
        return RecoveryOutcome::withRemarks;
    return RecoveryOutcome::whole;
}

// One run of copy into its new folder: the counts, the report's text and the
// progress reported as the files go.
class CopyRun {
public:
    CopyRun(DiskSource& source, const fs::path& folder, const NameRules& rules, const RecoveryOptions& options,
            WorkProgress& reporter, const std::function<void(const RecoveryProgress&)>& progress)
        : source_(source), folder_(folder), options_(options), reporter_(reporter), progress_(progress),
          made_(folder, rules), keepsHoles_(keepsSparseFiles(folder)) {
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
                result_.cancelled = true;
                break;
            }
            if (sourceGone()) break;
            if (!copyFile(plan, plan.files[next++])) break;
            if (result_.destinationGone) break;
        }
        sourceGone();
        result_.notTried = static_cast<int64_t>(plan.files.size() - next);
        result_.foldersNotRead = static_cast<int64_t>(plan.notedFolders.size());
        for (auto& item : plan.notedFolders) {
            // The folder is made only for files it holds; its row names it
            // as the plan has it, below the new folder.
            const std::string path = options_.keepFolderStructure ? plan.folderOf(item).string() : item.node->name;
            addRow(reportRow(path + "/", 0, "Ikke læst", item, 0, std::string()));
        }
        report();
        if (options_.writeReport) closeReport();
        result_.outcome = outcomeOf(result_);
        return std::move(result_);
    }

private:
    void report() {
        if (progress_) progress_(state_);
    }

    // Whether the source has gone away or been cut short; the first time it
    // has, the failures say so. Every later read would give only zeros, so no
    // further file is started.
    bool sourceGone() {
        if (!source_.hasVanished()) return false;
        if (!result_.sourceGone) {
            result_.sourceGone = true;
            if (auto end = source_.shrunkTo())
                result_.failures.push_back("Kilden er blevet mindre under gendannelsen: den ender nu ved byte " +
                                           std::to_string(*end) + " i stedet for " + std::to_string(source_.size) +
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

    // A failure of one file; true when it leaves no room for any other: the
    // destination is full, or it has gone, which is said once. An error that
    // may mean a gone destination (ENOENT, EIO, ENOTCONN ...) may as well be
    // one file's own: only the run's folder tells.
    bool fail(const std::string& line, int error) {
        ++result_.failed;
        result_.failures.push_back(line);
        if (error != 0 && !folderStillThere()) {
            result_.destinationGone = true;
            result_.failures.push_back(RecoveryEngine::destinationGoneLine);
            return true;
        }
        if (!isDestinationFull(error)) return false;
        result_.destinationFull = true;
        result_.failures.push_back(RecoveryEngine::destinationFullLine);
        return true;
    }

    // One file of the plan; false when no later file can be copied.
    bool copyFile(const RecoveryPlan& plan, const RecoveryPlanItem& item) {
        const FileNode& node = *item.node;
        state_.currentFile = node.name;
        // Nothing is known of where the bytes of this file lie: an empty copy
        // of a file that is not empty would pass for a recovered one.
        if (std::holds_alternative<NoData>(node.data) && node.size > 0) {
            fail(node.path() + ": " + errorText(ENODATA), ENODATA);
            return true;
        }
        const std::string sanitized = sanitize(node.name);
        std::string targetFolder;
        if (int error = made_.folder(plan.folderOf(item), sanitized, targetFolder)) {
            // A full destination fails every later file alike: stop as a
            // full destination stops a write.
            return !fail(node.path() + ": " + errorText(error), error);
        }
        size_t limit = 0;
        const std::string name = made_.name(targetFolder, sanitized, limit);
        // The path or name the file has on its volume, where the copy could
        // not keep it: a folder above it renamed or left out, or its own name
        // changed (a number for a name taken is no change).
        std::string original;
        const std::string renamedFolder =
            item.folder < plan.originalFolders.size() ? plan.originalFolders[item.folder] : std::string();
        if (!renamedFolder.empty())
            original = "Oprindelig sti: " + joinPath(renamedFolder, node.name);
        else if (targetFolder != plan.folderOf(item).string())
            original = "Oprindelig sti: " + joinPath(plan.folderOf(item).string(), node.name);
        else if (name != node.name)
            original = "Oprindeligt navn: " + node.name;
        std::string temporaryName;
        int createError = 0;
        int fd = made_.temporary(targetFolder, name, limit, temporaryName, createError);
        if (fd < 0) return !fail(node.path() + ": " + notCreatedText(name, createError), createError);
        const fs::path temporary = folder_ / joinPath(targetFolder, temporaryName);

        Streamed streamed = stream(item, fd);
        // Bytes that no allocation places take no room: a hole where the
        // destination keeps one, else the copy ends with the last byte read.
        // A part cut short keeps the length it came to, as a whole copy does.
        if (streamed.writeError == 0 && streamed.written > streamed.stored) {
            if (!keepsHoles_ || streamed.written > uint64_t{INT64_MAX} ||
                ::ftruncate(fd, static_cast<off_t>(streamed.written)) != 0)
                streamed.shortened = true;
        }
        // Only a whole file gets its own name; a part cut short by a
        // cancellation gets one that says so.
        const bool cut = (streamed.cutByCancel || streamed.cutBySource) && streamed.written < node.size;
        // The date is set through the descriptor still open, after the last
        // change of the file's length, and read back the same way: no path
        // is looked up again for it.
        const bool dateKept = streamed.writeError != 0 || cut || !options_.restoreDates || !node.modified ||
                              restoreModified(fd, *node.modified);
        // A close that fails can mean that buffered data never reached the
        // destination (network file systems report it there): it counts as a
        // write error, not as a finished file.
        if (::close(fd) != 0 && streamed.writeError == 0 && errno != EINTR) streamed.writeError = errno;

        if (streamed.writeError != 0) {
            const bool stop = fail(node.path() + ": " + errorText(streamed.writeError), streamed.writeError);
            removeUnfinished(temporary, joinPath(targetFolder, temporaryName), streamed.written, item, original);
            return !stop;
        }
        int renameError = 0;
        const std::string wanted = cut ? made_.interrupted(name, limit) : name;
        const std::string finalName = made_.commit(targetFolder, temporaryName, wanted, limit, renameError);
        if (renameError != 0) {
            // No name of it can be made there: as a file that cannot be created.
            const bool stop = fail(node.path() + ": " + notCreatedText(name, renameError), renameError);
            removeUnfinished(temporary, joinPath(targetFolder, temporaryName), streamed.written, item, original);
            return !stop;
        }
        // A folder of the run has the file's name: the number is a change,
        // since no row of the report shows what took the name.
        if (original.empty() && finalName != wanted && made_.folderNamed(targetFolder, wanted))
            original = "Oprindeligt navn: " + node.name;
        if (streamed.shortened) {
            const std::string shortNote = "Kopien ender efter " + std::to_string(streamed.stored) + " af " +
                                          std::to_string(node.size) +
                                          " bytes: resten kunne ikke læses og er ikke skrevet";
            original = original.empty() ? shortNote : shortNote + " · " + original;
        }
        const std::string reportPath = joinPath(targetFolder, finalName);
        if (cut) {
            // The part copied before the cancellation (or before the source
            // went away) stays, but it is not the file: it counts as failed
            // and its row says so.
            fail(node.path() + ": afbrudt efter " + std::to_string(streamed.written) + " af " +
                     std::to_string(node.size) + " bytes",
                 0);
            if (streamed.cutByCancel) result_.cancelled = true;
            report();
            addRow(reportRow(reportPath, streamed.written, "Afbrudt", item, streamed.unreadable, original));
            return true;
        }
        if (!dateKept)
            original = original.empty() ? dateNotKeptNote : original + " · " + dateNotKeptNote;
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
        addRow(reportRow(reportPath, node.size, status, item, streamed.unreadable, original));
        return true;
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
    void removeUnfinished(const fs::path&, const std::string& reportPath, uint64_t written,
                          const RecoveryPlanItem& item, const std::string& original) {
        const int error = made_.remove(reportPath);
        if (error == 0) return;
        result_.leftUnfinished.push_back(reportPath);
        result_.failures.push_back("Den ufærdige fil " + reportPath + " kunne ikke fjernes: " + errorText(error));
        const std::string remark = "Ufuldstændig kopi, kunne ikke fjernes: " + errorText(error);
        addRow(reportRow(reportPath, written, "Ufærdig", item, 0,
                         original.empty() ? remark : original + " · " + remark));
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
    const bool keepsHoles_;
    struct stat folderStat_ {};
    bool folderKnown_ = false;
};

}  // namespace

RecoveryResult copy(const RecoveryPlan& plan, const std::string& rootName, DiskSource& source,
                    const fs::path& destination, const RecoveryOptions& options, WorkProgress& reporter,
                    const std::function<void(const RecoveryProgress&)>& progress) {
    fs::path folder;
    NameRules rules;
    if (int error =
            createRunFolder(destination, sanitize(rootName.empty() ? "Gendannet" : rootName), folder, rules)) {
        RecoveryResult result;
        result.outcome = RecoveryOutcome::folderNotMade;
        result.failed = static_cast<int64_t>(plan.files.size());
        result.failures.push_back(folderNotMadeLine(destination, folder, error));
        return result;
    }
    return CopyRun(source, folder, rules, options, reporter, progress).run(plan);
}

RecoveryResult recover(const std::vector<FileNodePtr>& nodes, const std::string& rootName, DiskSource& source,
                       const fs::path& destination, const RecoveryOptions& options, WorkProgress& reporter,
                       const std::function<void(const RecoveryProgress&)>& progress) {
    RecoveryResult result = copy(plan(nodes, options), rootName, source, destination, options, reporter, progress);
    if (!result.folder) result.failed = static_cast<int64_t>(nodes.size());
    return result;
}

}  // namespace sovanta::RecoveryEngine
