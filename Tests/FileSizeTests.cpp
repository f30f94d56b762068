// Files larger than what the source holds of them: a file keeps the size its
// file system gives it, every byte one of its extents places inside the
// source is recovered, and what nothing places, or what lies past the
// source's end, is counted unreadable and takes no room on the destination.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileTestSupport.h"
#include "LoopDisk.h"
#include "SovantaCore/APFS.h"
#include "SovantaCore/Allocation.h"
#include "SovantaCore/NTFS/Context.h"
#include "SovantaCore/Recovery/Recovery.h"
#include "SovantaCore/Scanner.h"

using namespace sovanta;
using namespace sovanta::test;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t MiB = 1 << 20;

struct Recovered {
    DiskSourcePtr source;
    VolumePtr volume;
    RecoveryResult result;
    std::map<std::string, std::vector<std::string>> rows;  // report rows by path
};

// The quick scan's one volume of image, recovered whole into out.
Recovered recoverAll(const std::string& image, const fs::path& out) {
    Recovered run;
    run.source = SourceOpener::openImage(image);
    WorkProgress progress;
    auto scan = QuickScanner::run(*run.source, progress);
    EXPECT_EQ(scan.volumes.size(), 1u);
    if (scan.volumes.empty()) return run;
    run.volume = scan.volumes[0];
    WorkProgress reporter;
    run.result = RecoveryEngine::recover(run.volume->root->children(), "V", *run.source, out, {}, reporter, nullptr);
    if (run.result.folder) {
        auto table = reportTable(readText(*run.result.folder / RecoveryEngine::reportName));
        for (size_t i = 1; i < table.size(); ++i) run.rows[table[i][0]] = table[i];
    }
    return run;
}

// The room the recovered files take on the destination, the report left out.
uint64_t roomTaken(const fs::path& folder) {
    uint64_t room = 0;
    for (auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().filename() == RecoveryEngine::reportName) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0) room += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return room;
}

bool allZero(const Bytes& bytes, size_t from, size_t to) {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to),
                       [](uint8_t b) { return b == 0; });
}

}  // namespace

// A 30 MiB file of a FAT32 image cut to 15 MiB: its bytes 20-30 MiB lie at
// volume bytes 2-12 MiB, inside the image, and bytes 0-20 MiB at 41-61 MiB,
// past its end. The file keeps its size, its readable tail is recovered, the
// 20 MiB past the end are counted unreadable and take no room.
TEST(FileSizes, FragmentedFileOnACutImageKeepsItsReadableTail) {
    const auto manifest = readManifest("fat32_fragmented_cut");
    ASSERT_EQ(manifest.size(), 1u);
    const uint64_t size = std::stoull(manifest[0].size);
    ASSERT_EQ(size, 30 * MiB);

    TempDir out;
    auto run = recoverAll(fixtureImage("fat32_fragmented_cut"), out.path());
    ASSERT_TRUE(run.volume);
    auto nodes = nodesByPath(run.volume->root);
    ASSERT_TRUE(nodes.contains("FRAG.BIN"));
    EXPECT_EQ(nodes["FRAG.BIN"]->size, size);
    EXPECT_EQ(nodes["FRAG.BIN"]->recoverability, Recoverability::partial);

    ASSERT_TRUE(run.result.folder);
    EXPECT_EQ(run.result.withErrors, 1);
    EXPECT_EQ(run.result.failed, 0);
    ASSERT_TRUE(run.rows.contains("FRAG.BIN"));
    const auto& row = run.rows["FRAG.BIN"];
    EXPECT_EQ(row[1], std::to_string(size));
    EXPECT_EQ(row[2], "Ulæselige sektorer");
    EXPECT_EQ(row[4], std::to_string(20 * MiB));

    const Bytes copy = readBytes(*run.result.folder / "FRAG.BIN");
    ASSERT_EQ(copy.size(), size);
    EXPECT_TRUE(allZero(copy, 0, 20 * MiB));
    // Every 16 bytes of the file say their own offset.
    bool tailIntact = true;
    for (uint64_t at = 20 * MiB; at < size && tailIntact; at += 16) {
        std::string line = std::to_string(at);
        line = std::string(15 - line.size(), '0') + line + "\n";
        tailIntact = std::equal(line.begin(), line.end(), copy.begin() + static_cast<std::ptrdiff_t>(at));
    }
    EXPECT_TRUE(tailIntact);
    // The 20 MiB past the image's end are a hole.
    EXPECT_LE(roomTaken(*run.result.folder), 11 * MiB);
}

