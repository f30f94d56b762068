// Helpers of the previews' tests: large pictures, and a hold of the gallery's
// decodes between the pieces they read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <QBuffer>
#include <QColor>
#include <QImage>

#include "SovantaApp/Preview.h"
#include "SovantaApp/PreviewPictures.h"
#include "SovantaApp/Threads.h"
#include "SovantaCore/Binary.h"

namespace sovanta::test {

// A picture of one colour, width by height, in the format ("PNG", "JPG").
inline Bytes flatPicture(int width, int height, const QColor& colour, const char* format) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return Bytes(bytes.begin(), bytes.end());
}

// A picture of one colour with more pixels than a decode may take outside
// the turn of the large ones (64 MiB decoded), yet a small file; each index
// gives its own height, so each picture has a length of its own.
inline Bytes largeFlatPicture(int index) {
    return flatPicture(4200, 4100 + 20 * index, QColor::fromHsv(index * 60 % 360, 200, 200), "PNG");
}

// A small picture of one colour (a JPEG of some 2 KB), its colour by index.
inline Bytes smallPhoto(int index) {
    return flatPicture(160, 120, QColor::fromHsv(index * 37 % 360, 180, 220), "JPG");
}

// Holds each of the gallery's decodes between the pieces it reads once it
// has begun to decode pixels (holding the turn of the large decodes, for a
// large picture), until release(), or until the decode would not go on there
// (it stops or gives way): a gallery decode the test wants running is
// running, however fast the machine is. Only the files that holds says yes to
// are held (all when empty). Notes the length of each file held.
class GalleryDecodeHold {
public:
    explicit GalleryDecodeHold(std::function<bool(const app::Preview::PictureFile&)> holds = {})
        : holds_(std::move(holds)) {
        app::Preview::decodeBegins = [](const app::Preview::PictureFile&, int maxPixel) {
            decoding() = maxPixel == app::Preview::galleryPixels;
        };
        app::Preview::betweenPieces = [this](const app::Preview::PictureFile& file, int maxPixel,
                                             const std::function<bool()>& goesOn) {
            if (maxPixel != app::Preview::galleryPixels || !decoding()) return;
            if (holds_ && !holds_(file)) return;
            std::unique_lock guard(lock_);
            if (released_) return;
            held_.push_back(file.size);
            while (!released_ && goesOn()) changed_.wait_for(guard, std::chrono::milliseconds(2));
            decoding() = false;
        };
    }
    ~GalleryDecodeHold() {
        release();
        app::Background::previewQueue().waitForDone();
        app::Preview::decodeBegins = nullptr;
        app::Preview::betweenPieces = nullptr;
    }
    GalleryDecodeHold(const GalleryDecodeHold&) = delete;
    GalleryDecodeHold& operator=(const GalleryDecodeHold&) = delete;
    void release() {
        std::lock_guard guard(lock_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<uint64_t> held() {
        std::lock_guard guard(lock_);
        return held_;
    }

private:
    // Whether the decode on this thread decodes the gallery's pixels.
    static bool& decoding() {
        static thread_local bool value = false;
        return value;
    }
    const std::function<bool(const app::Preview::PictureFile&)> holds_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<uint64_t> held_;
    bool released_ = false;
};

}  // namespace sovanta::test
