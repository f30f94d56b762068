#include <gtest/gtest.h>

#include <map>
#include <set>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "FileTestSupport.h"
#include "ScanTestSupport.h"
#include "SovantaCore/FAT.h"
#include "SovantaCore/Recovery/Recovery.h"
#include "SovantaCore/Texts.h"

using namespace sovanta;
using namespace sovanta::test;
namespace fs = std::filesystem;

namespace {

struct CLIRun {
    int status = -1;
    std::vector<std::string> lines;
    std::string err;
};

// Runs the built tool inside folder, in UTC (FAT keeps local times, and the
// manifests were written in UTC), with an optional simulated bad range.
CLIRun runIn(const fs::path& folder, const std::vector<std::string>& args, const std::string& simulateBad = "") {
    std::vector<std::string> environment = {"TZ=UTC"};
    if (!simulateBad.empty()) environment.push_back("SOVANTA_SIMULATE_BAD=" + simulateBad);
    auto result = runCLI(args, environment, folder);
    return {result.status, linesOf(result.out), result.err};
}

struct ReportRow {
    std::string size, status, chance, unreadable, note;
};

// The rows of a report by path.
std::map<std::string, ReportRow> readReport(const fs::path& file) {
    std::map<std::string, ReportRow> rows;
    const std::string text = readText(file);
    EXPECT_EQ(text.substr(0, text.find('\n')), RecoveryEngine::reportHeader);
    auto table = reportTable(text);
    for (size_t i = 1; i < table.size(); ++i) {
        auto f = table[i];
        f.resize(6);
        rows[f[0]] = {f[1], f[2], f[3], f[4], f[5]};
    }
    return rows;
}

// Every file below folder by its relative path, the report left out.
std::set<std::string> filesBelow(const fs::path& folder) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out.insert(fs::relative(e.path(), folder).string());
    out.erase(RecoveryEngine::reportName);
    return out;
}

// The recovered file of a manifest row: the path itself, or for a deleted
// entry that kept only its short name, the name whose first character is "_".
fs::path recoveredPath(const fs::path& folder, const std::string& row, bool deleted) {
    if (fs::exists(folder / row) || !deleted) return folder / row;
    return folder / deletedShortNamePath(row);
}

int64_t manifestTime(const std::string& text) {
    std::tm tm{};
    ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    return static_cast<int64_t>(::timegm(&tm));
}

// The folder a CLI line names after the arrow.
fs::path folderOf(const std::string& line) {
    const std::string arrow = " → ";
    size_t at = line.find(arrow, line.find(" mislykkedes"));
    return at == std::string::npos ? fs::path() : fs::path(line.substr(at + arrow.size()));
}

}  // namespace

