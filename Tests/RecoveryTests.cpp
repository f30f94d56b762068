#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileTestSupport.h"
#include "LoopDisk.h"
#include "SovantaCore/FileReader.h"
#include "SovantaCore/Recovery/Recovery.h"
#include "SovantaCore/Scanner.h"
#include "SovantaCore/Texts.h"

using namespace sovanta;
using namespace sovanta::test;
namespace fs = std::filesystem;

namespace {

FileNodePtr folder(const std::string& name) { return FileNode::make(name, true); }

FileNodePtr file(const std::string& name, uint64_t size, FileData data,
                 Recoverability recoverability = Recoverability::good) {
    return FileNode::make(name, false, size, EntryStatus::existing, recoverability, std::move(data));
}

FileNodePtr extentFile(const std::string& name, uint64_t offset, uint64_t size) {
    return file(name, size, std::vector<Extent>{{offset, size}});
}

Bytes slice(const Bytes& b, size_t offset, size_t count) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(offset),
                 b.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

// Runs a recovery and keeps every progress value it reported.
struct Run {
    RecoveryResult result;
    std::vector<RecoveryProgress> updates;
};

Run recoverInto(const std::vector<FileNodePtr>& nodes, const std::string& rootName, DiskSource& source,
                const fs::path& destination, RecoveryOptions options = {},
                std::function<void(const RecoveryProgress&, WorkProgress&)> onProgress = nullptr) {
    Run run;
    WorkProgress reporter;
    run.result = RecoveryEngine::recover(nodes, rootName, source, destination, options, reporter,
                                         [&](const RecoveryProgress& p) {
                                             run.updates.push_back(p);
                                             if (onProgress) onProgress(p, reporter);
                                         });
    return run;
}

std::string reportOf(const RecoveryResult& result) {
    return result.folder ? readText(*result.folder / RecoveryEngine::reportName) : std::string();
}

std::string header() { return std::string(RecoveryEngine::reportHeader) + "\n"; }

// The names in a folder.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// The engine's hook after each written piece, set for one scope.
class AfterPiece {
public:
    explicit AfterPiece(std::function<void(const RecoveryProgress&)> hook) {
        RecoveryEngine::afterPiece = std::move(hook);
    }
    ~AfterPiece() { RecoveryEngine::afterPiece = nullptr; }
    AfterPiece(const AfterPiece&) = delete;
    AfterPiece& operator=(const AfterPiece&) = delete;
};

// A small tmpfs for the destination-full cases; needs root.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& size, int inodes = 0) {
        if (::geteuid() != 0) return;
        std::string options = "size=" + size + ",mode=0755";
        if (inodes > 0) options += ",nr_inodes=" + std::to_string(inodes);
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const fs::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    bool mounted_ = false;
};

// A root holding "første.txt" and "sidste.txt" of 100 bytes and between them
// "stor.bin" of 12 MiB, all unplaced bytes.
FileNodePtr smallBigSmall() {
    auto root = folder("");
    root->add(extentFile("første.txt", 0, 100));
    root->add(file("stor.bin", 12 << 20, std::vector<Extent>{{std::nullopt, 12 << 20}}));
    root->add(extentFile("sidste.txt", 0, 100));
    return root;
}

}  // namespace

TEST(RecoveryEngine, Sanitize) {
    const std::string ae = "\xC3\xA6";  // æ
    std::string aes;
    for (int i = 0; i < 126; ++i) aes += ae;
    std::string expectedAes;
    for (int i = 0; i < 125; ++i) expectedAes += ae;
    // A letter with a combining accent (3 bytes) across the limit goes as a whole.
    std::string accented = std::string(249, 'a') + "e\xCC\x81";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b", "a:b"},
        {"  navn.txt \t", "navn.txt"},
        {"\n\xE3\x80\x80x\xC2\xA0", "x"},  // ideographic space and no-break space are blanks too
        {std::string("a\0b", 3), "a_b"},
        {"", "unavngivet"},
        {".", "unavngivet"},
        {"..", "unavngivet"},
        {"   ", "unavngivet"},
        {"...", "..."},
        {std::string(300, 'x'), std::string(250, 'x')},
        {aes, expectedAes},
        {accented, std::string(249, 'a')},
        {"a" + aes, "a" + expectedAes.substr(2)},  // the limit falls inside a character
        {std::string(248, 'a') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", std::string(248, 'a')},
        {"rapport.pdf", "rapport.pdf"},
    };
    for (auto& [input, expected] : cases) {
        EXPECT_EQ(RecoveryEngine::sanitize(input), expected) << input;
        EXPECT_LE(RecoveryEngine::sanitize(input).size(), 250u);
    }
}

