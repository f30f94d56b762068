// Files larger than what the source holds of them: a file keeps the size its
// file system gives it, every byte one of its extents places inside the
// source is recovered, and what nothing places, or what lies past the
// source's end, is counted unreadable and takes no room on the destination.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileTestSupport.h"
#include "SovantaCore/Recovery.h"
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
    EXPECT_EQ(result.failures[0], "/sparsom.bin: afbrudt efter 4194304 af 104857600 bytes");
    auto table = reportTable(readText(*result.folder / RecoveryEngine::reportName));
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1][0], "sparsom (afbrudt).bin");
    EXPECT_EQ(table[1][1], "4194304");
    EXPECT_EQ(table[1][2], "Afbrudt");
    EXPECT_EQ(fs::file_size(*result.folder / table[1][0]), 4194304u);
    EXPECT_EQ(roomTaken(*result.folder), 0u);
}
