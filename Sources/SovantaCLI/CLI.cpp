#include "SovantaCLI/CLI.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "SovantaCore/DestinationCheck.h"
#include "SovantaCore/DiskList.h"
#include "SovantaCore/FileKind.h"
#include "SovantaCore/Imaging/Imager.h"
#include "SovantaCore/Model.h"
#include "SovantaCore/Recovery/Recovery.h"
#include "SovantaCore/Scanner.h"
#include "SovantaCore/Texts.h"
#include "SovantaCore/VisibleText.h"

namespace sovanta::cli {

const char* const usageText =
    "sovanta-cli – datagendannelse fra kommandolinjen\n"
    "\n"
    "  sovanta-cli list                          Vis tilsluttede diske\n"
    "  sovanta-cli scan <kilde>                  Hurtig scanning (partitioner og filsystemer)\n"
    "  sovanta-cli tree <kilde> [--deep]         Vis alle fundne filer\n"
    "  sovanta-cli deep <kilde> [--no-carve]     Dyb scanning (tabte partitioner + signaturer)\n"
    "  sovanta-cli recover <kilde> <mappe> [--deep] [--deleted]\n"
    "                                            Gendan filer til <mappe>\n"
    "  sovanta-cli image <kilde> <fil.img> [--other-source]\n"
    "                                            Lav et diskbillede (ddrescue-strategi); med\n"
    "                                            --other-source fortsætter den også en map-fil,\n"
    "                                            der nævner en anden kilde af samme størrelse\n"
    "\n"
    "<kilde> er en billedfil eller et disknavn som disk4.";

namespace {

// Every core call that takes progress gets this one; only an interrupt cancels
// it. It is never destroyed: the watcher thread may cancel it while the
// process ends.
WorkProgress& reporter() {
    static WorkProgress* instance = new WorkProgress([](double, const std::string&) {});
    return *instance;
}

// MARK: Text for the terminal

void printRaw(const std::string& text) {
    std::string out = text + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

void printLine(const std::string& line) { printRaw(terminalText(line)); }

void printError(const std::string& message) {
    std::string out = "Fejl: " + message + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

int usage() {
    printRaw(usageText);
    return 1;
}

// A command line the command cannot take as it stands: what is wrong, then the usage text.
int misuse(const std::string& problem) {
    printError(terminalText(problem));
    printRaw(usageText);
    return 2;
}

// MARK: Interrupts

// SIGINT, SIGTERM and SIGHUP are held back from every thread of the program
// and taken by one watcher thread alone, so that no blocking step of the
// work (an open that waits on a stalled file system) can keep one from being
// seen. Before any work has begun, the first one ends the program at once:
// there is nothing to finish in order. Once it has begun (a source is open,
// or an Apple disk image is being attached), the first one becomes the core's
// own cancel (the reporter's for scans and recovery, the imager's for
// imaging), so that a partial file is marked, the report and the mapfile are
// written and the source is closed (an attached image detached); a second one
// ends the process at once.
std::atomic<int> caughtSignal{0};

std::mutex stateLock;
bool workBegun = false;               // guarded by stateLock
DiskImager* runningImager = nullptr;  // guarded by stateLock

const char* const interruptedLine = "Afbrudt.\n";

void watchForSignals(sigset_t signals) {
    for (;;) {
        int signal = 0;
        if (::sigwait(&signals, &signal) != 0) continue;
        std::lock_guard guard(stateLock);
        const bool again = caughtSignal.exchange(signal) != 0;
        if (again) ::_exit(128 + signal);
        if (!workBegun) {
            [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, interruptedLine, std::strlen(interruptedLine));
            ::_exit(128 + signal);
        }
        reporter().cancel();
        if (runningImager) runningImager->cancel();
    }
}

bool interrupted() { return caughtSignal.load() != 0; }

// From here on an interrupt ends the work in order instead of the program at once.
void beginWork() {
    std::lock_guard guard(stateLock);
    workBegun = true;
}

// MARK: Command lines

// The arguments after the command word: operands are the ones that are no
// flags, in order; a flag (an argument that begins with "-") counts wherever
// it stands.
struct CommandLine {
    std::vector<std::string> operands;
    std::vector<std::string> flags;

    explicit CommandLine(const std::vector<std::string>& args) {
        for (size_t i = 1; i < args.size(); ++i)
            (args[i].size() > 1 && args[i][0] == '-' ? flags : operands).push_back(args[i]);
    }
    bool has(const std::string& flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }
};

// A source operand: a device name when it names one and no such file exists,
// else an image file. Ends the process with status 2 when it cannot be opened.
DiskSourcePtr open(const std::string& operand) {
    if (operand.empty()) {
        printError("Der er ikke angivet nogen kilde (argumentet er tomt).");
        std::exit(2);
    }
    SourceOptions options = SourceOptions::fromEnvironment();
    DiskSourcePtr source;
    try {
        struct stat st {};
        bool fileExists = ::stat(operand.c_str(), &st) == 0;
        bool deviceName = operand.rfind("disk", 0) == 0 || SourceOpener::isBlockDeviceName(operand);
        if (deviceName && !fileExists) {
            source = SourceOpener::openDevice(operand, operand, options);
        } else {
            std::string path = operand;
            if (!path.empty() && path[0] != '/') {
                char cwd[4096];
                if (::getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
            }
            // An attachment made while an interrupt came would be left behind.
            if (SourceOpener::attaches(path)) beginWork();
            source = SourceOpener::openImage(path, options);
        }
    } catch (const SourceError& error) {
        // An open that failed while an interrupt came ends as interrupted:
        // the interrupt may be what ended it.
        if (interrupted()) {
            std::fwrite(interruptedLine, 1, std::strlen(interruptedLine), stderr);
            std::exit(128 + caughtSignal.load());
        }
        printError(error.description());
        std::exit(2);
    }
    beginWork();
    return source;
}

// The path of a destination operand, made absolute; none, with the reason
// on standard error, when it cannot be used: it is empty, or it names
// something that is neither a regular file, a folder nor a block device (a
// FIFO would hold the command until something read it), or for an image a
// folder. A path that does not exist yet is taken: the command makes it; a
// regular file or a device where a folder is wanted is left to the recovery,
// which says why it cannot make its folder there.
std::optional<std::filesystem::path> destinationPath(const std::string& operand, bool folder) {
    if (operand.empty()) {
        printError(folder ? "Der er ikke angivet nogen mappe at gendanne til (argumentet er tomt)."
                          : "Der er ikke angivet nogen billedfil (argumentet er tomt).");
        return std::nullopt;
    }
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(operand, error);
    if (error) {
        printError(terminalText("Stien " + operand +
                                " kan ikke gøres fuldstændig: den aktuelle mappe kan ikke læses (findes den stadig?)."));
        return std::nullopt;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path;
    if (folder && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        printError(terminalText("Kan ikke gendanne til " + path.string() + ": det er " + fileKindText(st.st_mode) +
                                ", ikke en mappe."));
        return std::nullopt;
    }
    if (!folder) {
        if (auto problem = MapFit::imageTypeProblem(path.string(), st.st_mode)) {
            printError(terminalText(*problem));
            return std::nullopt;
        }
    }
    return path;
}

// The exit status of a command whose source went away or was cut short while
// it ran: what it printed is incomplete (a scan that stopped early, files not
// recovered, a copy that stopped), which is not a success.
constexpr int sourceGoneStatus = 3;

// The exit status of a command whose destination failed: an image, a
// recovered file or the recovery's report could not be written (a
// destination that filled up among them), or the folder written into went
// away.
constexpr int destinationFailedStatus = 4;

// sourceGoneStatus, with the reason on standard error, when the source has
// gone; otherwise 0.
int sourceStatus(const DiskSource& source) {
    if (!source.hasVanished()) return 0;
    if (auto end = source.shrunkTo())
        printError("Kilden er blevet mindre undervejs: den ender nu ved byte " + groupedNumber(*end) +
                   " i stedet for " + groupedNumber(source.size) + ". Resultatet er ufuldstændigt.");
    else
        printError("Kilden svarer ikke længere. Resultatet er ufuldstændigt.");
    return sourceGoneStatus;
}

// The file a source operand was opened from, when it names one: the check
// below then also guards an attached image's own file.
std::optional<std::filesystem::path> imageFileOf(const std::string& operand) {
    std::error_code ec;
    if (!std::filesystem::exists(operand, ec)) return std::nullopt;
    return std::filesystem::absolute(operand, ec);
}

// Whether writing at destination may go on: a destination that writes to the
// source, or of which that cannot be told, is refused before anything is
// written, with the reason on standard error.
bool destinationAllowed(SourceOverlap overlap, const std::string& kind, const std::filesystem::path& destination,
                        const DiskSource& source) {
    const std::string advice = " Vælg en destination på en anden disk.";
    if (overlap == SourceOverlap::same)
        printError(static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0]))) + kind.substr(1) + " " + destination.string() + " ville skrive til kilden (" + source.displayName + ")." +
                   advice);
    else if (overlap == SourceOverlap::unknown)
        printError("Det kan ikke afgøres, om " + kind + " " + destination.string() + " ligger på kilden (" +
                   source.displayName + ")." + advice);
    return overlap == SourceOverlap::different;
}

// The volumes of a source: the quick scan's, and with deep those the deep scan
// builds, its extra folders and its carved files.
std::vector<VolumePtr> allVolumes(const DiskSourcePtr& source, bool deep, bool carve) {
    auto quick = QuickScanner::run(*source, reporter());
    for (auto& note : quick.notes) printLine("! " + note);
    std::vector<VolumePtr> volumes = quick.volumes;
    if (!deep) return volumes;
    DeepScanOptions options;
    options.carve = carve;
    DeepScanner scanner(source, options);
    auto outcome = scanner.scan(quick.volumes, reporter(), {}, [](const DeepScanResult& result) {
        printLine("Dyb scanning: " + std::to_string(result.carved.size()) + " signaturfund, " +
                  std::to_string(result.boots.size() + result.hfsHeaders.size() + result.nxsb.size()) +
                  " bootsektorer, " + std::to_string(result.mftRecords.size()) + " MFT-poster, " +
                  std::to_string(result.fatDirSectors.size()) + " FAT-mappesektorer, " +
                  std::to_string(result.apfsLeafNodes.size()) + " APFS-knuder");
    });
    volumes.insert(volumes.end(), outcome.volumes.begin(), outcome.volumes.end());
    for (auto& [volume, folder] : outcome.folders) volume->root->add(folder);
    if (outcome.carved) volumes.push_back(*outcome.carved);
    return volumes;
}

// One volume as an indented tree, depth first in the children's stored order.
void printTree(const Volume& volume) {
    printLine("== " + volume.title() + " @ " + std::to_string(volume.offset) + " [" + volume.origin + "]");
    for (auto& note : volume.notes) printLine("   note: " + note);
    // The lines go out in pieces of about 64 KiB: a million files are not a
    // million writes.
    std::string pending;
    auto emit = [&](const std::string& line) {
        pending += terminalText(line);
        pending += '\n';
        if (pending.size() >= 65536) {
            std::fwrite(pending.data(), 1, pending.size(), stdout);
            pending.clear();
        }
    };
    std::vector<std::pair<FileNodePtr, size_t>> stack;
    const auto& top = volume.root->children();
    for (auto it = top.rbegin(); it != top.rend(); ++it) stack.push_back({*it, 0});
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        std::string line(2 * (depth + 1), ' ');
        std::string tag = node->status == EntryStatus::existing ? "" : " [" + label(node->status) + "]";
        std::string note = node->note ? " (" + *node->note + ")" : "";
        if (node->isDirectory) {
            line += node->name + "/" + tag + note;
            const auto& children = node->children();
            for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, depth + 1});
        } else {
            line += node->name + "  " + std::to_string(node->size) + " B" + tag + " chance=" +
                    label(node->recoverability) + note;
        }
        emit(line);
    }
    std::fwrite(pending.data(), 1, pending.size(), stdout);
}

