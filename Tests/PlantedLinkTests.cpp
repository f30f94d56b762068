// Symbolic links that another user puts at the names the imager and a
// recovery make in a folder others may write in: never written through,
// always reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileTestSupport.h"
#include "SovantaCore/Files.h"
#include "SovantaCore/Imaging/Imager.h"
#include "SovantaCore/Recovery/Recovery.h"

using namespace sovanta;
using namespace sovanta::test;
namespace fs = std::filesystem;

namespace {

// Runs what in a child process as the user nobody; whether it succeeded.
bool asNobody(const std::function<bool()>& what) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) return false;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        const bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && what();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A link at path to target, made by nobody.
bool plantLink(const fs::path& target, const fs::path& path) {
    return asNobody([&] { return ::symlink(target.c_str(), path.c_str()) == 0; });
}

// A folder anyone may write in (as a shared folder is), below a temporary
// folder anyone may pass through, and a file of root's that only root may
// read: what a planted link would have the run overwrite.
class SharedFolder {
public:
    SharedFolder() {
        ::chmod(dir_.path().c_str(), 0755);
        fs::create_directory(shared());
        ::chmod(shared().c_str(), 0777);
        writeFile(victim(), std::string("secret\n"));
        ::chmod(victim().c_str(), 0600);
    }
    fs::path shared() const { return dir_.path() / "shared"; }
    fs::path victim() const { return dir_.path() / "victim"; }
    fs::path path() const { return dir_.path(); }

    // The victim as it was made, and the link to it still a link to it.
    void expectUntouched(const fs::path& link) const {
        EXPECT_EQ(readText(victim()), "secret\n");
        std::error_code ec;
        EXPECT_TRUE(fs::is_symlink(link, ec)) << link;
        EXPECT_EQ(fs::read_symlink(link, ec), victim()) << link;
    }

private:
    TempDir dir_;
};

FileNodePtr extentFile(const std::string& name, uint64_t offset, uint64_t size) {
    return FileNode::make(name, false, size, EntryStatus::existing, Recoverability::good,
                          FileData(std::vector<Extent>{{offset, size}}));
}

}  // namespace

// The image, its mapfile and the mapfile's temporary name, each held by a
// link of nobody's to root's file: the copy does not begin, says why, and
// the file keeps its bytes. The same with an earlier copy to resume.
TEST(PlantedLinks, ImagerWritesThroughNoLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
    for (const bool resuming : {false, true}) {
        for (const std::string name : {"o.img", "o.img.map", "o.img.map.tmp"}) {
            SCOPED_TRACE(name + (resuming ? " resuming" : ""));
            SharedFolder folder;
            const std::string image = (folder.shared() / "o.img").string();
            writeFile(folder.path() / "s.img", patternBytes(1 << 20));
            auto source = SourceOpener::openImage((folder.path() / "s.img").string());
            if (resuming) {
                // A copy stopped at once leaves its image and map to resume.
                DiskImager first(source, image);
                first.cancel();
                first.run([&](const ImagingStats&) { first.cancel(); });
                ASSERT_TRUE(fs::exists(mapFileOf(image)));
                if (name != "o.img.map.tmp") fs::remove(folder.shared() / name);
            }
            ASSERT_TRUE(plantLink(folder.victim(), folder.shared() / name));

            DiskImager imager(source, image);
            imager.run([](const ImagingStats&) {});
            const ImagingStats stats = imager.currentStats();
            EXPECT_NE(stats.outcome, ImagingOutcome::finished);
            EXPECT_NE(stats.phase, "Færdig");
            ASSERT_TRUE(stats.message);
            EXPECT_NE(stats.message->find("symbolsk henvisning"), std::string::npos) << *stats.message;
            EXPECT_NE(stats.message->find(name), std::string::npos) << *stats.message;
            folder.expectUntouched(folder.shared() / name);
        }
    }
}

// The command as a user meets it: "image" onto a shared folder where nobody
// has put a link at the mapfile's temporary name ends with "Fejl:" and a
// non-zero exit, not "Færdig", and root's file keeps its bytes.
TEST(PlantedLinks, ImageCommandReportsALinkAtTheTemporaryMap) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
    SharedFolder folder;
    writeFile(folder.path() / "s.img", patternBytes(4 << 20));
    const fs::path planted = folder.shared() / "o.img.map.tmp";
    ASSERT_TRUE(plantLink(folder.victim(), planted));
    auto r = runCLI({"image", (folder.path() / "s.img").string(), (folder.shared() / "o.img").string()});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out.find("Færdig"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "Fejl: " + Files::linkRefusedText("Map-filens midlertidige navn", planted.string()) + "\n");
    folder.expectUntouched(planted);
    EXPECT_FALSE(fs::exists(folder.shared() / "o.img"));
}