// Every file the manifest lists comes out byte for byte, with its time, and the
// report agrees with what was written. Deleted files whose clusters were
// reused (notes beginning "overwritten") have lost their content, so only
// their presence is checked.
TEST(CLIRecover, FATFixturesComeOutAsTheManifestSays) {
    for (std::string fixture : {"fat12", "fat16", "fat32"}) {
        SCOPED_TRACE(fixture);
        TempDir work;
        auto all = runIn(work.path(), {"recover", fixtureImage(fixture), "ud"});
        auto deleted = runIn(work.path(), {"recover", fixtureImage(fixture), "ud", "--deleted"});
        ASSERT_EQ(all.status, 0);
        ASSERT_EQ(deleted.status, 0);
        ASSERT_EQ(all.lines.size(), 1u);
        ASSERT_EQ(deleted.lines.size(), 1u);
        const fs::path allFolder = folderOf(all.lines[0]), deletedFolder = folderOf(deleted.lines[0]);
        EXPECT_EQ(allFolder.parent_path(), work.path() / "ud");
        EXPECT_EQ(deletedFolder, allFolder.string() + " (2)");

        size_t existingFiles = 0, deletedFiles = 0;
        for (auto& row : readTable(fixtureSourcePath(fixture, ".manifest.tsv"))) {
            const std::string& path = row[0];
            if (path.back() == '/') continue;
            SCOPED_TRACE(path);
            const bool isDeleted = row[3] == "deleted";
            const bool overwritten = row[6].rfind("overwritten", 0) == 0;
            for (const fs::path& folder : {allFolder, deletedFolder}) {
                if (!isDeleted && folder == deletedFolder) {
                    EXPECT_FALSE(fs::exists(folder / path));
                    continue;
                }
                fs::path file = recoveredPath(folder, path, isDeleted);
                ASSERT_TRUE(fs::is_regular_file(file));
                EXPECT_EQ(std::to_string(fs::file_size(file)), row[1]);
                if (!overwritten) {
                    EXPECT_EQ(Sha256::of(readBytes(file)), row[2]);
                }
                struct stat st {};
                ASSERT_EQ(::stat(file.c_str(), &st), 0);
                if (row[4] != "-") {
                    EXPECT_EQ(st.st_mtim.tv_sec, manifestTime(row[4]));
                }
            }
            ++(isDeleted ? deletedFiles : existingFiles);
        }

        // One row per written file, each saying what the file on disk holds.
        for (const fs::path& folder : {allFolder, deletedFolder}) {
            auto report = readReport(folder / RecoveryEngine::reportName);
            auto files = filesBelow(folder);
            EXPECT_EQ(report.size(), files.size());
            for (auto& [path, r] : report) {
                SCOPED_TRACE(path);
                ASSERT_TRUE(files.count(path));
                EXPECT_EQ(r.size, std::to_string(fs::file_size(folder / path)));
                EXPECT_EQ(r.status, "OK");
                EXPECT_EQ(r.unreadable, "0");
            }
        }
        EXPECT_EQ(filesBelow(deletedFolder).size(), deletedFiles);
        EXPECT_EQ(all.lines[0].find(": " + std::to_string(existingFiles + deletedFiles) + " gendannet, 0 med fejl, 0 "
                                    "mislykkedes → "),
                  all.lines[0].find(": "));
    }
}

TEST(CLIRecover, UnreadableSectorsInAFile) {
    // Where fragmenteret.bin lies, from the reader itself.
    auto source = SourceOpener::openImage(fixtureImage("fat16"));
    auto volume = FATParser::parse(*source, 0, origin::partitionTable);
    ASSERT_TRUE(volume);
    FileNodePtr target;
    for (auto& f : (*volume)->root->allFiles())
        if (f->name == "fragmenteret.bin") target = f;
    ASSERT_TRUE(target);
    auto& extents = std::get<std::vector<Extent>>(target->data);
    const uint64_t start = *extents[0].offset + 1024;
    const std::string range = std::to_string(start) + "-" + std::to_string(start + 1024);

    TempDir work;
    auto run = runIn(work.path(), {"recover", fixtureImage("fat16"), "ud"}, range);
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.lines.size(), 1u);
    const fs::path folder = folderOf(run.lines[0]);
    Bytes written = readBytes(folder / "fragmenteret.bin");
    ASSERT_EQ(written.size(), target->size);
    EXPECT_TRUE(std::all_of(written.begin() + 1024, written.begin() + 2048, [](uint8_t b) { return b == 0; }));
    Bytes original = source->read(*extents[0].offset, 1024);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 1024), original);
    auto report = readReport(folder / RecoveryEngine::reportName);
    EXPECT_EQ(report["fragmenteret.bin"].status, "Ulæselige sektorer");
    EXPECT_EQ(report["fragmenteret.bin"].unreadable, "1024");
    EXPECT_EQ(report["kendt tid.txt"].status, "OK");
    // The deleted gap files whose clusters fragmenteret.bin took over meet the
    // same sectors; the line counts every file with unreadable bytes.
    int withErrors = 0;
    for (auto& [path, row] : report) withErrors += row.status == "Ulæselige sektorer";
    EXPECT_NE(run.lines[0].find(" gendannet, " + std::to_string(withErrors) + " med fejl, 0 mislykkedes → "),
              std::string::npos)
        << run.lines[0];
}