// A sparse NTFS file of 100 MiB on a 16 MiB volume, its last cluster ending
// in "TAIL": the sparse runs are zeros, read, not unreadable; the file comes
// out whole and "OK", as ntfscat gives it.
TEST(FileSizes, SparseFileLargerThanItsVolumeComesOutWhole) {
    const auto manifest = readManifest("ntfs_sparse_tail");
    ASSERT_EQ(manifest.size(), 1u);
    const uint64_t size = std::stoull(manifest[0].size);
    ASSERT_EQ(size, 100 * MiB);

    TempDir out;
    auto run = recoverAll(fixtureImage("ntfs_sparse_tail"), out.path());
    ASSERT_TRUE(run.volume);
    auto nodes = nodesByPath(run.volume->root);
    ASSERT_TRUE(nodes.contains("sparsom.bin"));
    EXPECT_EQ(nodes["sparsom.bin"]->size, size);
    EXPECT_EQ(nodes["sparsom.bin"]->recoverability, Recoverability::good);
    EXPECT_FALSE(nodes["sparsom.bin"]->note) << *nodes["sparsom.bin"]->note;

    ASSERT_TRUE(run.result.folder);
    ASSERT_TRUE(run.rows.contains("sparsom.bin"));
    const auto& row = run.rows["sparsom.bin"];
    EXPECT_EQ(row[1], std::to_string(size));
    EXPECT_EQ(row[2], "OK");
    EXPECT_EQ(row[4], "0");
    const Bytes copy = readBytes(*run.result.folder / "sparsom.bin");
    ASSERT_EQ(copy.size(), size);
    EXPECT_EQ(std::string(copy.end() - 4, copy.end()), "TAIL");
    EXPECT_EQ(sha256Hex(copy), manifest[0].sha256);
}

// The public bdetogo image, 824,320 bytes cut from a 64 MiB FAT32 volume:
// files that lie past its end keep their sizes in the tree, in the scan's
// total and in the report, and what cannot be read is counted unreadable
// without taking room.
TEST(FileSizes, FilesPastACutImagesEndKeepTheirSizes) {
    const std::string image = fixture("dfvfs_bdetogo/dfvfs_bdetogo.raw");
    TempDir out;
    auto source = SourceOpener::openImage(image);
    WorkProgress progress;
    auto scan = QuickScanner::run(*source, progress);
    ASSERT_EQ(scan.volumes.size(), 1u);
    auto nodes = nodesByPath(scan.volumes[0]->root);
    ASSERT_TRUE(nodes.contains("COV0000.ER"));
    ASSERT_TRUE(nodes.contains("PAD0000.PD"));
    EXPECT_EQ(nodes["COV0000.ER"]->size, 61777408u);
    EXPECT_EQ(nodes["PAD0000.PD"]->size, 4194304u);
    EXPECT_GT(scan.volumes[0]->root->totals().bytes, 66000000u);

    auto tree = runCLI({"tree", image});
    EXPECT_NE(tree.out.find("COV0000.ER  61777408 B"), std::string::npos) << tree.out;
    auto summary = runCLI({"scan", image});
    EXPECT_NE(summary.out.find("66.6 MB"), std::string::npos) << summary.out;

    WorkProgress reporter;
    auto result = RecoveryEngine::recover({nodes["COV0000.ER"]}, "V", *source, out.path(), {}, reporter, nullptr);
    ASSERT_TRUE(result.folder);
    auto table = reportTable(readText(*result.folder / RecoveryEngine::reportName));
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1][1], "61777408");
    EXPECT_EQ(table[1][2], "Ulæselige sektorer");
    const uint64_t unreadable = std::stoull(table[1][4]);
    EXPECT_GT(unreadable, 61777408u - source->size);
    EXPECT_EQ(fs::file_size(*result.folder / "COV0000.ER"), 61777408u);
    EXPECT_LE(roomTaken(*result.folder), source->size);
}

