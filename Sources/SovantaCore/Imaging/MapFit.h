// Whether the mapfile beside an image describes this source and what the
// image holds: the one decision of whether a copy resumes, begins afresh or
// may not begin, made for the imager's run and for the imaging sheet alike.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/types.h>

#include "SovantaCore/Imaging/SourceIdentity.h"
#include "SovantaCore/Imaging/RangeMap.h"

namespace sovanta {

struct MapFit {
    enum class Kind {
        fresh,           // no mapfile: a new copy
        resumes,         // the map is this source's: the copy goes on from it
        otherSource,     // the map names another source of the same size: only with the user's word
        otherSize,       // the map is of a source of another size: the image is no copy of this one
        unreadable,      // a mapfile that does not read: kept aside, the copy begins afresh
        withoutImage,    // a mapfile whose image is gone: kept aside, the copy begins afresh
        fileWithoutMap,  // a file with bytes in it and no mapfile: not ours to overwrite
        imageNotAFile,   // the image's path holds neither a regular file nor a block device (a FIFO, a folder)
        mapNotAFile,     // the mapfile's path holds no regular file
    };
    // What is at the image's path when the decision is made.
    struct Image {
        bool exists = false;
        // Its length, for a regular file; none for a device or another kind
        // of file, whose length says nothing of what it holds.
        std::optional<uint64_t> size;
        // Its type (st_mode & S_IFMT); 0 when not known.
        mode_t type = 0;
    };

    Kind kind = Kind::fresh;
    // The map a copy starts from: the mapfile's with the finished bytes the
    // image does not hold counted untried again, or all untried.
    std::shared_ptr<RangeMap> map;
    // What the mapfile records of its source.
    RangeMap::Recorded recorded;
    // This source's identity, as a mapfile records it; none when unknown.
    std::optional<SourceIdentity> identity;
    // The type (st_mode & S_IFMT) of the file of the wrong kind, for
    // imageNotAFile and mapNotAFile.
    mode_t wrongType = 0;
    // Bytes the mapfile calls copied that lie beyond the image's end (all of
    // them, when the image is new or empty): they are copied again.
    uint64_t notHeld = 0;

    // source: its identity (none when unknown: then no other source is
    // told) and size; mapName: the mapfile beside the image, in the open
    // folder (AT_FDCWD: a path). Reads no file that is not a regular one.
    static MapFit decide(const std::optional<SourceIdentity>& identity, uint64_t sourceSize, int folder,
                         const std::string& mapName, const Image& image);
    static MapFit decide(const std::optional<SourceIdentity>& identity, uint64_t sourceSize,
                         const std::string& mapPath, const Image& image) {
        return decide(identity, sourceSize, AT_FDCWD, mapPath, image);
    }
    // What is at path now.
    static Image imageAt(const std::string& path);

    // Some byte of the source has been tried already, by this map.
    bool resumes() const;
    // Why a copy may not use the image at imagePath, or none.
    // acceptOtherSource: the user has said that the map's other source is
    // this one.
    std::optional<std::string> problem(const std::string& imagePath, bool acceptOtherSource) const;
    // Why a file of this type (st_mode) cannot take an image, or none for a
    // regular file or a block device.
    static std::optional<std::string> imageTypeProblem(const std::string& imagePath, mode_t type);
    // What the user should know before the copy goes on (copied bytes the
    // image lacks), or none.
    std::optional<std::string> notice() const;
};

}  // namespace sovanta