// A destination too small for the volume: every file that fits is written,
// each one that does not is left out with its row, and the run goes on to
// the end; the recovery has failed all the same.
TEST(CLIRecover, FullDestination) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    TempDir work;
    const fs::path small = work.path() / "lille";
    fs::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=128k") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
    auto run = runIn(work.path(), {"recover", fixtureImage("fat16"), "lille"});
    const fs::path folder = run.lines.empty() ? fs::path() : folderOf(run.lines[0]);
    const auto report = fs::exists(folder / RecoveryEngine::reportName) ? readReport(folder / RecoveryEngine::reportName)
                                                                        : std::map<std::string, ReportRow>();
    ::umount2(small.c_str(), MNT_DETACH);
    EXPECT_EQ(run.status, 4);
    auto source = SourceOpener::openImage(fixtureImage("fat16"));
    auto volume = FATParser::parse(*source, 0, origin::partitionTable);
    ASSERT_TRUE(volume);
    // Every file was tried and has its row.
    EXPECT_EQ(report.size(), (*volume)->root->allFiles().size());
    int64_t leftOut = 0, written = 0;
    for (auto& [path, row] : report) {
        if (row.status == RecoveryEngine::noRoomStatus) ++leftOut;
        if (row.status == "OK") ++written;
    }
    EXPECT_GT(leftOut, 1);
    EXPECT_GT(written, 1);
    EXPECT_EQ(run.err, "Fejl: " + std::to_string(leftOut) + " filer fik ikke plads på destinationen og blev udeladt.\n");
    ASSERT_FALSE(run.lines.empty());
    EXPECT_NE(run.lines[0].find(": " + std::to_string(written) + " gendannet, 0 med fejl, " + std::to_string(leftOut) +
                                " mislykkedes → "),
              std::string::npos)
        << run.lines[0];
    EXPECT_EQ(run.lines[0].find("ikke forsøgt"), std::string::npos) << run.lines[0];
    EXPECT_NE(run.lines[1].find(": ikke plads ("), std::string::npos) << run.lines[1];
}

// An NTFS volume of 3,041 files recovered into 1 MiB: most are left out,
// and room is kept for the report as the run goes, so that it holds a whole
// row for every file, the files written among them at their sizes. A
// compressed file, whose room the free room cannot tell before it is
// written, is left out too once it would take the report's room.
TEST(CLIRecover, ADestinationFarTooSmallKeepsAWholeRowForEveryFile) {
    TempDir work;
    TmpfsMount small(work.path() / "lille", "size=1m");
    if (!small.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
    auto run = runIn(work.path(), {"recover", fixtureImage("ntfs"), "lille"});
    EXPECT_EQ(run.status, 4);
    ASSERT_FALSE(run.lines.empty());
    const ReportCheck report = checkReport(folderOf(run.lines[0]));
    EXPECT_EQ(report.written + report.leftOut, 3041);
    EXPECT_TRUE(report.withoutRow.empty()) << *report.withoutRow.begin();
    EXPECT_GT(report.written, 5);
    EXPECT_NE(run.lines[0].find(": " + std::to_string(report.written) + " gendannet, 0 med fejl, " +
                                std::to_string(report.leftOut) + " mislykkedes → "),
              std::string::npos)
        << run.lines[0];
    EXPECT_EQ(run.err, "Fejl: " + groupedNumber(report.leftOut) + " filer fik ikke plads på destinationen og blev udeladt.\n");
}

// A report that cannot be written (no inode is left for it once the run's
// folder is made) fails the recovery, with its own line on standard error,
// even where no file failed: the volume holds no deleted file to recover.
TEST(CLIRecover, AReportThatCannotBeWrittenFailsTheRecovery) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    TempDir work;
    // The mount's root and the run's folder take both inodes.
    TmpfsMount small(work.path() / "lille", "size=1m,nr_inodes=2");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
    auto run = runIn(work.path(), {"recover", fixtureImage("fat32_deep_folders"), "lille", "--deleted"});
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.err, "Fejl: Rapporten Gendannelsesrapport.csv kunne ikke skrives: Der er ikke mere plads på drevet\n");
    // The line is not among the failure lines on standard output.
    ASSERT_FALSE(run.lines.empty());
    EXPECT_NE(run.lines.back().find(": 0 gendannet, 0 med fejl, 0 mislykkedes → "), std::string::npos)
        << run.lines.back();
}

