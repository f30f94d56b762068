// Files whose runs or extents their file system contradicts elsewhere (the
// volume's end, the allocated size, the last VCN, the fork's total blocks,
// the allocation bitmap): the runs are kept as far as they agree, the bytes
// past that are unknown, and the file is rated partial at best with a note.
// Genuine files beside them, and legitimate layouts that look alike, keep
// their bytes and ratings.
#include <gtest/gtest.h>

#include <fstream>

#include "SovantaCore/Allocation.h"
#include "SovantaCore/Recovery/Recovery.h"
#include "SovantaCore/Scanner.h"
#include "FileTestSupport.h"
#include "ScanTestSupport.h"
#include "TestSupport.h"

using namespace sovanta;
using namespace sovanta::test;
namespace fs = std::filesystem;

namespace {

// A file's bytes as recovered, at most count of them.
Bytes headOf(const fs::path& path, uint64_t count) {
    Bytes bytes(static_cast<size_t>(count));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

struct Expected {
    const char* path;
    Recoverability rating;
    const char* note;  // null: none
};

// Recovers the quick scan's one volume of a fixture whole and checks each
// expected file's rating and note in the tree and in the report, and its
// copy against the fixture's manifest: size, unknown bytes and sha256 (path,
// size, sha256, unknown bytes, what was forged).
void checkRecovery(const std::string& fixture, const std::vector<Expected>& files) {
    SCOPED_TRACE(fixture);
    std::map<std::string, std::vector<std::string>> manifest;
    for (auto& row : readTable(fixtureSourcePath(fixture, ".manifest.tsv"))) manifest[row[0]] = row;

    auto source = SourceOpener::openImage(fixtureImage(fixture));
    WorkProgress progress;
    auto scan = QuickScanner::run(*source, progress);
    ASSERT_EQ(scan.volumes.size(), 1u);
    auto nodes = nodesByPath(scan.volumes[0]->root);
    std::vector<FileNodePtr> chosen;
    for (auto& file : files) {
        ASSERT_TRUE(nodes.contains(file.path)) << file.path;
        chosen.push_back(nodes[file.path]);
    }
    TempDir out;
    WorkProgress reporter;
    auto result = RecoveryEngine::recover(chosen, "V", *source, out.path(), {}, reporter, nullptr);
    ASSERT_TRUE(result.folder);
    std::map<std::string, std::vector<std::string>> rows;
    auto table = reportTable(readText(*result.folder / RecoveryEngine::reportName));
    for (size_t i = 1; i < table.size(); ++i) rows[fs::path(table[i][0]).filename().string()] = table[i];

    for (auto& file : files) {
        SCOPED_TRACE(file.path);
        ASSERT_TRUE(manifest.contains(file.path));
        const auto& expected = manifest[file.path];
        const uint64_t size = std::stoull(expected[1]);
        const uint64_t unknown = std::stoull(expected[3]);
        const FileNodePtr node = nodes[file.path];
        EXPECT_EQ(node->size, size);
        EXPECT_EQ(node->recoverability, file.rating);
        EXPECT_EQ(node->note, file.note ? std::optional<std::string>(file.note) : std::nullopt);

        const std::string name = fs::path(file.path).filename().string();
        ASSERT_TRUE(rows.contains(name));
        const auto& row = rows[name];
        EXPECT_EQ(row[1], expected[1]);
        EXPECT_EQ(row[2], unknown > 0 ? "Ulæselige sektorer" : "OK");
        EXPECT_EQ(row[3], label(file.rating));
        EXPECT_EQ(std::stoull(row[4]), unknown);
        EXPECT_EQ(row[5], file.note ? file.note : "");
        const fs::path copy = *result.folder / row[0];
        EXPECT_EQ(fs::file_size(copy), size);
        // A copy of 4 GiB is checked by its known head: the rest is a hole.
        if (size <= (uint64_t{128} << 20))
            EXPECT_EQ(sha256Hex(headOf(copy, size)), expected[2]);
        else
            EXPECT_EQ(headOf(copy, size - unknown).size(), size - unknown);
    }
}

}  // namespace

// Each forged file has one field of its record changed (see
// scripts/make-size-fixtures.sh); the genuine ones are unchanged.
TEST(ContradictedRuns, FilesKeepOnlyTheRunsTheirFileSystemAgreesWith) {
    const auto good = Recoverability::good;
    const auto partial = Recoverability::partial;
    checkRecovery("ntfs_forged_runs",
                  {
                      // Runs longer than the allocated size and last VCN: cut there.
                      {"frag_lang.bin", partial, placementMissingNote},
                      // A last VCN at the end of the first run: the rest is unknown.
                      {"frag_vcn.bin", partial, placementMissingNote},
                      // A run past the volume's end, inside the source.
                      {"frag_volumen.bin", partial, placementMissingNote},
                      // A resident value longer than its attribute.
                      {"kort.txt", partial, sizePastAllocationNote},
                      {"kort4g.txt", partial, sizePastAllocationNote},
                      // Compressed data past its initialised size reads as zeros.
                      {"Komprimeret/tabel.csv", good, nullptr},
                      {"frag_ekte.bin", good, nullptr},
                      {"Komprimeret/ekte.csv", good, nullptr},
                      {"sparsom.bin", good, nullptr},
                      {"halv.bin", good, nullptr},
                  });
    checkRecovery("hfsplus_forged_extents",
                  {
                      // A first extent past the volume: nothing of the file agrees.
                      {"Dokumenter/Billeder/strand ved Søby.jpg", Recoverability::poor, placementMissingNote},
                      // An extent longer than the fork's total blocks.
                      {"Dokumenter/Rapporter/2023/årsrapport 2023.txt", partial, placementMissingNote},
                      // An overflow record's extent past the volume.
                      {"Dokumenter/database_fragmenteret.db", partial, placementMissingNote},
                  });
    checkRecovery("exfat_forged_bitmap",
                  {
                      // A run without a FAT chain over clusters the bitmap calls free.
                      {"stor.bin", partial, placementMissingNote},
                      // A valid data length below the length: its clusters are the file's.
                      {"gyldig.bin", good, nullptr},
                      {"efter1.bin", good, nullptr},
                      {"efter2.bin", good, nullptr},
                      {"efter3.bin", good, nullptr},
                  });
    const auto poor = Recoverability::poor;
    checkRecovery("apfs_forged_extents",
                  {
                      // A first extent of 8 blocks, into the next extent: it
                      // agrees up to where that begins.
                      {"Video/miniature_00.jpg", partial, placementMissingNote},
                      {"Video/miniature_01.jpg", partial, placementMissingNote},
                      {"Video/miniature_02.jpg", partial, placementMissingNote},
                      {"Video/miniature_03.jpg", partial, placementMissingNote},
                      {"Video/miniature_04.jpg", partial, placementMissingNote},
                      {"Data/sparse diskimage.img", partial, placementMissingNote},
                      // A first extent of 2^20 blocks, past the container:
                      // nothing of the file agrees.
                      {"Video/miniature_05.jpg", poor, placementMissingNote},
                      {"Video/miniature_06.jpg", poor, placementMissingNote},
                      {"Video/miniature_07.jpg", poor, placementMissingNote},
                      {"Video/miniature_08.jpg", poor, placementMissingNote},
                      {"Video/miniature_09.jpg", poor, placementMissingNote},
                      // An extent past its data stream's allocated size.
                      {"Dokumenter/huskeseddel.txt", partial, placementMissingNote},
                      {"Dokumenter/Kontrakter/lejekontrakt æøå.txt", good, nullptr},
                      {"Billeder/Ferie 2022/Bornholm/Rønne havn.jpg", good, nullptr},
                  });
}

// Layouts a check of the runs must not mistake for a contradiction: a file
// fragmented across the HFS+ extents-overflow file, NTFS runs behind an
// attribute list, compressed runs with sparse units, APFS extents in 28
// pieces and a sparse APFS file whose holes are extents of block 0 that the
// data stream's allocated size counts.
TEST(ContradictedRuns, LegitimateLayoutsKeepTheirBytesAndRatings) {
    const std::pair<const char*, const char*> files[] = {
        {"hfsplus_journaled", "Dokumenter/database_fragmenteret.db"},
        {"ntfs_attrlist", "mange stykker.bin"},
        {"ntfs_compressed", "Komprimeret/blandet.bin"},
        {"apfs_single", "Video/optagelse_fragmenteret.mov"},
        {"apfs_single", "Data/sparse diskimage.img"},
    };
    for (auto& [fixture, path] : files) {
        SCOPED_TRACE(path);
        auto manifest = readManifest(fixture);
        auto row = std::find_if(manifest.begin(), manifest.end(), [&](auto& r) { return r.path == path; });
        ASSERT_NE(row, manifest.end());
        auto source = SourceOpener::openImage(fixtureImage(fixture));
        WorkProgress progress;
        auto scan = QuickScanner::run(*source, progress);
        ASSERT_EQ(scan.volumes.size(), 1u);
        auto nodes = nodesByPath(scan.volumes[0]->root);
        ASSERT_TRUE(nodes.contains(path));
        EXPECT_EQ(nodes[path]->recoverability, Recoverability::good);
        EXPECT_EQ(nodes[path]->note, std::nullopt);
        EXPECT_EQ(sha256Hex(streamedBytes(*source, *nodes[path])), row->sha256);
    }
}

// Where the exFAT bitmap cannot be read, it decides nothing: the forged
// stor.bin is read as its entry says, as before there was a check.
TEST(ContradictedRuns, AnUnreadableBitmapLowersNothing) {
    auto clean = openFixture("exfat_forged_bitmap");
    const Bytes boot = clean->read(0, 512);
    const uint64_t sector = uint64_t{1} << boot[108];
    const uint64_t cluster = sector << boot[109];
    const uint64_t heap = uint64_t{u32le(boot, 88)} * sector;
    const Bytes root = clean->read(heap + (u32le(boot, 96) - 2) * cluster, static_cast<int64_t>(cluster));
    uint64_t bitmap = 0;
    for (size_t at = 0; at + 32 <= root.size() && bitmap == 0; at += 32)
        if (root[at] == 0x81) bitmap = heap + (u32le(root, static_cast<int64_t>(at) + 20) - 2) * cluster;
    ASSERT_NE(bitmap, 0u);

    auto source = openFixture("exfat_forged_bitmap", withBadRanges({{bitmap, bitmap + 512}}));
    WorkProgress progress;
    auto scan = QuickScanner::run(*source, progress);
    ASSERT_EQ(scan.volumes.size(), 1u);
    auto nodes = nodesByPath(scan.volumes[0]->root);
    ASSERT_TRUE(nodes.contains("stor.bin"));
    EXPECT_EQ(nodes["stor.bin"]->recoverability, Recoverability::good);
    EXPECT_EQ(nodes["stor.bin"]->note, std::nullopt);
    const auto& extents = std::get<std::vector<Extent>>(nodes["stor.bin"]->data);
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0].length, uint64_t{30} << 20);
}
