#include "SovantaCore/Imaging/MapFit.h"

#include "SovantaCore/Files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "SovantaCore/Texts.h"

namespace sovanta {

namespace {

using Status = RangeMap::Status;

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// The serial number the kernel shows of the disk whose sysfs folder is
// given: a virtio or NVMe disk's own file, or the unit serial number page of
// a SCSI or ATA disk (a four-byte header, then the number).
std::string serialNumber(const std::string& folder) {
    for (const char* file : {"/serial", "/device/serial"}) {
        std::string serial = firstLine(folder + file);
        serial.erase(0, serial.find_first_not_of(' '));
        if (!serial.empty()) return serial;
    }
    std::ifstream page(folder + "/device/vpd_pg80", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    if (bytes.size() > 4 && static_cast<unsigned char>(bytes[1]) == 0x80) {
        const size_t length = std::min<size_t>(static_cast<unsigned char>(bytes[3]), bytes.size() - 4);
        std::string serial = bytes.substr(4, length);
        serial.erase(0, serial.find_first_not_of(' '));
        while (!serial.empty() && (serial.back() == ' ' || serial.back() == '\0')) serial.pop_back();
        if (!serial.empty()) return serial;
    }
    return firstLine(folder + "/device/wwid");
}

// The links in /dev/disk/by-id that lead to the device: they name a disk by
// model and serial number wherever and whenever it is attached.
std::string byIdName(dev_t device) {
    std::error_code error;
    std::vector<std::string> names;
    for (auto it = std::filesystem::directory_iterator("/dev/disk/by-id", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        struct stat link {};
        if (::stat(it->path().c_str(), &link) == 0 && S_ISBLK(link.st_mode) && link.st_rdev == device)
            names.push_back(it->path().filename().string());
    }
    return names.empty() ? std::string() : *std::min_element(names.begin(), names.end());
}

std::string rawIdentity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path;
    if (S_ISBLK(st.st_mode)) {
        const std::string folder =
            "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        // A loop device is the stretch of the file it shows: two devices over
        // one file at other offsets are other sources.
        std::string backing = firstLine(folder + "/loop/backing_file");
        if (!backing.empty() && backing != path) {
            std::string identity = rawIdentity(backing);
            const std::string offset = firstLine(folder + "/loop/offset");
            const std::string limit = firstLine(folder + "/loop/sizelimit");
            if (!offset.empty() && offset != "0") identity += " offset " + offset;
            if (!limit.empty() && limit != "0") identity += " sizelimit " + limit;
            return identity;
        }
        if (std::string name = byIdName(st.st_rdev); !name.empty()) return "disk " + name;
        // Without those links, the serial number the kernel shows; a
        // partition's is its disk's, with the partition's number.
        std::string partition = firstLine(folder + "/partition");
        std::string serial = serialNumber(partition.empty() ? folder : folder + "/..");
        if (!serial.empty()) return "disk serial " + serial + (partition.empty() ? "" : " partition " + partition);
        return "device " + path;
    }
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    return "file " + (error ? path : canonical.string());
}

}  // namespace

std::string sourceIdentity(const std::string& path) {
    // One line in the mapfile, whatever the name holds, and the same text
    // when it is read back.
    std::string identity = rawIdentity(path);
    for (char& c : identity)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return identity;
}

std::string describeIdentity(const std::string& identity) {
    auto after = [&](const std::string& word) { return identity.substr(word.size()); };
    if (identity.starts_with("file ")) {
        std::string rest = after("file ");
        std::string limit, offset;
        if (auto at = rest.rfind(" sizelimit "); at != std::string::npos) {
            limit = rest.substr(at + 11);
            rest.erase(at);
        }
        if (auto at = rest.rfind(" offset "); at != std::string::npos) {
            offset = rest.substr(at + 8);
            rest.erase(at);
        }
        std::string text = "filen " + rest;
        if (!offset.empty()) text += " fra byte " + offset;
        if (!limit.empty()) text += (offset.empty() ? " med " : ", ") + limit + " bytes";
        return text;
    }
    if (identity.starts_with("disk serial ")) return "disken med serienummer " + after("disk serial ");
    if (identity.starts_with("disk ")) return "disken " + after("disk ");
    if (identity.starts_with("device ")) return "enheden " + after("device ");
    return identity;
}

MapFit::Image MapFit::imageAt(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    Image image{true, std::nullopt};
    if (S_ISREG(st.st_mode) && st.st_size >= 0) image.size = static_cast<uint64_t>(st.st_size);
    return image;
}

MapFit MapFit::decide(const std::string& identity, uint64_t sourceSize, const std::string& mapPath,
                      const Image& image) {
    MapFit fit;
    fit.identity = identity;
    fit.map = std::make_shared<RangeMap>(sourceSize);
    const bool mapExists = Files::exists(mapPath);
    if (!image.exists) {
        if (mapExists) fit.kind = Kind::withoutImage;
        return fit;
    }
    auto read = RangeMap::read(mapPath, sourceSize, &fit.recorded);
    if (!read) {
        // An empty file is a new image; one with bytes in it and no mapfile
        // is not an earlier copy of ours: copying into it would overwrite it
        // and keep its old tail.
        if (mapExists)
            fit.kind = Kind::unreadable;
        else if (image.size != uint64_t{0})
            fit.kind = Kind::fileWithoutMap;
        return fit;
    }
    // A mapfile of another size describes an image of other bytes; one
    // without a recorded size (GNU ddrescue's) covers its source's whole size.
    if (fit.recorded.size.value_or(fit.recorded.extent) != sourceSize) {
        fit.kind = Kind::otherSize;
        return fit;
    }
    fit.kind = fit.recorded.identity && !identity.empty() && *fit.recorded.identity != identity ? Kind::otherSource
                                                                                                : Kind::resumes;
    // The image holds no byte beyond its end, whatever the map says (a file
    // cut short, emptied, or copied elsewhere in part): those are copied again.
    if (image.size) {
        for (const RangeMap::Block& block : read->snapshot()) {
            if (block.status != Status::finished || block.end() <= *image.size) continue;
            const uint64_t from = std::max(block.pos, *image.size);
            fit.notHeld += block.end() - from;
            read->set(from, block.end() - from, Status::nonTried);
        }
    }
    fit.map = read;
    return fit;
}

bool MapFit::resumes() const { return map && map->total(Status::nonTried) < map->size; }

std::optional<std::string> MapFit::problem(const std::string& imagePath, bool acceptOtherSource) const {
    const std::string mapName = Files::nameOf(mapFileOf(imagePath));
    switch (kind) {
    case Kind::otherSize:
        return "Map-filen " + mapName + " hører til en kilde på " +
               byteCount(recorded.size.value_or(recorded.extent)) + ", men denne kilde er på " +
               byteCount(map->size) + ". Billedet er ikke en kopi af den; vælg et andet filnavn.";
    case Kind::otherSource:
        if (acceptOtherSource) return std::nullopt;
        return "Map-filen " + mapName + " hører til en anden kilde (" + describeIdentity(recorded.identity.value_or("")) +
               ") end denne (" + describeIdentity(identity) + "). Vælg et andet filnavn.";
    case Kind::fileWithoutMap:
        return "Billedfilen findes allerede uden map-fil og overskrives ikke: " + imagePath + ". Vælg et andet filnavn.";
    case Kind::fresh:
    case Kind::resumes:
    case Kind::unreadable:
    case Kind::withoutImage:
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> MapFit::notice() const {
    if (notHeld == 0) return std::nullopt;
    return "Billedfilen rummer ikke alt, hvad map-filen siger er kopieret: " + byteCount(notHeld) +
           " ligger efter billedets ende og kopieres igen.";
}

}  // namespace sovanta