TEST(RecoveryEngine, RecoversTreeWithStructureDatesAndReport) {
    const Bytes disk = patternBytes(65536);
    ByteSource source(disk);
    TempDir out;

    auto root = folder("");
    auto docs = folder("Dokumenter");
    auto letter = extentFile("brev.txt", 0, 3000);
    using namespace std::chrono;
    const Date when = sys_days{year{2010} / 7 / 15} + hours{13} + minutes{24} + seconds{56} + nanoseconds{123456789};
    letter->modified = when;
    auto old = folder("Gamle");
    auto draft = file("kladde.txt", 1200, std::vector<Extent>{{10000, 500}, {20000, 700}}, Recoverability::partial);
    draft->note = "Delvist overskrevet";
    auto newer = folder("Ny/e");  // a slash inside a name stays one folder
    auto fresh = extentFile("ny.txt", 40000, 100);
    auto pictures = folder("Billeder");
    auto photo = file("ferie.jpg", 6000, std::vector<Extent>{{std::nullopt, 1000}, {30000, 5000}});
    auto empty = file("tom fil.txt", 0, NoData{});
    auto small = file("lille.txt", 4, ResidentData{{'h', 'e', 'j', '\n'}});
    auto emptyFolder = folder("Tom mappe");
    root->add(docs), docs->add(letter), docs->add(old), old->add(draft), docs->add(newer), newer->add(fresh);
    root->add(pictures), pictures->add(photo), root->add(empty), root->add(small), root->add(emptyFolder);

    auto run = recoverInto(root->children(), "SOMMERHUS", *source, out.path() / "ny" / "mappe");
    const auto& r = run.result;
    ASSERT_TRUE(r.folder);
    EXPECT_EQ(*r.folder, out.path() / "ny" / "mappe" / "SOMMERHUS");
    EXPECT_EQ(r.recovered, 6);
    EXPECT_EQ(r.withErrors, 0);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.outcome, RecoveryOutcome::whole);
    EXPECT_EQ(r.bytes, 3000u + 1200 + 100 + 6000 + 0 + 4);
    EXPECT_TRUE(r.failures.empty());

    const fs::path f = *r.folder;
    EXPECT_EQ(readBytes(f / "Dokumenter/brev.txt"), slice(disk, 0, 3000));
    Bytes draftBytes = slice(disk, 10000, 500);
    Bytes tail = slice(disk, 20000, 700);
    draftBytes.insert(draftBytes.end(), tail.begin(), tail.end());
    EXPECT_EQ(readBytes(f / "Dokumenter/Gamle/kladde.txt"), draftBytes);
    EXPECT_EQ(readBytes(f / "Dokumenter/Ny:e/ny.txt"), slice(disk, 40000, 100));
    Bytes photoBytes(1000, 0);
    Bytes photoTail = slice(disk, 30000, 5000);
    photoBytes.insert(photoBytes.end(), photoTail.begin(), photoTail.end());
    EXPECT_EQ(readBytes(f / "Billeder/ferie.jpg"), photoBytes);
    EXPECT_TRUE(fs::is_regular_file(f / "tom fil.txt"));
    EXPECT_EQ(fs::file_size(f / "tom fil.txt"), 0u);
    EXPECT_EQ(readText(f / "lille.txt"), "hej\n");
    EXPECT_FALSE(fs::exists(f / "Tom mappe"));  // folders are made only for files

    struct stat st {};
    ASSERT_EQ(::stat((f / "Dokumenter/brev.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1279200296);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);

    // Files directly in a folder first, then its subfolders, the last pushed
    // first; the existing files rated good before the others.
    EXPECT_EQ(reportOf(r), header() +
                               "Dokumenter/brev.txt;3000;OK;God;0;\n"
                               "Dokumenter/Ny:e/ny.txt;100;OK;God;0;Oprindelig sti: Dokumenter/Ny/e/ny.txt\n"
                               "Billeder/ferie.jpg;6000;OK;God;0;\n"
                               "tom fil.txt;0;OK;God;0;\n"
                               "lille.txt;4;OK;God;0;\n"
                               "Dokumenter/Gamle/kladde.txt;1200;OK;Delvis;0;Delvist overskrevet\n");

    ASSERT_GE(run.updates.size(), 2u);
    EXPECT_EQ(run.updates.front().filesTotal, 6);
    EXPECT_EQ(run.updates.front().bytesTotal, 10304u);
    EXPECT_EQ(run.updates.front().filesDone, 0);
    EXPECT_EQ(run.updates.front().bytesDone, 0u);
    EXPECT_EQ(run.updates.back().filesDone, 6);
    EXPECT_EQ(run.updates.back().bytesDone, 10304u);

    // A second run never touches the first: it gets a folder of its own.
    auto again = recoverInto({letter}, "SOMMERHUS", *source, out.path() / "ny" / "mappe");
    ASSERT_TRUE(again.result.folder);
    EXPECT_EQ(*again.result.folder, out.path() / "ny" / "mappe" / "SOMMERHUS (2)");
    EXPECT_EQ(readBytes(*again.result.folder / "Dokumenter/brev.txt"), slice(disk, 0, 3000));
}

TEST(RecoveryEngine, SelectionsNamesAndQuoting) {
    const Bytes disk = patternBytes(16384);
    ByteSource source(disk);
    TempDir out;
    auto root = folder("");
    auto a = folder("A"), b = folder("B");
    auto a1 = extentFile("a.txt", 0, 10), a2 = extentFile("a.txt", 100, 20);
    a1->note = "et \"citat\"; og mere";
    a2->note = "linje 1\nlinje 2";
    auto odd = extentFile("x;y.txt", 200, 5);
    odd->note = "vognretur\r alene";
    root->add(a), a->add(a1), root->add(b), b->add(a2), b->add(odd);

    // The same file twice, and a file with its folder: each file once. Without
    // the folder structure, equal names are numbered.
    RecoveryOptions flat;
    flat.keepFolderStructure = false;
    auto run = recoverInto({a1, a1, b, a2, a}, "", *source, out.path(), flat);
    ASSERT_TRUE(run.result.folder);
    EXPECT_EQ(*run.result.folder, out.path() / "Gendannet");
    EXPECT_EQ(run.result.recovered, 3);
    const fs::path f = *run.result.folder;
    EXPECT_EQ(readBytes(f / "a.txt"), slice(disk, 0, 10));
    EXPECT_EQ(readBytes(f / "a (2).txt"), slice(disk, 100, 20));
    EXPECT_EQ(reportOf(run.result), header() +
                                        "a.txt;10;OK;God;0;\"et \"\"citat\"\"; og mere\"\n"
                                        "a (2).txt;20;OK;God;0;\"linje 1\nlinje 2\"\n"
                                        "\"x;y.txt\";5;OK;God;0;\"vognretur\r alene\"\n");

    // A blank root name is a name of blanks: "unavngivet". No report when not asked for.
    RecoveryOptions noReport;
    noReport.writeReport = false;
    auto quiet = recoverInto({a1}, "  ", *source, out.path(), noReport);
    ASSERT_TRUE(quiet.result.folder);
    EXPECT_EQ(quiet.result.folder->filename(), "unavngivet");
    EXPECT_FALSE(fs::exists(*quiet.result.folder / RecoveryEngine::reportName));
    EXPECT_TRUE(fs::exists(*quiet.result.folder / "A/a.txt"));

    // An empty root name on a second run: "Gendannet (2)".
    auto second = recoverInto({}, "", *source, out.path());
    ASSERT_TRUE(second.result.folder);
    EXPECT_EQ(second.result.folder->filename(), "Gendannet (2)");
    EXPECT_EQ(reportOf(second.result), header());
}

TEST(RecoveryEngine, ReportNeverOverwritesARecoveredFileOfItsName) {
    const Bytes disk = patternBytes(8192);
    ByteSource source(disk);
    TempDir out;
    auto root = folder("");
    auto namesake = extentFile(RecoveryEngine::reportName, 0, 500);
    root->add(namesake);
    auto run = recoverInto({namesake}, "V", *source, out.path());
    ASSERT_TRUE(run.result.folder);
    EXPECT_EQ(readBytes(*run.result.folder / "Gendannelsesrapport (2).csv"), slice(disk, 0, 500));
    EXPECT_EQ(reportOf(run.result), header() + "Gendannelsesrapport (2).csv;500;OK;God;0;\n");
}

TEST(RecoveryEngine, UnreadableSectorsAreZerosCountedAndReported) {
    Bytes disk = patternBytes(16384);
    ByteSource source(disk, 512, withBadRanges({{2048, 2560}}));
    TempDir out;
    auto root = folder("");
    auto damaged = extentFile("skadet.bin", 1024, 4096);
    auto fine = extentFile("hel.bin", 8192, 1000);
    root->add(damaged), root->add(fine);
    auto run = recoverInto(root->children(), "V", *source, out.path());
    EXPECT_EQ(run.result.recovered, 1);
    EXPECT_EQ(run.result.withErrors, 1);
    EXPECT_EQ(run.result.failed, 0);
    EXPECT_EQ(run.result.bytes, 5096u);
    Bytes expected = slice(disk, 1024, 4096);
    std::fill(expected.begin() + 1024, expected.begin() + 1536, 0);
    EXPECT_EQ(readBytes(*run.result.folder / "skadet.bin"), expected);
    EXPECT_EQ(reportOf(run.result), header() +
                                        "skadet.bin;4096;Ulæselige sektorer;God;512;\n"
                                        "hel.bin;1000;OK;God;0;\n");
}

TEST(RecoveryEngine, FailuresAreCountedAndTheRunGoesOn) {
    const Bytes disk = patternBytes(8192);
    ByteSource source(disk);
    TempDir out;

    // The new folder cannot be made: every node handed in fails, nothing else happens.
    writeFile(out.path() / "fil", {1});
    auto root = folder("");
    auto docs = folder("Docs");
    auto x = extentFile("x.txt", 0, 10);
    root->add(docs), docs->add(x), root->add(extentFile("y.txt", 0, 10));
    auto blocked = recoverInto(root->children(), "V", *source, out.path() / "fil");
    EXPECT_FALSE(blocked.result.folder);
    EXPECT_EQ(blocked.result.outcome, RecoveryOutcome::folderNotMade);
    EXPECT_EQ(blocked.result.failed, 2);
    ASSERT_EQ(blocked.result.failures.size(), 1u);
    EXPECT_EQ(blocked.result.failures[0],
              "Kunne ikke oprette mappen " + (out.path() / "fil" / "V").string() + ": En del af stien er ikke en mappe");
    EXPECT_TRUE(blocked.updates.empty());

    // A folder path longer than the system takes does not fail its files:
    // they are written below a shortened path, which the report gives with
    // the original.
    auto deep = folder("");
    FileNodePtr bottom = deep;
    std::string planned;
    for (int i = 0; i < 24; ++i) {
        auto next = folder(std::string(200, static_cast<char>('a' + i)));
        bottom->add(next), bottom = next;
        planned += next->name + "/";
    }
    bottom->add(extentFile("x.txt", 0, 10)), deep->add(extentFile("y.txt", 0, 10));
    auto run = recoverInto(deep->children(), "W", *source, out.path());
    EXPECT_EQ(run.result.failed, 0);
    EXPECT_EQ(run.result.recovered, 2);
    EXPECT_EQ(run.result.failures, std::vector<std::string>{});
    const auto rows = linesOf(reportOf(run.result));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[1].ends_with("/x.txt;10;OK;God;0;Oprindelig sti: " + planned + "x.txt"));
    EXPECT_EQ(rows[2], "y.txt;10;OK;God;0;");
}

// The plan holds the files' folders: a tree that changes after planning (a
// folder renamed, the links cut) changes nothing of the copy, which reads the
// plan and the files' own nodes, whose fields stay as they are.
// The plan's order: the existing files rated good, then the other files
// rated good (deleted ones whose clusters are free), then the rest, each
// group in the order the folders are walked. The count of a selection walks
// as the plan does, each file once, its bytes a saturating sum.
TEST(RecoveryEngine, PlanOrderAndTheCountOfASelection) {
    auto root = folder("");
    auto a = folder("A"), b = folder("B");
    auto make = [](const std::string& name, uint64_t size, EntryStatus status, Recoverability rating) {
        return FileNode::make(name, false, size, status, rating, std::vector<Extent>{{0, size}});
    };
    auto poorLive = make("kort.bin", 10, EntryStatus::existing, Recoverability::partial);
    auto goodGone = make("slettet.bin", 20, EntryStatus::deleted, Recoverability::good);
    auto poorGone = make("ringe.bin", UINT64_MAX - 5, EntryStatus::deleted, Recoverability::poor);
    auto live = make("levende.bin", 30, EntryStatus::existing, Recoverability::good);
    auto deep = make("dyb.bin", 40, EntryStatus::deleted, Recoverability::good);
    root->add(a), root->add(live);
    a->add(poorLive), a->add(poorGone), a->add(goodGone), a->add(b);
    b->add(deep);
    const std::vector<FileNodePtr> nodes{a, poorLive, a, b, live};
    const RecoveryPlan plan = RecoveryEngine::plan(nodes, {});
    std::vector<std::string> order;
    for (auto& item : plan.files) order.push_back(item.node->name);
    EXPECT_EQ(order, (std::vector<std::string>{"levende.bin", "slettet.bin", "dyb.bin", "kort.bin", "ringe.bin"}));
    const RecoverySelection count = RecoveryEngine::countSelection(nodes);
    EXPECT_EQ(count, (RecoverySelection{5, UINT64_MAX, 3}));
    EXPECT_EQ(static_cast<size_t>(count.files), plan.files.size());
    EXPECT_EQ(count.bytes, plan.totalBytes);
}

TEST(RecoveryEngine, CopyReadsOnlyThePlan) {
    const Bytes disk = patternBytes(8192);
    ByteSource source(disk);
    TempDir out;
    auto root = folder("");
    auto docs = folder("Docs"), sub = folder("Sub");
    auto a = extentFile("a.txt", 0, 10), b = extentFile("b.txt", 100, 20);
    b->note = "note";
    using namespace std::chrono;
    const Date when = sys_days{year{2011} / 1 / 2};
    b->modified = when;
    root->add(docs), docs->add(a), docs->add(sub), sub->add(b);

    RecoveryOptions options;
    RecoveryPlan planned = RecoveryEngine::plan({docs, b}, options);
    ASSERT_EQ(planned.files.size(), 2u);
    EXPECT_EQ(planned.totalBytes, 30u);
    EXPECT_EQ(planned.folderOf(planned.files[0]), "Docs");
    EXPECT_EQ(planned.folderOf(planned.files[1]), "Docs/Sub");
    EXPECT_EQ(planned.files[1].node, b);

    // The folders are settled by the plan; the tree may change after it.
    docs->name = "Andet";
    root->removeAllChildren(), docs->removeAllChildren();
    WorkProgress reporter;
    auto result = RecoveryEngine::copy(planned, "V", *source, out.path(), options, reporter, nullptr);
    EXPECT_EQ(result.recovered, 2);
    EXPECT_EQ(readBytes(*result.folder / "Docs/Sub/b.txt"), slice(disk, 100, 20));
    struct stat st {};
    ASSERT_EQ(::stat((*result.folder / "Docs/Sub/b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, duration_cast<seconds>(when.time_since_epoch()).count());
    EXPECT_EQ(reportOf(result), header() + "Docs/a.txt;10;OK;God;0;\nDocs/Sub/b.txt;20;OK;God;0;note\n");

    // Flat: no folders at all.
    RecoveryOptions flat;
    flat.keepFolderStructure = false;
    const RecoveryPlan flatPlan = RecoveryEngine::plan({a, sub}, flat);
    for (auto& item : flatPlan.files) EXPECT_TRUE(flatPlan.folderOf(item).empty());
}

// A file and a folder of one name in one folder (a deleted file beside a live
// folder), and two folders of one name: each gets a name of its own, the files
// of one never mix with the other's, and none fails.
TEST(RecoveryEngine, NamesakesAmongFilesAndFolders) {
    const Bytes disk = patternBytes(8192);
    ByteSource source(disk);
    TempDir out;
    auto root = folder("");
    auto p = folder("P");
    auto deletedX = extentFile("X", 0, 10);
    deletedX->status = EntryStatus::deleted;
    auto liveX = folder("X"), otherX = folder("X");
    root->add(p), p->add(deletedX), p->add(liveX), p->add(otherX);
    liveX->add(extentFile("a.txt", 100, 10)), liveX->add(extentFile("b.txt", 200, 10));
    otherX->add(extentFile("a.txt", 300, 10));
    // A top folder named as the report.
    auto reportNamesake = folder(RecoveryEngine::reportName);
    root->add(reportNamesake), reportNamesake->add(extentFile("r.txt", 400, 10));

    auto run = recoverInto(root->children(), "V", *source, out.path());
    const auto& r = run.result;
    EXPECT_EQ(r.recovered, 5);
    EXPECT_EQ(r.failed, 0);
    EXPECT_TRUE(r.failures.empty());
    const fs::path f = *r.folder;
    EXPECT_EQ(readBytes(f / "P/X"), slice(disk, 0, 10));
    // The file keeps its name; subfolders are taken last-pushed first.
    EXPECT_EQ(readBytes(f / "P/X (2)/a.txt"), slice(disk, 300, 10));
    EXPECT_EQ(readBytes(f / "P/X (3)/a.txt"), slice(disk, 100, 10));
    EXPECT_EQ(readBytes(f / "P/X (3)/b.txt"), slice(disk, 200, 10));
    EXPECT_EQ(readBytes(f / "Gendannelsesrapport.csv (2)/r.txt"), slice(disk, 400, 10));
    EXPECT_NE(reportOf(r).find("P/X (3)/b.txt;10;OK;God;0;\n"), std::string::npos);
}

// A file with a size but no known data (its first cluster or data attribute
// is gone) cannot be copied: it fails instead of being written empty and
// reported as recovered. An empty file of no data is still an empty file.
TEST(RecoveryEngine, FileWithoutKnownDataFails) {
    const Bytes disk = patternBytes(8192);
    ByteSource source(disk);
    TempDir out;
    auto root = folder("");
    auto docs = folder("Docs");
    auto lost = file("tabt.txt", 5000, NoData{}, Recoverability::poor);
    lost->note = "Dataattributten mangler";
    root->add(docs), docs->add(lost), docs->add(file("tom.txt", 0, NoData{})), docs->add(extentFile("a.txt", 0, 10));
    auto run = recoverInto({docs}, "V", *source, out.path());
    const auto& r = run.result;
    ASSERT_TRUE(r.folder);
    EXPECT_EQ(r.recovered, 2);
    EXPECT_EQ(r.withErrors, 0);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.bytes, 10u);
    EXPECT_EQ(r.failures, std::vector<std::string>{"/Docs/tabt.txt: Der er ingen data at læse"});
    EXPECT_FALSE(fs::exists(*r.folder / "Docs" / "tabt.txt"));
    EXPECT_EQ(fs::file_size(*r.folder / "Docs" / "tom.txt"), 0u);
    EXPECT_EQ(reportOf(r), header() + "Docs/tom.txt;0;OK;God;0;\nDocs/a.txt;10;OK;God;0;\n");
    EXPECT_EQ(run.updates.back().filesDone, 2);
    EXPECT_EQ(run.updates.back().bytesDone, 10u);
}

TEST(RecoveryEngine, CancellationBeforeAFileAndInsideOne) {
    ByteSource source(patternBytes(4096));
    TempDir out;
    // Its big file is three pieces of 4 MiB; only the first is written before the cancel is seen.
    auto root = smallBigSmall();

    // Cancelled after the first file: no later file is started.
    auto before = recoverInto(root->children(), "A", *source, out.path(), {},
                              [](const RecoveryProgress& p, WorkProgress& reporter) {
                                  if (p.filesDone == 1) reporter.cancel();
                              });
    EXPECT_EQ(before.result.outcome, RecoveryOutcome::cancelled);
    EXPECT_EQ(before.result.recovered, 1);
    EXPECT_EQ(before.result.failed, 0);
    EXPECT_EQ(before.result.notTried, 2);
    EXPECT_FALSE(fs::exists(*before.result.folder / "stor.bin"));
    EXPECT_EQ(reportOf(before.result), header() + "første.txt;100;OK;God;0;\n");

    // Cancelled inside the big file, after its first piece: the part copied
    // is kept under a name that says it was cut short, never under its own.
    int pieces = 0;
    WorkProgress reporter;
    AfterPiece hook([&](const RecoveryProgress& p) {
        if (p.currentFile == "stor.bin" && ++pieces == 1) reporter.cancel();
    });
    std::vector<RecoveryProgress> updates;
    const RecoveryResult r = RecoveryEngine::recover(root->children(), "B", *source, out.path(), {}, reporter,
                                                     [&](const RecoveryProgress& p) { updates.push_back(p); });
    EXPECT_EQ(pieces, 1);
    EXPECT_EQ(r.outcome, RecoveryOutcome::cancelled);
    EXPECT_EQ(r.recovered, 1);
    EXPECT_EQ(r.failed, 1);  // the part written is kept, but it is not the file
    EXPECT_EQ(r.notTried, 1);
    EXPECT_EQ(r.bytes, 100u);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0], "/stor.bin: afbrudt efter 4.194.304 af 12.582.912 bytes");
    EXPECT_FALSE(fs::exists(*r.folder / "stor.bin"));
    EXPECT_EQ(fs::file_size(*r.folder / "stor (afbrudt).bin"), 4194304u);
    EXPECT_FALSE(fs::exists(*r.folder / "sidste.txt"));
    EXPECT_EQ(namesIn(*r.folder), (std::set<std::string>{"første.txt", "stor (afbrudt).bin", RecoveryEngine::reportName}));
    EXPECT_EQ(reportOf(r), header() +
                               "første.txt;100;OK;God;0;\n"
                               "stor (afbrudt).bin;4194304;Afbrudt;God;0;\n");
    EXPECT_EQ(updates.back().filesDone, 1);
}

// An error of the program (memory that ran out) stops a run as a
// cancellation does: inside a file, the files done stay whole with their
// report rows, the file in hand leaves nothing behind, and the last line says
// why in Danish; in the plan, nothing is tried and no folder is made.
TEST(RecoveryEngine, AnErrorOfTheProgramStopsTheRunAsAStopDoes) {
    ByteSource source(patternBytes(4096));
    TempDir out;
    auto root = smallBigSmall();
    const std::string line = "Gendannelsen blev stoppet af en fejl i programmet: Der var ikke hukommelse nok.";

    WorkProgress reporter;
    {
        AfterPiece hook([](const RecoveryProgress& p) {
            if (p.currentFile == "stor.bin") throw std::bad_alloc();
        });
        const RecoveryResult r =
            RecoveryEngine::recover(root->children(), "A", *source, out.path(), {}, reporter, {});
        EXPECT_EQ(r.outcome, RecoveryOutcome::programError);
        EXPECT_EQ(r.recovered, 1);
        EXPECT_EQ(r.failed, 1);
        EXPECT_EQ(r.notTried, 1);
        EXPECT_EQ(r.failures, (std::vector<std::string>{"/stor.bin: Der var ikke hukommelse nok", line}));
        ASSERT_TRUE(r.folder);
        EXPECT_EQ(namesIn(*r.folder), (std::set<std::string>{"første.txt", RecoveryEngine::reportName}));
        EXPECT_EQ(reportOf(r), header() + "første.txt;100;OK;God;0;\n");
    }

    struct PlanFails {
        PlanFails() { RecoveryEngine::planned = [](const RecoveryPlan&) { throw std::bad_alloc(); }; }
        ~PlanFails() { RecoveryEngine::planned = nullptr; }
    } planFails;
    const RecoveryResult r = RecoveryEngine::recover(root->children(), "B", *source, out.path(), {}, reporter, {});
    EXPECT_EQ(r.outcome, RecoveryOutcome::programError);
    EXPECT_EQ(r.recovered + r.withErrors + r.failed + r.notTried, 0);
    EXPECT_EQ(r.failures, std::vector<std::string>{line});
    EXPECT_FALSE(r.folder);
    EXPECT_FALSE(fs::exists(out.path() / "B"));
}

// What a run that is killed leaves, seen while it is held inside a file: the
// file only under a name that says it is unfinished, and a report with the
// rows of the files done. A cut-short name "navn (afbrudt).ext" is numbered
// like any other, and one with no room for the mark keeps it whole.
TEST(RecoveryEngine, AKilledRunLeavesNoWholeLookingFileAndTheRowsOfWhatItDid) {
    ByteSource source(patternBytes(4096));
    TempDir out;
    auto root = folder("");
    auto done = extentFile("færdig.txt", 0, 100);
    auto big = file("stor.bin", 12 << 20, std::vector<Extent>{{std::nullopt, 12 << 20}});
    root->add(done), root->add(big);
    std::set<std::string> seen;
    std::string report;
    fs::path runFolder;
    AfterPiece hook([&](const RecoveryProgress& p) {
        if (p.currentFile != "stor.bin" || !seen.empty()) return;
        for (auto& entry : fs::directory_iterator(out.path())) runFolder = entry.path();
        seen = namesIn(runFolder);
        report = readText(runFolder / RecoveryEngine::reportName);
    });
    auto run = recoverInto(root->children(), "A", *source, out.path());
    EXPECT_EQ(run.result.recovered, 2);
    EXPECT_EQ(seen, (std::set<std::string>{"færdig.txt", "stor.bin.ufærdig", RecoveryEngine::reportName}));
    EXPECT_EQ(report, header() + "færdig.txt;100;OK;God;0;\n");
    // Once whole, it has its own name.
    EXPECT_EQ(namesIn(runFolder), (std::set<std::string>{"færdig.txt", "stor.bin", RecoveryEngine::reportName}));
    EXPECT_EQ(fs::file_size(runFolder / "stor.bin"), uint64_t(12) << 20);

    // A name of 250 bytes cut short: the mark takes the room it needs.
    const std::string longName = std::string(246, 'n') + ".bin";
    auto longest = file(longName, 12 << 20, std::vector<Extent>{{std::nullopt, 12 << 20}});
    WorkProgress reporter;
    AfterPiece cancel([&](const RecoveryProgress&) { reporter.cancel(); });
    auto cut = RecoveryEngine::recover({longest}, "B", *source, out.path(), {}, reporter, nullptr);
    ASSERT_TRUE(cut.folder);
    const std::string cutLong = std::string(241, 'n') + " (afbrudt).bin";
    EXPECT_EQ(namesIn(*cut.folder), (std::set<std::string>{cutLong, RecoveryEngine::reportName}));
    EXPECT_EQ(reportOf(cut), header() + cutLong + ";4194304;Afbrudt;God;0;\n");
}

TEST(RecoveryEngine, ThousandsOfFilesOfOneName) {
    ByteSource source(patternBytes(4096));
    TempDir out;
    auto root = folder("");
    std::vector<FileNodePtr> nodes;
    for (int i = 0; i < 3000; ++i) {
        auto sub = folder("mappe" + std::to_string(i));
        auto f = file("billede.jpg", 1, ResidentData{{static_cast<uint8_t>(i)}});
        root->add(sub), sub->add(f), nodes.push_back(f);
    }
    RecoveryOptions flat;
    flat.keepFolderStructure = false;
    auto run = recoverInto(nodes, "V", *source, out.path(), flat);
    EXPECT_EQ(run.result.recovered, 3000);
    const fs::path f = *run.result.folder;
    EXPECT_EQ(readBytes(f / "billede.jpg"), Bytes{0});
    EXPECT_EQ(readBytes(f / "billede (2).jpg"), Bytes{1});
    EXPECT_EQ(readBytes(f / "billede (3000).jpg"), Bytes{static_cast<uint8_t>(2999)});
    EXPECT_FALSE(fs::exists(f / "billede (3001).jpg"));
}

// A file that does not fit is left out, with its row, and the run goes on
// with every later file that fits; where the destination's free room shows
// it at once, nothing of the file is written.
TEST(RecoveryEngine, AFileThatDoesNotFitIsLeftOutAndTheRunGoesOn) {
    SmallFileSystem small("1m");
    if (!small.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
    const Bytes disk = patternBytes(1 << 20);
    ByteSource source(disk);
    auto root = folder("");
    std::vector<FileNodePtr> files;
    for (int i = 1; i <= 3; ++i) {
        auto f = extentFile("fil" + std::to_string(i) + ".bin", 0, 400 * 1024);
        root->add(f), files.push_back(f);
    }
    auto little = extentFile("lille.bin", 4096, 4096);
    auto last = extentFile("sidste.bin", 0, 400 * 1024);
    root->add(little), root->add(last);
    files.push_back(little), files.push_back(last);
    size_t written = 0;
    AfterPiece hook([&](const RecoveryProgress& p) {
        if (p.currentFile == "fil3.bin" || p.currentFile == "sidste.bin") ++written;
    });
    auto run = recoverInto(files, "V", *source, small.path());
    const auto& r = run.result;
    EXPECT_EQ(written, 0u);  // neither was begun
    EXPECT_EQ(r.recovered, 3);
    EXPECT_EQ(r.failed, 2);
    EXPECT_EQ(r.noRoom, 2);
    EXPECT_EQ(r.notTried, 0);
    EXPECT_EQ(r.outcome, RecoveryOutcome::destinationFull);
    ASSERT_EQ(r.failures.size(), 3u);
    EXPECT_TRUE(r.failures[0].starts_with("/fil3.bin: ikke plads (409.600 bytes, ")) << r.failures[0];
    EXPECT_TRUE(r.failures[1].starts_with("/sidste.bin: ikke plads (409.600 bytes, ")) << r.failures[1];
    EXPECT_EQ(r.failures[2], "2 filer fik ikke plads på destinationen og blev udeladt.");
    EXPECT_FALSE(fs::exists(*r.folder / "fil3.bin"));
    EXPECT_EQ(readBytes(*r.folder / "lille.bin"), slice(disk, 4096, 4096));
    EXPECT_EQ(readBytes(*r.folder / "fil2.bin"), slice(disk, 0, 400 * 1024));
    const std::string report = reportOf(r);
    EXPECT_TRUE(report.starts_with(header() +
                                   "fil1.bin;409600;OK;God;0;\n"
                                   "fil2.bin;409600;OK;God;0;\n"
                                   "fil3.bin;409600;Ikke plads;God;0;Ikke plads: kopien kræver mindst 409.600 bytes, "
                                   "destinationen har "))
        << report;
    EXPECT_NE(report.find("\nlille.bin;4096;OK;God;0;\nsidste.bin;409600;Ikke plads;God;0;"), std::string::npos)
        << report;

    // Only the last file left out: nothing was stopped, and the line says so.
    SmallFileSystem other("1m");
    auto lastOnly = recoverInto({files[0], files[1], files[2]}, "W", *source, other.path());
    ASSERT_FALSE(lastOnly.result.failures.empty());
    EXPECT_EQ(lastOnly.result.failures.back(), "Den sidste fil fik ikke plads på destinationen.");
}

// A file whose room ran out while it was written (another program filled
// the destination): its part is taken away, it is left out, and the next
// file, which fits again, is written.
TEST(RecoveryEngine, AFileThatFillsTheDestinationWhileWrittenIsLeftOut) {
    SmallFileSystem small("16m");
    if (!small.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
    const Bytes disk = patternBytes(12 << 20);
    ByteSource source(disk);
    auto root = folder("");
    auto big = extentFile("stor.bin", 0, 12 << 20), little = extentFile("lille.bin", 0, 4096);
    root->add(big), root->add(little);
    const fs::path filler = small.path() / "fylder";
    AfterPiece hook([&](const RecoveryProgress& p) {
        if (p.currentFile != "stor.bin" || fs::exists(filler)) return;
        fillUp(filler);
    });
    auto run = recoverInto({big, little}, "V", *source, small.path());
    const auto& r = run.result;
    EXPECT_EQ(r.outcome, RecoveryOutcome::destinationFull);
    EXPECT_EQ(r.recovered, 1);
    EXPECT_EQ(r.noRoom, 1);
    EXPECT_EQ(r.failures, (std::vector<std::string>{"/stor.bin: ikke plads (12.582.912 bytes): Der er ikke mere plads på drevet",
                                                    "1 fil fik ikke plads på destinationen og blev udeladt."}));
    std::set<std::string> names;
    for (auto& entry : fs::directory_iterator(*r.folder)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"lille.bin", RecoveryEngine::reportName}));
    EXPECT_EQ(reportOf(r), header() + "stor.bin;12582912;Ikke plads;God;0;Ikke plads: Der er ikke mere plads på drevet\n"
                                      "lille.bin;4096;OK;God;0;\n");
}

// Without room for one more file or folder, creating it fails with the same
// error as a write into a full destination: the file is left out the same
// way, and the run goes on.
TEST(RecoveryEngine, NoRoomForAFileOrFolderLeavesTheFileOut) {
    const Bytes disk = patternBytes(8192);
    ByteSource source(disk);
    auto root = folder("");
    auto f1 = extentFile("f1.bin", 0, 100), f2 = extentFile("f2.bin", 100, 100);
    auto sub = folder("Mappe");
    auto f3 = extentFile("f3.bin", 200, 100);
    root->add(f1), root->add(f2), root->add(sub), sub->add(f3);
    const std::string full = "Der er ikke mere plads på drevet";
    struct Case {
        int inodes;  // the root folder, the new folder and the report take three
        std::vector<std::string> failures;
        std::string report;
    };
    const std::vector<Case> cases = {
        {4,
         {"/f2.bin: ikke plads (100 bytes): " + full, "/Mappe/f3.bin: ikke plads (100 bytes): " + full,
          "2 filer fik ikke plads på destinationen og blev udeladt."},
         "f1.bin;100;OK;God;0;\nf2.bin;100;Ikke plads;God;0;Ikke plads: " + full +
             "\nMappe/f3.bin;100;Ikke plads;God;0;Ikke plads: " + full + "\n"},
        {5,
         {"/Mappe/f3.bin: ikke plads (100 bytes): " + full, "Den sidste fil fik ikke plads på destinationen."},
         "f1.bin;100;OK;God;0;\nf2.bin;100;OK;God;0;\nMappe/f3.bin;100;Ikke plads;God;0;Ikke plads: " + full +
             "\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.inodes);
        SmallFileSystem small("1m", c.inodes);
        if (!small.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
        auto run = recoverInto({f1, f2, sub}, "V", *source, small.path());
        EXPECT_EQ(run.result.noRoom, static_cast<int64_t>(c.failures.size() - 1));
        EXPECT_EQ(run.result.notTried, 0);
        EXPECT_EQ(run.result.outcome, RecoveryOutcome::destinationFull);
        EXPECT_EQ(run.result.failures, c.failures);
        EXPECT_EQ(reportOf(run.result), header() + c.report);
    }
}

// Files of 4 KiB, each its own part of the source, with names long enough
// that the report's rows take room.
std::vector<FileNodePtr> namedFiles(int count, FileNodePtr root) {
    std::vector<FileNodePtr> files;
    for (int i = 0; i < count; ++i) {
        std::string number = std::to_string(i);
        number.insert(0, 4 - std::min<size_t>(number.size(), 4), '0');
        auto f = extentFile(number + " " + std::string(150, 'x') + ".bin",
                            static_cast<uint64_t>(i % 200) * 4096, 4096);
        root->add(f), files.push_back(f);
    }
    return files;
}

// A destination far too small for the files: room is kept for the report
// as the run goes, so that each file that does not fit is left out with a
// whole row, and the report ends with the last file's row.
TEST(RecoveryEngine, ManyFilesLeftOutEachHaveAWholeRow) {
    SmallFileSystem small("1m");
    if (!small.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
    const Bytes disk = patternBytes(200 * 4096);
    ByteSource source(disk);
    const auto files = namedFiles(600, folder(""));
    auto run = recoverInto(files, "V", *source, small.path());
    const auto& r = run.result;
    ASSERT_TRUE(r.folder);
    const ReportCheck report = checkReport(*r.folder);
    EXPECT_FALSE(r.reportFailure) << *r.reportFailure;
    EXPECT_EQ(report.paths.size(), files.size());
    EXPECT_TRUE(report.withoutRow.empty()) << *report.withoutRow.begin();
    EXPECT_EQ(report.written, r.recovered);
    EXPECT_EQ(report.leftOut, r.noRoom);
    EXPECT_GT(r.recovered, 100);
    EXPECT_GT(r.noRoom, 300);
    EXPECT_EQ(r.recovered + r.noRoom, 600);

    // A file that would fit but for the room kept for the report is left
    // out, and its row says so.
    SmallFileSystem other("1m");
    auto root = folder("");
    auto filling = extentFile("fylder.bin", 0, (1 << 20) - 4096);
    root->add(filling);
    std::vector<FileNodePtr> nodes{filling};
    // Empty files take no block; their rows of 200 bytes take two.
    for (int i = 0; i < 30; ++i) {
        auto empty = file(std::string(190, 'x') + std::to_string(i), 0, std::vector<Extent>{});
        root->add(empty), nodes.push_back(empty);
    }
    const Bytes big = patternBytes(1 << 20);
    ByteSource bigSource(big);
    auto kept = recoverInto(nodes, "V", *bigSource, other.path());
    EXPECT_EQ(kept.result.recovered, 30);
    EXPECT_EQ(kept.result.noRoom, 1);
    EXPECT_FALSE(kept.result.reportFailure);
    const auto rows = reportTable(reportOf(kept.result));
    ASSERT_EQ(rows.size(), 32u);
    EXPECT_EQ(rows[1][2], RecoveryEngine::noRoomStatus);
    EXPECT_TRUE(rows[1][5].starts_with("Ikke plads: kopien kræver mindst 1.044.480 bytes, destinationen har ")) << rows[1][5];
    EXPECT_TRUE(rows[1][5].ends_with(" af dem holdes til rapporten")) << rows[1][5];
    EXPECT_EQ(checkReport(*kept.result.folder).written, 30);
}

// Another program fills the destination while the run goes on (held at a
// chosen file): the files after it are left out, the report keeps only
// whole rows, and where the rows of the last files cannot be written the
// result says so apart from the failures. When the other program frees the
// room before the run ends, the rows held are written then.
TEST(RecoveryEngine, AReportOfADestinationFilledByAnotherWriterNeverEndsInsideARow) {
    const Bytes disk = patternBytes(200 * 4096);
    ByteSource source(disk);
    for (bool freedBeforeTheEnd : {false, true}) {
        SCOPED_TRACE(freedBeforeTheEnd);
        SmallFileSystem small("1m");
        if (!small.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
        const auto files = namedFiles(100, folder(""));
        const fs::path filler = small.path() / "fylder";
        AfterPiece hook([&](const RecoveryProgress& p) {
            if (p.currentFile != files[30]->name || fs::exists(filler)) return;
            fillUp(filler);
        });
        // The room is freed once 50 files after the filling were done.
        int64_t done = 0;
        auto run = recoverInto(files, "V", *source, small.path(), {}, [&](const RecoveryProgress&, WorkProgress&) {
            if (freedBeforeTheEnd && fs::exists(filler) && ++done > 50) fs::remove(filler);
        });
        const auto& r = run.result;
        ASSERT_TRUE(r.folder);
        EXPECT_GT(r.noRoom, 0);
        const ReportCheck report = checkReport(*r.folder);
        EXPECT_EQ(report.written, r.recovered);
        if (freedBeforeTheEnd) {
            EXPECT_FALSE(r.reportFailure) << *r.reportFailure;
            EXPECT_EQ(report.paths.size(), files.size());
            EXPECT_TRUE(report.withoutRow.empty());
            continue;
        }
        // The rows that are there are the first ones, and the result names how many are missing.
        const size_t missing = files.size() - report.paths.size();
        ASSERT_GT(missing, 0u);
        ASSERT_TRUE(r.reportFailure);
        EXPECT_EQ(*r.reportFailure, "Rapporten Gendannelsesrapport.csv er ufuldstændig: de sidste " +
                                        std::to_string(missing) + " af 101 rækker kunne ikke skrives: Der er ikke mere "
                                                                  "plads på drevet");
        EXPECT_LE(report.withoutRow.size(), missing);
        EXPECT_EQ(std::find(r.failures.begin(), r.failures.end(), *r.reportFailure), r.failures.end());
    }
}

// A run whose only failure is its report (the destination filled by
// another program once the one file was written, whose row is longer than
// a block): not whole, with the report as far as it could be written.
TEST(RecoveryEngine, AReportThatCannotBeWrittenIsAFailure) {
    SmallFileSystem small("1m");
    if (!small.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
    const Bytes disk = patternBytes(8192);
    ByteSource source(disk);
    auto root = folder("");
    auto noted = extentFile("noteret.bin", 0, 4096);
    noted->note = std::string(5000, 'n');
    root->add(noted);
    const fs::path filler = small.path() / "fylder";
    AfterPiece hook([&](const RecoveryProgress&) { fillUp(filler); });
    auto run = recoverInto({noted}, "V", *source, small.path());
    EXPECT_EQ(run.result.recovered, 1);
    EXPECT_EQ(run.result.outcome, RecoveryOutcome::withRemarks);
    EXPECT_TRUE(run.result.failures.empty());
    EXPECT_EQ(run.result.reportFailure,
              "Rapporten Gendannelsesrapport.csv er ufuldstændig: den sidste af 2 rækker kunne ikke skrives: Der er "
              "ikke mere plads på drevet");
    EXPECT_EQ(reportOf(run.result), header());
    EXPECT_EQ(readBytes(*run.result.folder / "noteret.bin"), slice(disk, 0, 4096));
}

// A cell that a spreadsheet would take for a formula is written as text.
TEST(RecoveryEngine, FormulaCellsAreWrittenAsText) {
    const Bytes disk = patternBytes(4096);
    ByteSource source(disk);
    TempDir out;
    struct Case {
        std::string name, note, row;
    };
    const std::vector<Case> cases = {
        {"=cmd|calc.csv", "", "'=cmd|calc.csv;1;OK;God;0;"},
        {"+1.txt", "-2+3", "'+1.txt;1;OK;God;0;'-2+3"},
        {"@SUM(A1).txt", "@x;y", "'@SUM(A1).txt;1;OK;God;0;\"'@x;y\""},
        {"-rf.txt", "=\"a\"", "'-rf.txt;1;OK;God;0;\"'=\"\"a\"\"\""},
        {"a=b.txt", "x-y", "a=b.txt;1;OK;God;0;x-y"},
    };
    auto root = folder("");
    std::vector<FileNodePtr> nodes;
    std::string expected = header();
    for (auto& c : cases) {
        auto f = extentFile(c.name, 0, 1);
        if (!c.note.empty()) f->note = c.note;
        root->add(f), nodes.push_back(f);
        expected += c.row + "\n";
    }
    auto run = recoverInto(nodes, "V", *source, out.path());
    EXPECT_EQ(reportOf(run.result), expected);
    // The files themselves keep their names.
    EXPECT_TRUE(fs::exists(*run.result.folder / "=cmd|calc.csv"));
}

namespace {

// The rows of a report: path and status, in order.
std::vector<std::pair<std::string, std::string>> reportRows(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> rows;
    auto table = reportTable(text);
    for (size_t i = 1; i < table.size(); ++i)  // the header left out
        if (table[i].size() >= 3) rows.emplace_back(table[i][0], table[i][2]);
    return rows;
}

}  // namespace

// A source that is cut short, or whose reads fail because it has gone (the
// read in flight when a FUSE server dies fails with ECONNABORTED), in the
// middle of a recovery: the file being copied stops there, no later file is
// started, the result says why, and nothing written is counted whole that is
// not the file's bytes. Before the change every later byte came out as zeros
// counted good.
TEST(RecoveryEngine, SourceGoneOrCutShortStopsTheRun) {
    struct Case {
        const char* what;
        int error;  // 0: the image file is truncated after the scan
    };
    for (Case c : {Case{"truncated", 0}, Case{"server died", ECONNABORTED}, Case{"device removed", ENODEV},
                   Case{"network timed out", ETIMEDOUT}, Case{"host down", EHOSTDOWN},
                   Case{"host unreachable", EHOSTUNREACH}, Case{"network unreachable", ENETUNREACH}}) {
        SCOPED_TRACE(c.what);
        TempDir work;
        const std::string path = work.file("fat32.img");
        fs::copy_file(fixtureImage("fat32"), path);
        auto original = SourceOpener::openImage(fixtureImage("fat32"));
        auto source = SourceOpener::openImage(path);
        WorkProgress progress;
        auto scan = QuickScanner::run(*source, progress);
        ASSERT_EQ(scan.volumes.size(), 1u);
        const auto nodes = scan.volumes[0]->root->children();
        const RecoveryPlan plan = RecoveryEngine::plan(nodes, {});

        // The cut lies in the middle of the largest file's first extent.
        size_t largest = 0;
        for (size_t i = 0; i < plan.files.size(); ++i)
            if (plan.files[i].node->size > plan.files[largest].node->size) largest = i;
        const auto& extents = std::get<std::vector<Extent>>(plan.files[largest].node->data);
        ASSERT_FALSE(extents.empty());
        ASSERT_GE(extents[0].length, 8192u);
        const uint64_t cut = (*extents[0].offset + extents[0].length / 2) / 4096 * 4096;

        std::string stopLine;
        if (c.error == 0) {
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
            stopLine = "Kilden er blevet mindre under gendannelsen: den ender nu ved byte " + groupedNumber(cut) +
                       " i stedet for " + groupedNumber(source->size) +
                       " – gendannelsen blev stoppet.";
        } else {
            source = SourceOpener::openImage(path, withBadRanges({{cut, UINT64_MAX}}, c.error));
            stopLine = "Kilden svarer ikke længere – gendannelsen blev stoppet.";
        }
        auto run = recoverInto(nodes, "V", *source, work.path() / "ud");
        ASSERT_TRUE(run.result.folder);
        ASSERT_FALSE(run.result.failures.empty());
        EXPECT_EQ(run.result.failures.back(), stopLine);
        EXPECT_EQ(run.result.outcome, RecoveryOutcome::sourceGone);
        EXPECT_EQ(source->badSectorCount(), 0);

        // The first file in the plan that reaches past the cut is the last
        // one tried, and not counted whole.
        size_t crossing = plan.files.size();
        for (size_t i = 0; i < plan.files.size() && crossing == plan.files.size(); ++i) {
            const auto* placed = std::get_if<std::vector<Extent>>(&plan.files[i].node->data);
            uint64_t covered = 0;
            for (size_t e = 0; placed && e < placed->size() && covered < plan.files[i].node->size; ++e) {
                const uint64_t length = std::min((*placed)[e].length, plan.files[i].node->size - covered);
                if ((*placed)[e].offset && *(*placed)[e].offset + length > cut) crossing = i;
                covered += length;
            }
        }
        ASSERT_LE(crossing, largest);
        std::map<std::string, size_t> planned;
        for (size_t i = 0; i < plan.files.size(); ++i) {
            const auto& item = plan.files[i];
            planned[(plan.folderOf(item) / RecoveryEngine::sanitize(item.node->name)).string()] = i;
        }
        const auto rows = reportRows(reportOf(run.result));
        EXPECT_EQ(run.result.recovered + run.result.withErrors + run.result.failed, int64_t(crossing) + 1);
        bool sawCrossing = false;
        for (auto& [row, status] : rows) {
            // The file cut short keeps a name that says so.
            std::string planName = row;
            const std::string cutMark = " (afbrudt)";
            const bool markedCut = planName.find(cutMark) != std::string::npos;
            if (markedCut) planName.erase(planName.find(cutMark), cutMark.size());
            auto at = planned.find(planName);
            ASSERT_NE(at, planned.end()) << row;
            EXPECT_LE(at->second, crossing) << row;
            EXPECT_EQ(markedCut, at->second == crossing) << row;
            if (at->second == crossing) {
                sawCrossing = true;
                EXPECT_NE(status, "OK");
                continue;
            }
            EXPECT_EQ(status, "OK") << row;
            EXPECT_EQ(readBytes(*run.result.folder / row), streamedBytes(*original, *plan.files[at->second].node))
                << row;
        }
        EXPECT_TRUE(sawCrossing);
    }
}

// exfat-fuse, handed an omitted access time, drops the modification time
// too: on an exFAT volume mounted through it the file keeps its date, and
// its row carries no note.
TEST(RecoveryEngine, DatesOnAnExFATFuseDestination) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (!fs::exists("/dev/fuse") || shell("command -v mount.exfat-fuse && command -v mkfs.exfat") != 0)
        GTEST_SKIP() << "needs FUSE, mount.exfat-fuse and mkfs.exfat";
    LoopDisk disk(16);
    if (!disk.ready() || shell("mkfs.exfat '" + disk.device() + "' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot make an exFAT loop disk";
    const fs::path point = disk.mount(disk.device(), "mount.exfat-fuse");
    if (point.empty()) GTEST_SKIP() << "exfat-fuse cannot mount here";

    const Bytes bytes = patternBytes(4096);
    ByteSource source(bytes);
    using namespace std::chrono;
    auto known = extentFile("kendt tid.txt", 0, 100);
    const Date when = sys_days{year{2010} / 7 / 15} + hours{13} + minutes{24} + seconds{56};
    known->modified = when;
    auto root = folder("");
    root->add(known);

    auto run = recoverInto(root->children(), "V", *source, point);
    ASSERT_TRUE(run.result.folder);
    EXPECT_EQ(run.result.recovered, 1);
    struct stat st {};
    ASSERT_EQ(::stat((*run.result.folder / "kendt tid.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1279200296);
    EXPECT_EQ(readBytes(*run.result.folder / "kendt tid.txt"), slice(bytes, 0, 100));
    EXPECT_EQ(reportOf(run.result), header() + "kendt tid.txt;100;OK;God;0;\n");
}

// A destination unmounted lazily in the middle of a file: the file's bytes
// still go into the open copy, on a file system no path leads to any more,
// and every later file would fail alike. The run stops at the file in hand,
// counts the rest as not tried, and takes the unfinished file away from the
// detached file system, whose report still holds the rows of what was done.
TEST(RecoveryEngine, DestinationGoneStopsTheRunAndTakesTheUnfinishedFileAway) {
    SmallFileSystem mount("64m");
    if (!mount.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
    ByteSource source(patternBytes(4096));
    auto root = folder("");
    auto first = extentFile("første.txt", 0, 100);
    // Three pieces of 4 MiB; the destination goes after the first.
    auto big = file("stor.bin", 12 << 20, std::vector<Extent>{{std::nullopt, 12 << 20}});
    auto third = extentFile("tredje.txt", 0, 100);
    auto fourth = extentFile("fjerde.txt", 0, 100);
    root->add(first), root->add(big), root->add(third), root->add(fourth);

    // A hold on the mounted file system, through which it is read once it is
    // detached.
    const int held = ::open(mount.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    int pieces = 0;
    AfterPiece hook([&](const RecoveryProgress& p) {
        if (p.currentFile == "stor.bin" && ++pieces == 1) {
            ASSERT_EQ(::umount2(mount.path().c_str(), MNT_DETACH), 0);
        }
    });
    auto run = recoverInto(root->children(), "V", *source, mount.path());
    const RecoveryResult& r = run.result;
    EXPECT_EQ(r.recovered, 1);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.notTried, 2);
    ASSERT_FALSE(r.failures.empty());
    EXPECT_NE(std::find(r.failures.begin(), r.failures.end(), RecoveryEngine::destinationGoneLine), r.failures.end());
    EXPECT_EQ(r.outcome, RecoveryOutcome::destinationGone);
    EXPECT_EQ(r.leftUnfinished, std::vector<std::string>());
    EXPECT_EQ(r.failures[0], "/stor.bin: kunne ikke oprette stor.bin: mappen " + (mount.path() / "V").string() +
                                 " findes ikke længere på sin plads");
    EXPECT_EQ(r.failures.back(), RecoveryEngine::destinationGoneLine);
    // Nothing was written into the bare mount point.
    EXPECT_TRUE(fs::is_empty(mount.path()));

    auto detached = [&](const std::string& name) {
        std::string out;
        const int fd = ::openat(held, ("V/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return out;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        return out;
    };
    EXPECT_EQ(detached(RecoveryEngine::reportName), header() + "første.txt;100;OK;God;0;\n");
    EXPECT_NE(::faccessat(held, "V/stor.bin.ufærdig", F_OK, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(detached("tredje.txt"), "");
    ::close(held);
}

// An error that may say the destination is gone (ENOENT here) may as well be
// one file's own: the folder of the file in hand is moved away under it, and
// only the files of that folder fail, each saying why. The copy left
// unfinished there is taken away from where the folder went. The run's
// folder is still there, so the run goes on and ends with remarks, not
// stopped.
TEST(RecoveryEngine, OneFileLosingItsFolderFailsAlone) {
    ByteSource source(patternBytes(4096));
    TempDir out;
    auto root = folder("");
    auto sub = folder("Mappe");
    auto inside = extentFile("inde.txt", 0, 100);
    auto second = extentFile("inde2.txt", 200, 100);
    auto after = extentFile("bagefter.txt", 100, 100);
    root->add(sub), sub->add(inside), sub->add(second), root->add(after);
    fs::path made;
    AfterPiece hook([&](const RecoveryProgress& p) {
        if (p.currentFile != "inde.txt" || !made.empty()) return;
        for (auto& entry : fs::directory_iterator(out.path()))
            if (entry.path().filename() != "flyttet") made = entry.path();
        fs::rename(made / "Mappe", out.path() / "flyttet");
    });
    auto run = recoverInto({sub, after}, "V", *source, out.path());
    const RecoveryResult& r = run.result;
    EXPECT_EQ(r.failed, 2);
    EXPECT_EQ(r.recovered, 1);
    EXPECT_EQ(r.notTried, 0);
    EXPECT_EQ(r.outcome, RecoveryOutcome::withRemarks);
    const std::string moved = "mappen Mappe blev flyttet væk under gendannelsen";
    EXPECT_EQ(r.failures, (std::vector<std::string>{"/Mappe/inde.txt: kunne ikke oprette inde.txt: " + moved,
                                                    "/Mappe/inde2.txt: kunne ikke oprette inde2.txt: " + moved}));
    EXPECT_EQ(r.leftUnfinished, std::vector<std::string>());
    EXPECT_TRUE(fs::is_empty(out.path() / "flyttet"));
    EXPECT_EQ(readBytes(*r.folder / "bagefter.txt"), slice(patternBytes(4096), 100, 100));
    EXPECT_TRUE(reportOf(r).ends_with("bagefter.txt;100;OK;God;0;\n")) << reportOf(r);
}

// A folder whose entries were not read holds files the run never saw: a run
// that recovered every other file whole still has a remark, not "whole".
TEST(RecoveryEngine, AFolderLeftUnreadIsARemark) {
    ByteSource source(patternBytes(4096));
    TempDir out;
    auto root = folder("");
    auto unread = folder("Dyb");
    unread->note = "Mappen ligger mere end 63 niveauer nede – dens indhold er ikke læst";
    root->add(unread), root->add(extentFile("a.txt", 0, 100));
    auto run = recoverInto({root}, "V", *source, out.path());
    const RecoveryResult& r = run.result;
    EXPECT_EQ(r.recovered, 1);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.foldersNotRead, 1);
    EXPECT_EQ(r.outcome, RecoveryOutcome::withRemarks);
    EXPECT_NE(reportOf(r).find("Dyb/;0;Ikke læst;"), std::string::npos) << reportOf(r);
}