// One line per disk, then one per partition or volume on it, fields tab-separated.
// The fields are shown one by one, so that a tab in a name cannot pass for a separator.
int listCommand(const CommandLine&) {
    for (auto& disk : DiskList::load()) {
        printRaw(terminalText(disk.bsdName) + "\t" + formatBytes(disk.size) + "\t" + terminalText(disk.displayName()) + "\t" +
                 terminalText(disk.busProtocol) + "\tSMART: " + terminalText(disk.smartStatus));
        for (auto& p : disk.partitions)
            printRaw("   " + terminalText(p.bsdName) + "\t" + formatBytes(p.size) + "\t" + terminalText(p.content) + "\t" +
                     terminalText(p.volumeName.value_or("")) + "\t" + terminalText(p.mountPoint.value_or("")));
    }
    return 0;
}

int scanCommand(const CommandLine& line) {
    auto source = open(line.operands[0]);
    printLine(source->displayName + ": " + formatBytes(source->size) + ", sektor " +
              std::to_string(source->sectorSize) + " B");
    auto result = QuickScanner::run(*source, reporter());
    if (interrupted()) return 0;
    printLine("Partitionering: " + result.layout.scheme);
    for (auto& entry : result.layout.entries) {
        printLine("  #" + std::to_string(entry.index) + " " + entry.typeName + " @ " + std::to_string(entry.offset) +
                  " " + formatBytes(entry.size) + " " + (entry.detected ? rawValue(*entry.detected) : "?") + " " +
                  entry.name);
    }
    for (auto& note : result.notes) printLine("! " + note);
    for (auto& volume : result.volumes) {
        auto totals = volume->root->totals();
        printLine("  " + volume->title() + ": " + std::to_string(totals.files) + " filer, " +
                  std::to_string(totals.folders) + " mapper, " + std::to_string(totals.deleted) + " slettede, " +
                  formatBytes(totals.bytes));
        for (auto& note : volume->notes) printLine("     note: " + note);
    }
    return sourceStatus(*source);
}

