// Pictures decoded for thumbnails and previews, within bounds on the bytes
// read, the pixels decoded and the memory they take, with what a picture that
// gives no image says of its file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QImage>

#include "SovantaApp/PreviewQueue.h"
#include "SovantaCore/Binary.h"

namespace sovanta::app {

namespace Preview {

// A file longer than this is decoded from its head alone, this many bytes.
inline constexpr int64_t thumbnailReadLimit = 50331648;  // 48 MiB
// The largest picture decoded for a thumbnail or a preview, in pixels, and the
// most memory its decoded pixels may take. One such picture is decoded at a time.
inline constexpr int64_t largestPicture = 250000000;
inline constexpr int64_t largestPictureBytes = 2147483648;  // 2 GiB
// A file up to this long is read whole, as formats that keep their directory
// after the pixels (TIFF) need: the largest picture decoded, stored without
// compression at 16 bits for each of four channels, fits, and no healthy
// picture that a preview decodes is longer. A longer file is decoded from its
// head. Such a read and its decode take their turn with the large decodes.
inline constexpr uint64_t pictureReadLimit = 2000000000;

// What a picture that gave no image says of its file: nothing (a kind no
// decoder here reads, or nothing was tried), that it is damaged (its whole
// bytes did not decode), or that it is too large to show (more pixels, or
// more memory, than a preview decodes, or only its head was read and that
// did not decode), which says nothing of its bytes.
enum class Verdict { none, damaged, tooLarge };

// A picture's file: its length, its lower-cased extension, and a reader of
// its first bytes (it gives the first `count`, fewer only at the file's end,
// or where `wanted` said no as it read).
struct PictureFile {
    using StillWanted = std::function<bool()>;
    uint64_t size = 0;
    std::string extension;
    std::function<Bytes(uint64_t count, const StillWanted& wanted)> read;

    // The file of these bytes.
    static PictureFile of(Bytes bytes, std::string extension = {});
    // A file on this machine (a temporary copy), its extension from its name.
    static PictureFile at(const std::string& path);
};

// What decoding a picture gave: its image, or none with the verdict, or none
// because it was cut short, which says nothing of the file.
struct Decoded {
    enum class Cut {
        no,
        stopped,       // its picture was no longer wanted
        gaveWay,       // it gave its place up to more urgent work before it began
        waitsForTurn,  // it waits off its thread for the turn of the large decodes
    };
    std::optional<QImage> image;
    Verdict verdict = Verdict::none;
    Cut cut = Cut::no;
};

// How the queue's run of a decode cut short this way ends when the decode
// runs again later (it gave way, or waits for the turn): none when it does not.
std::optional<Background::Ran> runsAgain(Decoded::Cut cut);

// The picture scaled to its longer side at most maxPixel (a smaller picture
// keeps its size), upright by its orientation. The file is read whole up to
// pictureReadLimit, its head beyond. HEIF and HEIC go through libheif, the
// rest through Qt's readers: JPEG decoded straight at about the asked size,
// other kinds at full size within the bounds above. A decode stops where it
// can once its picture is no longer wanted: while it waits for its turn
// among the large ones, between the pieces of its bytes, and as Qt's readers
// read them (libheif decodes to the end). At the same places a decode that
// holds that turn gives it up to more urgent work that runs and waits for it
// (the selected picture): it is cut short as one that gave way, and runs
// again later. Blocking: run it on the preview queue.
Decoded decodePicture(const PictureFile& file, int maxPixel, const Background::Interruptions& interruptions = {});

// A seam for tests: called as a decode begins to decode pixels (its bytes
// read, its turn among the large ones taken), with the file and the size
// asked for. A test may hold a decode there to see it running, however fast
// the machine is. Set while no decode runs.
inline std::function<void(const PictureFile& file, int maxPixel)> decodeBegins;

// A seam for tests: called between the pieces a decode reads (its file's and,
// as Qt's readers read them, its bytes'), with the file, the size asked for
// and whether the decode goes on there. A test may hold a decode there, as a
// long read would, until it is released or would stop or give way. Set while
// no decode runs.
inline std::function<void(const PictureFile& file, int maxPixel, const std::function<bool()>& goesOn)>
    betweenPieces;

// Raises the allocation limit of Qt's image readers (256 MB by default,
// process-wide) above the bounds here, as they refuse a picture over it as
// they refuse damaged bytes. Called once at the program's start, before any
// decode: the limit is not written while readers run.
void setDecodingLimits();
// The allocation limit setDecodingLimits sets, in megabytes.
int allocationLimitMegabytes();

}  // namespace Preview

}  // namespace sovanta::app