// A temporary mapfile left by a run that stopped before moving it is a file,
// not a link: it is replaced, and the copy goes on.
TEST(PlantedLinks, TemporaryMapLeftByAStoppedRunIsReplaced) {
    TempDir dir;
    const std::string image = (dir.path() / "o.img").string();
    writeFile(dir.path() / "s.img", patternBytes(1 << 20));
    writeFile(temporaryMapFileOf(mapFileOf(image)), std::string("half a map"));
    DiskImager imager(SourceOpener::openImage((dir.path() / "s.img").string()), image);
    imager.run([](const ImagingStats&) {});
    EXPECT_EQ(imager.currentStats().outcome, ImagingOutcome::finished) << imager.currentStats().message.value_or("");
    EXPECT_FALSE(fs::exists(temporaryMapFileOf(mapFileOf(image))));
    EXPECT_EQ(readText(image), readText(dir.path() / "s.img"));
    EXPECT_NE(readText(mapFileOf(image)).find("# Mapfile."), std::string::npos);
}

// Links of nobody's in the run's folder, made writable for others while the
// first file is copied: at the second file's unfinished name and at the third
// file's own name. Neither is written through or numbered around: both files
// fail and say why, and root's file keeps its bytes.
TEST(PlantedLinks, RecoveryWritesThroughNoLinkInItsFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
    SharedFolder folder;
    ByteSource source(patternBytes(1 << 20));
    std::vector<FileNodePtr> nodes{extentFile("a.txt", 0, 4096), extentFile("b.txt", 4096, 4096),
                                   extentFile("c.txt", 8192, 4096)};
    const fs::path runFolder = folder.shared() / "V";
    bool planted = false;
    RecoveryEngine::afterPiece = [&](const RecoveryProgress& p) {
        if (planted || p.currentFile != "a.txt") return;
        planted = true;
        ::chmod(runFolder.c_str(), 0777);
        EXPECT_TRUE(plantLink(folder.victim(), runFolder / "b.txt.ufærdig"));
        EXPECT_TRUE(plantLink(folder.victim(), runFolder / "c.txt"));
    };
    WorkProgress reporter;
    RecoveryResult result =
        RecoveryEngine::recover(nodes, "V", *source, folder.shared(), {}, reporter, [](const RecoveryProgress&) {});
    RecoveryEngine::afterPiece = nullptr;
    ASSERT_TRUE(planted);
    ASSERT_EQ(result.folder, runFolder);
    EXPECT_EQ(result.recovered, 1);
    EXPECT_EQ(result.failed, 2);
    EXPECT_NE(result.outcome, RecoveryOutcome::whole);
    for (const std::string name : {"b.txt", "c.txt"}) {
        auto line = std::find_if(result.failures.begin(), result.failures.end(),
                                 [&](const std::string& l) { return l.find("kunne ikke oprette " + name) != std::string::npos; });
        ASSERT_NE(line, result.failures.end()) << name << ": " << ::testing::PrintToString(result.failures);
        EXPECT_NE(line->find("symbolsk henvisning"), std::string::npos) << *line;
    }
    folder.expectUntouched(runFolder / "b.txt.ufærdig");
    folder.expectUntouched(runFolder / "c.txt");
    // Nothing was numbered around the links.
    EXPECT_FALSE(fs::exists(runFolder / "b (2).txt"));
    EXPECT_FALSE(fs::exists(runFolder / "c (2).txt"));
}

