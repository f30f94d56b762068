#include "SovantaCore/Imaging/MapFit.h"

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>

#include "SovantaCore/FileKind.h"
#include "SovantaCore/Files.h"
#include "SovantaCore/Texts.h"

namespace sovanta {

namespace {

using Status = RangeMap::Status;

}  // namespace

MapFit::Image MapFit::imageAt(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    Image image{true, std::nullopt, st.st_mode & S_IFMT};
    if (S_ISREG(st.st_mode) && st.st_size >= 0) image.size = static_cast<uint64_t>(st.st_size);
    return image;
}

MapFit MapFit::decide(const std::optional<SourceIdentity>& identity, uint64_t sourceSize, int folder,
                      const std::string& mapName, const Image& image) {
    MapFit fit;
    fit.identity = identity;
    fit.map = std::make_shared<RangeMap>(sourceSize);
    // A FIFO, a socket or a folder under either name is refused before
    // anything opens it: a FIFO would hold the copy until something wrote
    // into it, and a folder is not a file to copy into.
    if (image.exists && image.type != 0 && !S_ISREG(image.type) && !S_ISBLK(image.type)) {
        fit.kind = Kind::imageNotAFile;
        fit.wrongType = image.type;
        return fit;
    }
    if (struct stat st {}; ::fstatat(folder, mapName.c_str(), &st, 0) == 0 && !S_ISREG(st.st_mode)) {
        fit.kind = Kind::mapNotAFile;
        fit.wrongType = st.st_mode & S_IFMT;
        return fit;
    }
    const bool mapExists = Files::exists(folder, mapName);
    if (!image.exists) {
        if (mapExists) fit.kind = Kind::withoutImage;
        return fit;
    }
    auto read = RangeMap::read(folder, mapName, sourceSize, &fit.recorded);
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
    fit.kind = fit.recorded.identity && identity && *fit.recorded.identity != *identity ? Kind::otherSource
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
        return "Map-filen " + mapName + " hører til en anden kilde (" +
               (recorded.identity ? recorded.identity->description() : std::string()) + ") end denne (" +
               (identity ? identity->description() : std::string()) + "). Vælg et andet filnavn.";
    case Kind::fileWithoutMap:
        return "Billedfilen findes allerede uden map-fil og overskrives ikke: " + imagePath + ". Vælg et andet filnavn.";
    case Kind::imageNotAFile:
        return imageTypeProblem(imagePath, wrongType);
    case Kind::mapNotAFile:
        return "Map-filen " + mapName + " er " + fileKindText(wrongType) +
               ", ikke en almindelig fil, og kan ikke bruges. Vælg et andet filnavn.";
    case Kind::fresh:
    case Kind::resumes:
    case Kind::unreadable:
    case Kind::withoutImage:
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> MapFit::imageTypeProblem(const std::string& imagePath, mode_t type) {
    if (S_ISREG(type) || S_ISBLK(type)) return std::nullopt;
    return "Billedfilen " + imagePath + " er " + fileKindText(type) +
           ", ikke en almindelig fil eller en disk, og kan ikke bruges. Vælg et andet filnavn.";
}

std::optional<std::string> MapFit::notice() const {
    if (notHeld == 0) return std::nullopt;
    return "Billedfilen rummer ikke alt, hvad map-filen siger er kopieret: " + byteCount(notHeld) +
           " ligger efter billedets ende og kopieres igen.";
}

}  // namespace sovanta
