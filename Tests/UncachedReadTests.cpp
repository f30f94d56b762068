// The sector reads of the imager go past the page cache whoever opened the
// device: also as a user who is not root, whose descriptor comes from the
// privileged open helper (a set-uid copy of the stand-in beside a copy of the
// tool). Where a device refuses direct reads, the imager says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FailingFuseFile.h"
#include "LoopDisk.h"
#include "SovantaCore/DiskSource.h"
#include "SovantaCore/Imaging/Imager.h"
#include "SovantaCore/Imaging/RangeMap.h"
#include "TestSupport.h"

using namespace sovanta;
using namespace sovanta::test;
namespace fs = std::filesystem;
using Status = RangeMap::Status;
using Block = RangeMap::Block;

namespace {

constexpr uint64_t MiB = 1048576;
constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// Runs program with args as the user nobody, in folder; its exit status, and
// what it wrote to standard output and error in out.
int runAsNobody(const std::string& program, const std::vector<std::string>& args, const fs::path& folder,
                std::string* out) {
    const std::string capture = (folder / "output").string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
        if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0) ::_exit(126);
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    *out = readText(capture);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Random bytes, the same for the same seed.
Bytes randomBytes(size_t size, uint64_t seed) {
    std::mt19937_64 random(seed);
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// Zeros in place of the length bytes at offset.
void zero(Bytes& bytes, uint64_t offset, uint64_t length) {
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), length, 0);
}

// A copy of the file at from, at to, with the given mode and owned by root.
bool copyWithMode(const std::string& from, const fs::path& to, mode_t mode) {
    std::error_code error;
    fs::copy_file(from, to, error);
    return !error && ::chown(to.c_str(), 0, 0) == 0 && ::chmod(to.c_str(), mode) == 0;
}

}  // namespace

