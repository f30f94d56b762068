// Operands the command-line tool cannot use are refused at once with the
// reason, never waited on or crashed over: a FIFO where an image, a mapfile,
// a source or a destination folder should be, an empty operand; and an
// interrupt that comes before any work has begun ends the tool at once. A
// watchdog holds each run: one that has not ended within a generous bound is
// killed, and the test fails.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

#include "FailingFuseFile.h"
#include "TestSupport.h"

using namespace sovanta;
using namespace sovanta::test;
namespace fs = std::filesystem;

namespace {

// The built tool started in folder, its output in files, under a watchdog.
// removeFolder: the folder is removed once the tool works in it.
class WatchedCLI {
public:
    WatchedCLI(const std::vector<std::string>& args, const fs::path& folder, bool removeFolder = false) {
        const std::string out = capture_.file("out"), err = capture_.file("err");
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(folder.c_str()) != 0) ::_exit(126);
            if (removeFolder && ::rmdir(folder.c_str()) != 0) ::_exit(126);
            if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
            std::vector<char*> argv = {const_cast<char*>(SOVANTA_CLI)};
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(SOVANTA_CLI, argv.data());
            ::_exit(127);
        }
    }
    ~WatchedCLI() {
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    WatchedCLI(const WatchedCLI&) = delete;
    WatchedCLI& operator=(const WatchedCLI&) = delete;

    // Waits until ready() holds; false when the tool ended first or a
    // minute passed.
    bool waitFor(const std::function<bool()>& ready) {
        for (int i = 0; i < 60000; ++i) {
            if (ready()) return true;
            if (ended()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void signal(int number) { ::kill(pid_, number); }
    // Where in the kernel the tool's first thread waits now ("0" or empty
    // while it runs).
    std::string waitingIn() const { return readText("/proc/" + std::to_string(pid_) + "/wchan"); }
    // The exit status; -1 when the tool was ended by a signal, or had not
    // ended within a minute (it is killed then).
    int finish() {
        for (int i = 0; i < 60000 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!done_) {
            ADD_FAILURE() << "the tool had not ended after a minute and was killed";
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            done_ = true;
            return -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    std::string out() const { return readText(capture_.file("out")); }
    std::string err() const { return readText(capture_.file("err")); }

private:
    bool ended() {
        if (!done_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
        return done_;
    }
    TempDir capture_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool done_ = false;
};

struct Outcome {
    int status;
    std::string out, err;
};

Outcome runWatched(const std::vector<std::string>& args, const fs::path& folder) {
    WatchedCLI cli(args, folder);
    const int status = cli.finish();
    return {status, cli.out(), cli.err()};
}

void makeFifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }

bool isFifo(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

// A FIFO as the image, as the mapfile beside it (of an earlier copy, and of
// none), as the source (also under an Apple disk image's extension) and as
// the recovery's folder: each is refused at once with status 2 and a
// message that says what is there, and nothing is written or moved.
TEST(CLIOperands, FifosAreRefusedAtOnce) {
    TempDir work;
    const fs::path dir = fs::canonical(work.path());
    Bytes bytes(4 * 1048576);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    writeFile(dir / "s.img", bytes);
    // An earlier copy of s.img into o.img, whose mapfile is then a FIFO.
    {
        Outcome first = runWatched({"image", "s.img", "o.img"}, dir);
        ASSERT_EQ(first.status, 0) << first.err;
    }
    const Bytes earlier = readBytes(dir / "o.img");
    fs::remove(dir / "o.img.map");
    makeFifo(dir / "o.img.map");
    makeFifo(dir / "f.img");
    makeFifo(dir / "f.dmg");
    makeFifo(dir / "n.img.map");

    const std::string fifo = "et navngivet rør (FIFO)";
    const std::string notASource = ", hverken en billedfil eller en disk.\n";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {{"image", "s.img", "f.img"},
              "Fejl: Billedfilen " + (dir / "f.img").string() + " er " + fifo +
                  ", ikke en almindelig fil eller en disk, og kan ikke bruges. Vælg et andet filnavn.\n"},
             {{"image", "s.img", "o.img"},
              "Fejl: Map-filen o.img.map er " + fifo +
                  ", ikke en almindelig fil, og kan ikke bruges. Vælg et andet filnavn.\n"},
             {{"image", "s.img", "n.img"},
              "Fejl: Map-filen n.img.map er " + fifo +
                  ", ikke en almindelig fil, og kan ikke bruges. Vælg et andet filnavn.\n"},
             {{"scan", "f.img"}, "Fejl: Kunne ikke åbne " + (dir / "f.img").string() + ": det er " + fifo + notASource},
             {{"image", "f.img", "k.img"},
              "Fejl: Kunne ikke åbne " + (dir / "f.img").string() + ": det er " + fifo + notASource},
             {{"scan", "f.dmg"}, "Fejl: Kunne ikke åbne " + (dir / "f.dmg").string() + ": det er " + fifo + notASource},
             {{"recover", fixtureImage("fat12"), "f.img"},
              "Fejl: Kan ikke gendanne til " + (dir / "f.img").string() + ": det er " + fifo + ", ikke en mappe.\n"},
         }) {
        std::string trace;
        for (auto& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        Outcome run = runWatched(c.args, dir);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.error);
    }
    for (const char* name : {"o.img.map", "f.img", "f.dmg", "n.img.map"}) EXPECT_TRUE(isFifo(dir / name)) << name;
    EXPECT_TRUE(readBytes(dir / "o.img") == earlier);
    for (const char* name : {"n.img", "k.img", "k.img.map", "o.img.map.bak", "n.img.map.bak"})
        EXPECT_FALSE(fs::exists(dir / name)) << name;
}

// An empty operand, for each command that takes one, is an operand that
// cannot be used: "Fejl: …" and status 2, nothing written.
TEST(CLIOperands, EmptyOperandsAreRefused) {
    const std::string fat12 = fixtureImage("fat12");
    const std::string noSource = "Fejl: Der er ikke angivet nogen kilde (argumentet er tomt).\n";
    const std::string noFolder = "Fejl: Der er ikke angivet nogen mappe at gendanne til (argumentet er tomt).\n";
    const std::string noImage = "Fejl: Der er ikke angivet nogen billedfil (argumentet er tomt).\n";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {{"scan", ""}, noSource},
             {{"tree", "", "--deep"}, noSource},
             {{"deep", ""}, noSource},
             {{"recover", "", "ud"}, noSource},
             {{"image", "", "kopi.img"}, noSource},
             {{"recover", fat12, ""}, noFolder},
             {{"recover", fat12, "", "--deleted"}, noFolder},
             {{"recover", "", ""}, noFolder},
             {{"image", fat12, ""}, noImage},
         }) {
        std::string trace;
        for (auto& a : c.args) trace += "'" + a + "' ";
        SCOPED_TRACE(trace);
        TempDir work;
        Outcome run = runWatched(c.args, work.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.error);
        EXPECT_TRUE(fs::is_empty(work.path()));
    }
}

// A relative destination in a working folder that has been removed cannot
// be made whole: refused with the reason, not crashed over.
TEST(CLIOperands, RelativeDestinationInARemovedFolder) {
    TempDir work;
    const fs::path gone = work.path() / "væk";
    const std::string fat12 = fixtureImage("fat12");
    for (const auto& args : std::vector<std::vector<std::string>>{{"recover", fat12, "ud"}, {"image", fat12, "k.img"}}) {
        SCOPED_TRACE(args[0]);
        fs::create_directory(gone);
        WatchedCLI cli(args, gone, true);
        EXPECT_EQ(cli.finish(), 2);
        EXPECT_EQ(cli.err(), "Fejl: Stien " + args[2] +
                                 " kan ikke gøres fuldstændig: den aktuelle mappe kan ikke læses (findes den stadig?).\n");
        EXPECT_EQ(cli.out(), "");
    }
}

// SIGTERM or SIGINT while the tool waits to look at its source on a file
// system whose server has stalled (nothing has begun, so nothing is to be
// finished): the tool ends at once with the signal's status.
TEST(CLIInterrupt, BeforeAnyWorkBeginsEndsTheToolAtOnce) {
    if (!isRoot()) GTEST_SKIP() << "serving a file over FUSE needs root";
    TempDir work;
    writeFile(work.file("backing"), Bytes(1048576, 7));
    FailingFuseFile stalled(work.file("backing"), work.path() / "kilde.img", {});
    if (!stalled.ready()) GTEST_SKIP() << "FUSE is not available here";
    // Served until the kernel knows the file: what stalls is the opening.
    ASSERT_EQ(fs::file_size(work.path() / "kilde.img"), 1048576u);
    stalled.stall();
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        WatchedCLI cli({"image", "kilde.img", "kopi.img"}, work.path());
        // Waiting for the stalled server to take up its request.
        ASSERT_TRUE(cli.waitFor([&] {
            return stalled.requestWaiting() && cli.waitingIn().find("request_wait_answer") != std::string::npos;
        })) << cli.err();
        cli.signal(signal);
        EXPECT_EQ(cli.finish(), 128 + signal);
        EXPECT_EQ(cli.err(), "Afbrudt.\n");
        EXPECT_EQ(cli.out(), "");
        EXPECT_FALSE(fs::exists(work.path() / "kopi.img"));
    }
}
