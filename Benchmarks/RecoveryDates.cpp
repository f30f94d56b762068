// What giving many small recovered files their dates costs.
//
// RecoverManySmallFiles runs the command-line tool on a FAT32 image of 20,000
// files of 1 KiB, made with mtools, and, in the same run and alternating
// which goes first, a reference build of the tool named by
// SOVANTA_REFERENCE_CLI (the build before a change, say); without it, only
// this build is timed. The counters are the median seconds of each.
//
// DatesThroughPath and DatesThroughDescriptor set and read back the date of
// 2,000 written files the two ways: by their paths (lstat, utimensat, lstat)
// and through their descriptors still open (fstat, futimens, fstat);
// DatesSetOnly sets them as the engine does where the destination is known
// to keep them: the access time taken from the clock, one futimens, no
// read back.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const fs::path scratch = "/tmp/sovanta-bench-dates";
constexpr int fileCount = 20000;
constexpr int folderCount = 20;
constexpr size_t fileSize = 1024;

int shell(const std::string& command) { return std::system(command.c_str()); }

// The image, made once and kept for later runs; empty when the tools are missing.
fs::path image() {
    static const fs::path made = [] {
        const fs::path img = scratch / "many-small.img", stamp = scratch / "complete";
        if (fs::exists(stamp)) return img;
        fs::remove_all(scratch);
        const fs::path files = scratch / "files";
        std::vector<uint8_t> bytes(fileSize);
        for (int f = 0; f < folderCount; ++f) fs::create_directories(files / ("mappe" + std::to_string(f)));
        for (int i = 0; i < fileCount; ++i) {
            for (size_t b = 0; b < fileSize; ++b) bytes[b] = static_cast<uint8_t>((static_cast<size_t>(i) * 31 + b * 7) & 0xff);
            const fs::path path = files / ("mappe" + std::to_string(i % folderCount)) / ("fil" + std::to_string(i) + ".txt");
            const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
            if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
            ::close(fd);
        }
        const std::string quoted = "'" + img.string() + "'";
        if (shell("mkfs.vfat -C -F 32 " + quoted + " 262144 >/dev/null 2>&1") != 0 ||
            shell("cd '" + files.string() + "' && MTOOLS_SKIP_CHECK=1 mcopy -s -i " + quoted + " mappe* ::/") != 0)
            return fs::path();
        fs::remove_all(files);
        shell("touch '" + stamp.string() + "'");
        return img;
    }();
    return made;
}

// Runs program recover image out; its exit status.
int recover(const std::string& program, const fs::path& out) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(program.c_str(), program.c_str(), "recover", image().c_str(), out.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void RecoverManySmallFiles(benchmark::State& state) {
    if (image().empty()) {
        state.SkipWithError("needs mkfs.vfat and mcopy");
        return;
    }
    const char* reference = std::getenv("SOVANTA_REFERENCE_CLI");
    std::vector<std::string> programs{SOVANTA_CLI};
    if (reference && *reference) programs.push_back(reference);
    std::vector<std::vector<double>> times(programs.size());
    const fs::path out = scratch / "out";
    // Warms the page cache for every program alike.
    shell("cat '" + image().string() + "' > /dev/null");
    bool thisFirst = true;
    for (auto _ : state) {
        double own = 0;
        for (size_t round = 0; round < programs.size(); ++round) {
            const size_t which = thisFirst ? round : programs.size() - 1 - round;
            fs::remove_all(out);
            ::sync();
            const auto start = std::chrono::steady_clock::now();
            if (recover(programs[which], out) != 0) state.SkipWithError("the recovery failed");
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            times[which].push_back(seconds);
            if (which == 0) own = seconds;
        }
        state.SetIterationTime(own);
        thisFirst = !thisFirst;
    }
    fs::remove_all(out);
    state.counters["files"] = fileCount;
    state.counters["this_s"] = median(times[0]);
    if (programs.size() > 1) {
        state.counters["reference_s"] = median(times[1]);
        state.counters["this_vs_reference"] = median(times[0]) / median(times[1]);
    }
}

constexpr int datedCount = 2000;

struct DatedFiles {
    std::vector<fs::path> paths;
    std::vector<int> fds;
    DatedFiles() {
        const fs::path folder = scratch / "dated";
        fs::remove_all(folder);
        fs::create_directories(folder);
        const char byte = 'x';
        for (int i = 0; i < datedCount; ++i) {
            paths.push_back(folder / ("fil" + std::to_string(i) + ".txt"));
            const int fd = ::open(paths.back().c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
            if (fd < 0 || ::write(fd, &byte, 1) != 1) std::abort();
            fds.push_back(fd);
        }
    }
    ~DatedFiles() {
        for (int fd : fds) ::close(fd);
        fs::remove_all(scratch / "dated");
    }
};

const timespec modified{1279200296, 0};

void DatesThroughPath(benchmark::State& state) {
    DatedFiles files;
    for (auto _ : state) {
        for (auto& path : files.paths) {
            struct stat st {};
            ::lstat(path.c_str(), &st);
            const timespec times[2] = {st.st_atim, modified};
            ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
            ::lstat(path.c_str(), &st);
            benchmark::DoNotOptimize(st.st_mtim);
        }
    }
    state.SetItemsProcessed(state.iterations() * datedCount);
}

void DatesThroughDescriptor(benchmark::State& state) {
    DatedFiles files;
    for (auto _ : state) {
        for (int fd : files.fds) {
            struct stat st {};
            ::fstat(fd, &st);
            const timespec times[2] = {st.st_atim, modified};
            ::futimens(fd, times);
            ::fstat(fd, &st);
            benchmark::DoNotOptimize(st.st_mtim);
        }
    }
    state.SetItemsProcessed(state.iterations() * datedCount);
}

void DatesSetOnly(benchmark::State& state) {
    DatedFiles files;
    for (auto _ : state) {
        for (int fd : files.fds) {
            timespec times[2] = {{}, modified};
            ::clock_gettime(CLOCK_REALTIME, &times[0]);
            benchmark::DoNotOptimize(::futimens(fd, times));
        }
    }
    state.SetItemsProcessed(state.iterations() * datedCount);
}

}  // namespace

BENCHMARK(RecoverManySmallFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);
BENCHMARK(DatesThroughPath)->Unit(benchmark::kMicrosecond);
BENCHMARK(DatesThroughDescriptor)->Unit(benchmark::kMicrosecond);
BENCHMARK(DatesSetOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