int treeCommand(const CommandLine& line) {
    auto source = open(line.operands[0]);
    auto volumes = allVolumes(source, line.has("--deep"), true);
    if (interrupted()) return 0;
    for (auto& volume : volumes) printTree(*volume);
    return sourceStatus(*source);
}

// Recovers every volume's files (with --deleted: only the files that are not
// existing) into one new folder per volume below the destination.
int recoverCommand(const CommandLine& line) {
    const auto checked = destinationPath(line.operands[1], true);
    if (!checked) return 2;
    const std::filesystem::path& destination = *checked;
    auto source = open(line.operands[0]);
    if (!destinationAllowed(DestinationCheck::forRecovery(destination, *source, imageFileOf(line.operands[0])),
                            "mappen", destination, *source))
        return 2;
    const bool deletedOnly = line.has("--deleted");
    // Files left out for room, or a report that is not whole: the recovery
    // has failed, and the volumes after go on all the same.
    bool failed = false;
    for (auto& volume : allVolumes(source, line.has("--deep"), true)) {
        if (interrupted()) break;
        std::vector<FileNodePtr> nodes;
        if (deletedOnly) {
            for (auto& file : volume->root->allFiles())
                if (file->status != EntryStatus::existing) nodes.push_back(file);
        } else {
            nodes = volume->root->children();
        }
        RecoveryResult result = RecoveryEngine::recover(nodes, volume->title(), *source, destination,
                                                        RecoveryOptions(), reporter(), [](const RecoveryProgress&) {});
        printLine(volume->title() + ": " + std::to_string(result.recovered) + " gendannet, " +
                  std::to_string(result.withErrors) + " med fejl, " + std::to_string(result.failed) + " mislykkedes" +
                  (result.notTried > 0 ? ", " + std::to_string(result.notTried) + " ikke forsøgt" : std::string()) +
                  " → " + (result.folder ? result.folder->string() : "-"));
        for (size_t i = 0; i < result.failures.size() && i < 10; ++i) printLine("   " + result.failures[i]);
        // Folders whose entries were not read (too deep, or overwritten)
        // held files that nothing recovered; their rows in the report name them.
        if (result.foldersNotRead == 1)
            printLine("   1 mappe kunne ikke læses – dens indhold er ikke gendannet.");
        else if (result.foldersNotRead > 1)
            printLine("   " + std::to_string(result.foldersNotRead) +
                      " mapper kunne ikke læses – deres indhold er ikke gendannet.");
        // Files left half-written on a destination that could not take them
        // away again are named, however many failures came before.
        for (size_t i = 0; i < result.leftUnfinished.size() && result.failures.size() > 10; ++i)
            printLine("   Ufærdig fil efterladt: " + result.leftUnfinished[i]);
        // The report is the one full list of what was left out: a report
        // that is not whole is said on its own, whatever else failed.
        if (result.reportFailure) {
            printError(terminalText(*result.reportFailure));
            failed = true;
        }
        switch (result.outcome) {
        case RecoveryOutcome::whole:
        case RecoveryOutcome::withRemarks:
            break;
        // No file was tried, or the files after the point where the
        // destination went away were never tried: the recovery has failed,
        // and so would every volume after it.
        case RecoveryOutcome::folderNotMade:
            printError(terminalText(result.failures.empty() ? std::string("Kunne ikke oprette mappen")
                                                            : result.failures.front()));
            return destinationFailedStatus;
        // Files were left out for room, and the run went on with those that
        // fit, as the next volume does: the recovery has failed all the same.
        // The line that says so is the run's last failure.
        case RecoveryOutcome::destinationFull:
            printError(result.failures.back());
            failed = true;
            break;
        case RecoveryOutcome::destinationGone:
            printError(result.destinationStopLine());
            return destinationFailedStatus;
        // The line that says what stopped it is the run's last; the command
        // ends as at any error it did not expect.
        case RecoveryOutcome::programError:
            printError(terminalText(result.failures.back()));
            return 2;
        // The recovery has said that the source is gone; the volumes after
        // it would come out as zeros.
        case RecoveryOutcome::sourceGone:
        case RecoveryOutcome::cancelled:
            if (int status = sourceStatus(*source)) return status;
            return failed ? destinationFailedStatus : 0;
        }
    }
    if (int status = sourceStatus(*source)) return status;
    return failed ? destinationFailedStatus : 0;
}