// A FAT32 volume whose 250 deleted entries say 0xFFFFFFFF bytes (each read
// as the 256 MiB from its first cluster on), before 26 live files and a
// later folder of three deleted files of 3,000 bytes rated "God", recovered
// into 100 MiB: the live files come first, then the deleted ones rated "God",
// and every entry that cannot fit is left out without stopping the run.
TEST(CLIRecover, FilesThatCannotFitAreLeftOutAndTheRestRecovered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    TempDir work;
    TmpfsMount small(work.path() / "ud", "size=100m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
    auto run = runIn(work.path(), {"recover", fixtureImage("fat32_no_room"), "ud"});
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.err, "Fejl: 250 filer fik ikke plads på destinationen og blev udeladt.\n");
    ASSERT_FALSE(run.lines.empty());
    EXPECT_NE(run.lines[0].find(": 29 gendannet, 0 med fejl, 250 mislykkedes → "), std::string::npos) << run.lines[0];
    const fs::path folder = folderOf(run.lines[0]);
    const auto table = reportTable(readText(folder / RecoveryEngine::reportName));
    std::map<std::string, size_t> place;  // path -> row
    for (size_t i = 1; i < table.size(); ++i) place[table[i][0]] = i;
    int checked = 0;
    size_t lastGood = 0, firstLeftOut = table.size();
    for (auto& entry : readManifest("fat32_no_room")) {
        SCOPED_TRACE(entry.path);
        auto row = place.find(entry.path);
        ASSERT_NE(row, place.end());
        const auto& cells = table[row->second];
        if (entry.sha256 == "-") {
            // Left out with its row, nothing of it written.
            EXPECT_EQ(cells[2], RecoveryEngine::noRoomStatus);
            EXPECT_EQ(cells[1], "268435456");
            EXPECT_FALSE(fs::exists(folder / entry.path));
            firstLeftOut = std::min(firstLeftOut, row->second);
            continue;
        }
        EXPECT_EQ(cells[2], "OK");
        EXPECT_EQ(cells[3], "God");
        EXPECT_EQ(sha256Hex(readBytes(folder / entry.path)), entry.sha256);
        lastGood = std::max(lastGood, row->second);
        ++checked;
    }
    EXPECT_EQ(checked, 29);
    EXPECT_LT(lastGood, firstLeftOut);
}