// A loop device, readable by root alone, over a file served with read errors
// in the 4 KiB at 0xD03000. The tool, run as nobody, opens it through the
// helper; the map it leaves holds exactly that spot as bad, and the image
// every other byte. The helper's descriptor cannot be opened anew by a user
// who is not root: the sector reads went through the page cache, whose
// read-ahead failed every read near the spot, and the whole MiB around it was
// marked bad and left as zeros.
TEST(ImagerAsUser, DeviceOpenedByTheHelperLosesOnlyTheBadSpot) {
    if (!isRoot()) GTEST_SKIP() << "a loop device, a FUSE mount and a set-uid helper need root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available";
    const std::string helper = Platform::toolPath(Platform::authopenPath);
    ASSERT_NE(helper, Platform::authopenPath) << "the helper stand-in was not built";
    TempDir folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const uint64_t size = 64 * MiB, spot = 0xD03000;
    const std::string backing = folder.file("src");
    writeFile(backing, Bytes{});
    ASSERT_EQ(::truncate(backing.c_str(), static_cast<off_t>(size)), 0);
    {
        // Random bytes in the MiB on either side of the spot; the rest sparse.
        const Bytes bytes = randomBytes(2 * MiB, 7);
        int fd = ::open(backing.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(spot / MiB * MiB - MiB)),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    FailingFuseFile served(backing, folder.file("served"), {{spot, spot + 4096}});
    if (!served.ready()) GTEST_SKIP() << "a FUSE file system could not be mounted";
    LoopDisk disk(folder.file("served"), LoopDisk::Access::readOnly, LoopDisk::InPlace{});
    ASSERT_TRUE(disk.ready());
    struct stat device {};
    ASSERT_EQ(::stat(disk.device().c_str(), &device), 0);
    if ((device.st_mode & S_IROTH) != 0) GTEST_SKIP() << disk.device() << " is readable by every user";

    // The tool finds the helper beside itself.
    const fs::path bin = folder.path() / "bin", out = folder.path() / "out";
    ASSERT_TRUE(fs::create_directory(bin) && fs::create_directory(out));
    ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
    ASSERT_TRUE(copyWithMode(SOVANTA_CLI, bin / "sovanta-cli", 0755));
    ASSERT_TRUE(copyWithMode(helper, bin / "authopen", 04755));

    std::string output;
    const int status = runAsNobody((bin / "sovanta-cli").string(), {"image", disk.name(), "disk.img"}, out, &output);
    ASSERT_EQ(status, 0) << output;
    EXPECT_GT(served.failedReads(), 0);

    const std::vector<Block> expected = {
        {0, spot, Status::finished}, {spot, 4096, Status::bad}, {spot + 4096, size - spot - 4096, Status::finished}};
    auto saved = RangeMap::read((out / "disk.img.map").string(), size);
    ASSERT_NE(saved, nullptr) << output;
    EXPECT_EQ(saved->snapshot(), expected) << readText(out / "disk.img.map");

    // Every byte but the spot's, which are zeros.
    Bytes image = readBytes((out / "disk.img").string()), source = readBytes(backing);
    ASSERT_EQ(image.size(), size);
    ASSERT_EQ(source.size(), size);
    zero(source, spot, 4096);
    const auto differs = std::mismatch(image.begin(), image.end(), source.begin());
    EXPECT_EQ(differs.first, image.end()) << "the image differs at byte " << (differs.first - image.begin());
}

// Direct reads are turned on for a sector read alone: the source's other
// reads, which take any offset and any buffer, work as before afterwards.
TEST(UncachedReads, OtherReadsOfTheDeviceStayAsTheyWere) {
    if (!isRoot()) GTEST_SKIP() << "a loop device needs root";
    TempDir folder;
    const Bytes bytes = randomBytes(2 * MiB, 3);
    writeFile(folder.file("disk.img"), bytes);
    LoopDisk disk(folder.file("disk.img"), LoopDisk::Access::readOnly);
    ASSERT_TRUE(disk.ready());
    auto source = SourceOpener::openImage(disk.device());
    ASSERT_TRUE(source->isDevice);

    alignas(4096) uint8_t sector[4096];
    ASSERT_TRUE(source->tryReadUncached(MiB, 512, sector));
    EXPECT_TRUE(std::equal(sector, sector + 512, bytes.begin() + MiB));
    EXPECT_FALSE(source->directReadsRefused());
    // Unaligned, through the cache and straight.
    auto read = source->readReporting(1, 1000);
    EXPECT_EQ(read.badBytes, 0);
    EXPECT_TRUE(std::equal(read.data.begin(), read.data.end(), bytes.begin() + 1));
    Bytes piece(3 + 600 * 1024);
    ASSERT_TRUE(source->tryRead(7, 600 * 1024, piece.data() + 3));
    EXPECT_TRUE(std::equal(piece.begin() + 3, piece.end(), bytes.begin() + 7));
    EXPECT_EQ(source->readErrorCount(), 0);
}

// A device whose file refuses direct reads (a file on ramfs, read as a
// device): its sectors are read through the cache with read-ahead off, their
// bytes are right, and the imager says that the reads could not go straight
// to the device.
TEST(UncachedReads, DeviceThatRefusesDirectReadsIsReadAndSaysSo) {
    if (!isRoot()) GTEST_SKIP() << "mounting ramfs needs root";
    TempDir folder;
    const fs::path ram = folder.path() / "ram";
    ASSERT_TRUE(fs::create_directory(ram));
    if (::mount("ramfs", ram.c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "ramfs could not be mounted";
    struct Unmount {
        fs::path point;
        ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{ram};
    const uint64_t size = 4 * MiB, spot = 2 * MiB + 4096;
    const Bytes bytes = randomBytes(size, 9);
    writeFile(ram / "disk", bytes);
    int fd = ::open((ram / "disk").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    SourceOptions options;
    options.simulatedBadRanges = {{spot, spot + 4096, EIO}};
    auto source = std::make_shared<DiskSource>(fd, (ram / "disk").string(), "disk", size, 512, true, std::nullopt,
                                               nullptr, options);

    DiskImager imager(source, folder.file("disk.img"));
    imager.run([](const ImagingStats&) {});
    const ImagingStats last = imager.currentStats();
    EXPECT_EQ(last.phase, "Færdig");
    EXPECT_TRUE(source->directReadsRefused());
    EXPECT_EQ(last.message,
              "Enheden kunne ikke læses direkte, så sektorerne omkring de dårlige områder er læst gennem cachen uden "
              "forudlæsning: ved siden af en ulæselig sektor kan læselige sektorer på samme side i cachen være "
              "markeret som dårlige.");
    const std::vector<Block> expected = {
        {0, spot, Status::finished}, {spot, 4096, Status::bad}, {spot + 4096, size - spot - 4096, Status::finished}};
    EXPECT_EQ(imager.map->snapshot(), expected);
    Bytes image = readBytes(folder.file("disk.img")), wanted = bytes;
    zero(wanted, spot, 4096);
    EXPECT_TRUE(image == wanted);
}