// image <kilde> <fil.img> [--other-source]: copies the source into an image
// file with a mapfile beside it, resuming from that mapfile when it exists and
// belongs to this source (or, with the flag, to another of the same size).
int imageCommand(const CommandLine& line) {
    const auto image = destinationPath(line.operands[1], false);
    if (!image) return 2;
    DiskSourcePtr source = open(line.operands[0]);
    if (!destinationAllowed(DestinationCheck::forImage(*image, *source, imageFileOf(line.operands[0])),
                            "billedfilen", *image, *source))
        return 2;
    DiskImager imager(source, line.operands[1], ImagingOptions{1, 1048576, 268435456, line.has("--other-source")});
    if (interrupted()) return 0;
    {
        std::lock_guard guard(stateLock);
        runningImager = &imager;
    }
    std::optional<std::chrono::steady_clock::time_point> lastLine;
    imager.run([&](const ImagingStats& stats) {
        // A run that could not begin has nothing to show but its reason.
        if (stats.outcome == ImagingOutcome::refused || stats.outcome == ImagingOutcome::otherSource) return;
        // An interrupt that came before the imager was known to the watcher.
        if (interrupted()) imager.cancel();
        auto now = std::chrono::steady_clock::now();
        if (!stats.finished && lastLine && now - *lastLine <= std::chrono::seconds(1)) return;
        lastLine = now;
        printLine(stats.phase + ": " + formatBytes(stats.rescued) + " reddet, " + formatBytes(stats.bad) +
                  " dårlige, " + formatBytes(stats.pending) + " tilbage");
    });
    {
        std::lock_guard guard(stateLock);
        runningImager = nullptr;
    }
    const ImagingStats last = imager.currentStats();
    // The imager refused to begin (an unrelated file in the image's place, an
    // image or mapfile it cannot create) and wrote nothing: an error, not a copy.
    if (last.outcome == ImagingOutcome::refused || last.outcome == ImagingOutcome::otherSource) {
        printError(terminalText(last.message.value_or("Kopieringen kunne ikke begynde.")));
        if (last.outcome == ImagingOutcome::otherSource)
            printRaw("Er det den samme disk, kan kopieringen fortsætte med --other-source.");
        return 2;
    }
    // A copy whose image could not be written, or whose destination went
    // away, has failed: its message is the error.
    if (last.outcome == ImagingOutcome::failed) {
        printError(terminalText(last.message.value_or("Kopieringen mislykkedes.")));
        return destinationFailedStatus;
    }
    if (last.message) printLine(*last.message);
    // A copy that stopped because the source went away or was cut short
    // (its message says so) is not a finished copy.
    return sourceStatus(*source);
}