// Forged sizes on many small files: 300 files of 7 bytes whose FAT16 entries
// say 0xFFFFFFFF, and five exFAT files whose stream entries say 1 TiB. Each
// forged file keeps its listed size, but what its chain or run does not give
// is unreadable and takes no room: all of it fits in far less than the
// source's own size, and every genuine file comes out "OK".
TEST(FileSizes, ForgedSizesTakeNoRoomAndLeaveTheGenuineFilesWhole) {
    struct Case {
        std::string name;
        std::string forgedPrefix;  // the forged files' paths begin so
        uint64_t forgedSize;
        std::string firstBytes;  // of the first forged file
    };
    for (const auto& c : std::vector<Case>{
             {"fat16_forged_sizes", "FORGED/", 0xFFFFFFFF, "fil001\n"},
             {"exfat_forged_sizes", "stor", uint64_t{1} << 40, "stor1!\n"},
         }) {
        SCOPED_TRACE(c.name);
        const auto manifest = readManifest(c.name);
        TempDir out;
        auto run = recoverAll(fixtureImage(c.name), out.path());
        ASSERT_TRUE(run.volume);
        ASSERT_TRUE(run.result.folder);
        EXPECT_EQ(run.result.failed, 0);
        EXPECT_EQ(run.result.notTried, 0);
        EXPECT_TRUE(run.result.failures.empty());

        // The report's paths are the manifest's, case as the reader shows it.
        auto rowOf = [&](const std::string& path) -> const std::vector<std::string>* {
            for (auto& [reported, row] : run.rows)
                if (reported.size() == path.size() &&
                    std::equal(reported.begin(), reported.end(), path.begin(),
                               [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
                    return &row;
            return nullptr;
        };
        int forged = 0;
        bool firstSeen = false;
        for (auto& entry : manifest) {
            const auto* row = rowOf(entry.path);
            ASSERT_TRUE(row) << entry.path;
            if (!entry.path.starts_with(c.forgedPrefix)) {
                EXPECT_EQ((*row)[2], "OK") << entry.path;
                EXPECT_EQ(sha256Hex(readBytes(*run.result.folder / (*row)[0])), entry.sha256) << entry.path;
                continue;
            }
            ++forged;
            EXPECT_EQ((*row)[1], std::to_string(c.forgedSize)) << entry.path;
            EXPECT_EQ((*row)[2], "Ulæselige sektorer") << entry.path;
            EXPECT_NE((*row)[3], "God") << entry.path;
            if (!firstSeen) {
                firstSeen = true;
                const fs::path copy = *run.result.folder / (*row)[0];
                std::ifstream in(copy, std::ios::binary);
                std::string head(c.firstBytes.size(), '\0');
                in.read(head.data(), static_cast<std::streamsize>(head.size()));
                EXPECT_EQ(head, c.firstBytes);
            }
        }
        EXPECT_GT(forged, 0);
        EXPECT_LE(roomTaken(*run.result.folder), run.source->size);
    }
}

// Forged sizes that would fill any destination: 300 entries marked deleted
// beside the fat16 volume's own files, each read from its first cluster to
// the volume's end (33 MB), and 295 live exFAT entries of 1 TiB in one run
// (NoFatChain) that goes on through the clusters of the files after them,
// each about 40 MB. Recovered into 1 GiB, every existing file whose
// allocation its file system gives whole comes out whole first, and the
// others follow as far as room allows.
TEST(FileSizes, ExistingFilesAreRecoveredBeforeFilesThatFillTheDestination) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    for (const std::string name : {"fat16_forged_deleted", "exfat_forged_crowd"}) {
        SCOPED_TRACE(name);
        TempDir small;
        if (::mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=1g,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs";
        struct Unmount {
            const fs::path& path;
            ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
        } unmount{small.path()};
        auto run = recoverAll(fixtureImage(name), small.path());
        ASSERT_TRUE(run.result.folder);
        // The files the manifest lists with their bytes: every one of them.
        int existing = 0;
        for (auto& entry : readManifest(name)) {
            if (entry.status != "existing" || entry.sha256 == "-") continue;
            ++existing;
            auto row = run.rows.find(entry.path);
            ASSERT_NE(row, run.rows.end()) << entry.path;
            EXPECT_EQ(row->second[2], "OK") << entry.path;
            EXPECT_EQ(row->second[3], "God") << entry.path;
            EXPECT_EQ(sha256Hex(readBytes(*run.result.folder / entry.path)), entry.sha256) << entry.path;
        }
        EXPECT_GT(existing, 0);
        // The forged files come after them, as far as room allows; those
        // that do not fit are left out, and every file is tried.
        EXPECT_EQ(run.result.outcome, RecoveryOutcome::destinationFull);
        EXPECT_GT(run.result.noRoom, 0);
        EXPECT_EQ(run.result.notTried, 0);
        EXPECT_GT(static_cast<int64_t>(run.rows.size()), existing);
    }
}

// The sparse 100 MiB file cancelled after its first 4 MiB, which are a
// sparse run: the cancellation is seen inside the run, and the part kept is
// as long as its report row and failure say, the run left a hole.
TEST(FileSizes, SparseFileCancelledInsideARunKeepsTheLengthItCameTo) {
    TempDir out;
    auto source = SourceOpener::openImage(fixtureImage("ntfs_sparse_tail"));
    WorkProgress progress;
    auto scan = QuickScanner::run(*source, progress);
    ASSERT_EQ(scan.volumes.size(), 1u);
    auto nodes = nodesByPath(scan.volumes[0]->root);
    ASSERT_TRUE(nodes.contains("sparsom.bin"));

    WorkProgress reporter;
    int pieces = 0;
    RecoveryEngine::afterPiece = [&](const RecoveryProgress&) {
        if (++pieces == 1) reporter.cancel();
    };
    auto result = RecoveryEngine::recover({nodes["sparsom.bin"]}, "V", *source, out.path(), {}, reporter, nullptr);
    RecoveryEngine::afterPiece = nullptr;
    ASSERT_TRUE(result.folder);
    EXPECT_EQ(result.outcome, RecoveryOutcome::cancelled);
    EXPECT_EQ(result.recovered, 0);
    EXPECT_EQ(result.failed, 1);
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0], "/sparsom.bin: afbrudt efter 4.194.304 af 104.857.600 bytes");
    auto table = reportTable(readText(*result.folder / RecoveryEngine::reportName));
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1][0], "sparsom (afbrudt).bin");
    EXPECT_EQ(table[1][1], "4194304");
    EXPECT_EQ(table[1][2], "Afbrudt");
    EXPECT_EQ(fs::file_size(*result.folder / table[1][0]), 4194304u);
    EXPECT_EQ(roomTaken(*result.folder), 0u);
}

