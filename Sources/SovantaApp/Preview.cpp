/*
 * Makes thumbnails of pictures: a request is first looked up in a process-wide image cache keyed
 * by node and size class, then folders, empty files and other extensions are turned away.
 * Otherwise the file's bytes are read on demand and handed to decodePicture. A whole image is
 * cached, and a picture that gave none leaves its verdict. The cache and the verdicts are
 * function-local statics, each behind its own mutex, so any thread may use them.
 */
#include "SovantaApp/Preview.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <QCache>

#include "SovantaCore/FileReader.h"

namespace sovanta::app {

namespace Preview {

namespace {

struct Cache {
    std::mutex lock;
    // Each image is inserted with cost 1, so the cache holds at most cacheLimit (600) images;
    // QCache owns them and deletes those it evicts.
    QCache<int64_t, QImage> images{cacheLimit};
};
Cache& cache() {
    static Cache instance;
    return instance;
}

// The verdicts of the nodes whose pictures gave no image, which any thread
// may add to and ask. Damaged is kept once given.
struct Verdicts {
    std::mutex lock;
    std::unordered_map<int64_t, Verdict> byNode;
    void record(int64_t id, Verdict verdict) {
        std::lock_guard guard(lock);
        Verdict& kept = byNode[id];
        // A later verdict never replaces damaged, so a file that once failed as damaged stays so.
        if (kept != Verdict::damaged) kept = verdict;
    }
    Verdict of(int64_t id) {
        std::lock_guard guard(lock);
        auto it = byNode.find(id);
        return it == byNode.end() ? Verdict::none : it->second;
    }
};
Verdicts& verdicts() {
    static Verdicts instance;
    return instance;
}

}  // namespace

const std::vector<std::string>& thumbnailExtensions() {
    static const std::vector<std::string> extensions = {"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "heic",
                                                        "heif", "webp", "avif", "cr2", "cr3", "nef", "arw", "dng",
                                                        "orf", "raf", "rw2", "pef", "srw", "psd"};
    return extensions;
}

bool hasThumbnailExtension(const FileNode& node) {
    auto& all = thumbnailExtensions();
    return std::find(all.begin(), all.end(), node.fileExtension()) != all.end();
}

// Both size classes of one node get their own key: node 37 asked at 320 pixels gives 370, and at
// 900 pixels (over smallLimit 400) gives 371.
int64_t cacheKey(int64_t nodeID, int maxPixel) { return nodeID * 10 + (maxPixel > smallLimit ? 1 : 0); }

std::optional<QImage> cached(int64_t key) {
    auto& c = cache();
    std::lock_guard guard(c.lock);
    // Returns a copy, so the image stays valid after the lock is released even if the cache evicts
    // its own.
    if (auto* image = c.images.object(key)) return *image;
    return std::nullopt;
}

Verdict verdict(int64_t nodeID) { return verdicts().of(nodeID); }

std::optional<QImage> thumbnail(const FileNode& node, DiskSource& source, int maxPixel) {
    return thumbnail(node, source, maxPixel, Background::Interruptions{}).image;
}

Decoded thumbnail(const FileNode& node, DiskSource& source, int maxPixel,
                  const Background::Interruptions& interruptions) {
    int64_t key = cacheKey(node.id, maxPixel);
    if (auto image = cached(key)) return {std::move(image)};
    if (node.isDirectory || node.size == 0) return {};
    if (!hasThumbnailExtension(node)) return {};
    const PictureFile file{node.size, node.fileExtension(),
                           [&node, &source](uint64_t count, const PictureFile::StillWanted& wanted) {
                               // In the reader's pieces, asking between them whether it is still wanted.
                               Bytes bytes;
                               if (count == 0) return bytes;
                               // The piece size is capped by the bytes wanted, so a small request
                               // is not read in full default chunks.
                               const auto chunk = static_cast<int64_t>(
                                   std::min<uint64_t>(count, static_cast<uint64_t>(FileReader::defaultChunkSize)));
                               FileReader::stream(node, source, chunk, count,
                                                  [&](const Bytes& piece) {
                                                      bytes.insert(bytes.end(), piece.begin(), piece.end());
                                                      // Returning false stops the stream once enough bytes
                                                      // are gathered or the decoder no longer wants them.
                                                      return bytes.size() < count && (!wanted || wanted());
                                                  });
                               // The last piece may overshoot the count; the surplus is dropped.
                               if (bytes.size() > count) bytes.resize(static_cast<size_t>(count));
                               return bytes;
                           }};
    Decoded decoded = decodePicture(file, maxPixel, interruptions);
    // A cut-short decode returns before any verdict or cache entry, so a cancelled request leaves
    // no trace.
    if (decoded.cut != Decoded::Cut::no) return decoded;
    if (!decoded.image) {
        if (decoded.verdict != Verdict::none) verdicts().record(node.id, decoded.verdict);
        return decoded;
    }
    auto& c = cache();
    std::lock_guard guard(c.lock);
    c.images.insert(key, new QImage(*decoded.image), 1);
    return decoded;
}

}  // namespace Preview

}  // namespace sovanta::app
