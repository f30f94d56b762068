// The work the gallery and the preview pane need done away from the GUI
// thread: thumbnails of pictures decoded into one process-wide cache, with the
// verdict of each picture that gave none, and temporary copies of single files
// (PreviewCopies.h). The decoding itself is in PreviewPictures.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "SovantaApp/PreviewCopies.h"
#include "SovantaApp/PreviewPictures.h"
#include "SovantaApp/Threads.h"
#include "SovantaCore/DiskSource.h"
#include "SovantaCore/Model.h"

namespace sovanta::app {

namespace Preview {

inline constexpr int cacheLimit = 600;
inline constexpr int smallLimit = 400;  // requests up to this many pixels are small
inline constexpr int galleryPixels = 320;
inline constexpr int panePixels = 900;

// The 22 lower-case extensions thumbnails are made for, in their order.
const std::vector<std::string>& thumbnailExtensions();
// Whether the node's lower-cased extension is one of them.
bool hasThumbnailExtension(const FileNode& node);

// The cache key of a request: id × 10, plus 1 for a large request.
int64_t cacheKey(int64_t nodeID, int maxPixel);
// The cached image under a key, if any. Safe on any thread.
std::optional<QImage> cached(int64_t key);
// What the node's picture said when it gave no thumbnail: none until then.
// A file once found damaged stays so. Safe on any thread.
Verdict verdict(int64_t nodeID);

// The node's picture as decodePicture gives it; none for a folder, an empty
// file, another extension, or a picture that gives no image (then its
// verdict is kept). Blocking: run it on the preview queue.
std::optional<QImage> thumbnail(const FileNode& node, DiskSource& source, int maxPixel);
// The same, cut short where the interruptions say (a decode cut short keeps
// no verdict and puts nothing in the cache), with what the decode gave.
Decoded thumbnail(const FileNode& node, DiskSource& source, int maxPixel,
                  const Background::Interruptions& interruptions);

}  // namespace Preview

}  // namespace sovanta::app