namespace {

// A recovery run by the tool in a child process, held to a bound far above
// what it needs (a moment) and far below what a size believed would take
// (hours): a child still running at the bound is killed.
struct BoundedRun {
    bool ended = false;
    int status = -1;
    std::string out;
    std::string err;
};

BoundedRun recoverWithin(const std::string& image, const fs::path& destination, std::chrono::seconds bound) {
    TempDir capture;
    const std::string outPath = capture.file("out"), errPath = capture.file("err");
    const std::string cli = SOVANTA_CLI;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen(outPath.c_str(), "w", stdout) || !std::freopen(errPath.c_str(), "w", stderr)) ::_exit(126);
        const std::string destinationText = destination.string();
        std::vector<char*> argv = {const_cast<char*>(cli.c_str()), const_cast<char*>("recover"),
                                   const_cast<char*>(image.c_str()), const_cast<char*>(destinationText.c_str()),
                                   nullptr};
        ::execv(cli.c_str(), argv.data());
        ::_exit(127);
    }
    BoundedRun run;
    if (pid < 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            run.out = readText(outPath);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.ended = true;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readText(outPath);
    run.err = readText(errPath);
    return run;
}

// The report a run wrote somewhere below folder, rows in the order written.
std::optional<fs::path> reportBelow(const fs::path& folder) {
    for (auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename() == RecoveryEngine::reportName) return entry.path();
    return std::nullopt;
}