// A volume of 14,994 files, all but four of them empty, recovered into a
// destination of 1 MiB that holds every file and the whole report: each file
// is written and has its row, and the run ends as a whole one does.
TEST(CLIRecover, ASmallDestinationThatHoldsEveryFileTakesEveryFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    TempDir work;
    TmpfsMount small(work.path() / "ud", "size=1m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
    auto run = runIn(work.path(), {"recover", fixtureImage("fat16_empty_crowd"), "ud"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_NE(run.lines[0].find(": 14994 gendannet, 0 med fejl, 0 mislykkedes → "), std::string::npos) << run.lines[0];
    const fs::path folder = folderOf(run.lines[0]);
    const auto rows = readReport(folder / RecoveryEngine::reportName);
    size_t files = 0;
    for (auto& entry : readManifest("fat16_empty_crowd")) {
        if (entry.isFolder()) continue;
        SCOPED_TRACE(entry.path);
        ++files;
        auto row = rows.find(entry.path);
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->second.status, "OK");
        EXPECT_EQ(row->second.size, entry.size);
        ASSERT_EQ(sha256Hex(readBytes(folder / entry.path)), entry.sha256);
    }
    EXPECT_EQ(files, 14994u);
    EXPECT_EQ(rows.size(), files);
}

// A recovery that cannot make its folder has recovered nothing: below a
// read-only file system, below a file, or where the user may not write. It
// fails with the reason on standard error, as a full destination does, and
// makes nothing.
TEST(CLIRecover, AFolderThatCannotBeMadeFailsTheRecovery) {
    TempDir work;
    // Readable and searchable by anyone, writable by its owner only.
    ::chmod(work.path().c_str(), 0755);
    writeFile(work.file("fil"), Bytes(1, 'x'));
    const fs::path readOnly = work.path() / "skrivebeskyttet";
    fs::create_directory(readOnly);
    const bool mounted = isRoot() && ::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
    struct Case {
        std::string name;
        fs::path destination;
        bool asNobody;
        std::string reason;
    };
    std::vector<Case> cases = {{"a file", work.path() / "fil", false, "En del af stien er ikke en mappe"},
                               {"below a file", work.path() / "fil" / "ud", false, "En del af stien er ikke en mappe"}};
    if (mounted) cases.push_back({"read-only", readOnly / "ud", false, "Drevet er skrivebeskyttet"});
    if (isRoot()) cases.push_back({"no right to write", work.path() / "ud", true, "Ingen tilladelse"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"recover", fixtureImage("fat16"), c.destination.string()};
        ProcessResult run;
        if (c.asNobody) {
            args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", SOVANTA_CLI});
            run = runProgram("/usr/bin/setpriv", args, {"TZ=UTC"}, work.path());
        } else {
            run = runCLI(args, {"TZ=UTC"}, work.path());
        }
        const std::string line = "Kunne ikke oprette mappen " + (c.destination / "SOMMERHUS (FAT16)").string() + ": " +
                                 c.reason;
        EXPECT_EQ(run.status, 4) << run.out << run.err;
        EXPECT_EQ(run.err, "Fejl: " + line + "\n");
        // The files of the volume, not its 14 entries at the top.
        EXPECT_EQ(linesOf(run.out), (std::vector<std::string>{"SOMMERHUS (FAT16): 0 gendannet, 0 med fejl, 32 "
                                                               "mislykkedes → -",
                                                               "   " + line}));
    }
    if (mounted) ::umount2(readOnly.c_str(), MNT_DETACH);
    EXPECT_EQ(filesBelow(work.path()), std::set<std::string>{"fil"});
    if (!mounted) GTEST_SKIP() << "the read-only and the user's cases need root";
}

// Live folders nested 80 levels deep, one file in each, on FAT32 (mtools)
// and exFAT (exfat-fuse), are read down to level 63. The first folder left
// unread says so in tree and in the report, the summary of recover says that
// a folder was not read, and the deep scan never takes the unread levels
// below it for deleted folders.
TEST(CLIRecover, FoldersBelowTheDepthBoundAreNotedAndStayLive) {
    const std::string note = "Mappen ligger mere end 63 niveauer nede – dens indhold er ikke læst";
    auto level = [](int i) { return std::string(i < 10 ? "L0" : "L") + std::to_string(i); };
    std::string cut;
    for (int i = 1; i <= 64; ++i) cut += (i > 1 ? "/" : "") + level(i);
    for (const std::string name : {"fat32_deep_folders", "exfat_deep_folders"}) {
        SCOPED_TRACE(name);
        const std::string image = fixtureImage(name);
        TempDir work;
        for (bool deep : {false, true}) {
            SCOPED_TRACE(deep ? "tree --deep" : "tree");
            std::vector<std::string> args{"tree", image};
            if (deep) args.push_back("--deep");
            auto tree = runIn(work.path(), args);
            ASSERT_EQ(tree.status, 0);
            const std::string cutLine = std::string(2 * 64, ' ') + level(64) + "/ (" + note + ")";
            EXPECT_EQ(std::count(tree.lines.begin(), tree.lines.end(), cutLine), 1);
            for (auto& line : tree.lines) {
                EXPECT_EQ(line.find("[Slettet]"), std::string::npos) << line;
                EXPECT_EQ(line.find("$Tabte mappefragmenter"), std::string::npos) << line;
            }
        }

        auto run = runIn(work.path(), {"recover", image, "ud"});
        ASSERT_EQ(run.status, 0);
        ASSERT_EQ(run.lines.size(), 2u);
        EXPECT_NE(run.lines[0].find(": 63 gendannet, 0 med fejl, 0 mislykkedes → "), std::string::npos)
            << run.lines[0];
        EXPECT_EQ(run.lines[1], "   1 mappe kunne ikke læses – dens indhold er ikke gendannet.");
        const fs::path folder = folderOf(run.lines[0]);
        EXPECT_EQ(filesBelow(folder).size(), 63u);
        const auto manifest = readManifest(name);
        for (auto& entry : manifest) {
            // The files of the folders read: level 63 and above.
            if (entry.path.ends_with("/") || std::count(entry.path.begin(), entry.path.end(), '/') > 63) continue;
            EXPECT_EQ(sha256Hex(readBytes(folder / entry.path)), entry.sha256) << entry.path;
        }
        auto report = readReport(folder / RecoveryEngine::reportName);
        EXPECT_EQ(report.size(), 64u);
        auto row = report.find(cut + "/");
        ASSERT_NE(row, report.end());
        EXPECT_EQ(row->second.size, "0");
        EXPECT_EQ(row->second.status, "Ikke læst");
        EXPECT_EQ(row->second.note, note);
    }
}