// The run's folder moved away by nobody while the first file is copied, and a
// link to nobody's own folder put at its name, with links at the names the
// next file and the report would take there: no file of the run goes into
// nobody's folder, nothing is written through a link, and the run says that
// its folder has gone.
TEST(PlantedLinks, RecoveryFolderSwappedForALinkTakesNoFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
    SharedFolder folder;
    ByteSource source(patternBytes(1 << 20));
    std::vector<FileNodePtr> nodes{extentFile("a.txt", 0, 4096), extentFile("b.txt", 4096, 4096)};
    const fs::path runFolder = folder.shared() / "V";
    const fs::path theirs = folder.shared() / "theirs";
    bool swapped = false;
    RecoveryEngine::afterPiece = [&](const RecoveryProgress& p) {
        if (swapped || p.currentFile != "a.txt") return;
        swapped = asNobody([&] {
            return ::rename(runFolder.c_str(), (folder.shared() / "V.moved").c_str()) == 0 &&
                   ::mkdir(theirs.c_str(), 0777) == 0 &&
                   ::symlink(folder.victim().c_str(), (theirs / "b.txt.ufærdig").c_str()) == 0 &&
                   ::symlink(folder.victim().c_str(), (theirs / "b.txt").c_str()) == 0 &&
                   ::symlink(folder.victim().c_str(), (theirs / RecoveryEngine::reportName).c_str()) == 0 &&
                   ::symlink(theirs.c_str(), runFolder.c_str()) == 0;
        });
    };
    WorkProgress reporter;
    RecoveryResult result =
        RecoveryEngine::recover(nodes, "V", *source, folder.shared(), {}, reporter, [](const RecoveryProgress&) {});
    RecoveryEngine::afterPiece = nullptr;
    ASSERT_TRUE(swapped);
    EXPECT_NE(result.outcome, RecoveryOutcome::whole);
    EXPECT_NE(std::find(result.failures.begin(), result.failures.end(), RecoveryEngine::destinationGoneLine),
              result.failures.end());
    std::set<std::string> inTheirs;
    for (auto& entry : fs::directory_iterator(theirs)) inTheirs.insert(entry.path().filename().string());
    EXPECT_EQ(inTheirs, (std::set<std::string>{"b.txt.ufærdig", "b.txt", RecoveryEngine::reportName}));
    folder.expectUntouched(theirs / "b.txt.ufærdig");
    folder.expectUntouched(theirs / "b.txt");
    folder.expectUntouched(theirs / RecoveryEngine::reportName);
}

// A destination that is a link leading nowhere cannot hold the run's folder,
// and the run says that, not only that the name exists.
TEST(PlantedLinks, DanglingLinkAsDestinationIsNamed) {
    TempDir dir;
    ByteSource source(patternBytes(4096));
    const fs::path link = dir.path() / "mål";
    fs::create_symlink(dir.path() / "findes-ikke", link);
    for (const fs::path& destination : {link, link / "under"}) {
        WorkProgress reporter;
        RecoveryResult result = RecoveryEngine::recover({extentFile("a.txt", 0, 100)}, "V", *source, destination, {},
                                                        reporter, [](const RecoveryProgress&) {});
        EXPECT_EQ(result.outcome, RecoveryOutcome::folderNotMade);
        ASSERT_FALSE(result.failures.empty());
        EXPECT_EQ(result.failures[0], "Destinationen " + link.string() + " er en symbolsk henvisning til " +
                                          (dir.path() / "findes-ikke").string() +
                                          ", som ikke findes. Vælg en mappe, der findes.");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "findes-ikke"));
}

namespace {

// Every regular file below folder, as paths relative to it.
std::set<std::string> filesBelow(const fs::path& folder) {
    std::set<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file() && !it->is_symlink()) files.insert(fs::relative(it->path(), folder).string());
    return files;
}

// The environment that has the tool swap the folder named name right after
// it makes it: moved to aside, and in its place a link to linkTarget or, with
// none, an empty folder of nobody's.
// The environment that loads the stand-in into the tool, with its variables.
std::vector<std::string> shimEnvironment(std::vector<std::string> environment) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("LD_PRELOAD=") + SOVANTA_SWAP_FOLDER_SHIM);
    // The stand-in comes before the sanitizers' runtime in the address sanitizer's build.
    environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : std::string()) +
                          "verify_asan_link_order=0");
    return environment;
}

std::vector<std::string> swapEnvironment(const std::string& name, const fs::path& aside,
                                         const std::optional<fs::path>& linkTarget) {
    const struct passwd* nobody = ::getpwnam("nobody");
    std::vector<std::string> environment{"SOVANTA_SWAP_NAME=" + name, "SOVANTA_SWAP_ASIDE=" + aside.string(),
                                         "SOVANTA_SWAP_OWNER=" + std::to_string(nobody ? nobody->pw_uid : 65534)};
    if (linkTarget) environment.push_back("SOVANTA_SWAP_LINK=" + linkTarget->string());
    return shimEnvironment(std::move(environment));
}

}  // namespace