// The first count bytes of a file (fewer when it is shorter).
Bytes headOf(const fs::path& path, size_t count) {
    Bytes bytes(count);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// note.txt as written: "note %010d\n" % (16 * i) for i = 0 ... 75.
Bytes noteBytes() {
    std::string text;
    char line[32];
    for (int i = 0; i < 76; ++i) {
        std::snprintf(line, sizeof line, "note %010d\n", 16 * i);
        text += line;
    }
    return Bytes(text.begin(), text.end());
}

// The NTFS volume of ntfs_forged_size: note.txt holds 1,216 bytes in one
// cluster of 4,096, its $DATA's real size forged past that cluster.
struct ForgedNTFS {
    std::string image;
    uint64_t claimed;
};

const std::vector<ForgedNTFS>& forgedNTFS() {
    static const std::vector<ForgedNTFS> images = {
        {fixtureImage("ntfs_forged_size"), uint64_t{1} << 40},
        {fixture("ntfs_forged_size/ntfs_forged_size_huge.img"), 0x7FFFFFFFFFFFFFF0},
    };
    return images;
}

constexpr uint64_t noteAllocation = 4096;

// What every recovery of the volume must give, wherever it goes: the run
// ends, other.txt first and byte-exact, note.txt after it, not "God", its
// row carrying the note, its copy holding the 1,216 bytes and taking no more
// room than its cluster.
void expectRecovered(const ForgedNTFS& image, const fs::path& destination) {
    const auto manifest = readManifest("ntfs_forged_size");
    ASSERT_EQ(manifest.size(), 2u);
    ASSERT_EQ(manifest[1].path, "other.txt");
    const BoundedRun run = recoverWithin(image.image, destination, std::chrono::seconds(60));
    ASSERT_TRUE(run.ended) << "the recovery was still running after 60 s";
    EXPECT_EQ(run.out.find("ikke forsøgt"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("ikke plads"), std::string::npos) << run.err;
    auto report = reportBelow(destination);
    ASSERT_TRUE(report) << run.out << run.err;
    const fs::path folder = report->parent_path();
    auto table = reportTable(readText(*report));
    ASSERT_EQ(table.size(), 3u) << readText(*report);
    // The whole existing file first.
    EXPECT_EQ(table[1][0], "other.txt");
    EXPECT_EQ(table[1][2], "OK");
    EXPECT_EQ(table[1][3], "God");
    EXPECT_EQ(sha256Hex(readBytes(folder / "other.txt")), manifest[1].sha256);

    const auto& note = table[2];
    EXPECT_EQ(note[0], "note.txt");
    EXPECT_EQ(note[1], std::to_string(image.claimed));
    EXPECT_EQ(note[2], "Ulæselige sektorer");
    EXPECT_EQ(note[3], "Delvis");
    EXPECT_NE(note[5].find(sizePastAllocationNote), std::string::npos) << note[5];
    const fs::path copy = folder / "note.txt";
    const Bytes head = headOf(copy, noteAllocation);
    const Bytes expected = noteBytes();
    ASSERT_GE(head.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), head.begin()));
    EXPECT_TRUE(allZero(head, expected.size(), head.size()));
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, noteAllocation);
}

}  // namespace

// An NTFS file whose $DATA claims 1 TiB, or 2^63 - 16 bytes, in one
// allocated cluster: the bytes past the cluster are not taken as zeros. The
// file is listed with its size, rated "Delvis" with a note that its size
// claims more than its file system holds, and copied after the whole file
// beside it, at once, with its 1,216 bytes and no more room than its cluster.
TEST(FileSizes, SizePastItsAllocationIsNeitherGoodNorCopied) {
    for (const auto& image : forgedNTFS()) {
        SCOPED_TRACE(image.image);
        auto source = SourceOpener::openImage(image.image);
        WorkProgress progress;
        auto scan = QuickScanner::run(*source, progress);
        ASSERT_EQ(scan.volumes.size(), 1u);
        auto nodes = nodesByPath(scan.volumes[0]->root);
        ASSERT_TRUE(nodes.contains("note.txt") && nodes.contains("other.txt"));
        const FileNode& note = *nodes["note.txt"];
        EXPECT_EQ(note.size, image.claimed);
        EXPECT_EQ(note.recoverability, Recoverability::partial);
        EXPECT_EQ(note.note, sizePastAllocationNote);
        EXPECT_EQ(nodes["other.txt"]->recoverability, Recoverability::good);
        EXPECT_FALSE(nodes["other.txt"]->note);

        TempDir out;
        expectRecovered(image, out.path());
    }
}