int deepCommand(const CommandLine& line) {
    auto source = open(line.operands[0]);
    // Interrupted, it still lists what the swept part gave.
    auto volumes = allVolumes(source, true, !line.has("--no-carve"));
    for (auto& volume : volumes) {
        auto t = volume->root->totals();
        printLine("  " + volume->title() + " [" + volume->origin + "] @ " + std::to_string(volume->offset) + ": " +
                  std::to_string(t.files) + " filer, " + std::to_string(t.deleted) + " slettede/fundne");
    }
    return sourceStatus(*source);
}

struct Command {
    std::string word;
    size_t operands;                 // exactly
    std::vector<std::string> flags;  // the only ones it takes
    std::function<int(const CommandLine&)> run;
};

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        // Each command joins this table with the engine it drives.
        {"list", 0, {}, listCommand},
        {"scan", 1, {}, scanCommand},
        {"tree", 1, {"--deep"}, treeCommand},
        {"deep", 1, {"--no-carve"}, deepCommand},
        {"recover", 2, {"--deep", "--deleted"}, recoverCommand},
        {"image", 2, {"--other-source"}, imageCommand},
    };
    return table;
}

int runCommand(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    for (auto& command : commands()) {
        if (command.word != args[0]) continue;
        const CommandLine line(args);
        if (line.operands.size() < command.operands) return usage();
        // A misspelt flag or a word too many is refused before anything is
        // opened: run without them the command would do what was not asked.
        for (auto& flag : line.flags)
            if (std::find(command.flags.begin(), command.flags.end(), flag) == command.flags.end())
                return misuse("Ukendt tilvalg til " + command.word + ": " + flag);
        if (line.operands.size() > command.operands)
            return misuse("For mange argumenter til " + command.word + ": " + line.operands[command.operands]);
        int status = command.run(line);
        // An interrupted command has still closed its source and written
        // what it had; it does not end as a success.
        if (interrupted()) {
            std::fwrite(interruptedLine, 1, std::strlen(interruptedLine), stderr);
            return 128 + caughtSignal.load();
        }
        return status;
    }
    return usage();
}

}  // namespace

std::string terminalText(std::string_view text) { return visibleText(text); }

void catchInterrupts() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A closing terminal: the work under way ends as on SIGTERM, not in the
    // middle of a write with an attached image left behind.
    sigaddset(&signals, SIGHUP);
    // Held back before the watcher starts, so that it and every thread after
    // it hold them back too; the tools the program starts get them as usual.
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
    std::thread(watchForSignals, signals).detach();
}

int run(const std::vector<std::string>& args) {
    // The last guard: whatever went wrong is an error the user is told of,
    // never an abort.
    try {
        return runCommand(args);
    } catch (const std::exception& error) {
        printError(terminalText(std::string("Kommandoen stoppede uventet: ") + error.what()));
    } catch (...) {
        printError("Kommandoen stoppede uventet.");
    }
    return 2;
}

}  // namespace sovanta::cli