// The run's folder swapped for nobody's own folder right after it is made,
// and a folder of the run swapped for a link to a folder elsewhere right after
// it is made: no file lands in nobody's folder, in the folder moved away or
// through the link, and the recovery fails with exit 4 and says why.
TEST(PlantedLinks, FolderSwappedAsItIsMadeFailsTheRunAndTakesNoFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to swap a folder as another user";
    struct Case {
        std::string swapped;   // the folder swapped
        bool forLink;          // for a link, else for nobody's folder
        std::string reason;    // what stderr says
    };
    const std::vector<Case> cases{
        {"SOMMERHUS (FAT16)", false,
         "blev udskiftet, lige efter at den blev oprettet: mappen ved navnet ejes af en anden bruger"},
        {"Dokumenter", true, RecoveryEngine::destinationChangedLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.swapped);
        SharedFolder folder;
        const fs::path destination = folder.shared() / "ud", aside = folder.path() / "flyttet",
                       elsewhere = folder.path() / "andetsteds";
        fs::create_directories(destination);
        fs::create_directories(elsewhere);
        auto run = runCLI({"recover", fixtureImage("fat16"), destination.string()},
                          swapEnvironment(c.swapped, aside, c.forLink ? std::optional(elsewhere) : std::nullopt));
        ASSERT_TRUE(fs::exists(aside)) << "the folder was not swapped";
        EXPECT_EQ(run.status, 4) << run.out << run.err;
        EXPECT_TRUE(run.err.starts_with("Fejl: ")) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        EXPECT_EQ(filesBelow(aside), std::set<std::string>());
        EXPECT_EQ(filesBelow(elsewhere), std::set<std::string>());
        if (!c.forLink) {
            EXPECT_EQ(filesBelow(destination), std::set<std::string>());
        }
        EXPECT_EQ(readText(folder.victim()), "secret\n");
    }
}

// The folder of the FAT16 image's photo and drawing moved away by another
// program right after the photo's unfinished copy is made in it: that copy is
// taken away from where the folder went, so no unfinished copy stays
// anywhere; the line of each file of that folder says why, and every other
// file is recovered.
TEST(MovedFolders, AFolderMovedAwayDuringItsCopyKeepsNoUnfinishedCopy) {
    TempDir dir;
    const fs::path destination = dir.path() / "ud", aside = dir.path() / "flyttet";
    fs::create_directories(destination);
    auto run = runCLI({"recover", fixtureImage("fat16"), destination.string()},
                      shimEnvironment({"SOVANTA_MOVE_AFTER_FILE=Øresund ved aften.jpg.ufærdig",
                                       "SOVANTA_SWAP_ASIDE=" + aside.string()}));
    ASSERT_TRUE(fs::exists(aside)) << "the folder was not moved" << run.out << run.err;
    EXPECT_EQ(filesBelow(aside), std::set<std::string>());
    const std::string why = ": mappen Billeder/2019/Sommer blev flyttet væk under gendannelsen";
    EXPECT_EQ(linesOf(run.out),
              (std::vector<std::string>{
                  "SOMMERHUS (FAT16): 30 gendannet, 0 med fejl, 2 mislykkedes → " +
                      (destination / "SOMMERHUS (FAT16)").string(),
                  "   /Billeder/2019/Sommer/Øresund ved aften.jpg: kunne ikke oprette Øresund ved aften.jpg" + why,
                  "   /Billeder/2019/Sommer/tegning.pdf: kunne ikke oprette tegning.pdf" + why}))
        << run.err;
    std::set<std::string> unfinished;
    for (const std::string& file : filesBelow(destination))
        if (file.ends_with(".ufærdig")) unfinished.insert(file);
    EXPECT_EQ(unfinished, std::set<std::string>());
}

// An image at whose name stands a second name of root's file (a hard link,
// which a user can make where links are not protected) or a file of another
// user's, with a map beside it that says nothing is copied yet: the copy
// does not resume into it, says why, and the file keeps its bytes.
TEST(PlantedLinks, ImageWithASecondNameOrAnotherOwnerIsNotResumed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user's";
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const bool hardLink : {true, false}) {
        SCOPED_TRACE(hardLink ? "hard link" : "nobody's file");
        SharedFolder folder;
        const fs::path source = folder.path() / "s.img", image = folder.shared() / "o.img";
        writeFile(source, patternBytes(1 << 20));
        if (hardLink) {
            ASSERT_EQ(::link(folder.victim().c_str(), image.c_str()), 0);
        } else {
            writeFile(image, std::string("secret\n"));
            ASSERT_EQ(::chown(image.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        RangeMap nothingCopied(1 << 20);
        const RangeMap::Origin origin{1 << 20, SourceIdentity::of(source.string())};
        writeMapFile(nothingCopied, mapFileOf(image.string()), 0, 1, '?', &origin);

        auto run = runCLI({"image", source.string(), image.string()});
        EXPECT_NE(run.status, 0);
        EXPECT_EQ(run.out.find("Færdig"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(hardLink ? "har mere end ét navn" : "ejes af en anden bruger"), std::string::npos)
            << run.err;
        // Compared whole: a file written over would fill the screen.
        EXPECT_TRUE(readText(image) == "secret\n");
        EXPECT_TRUE(readText(folder.victim()) == "secret\n");
    }
}