// The same into an exFAT volume mounted through exfat-fuse, which keeps no
// holes and has 16 MiB, far less than note.txt claims: the run copies
// other.txt first and whole, and note.txt's copy ends with what its cluster
// holds; nothing fills the destination.
TEST(FileSizes, SizePastItsAllocationOnADestinationWithoutHoles) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (!fs::exists("/dev/fuse") || shell("command -v mount.exfat-fuse && command -v mkfs.exfat") != 0)
        GTEST_SKIP() << "needs FUSE, mount.exfat-fuse and mkfs.exfat";
    for (const auto& image : forgedNTFS()) {
        SCOPED_TRACE(image.image);
        LoopDisk disk(16);
        if (!disk.ready() || shell("mkfs.exfat '" + disk.device() + "' >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "cannot make an exFAT loop disk";
        const fs::path point = disk.mount(disk.device(), "mount.exfat-fuse");
        if (point.empty()) GTEST_SKIP() << "exfat-fuse cannot mount here";
        expectRecovered(image, point);
        auto report = reportBelow(point);
        ASSERT_TRUE(report);
        EXPECT_LE(fs::file_size(report->parent_path() / "note.txt"), noteAllocation);
    }
}

// Sizes within what the runs allocate keep what is theirs: the bytes past
// the initialised size are known zeros up to the size, not unknown; past
// the runs they are not known, and the list stops there.
TEST(FileSizes, NTFSZerosPastTheInitialisedSizeEndWithTheRuns) {
    ByteSource source(Bytes(1 << 20, 0));
    NTFSContext ctx(*source, 0, 4096, 1024, 1 << 20);
    const std::vector<CompressedRuns::Run> twoClusters = {{uint64_t{10}, 2}};
    const std::vector<CompressedRuns::Run> sparse = {{std::nullopt, 256}, {uint64_t{10}, 1}};
    struct Case {
        const char* what;
        std::vector<CompressedRuns::Run> runs;
        uint64_t size, initSize;
        std::vector<Extent> extents;
    };
    const Case cases[] = {
        {"within the runs", twoClusters, 8000, 3000, {{40960, 3000}, {std::nullopt, 5000}}},
        {"the runs whole", twoClusters, 8192, 3000, {{40960, 3000}, {std::nullopt, 5192}}},
        {"past the runs", twoClusters, uint64_t{1} << 40, 3000, {{40960, 3000}, {std::nullopt, 5192}}},
        {"initialised whole, past the runs", twoClusters, uint64_t{1} << 40, 8192, {{40960, 8192}}},
        {"sparse, larger than the volume", sparse, 257 * 4096, 257 * 4096,
         {{std::nullopt, 256 * 4096}, {40960, 4096}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto placed = ctx.extents(c.runs, c.size, c.initSize);
        EXPECT_TRUE(placed.valid);
        EXPECT_EQ(placed.extents, c.extents);
    }
}

namespace {

uint64_t readLE(const Bytes& b, size_t at, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | b[at + static_cast<size_t>(i)];
    return value;
}

uint64_t readBE(const Bytes& b, size_t at, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | b[at + static_cast<size_t>(i)];
    return value;
}

void writeBE(Bytes& b, size_t at, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value >>= 8) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value);
}

}  // namespace

// A size field forged in a copy of each reader's own fixture, every copy of
// the field the reader could meet: the clusters, extents or blocks the file
// system gives the file are whole, the size claims far more. The file is
// rated "Delvis" with the note that says so, its bytes come out whole, and
// the rest is unreadable and takes no room.
TEST(FileSizes, EveryReaderKeepsToTheAllocation) {
    constexpr uint64_t claimed = uint64_t{1} << 40;
    struct Case {
        const char* fixture;
        std::string path;  // as the manifest lists it
        uint64_t claimed;
        std::function<int(Bytes&, uint64_t size)> forge;  // the copies forged
    };
    const std::vector<Case> cases = {
        {"fat16", "Æbleskiver opskrift.txt", 0xFFFFFFFF,
         [](Bytes& b, uint64_t size) {
             int n = 0;
             for (size_t at = 0; at + 32 <= b.size(); at += 32)
                 if (readLE(b, at + 28, 4) == size && (b[at + 11] & 0x18) == 0 && (b[at + 11] & 0x3F) != 0x0F &&
                     b[at] != 0xE5 && b[at] != 0) {
                     putLE(b, at + 28, 0xFFFFFFFF, 4);
                     ++n;
                 }
             return n;
         }},
        {"exfat", "fragmenteret.bin", claimed,
         [](Bytes& b, uint64_t size) {
             // The stream extension: DataLength and ValidDataLength.
             int n = 0;
             for (size_t at = 0; at + 32 <= b.size(); at += 32)
                 if (b[at] == 0xC0 && readLE(b, at + 8, 8) == size && readLE(b, at + 24, 8) == size) {
                     putLE(b, at + 8, claimed, 8);
                     putLE(b, at + 24, claimed, 8);
                     ++n;
                 }
             return n;
         }},
        {"hfsx_casesensitive", "Projekt/readme.txt", claimed,
         [](Bytes& b, uint64_t size) {
             // The data fork: logical size, clump size, one block in all,
             // its one extent at block 518.
             int n = 0;
             for (size_t at = 0; at + 24 <= b.size(); at += 2)
                 if (readBE(b, at, 8) == size && readBE(b, at + 12, 4) == 1 && readBE(b, at + 16, 4) == 518 &&
                     readBE(b, at + 20, 4) == 1) {
                     writeBE(b, at, claimed, 8);
                     ++n;
                 }
             return n;
         }},
        {"apfs_single", "Dokumenter/huskeseddel.txt", claimed,
         [](Bytes& b, uint64_t size) {
             // The inode's data stream: size, then its allocated bytes; the
             // node's checksum made again.
             int n = 0;
             for (size_t block = 0; block + 4096 <= b.size(); block += 4096) {
                 ByteSpan span(b.data() + block, 4096);
                 if (!APFSParser::checksumOK(span)) continue;
                 bool forged = false;
                 for (size_t at = block + 32; at + 16 <= block + 4096; at += 8)
                     if (readLE(b, at, 8) == size && readLE(b, at + 8, 8) == 4096) {
                         putLE(b, at, claimed, 8);
                         forged = true;
                     }
                 if (!forged) continue;
                 putLE(b, block, APFSParser::fletcher64(span), 8);
                 ++n;
             }
             return n;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const auto manifest = readManifest(c.fixture);
        auto row = std::find_if(manifest.begin(), manifest.end(), [&](auto& r) { return r.path == c.path; });
        ASSERT_NE(row, manifest.end());
        const uint64_t size = std::stoull(row->size);
        TempDir work;
        Bytes bytes = readBytes(fixtureImage(c.fixture));
        ASSERT_GT(c.forge(bytes, size), 0) << "the size field is not where it was";
        writeFile(work.file("forged.img"), bytes);

        auto source = SourceOpener::openImage(work.file("forged.img"));
        WorkProgress progress;
        auto scan = QuickScanner::run(*source, progress);
        ASSERT_EQ(scan.volumes.size(), 1u);
        auto nodes = nodesByPath(scan.volumes[0]->root);
        ASSERT_TRUE(nodes.contains(c.path));
        const FileNodePtr file = nodes[c.path];
        EXPECT_EQ(file->size, c.claimed);
        EXPECT_EQ(file->recoverability, Recoverability::partial);
        EXPECT_EQ(file->note, sizePastAllocationNote);

        WorkProgress reporter;
        auto result = RecoveryEngine::recover({file}, "V", *source, work.path() / "ud", {}, reporter, nullptr);
        ASSERT_TRUE(result.folder);
        EXPECT_EQ(result.withErrors, 1);
        auto table = reportTable(readText(*result.folder / RecoveryEngine::reportName));
        ASSERT_EQ(table.size(), 2u);
        EXPECT_EQ(table[1][2], "Ulæselige sektorer");
        EXPECT_EQ(table[1][3], "Delvis");
        EXPECT_EQ(table[1][5], sizePastAllocationNote);
        const Bytes head = headOf(*result.folder / table[1][0], static_cast<size_t>(size));
        EXPECT_EQ(sha256Hex(head), row->sha256);
        // The clusters or blocks that hold the size the file had.
        const uint64_t unit = scan.volumes[0]->clusterSize;
        ASSERT_GT(unit, 0u);
        const uint64_t allocation = (size + unit - 1) / unit * unit;
        EXPECT_LE(roomTaken(*result.folder), std::max<uint64_t>(allocation, 4096));
        EXPECT_EQ(std::stoull(table[1][4]), c.claimed - allocation);
    }
}
