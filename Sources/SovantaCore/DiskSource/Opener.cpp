// Opening devices, image files and Apple disk images.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CSovanta.h"
#include "SovantaCore/DiskSource.h"
#include "SovantaCore/PropertyList.h"

namespace sovanta {

namespace fs = std::filesystem;

namespace Platform {

// On macOS the raw character node is used, so disk4 becomes /dev/rdisk4. Elsewhere the bare name
// goes under /dev, so sdb becomes /dev/sdb.
std::string rawDevicePrefix() {
#ifdef __APPLE__
    return "/dev/r";
#else
    return "/dev/";
#endif
}

// On macOS the given path is returned unchanged. Elsewhere a program with the same file name is
// sought upward from the running executable's folder, then in SOVANTA_TOOL_DIR when that is
// defined. If neither search finds it, the given path is returned.
std::string toolPath(const std::string& macPath) {
#ifdef __APPLE__
    return macPath;
#else
    // The stand-ins are installed beside the programs, or found in the build tree.
    std::string name = fs::path(macPath).filename().string();
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (fs::path dir = self.parent_path(); !dir.empty(); dir = dir.parent_path()) {
            if (fs::exists(dir / name, ec)) return (dir / name).string();
            // Each folder is checked for the tool before the stop test, so a tool sitting beside
            // CMakeCache.txt is still found. The climb ends at that folder or at the filesystem
            // root.
            if (fs::exists(dir / "CMakeCache.txt", ec) || dir == dir.root_path()) break;
        }
    }
#ifdef SOVANTA_TOOL_DIR
    fs::path built = fs::path(SOVANTA_TOOL_DIR) / name;
    if (fs::exists(built, ec)) return built.string();
#endif
    return macPath;
#endif
}

}  // namespace Platform

namespace {

// These extensions are matched without the dot and in lower case by attaches(). Matching paths go
// to hdiutil instead of being read directly.
const char* appleImageExtensions[] = {"dmg", "sparseimage", "sparsebundle", "asif", "udif"};

std::string lowerASCII(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Geometry {
    uint64_t size;
    int64_t blockSize;
};

// Null when the platform query fails or reports a zero block size. Otherwise the size is blockSize
// × blockCount; for example 512 × 2,000,000 gives 1,024,000,000 bytes.
std::optional<Geometry> deviceGeometry(int fd) {
    uint32_t blockSize = 0;
    uint64_t blockCount = 0;
    if (sovanta_device_geometry(fd, &blockSize, &blockCount) != 0 || blockSize == 0) return std::nullopt;
    return Geometry{static_cast<uint64_t>(blockSize) * blockCount, static_cast<int64_t>(blockSize)};
}

// Attaches the image read-only and unmounted, then opens the raw node of one device it produced.
// The returned source carries a detach action. If opening fails, the image is detached before
// throwing.
DiskSourcePtr attachAppleImage(const std::string& imagePath, const SourceOptions& options) {
    const std::string hdiutil = Platform::toolPath(Platform::hdiutilPath);
    auto result = Shell::run(hdiutil, {"attach", "-readonly", "-nomount", "-noverify", "-noautofsck", "-plist", imagePath});
    std::string errorText(result.stderrBytes.begin(), result.stderrBytes.end());
    std::optional<PlistValue> list;
    if (result.status == 0) list = PlistValue::parse(result.stdoutBytes);
    const PlistValue* entities = list && list->isDict() ? list->get("system-entities") : nullptr;
    // The output is usable only when the status is 0, the plist parses to a dictionary, and
    // system-entities is an array of nothing but dictionaries. An empty array passes here and is
    // rejected when no dev-entry is found.
    bool usable = entities && entities->isArray() &&
                  std::all_of(entities->array.begin(), entities->array.end(), [](auto& e) { return e.isDict(); });
    if (!usable) {
        // A tool that ended without a word (killed, say) is still named.
        if (errorText.find_first_not_of(" \n") == std::string::npos)
            errorText = "diskbilledværktøjet sluttede uden at angive en årsag (status " + std::to_string(result.status) + ").";
        throw SourceError::attachFailed(errorText);
    }

    std::vector<std::string> entries;
    for (auto& entity : entities->array)
        if (auto dev = entity.stringValue("dev-entry")) entries.push_back(*dev);
    if (entries.empty()) throw SourceError::attachFailed("Ingen enhed fundet");
    // The shortest dev-entry wins; between /dev/disk4 and /dev/disk4s1, /dev/disk4 is kept. On
    // equal lengths the first one listed stays.
    std::string chosen = entries.front();
    for (auto& e : entries)
        if (e.size() < chosen.size()) chosen = e;

    std::string bsd = fs::path(chosen).filename().string();
    std::string path = Platform::rawDevicePrefix() + bsd;
    // Captures copies of the tool path and the chosen entry, so the action still works after this
    // function returns. It detaches the entry hdiutil reported, not the raw path that was opened.
    auto detach = [hdiutil, chosen] { Shell::run(hdiutil, {"detach", "-force", chosen}); };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        detach();
        throw SourceError::openFailed(path, error);
    }
    uint64_t size = 0;
    // Without geometry the size stays 0 and the block size stays 512. The block size handed on is
    // never below 512.
    int64_t blockSize = 512;
    if (auto g = deviceGeometry(fd)) {
        size = g->size;
        blockSize = g->blockSize;
    }
    return std::make_shared<DiskSource>(fd, path, fs::path(imagePath).filename().string(), size,
                                        std::max<int64_t>(blockSize, 512), true, bsd, detach, options);
}

}  // namespace

namespace SourceOpener {

bool isBlockDeviceName(const std::string& name) {
    // Only a single path component other than . or .. is accepted, so the lookup cannot leave
    // /sys/class/block. An error from exists counts as false.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    std::error_code ec;
    return fs::exists(fs::path("/sys/class/block") / name, ec);
}

DiskSourcePtr openDevice(const std::string& bsdName, const std::string& displayName, const SourceOptions& options) {
    std::string path = Platform::rawDevicePrefix() + bsdName;
    // Opened without waiting, and then told by what it is: a FIFO under the
    // device's name would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int error = errno;
        // Only permission errors are retried through authopen. Any other errno throws at once,
        // naming the path.
        if (error != EACCES && error != EPERM) throw SourceError::openFailed(path, error);
        fd = sovanta_authopen(Platform::toolPath(Platform::authopenPath).c_str(), path.c_str(), 0, nullptr);
        if (fd < 0) throw SourceError::authorizationFailed(path);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        throw SourceError::openFailed(path, error);
    }
    // Only block and character devices pass; anything else found under the device's name is closed
    // and rejected.
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
        ::close(fd);
        throw SourceError::notASource(path, st.st_mode);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    uint64_t size;
    int64_t blockSize;
    if (auto g = deviceGeometry(fd)) {
        size = g->size;
        blockSize = g->blockSize;
    } else {
        // Fallback size is the end offset, or 0 when lseek fails.
        off_t end = ::lseek(fd, 0, SEEK_END);
        size = end < 0 ? 0 : static_cast<uint64_t>(end);
        blockSize = 512;
    }
    sovanta_set_nocache(fd);
    return std::make_shared<DiskSource>(fd, path, displayName, size, std::max<int64_t>(blockSize, 512), true,
                                        bsdName, nullptr, options);
}

bool attaches(const std::string& path) {
    // The match ignores case: "Backup.DMG" gives ".DMG", then "dmg", then true. A path without an
    // extension gives "" and false.
    std::string ext = lowerASCII(fs::path(path).extension().string());
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    return std::find(std::begin(appleImageExtensions), std::end(appleImageExtensions), ext) !=
           std::end(appleImageExtensions);
}

DiskSourcePtr openImage(const std::string& location, const SourceOptions& options) {
    std::string path = location;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // stat follows symlinks. A missing entry or a non-folder path component maps to notFound;
        // any other errno maps to openFailed.
        if (errno == ENOENT || errno == ENOTDIR) throw SourceError::notFound(path);
        throw SourceError::openFailed(path, errno);
    }
    if (attaches(path)) {
        // An Apple disk image is a file, or a folder (a sparse bundle); the
        // disk-image tool would wait on a FIFO as any reader does.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw SourceError::notASource(path, st.st_mode);
        return attachAppleImage(path, options);
    }

    // A FIFO, socket or folder would hang or mislead the readers: only regular
    // files and devices are sources.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode))
        throw SourceError::notASource(path, st.st_mode);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw SourceError::openFailed(path, errno);
    // The type is checked again on the open descriptor, because the path may name something else
    // than it did at stat.
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        throw SourceError::openFailed(path, error);
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
        ::close(fd);
        throw SourceError::notASource(path, st.st_mode);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // A regular file's size comes from st_size. For a device, geometry replaces it when the query
    // succeeds.
    uint64_t size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
    int64_t blockSize = 512;
    bool isDevice = false;
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
        if (auto g = deviceGeometry(fd)) {
            size = g->size;
            blockSize = g->blockSize;
        }
        sovanta_set_nocache(fd);
        isDevice = true;
    }
    // The display name is the file name, with no BSD name and no detach action. isDevice is true
    // only for block or character nodes.
    return std::make_shared<DiskSource>(fd, path, fs::path(path).filename().string(), size,
                                        std::max<int64_t>(blockSize, 512), isDevice, std::nullopt, nullptr, options);
}

}  // namespace SourceOpener

}  // namespace sovanta
