#include "SovantaApp/PreviewPictures.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <QBuffer>
#include <QImageReader>
#include <libheif/heif.h>

namespace sovanta::app {

namespace Preview {

namespace {

using Background::Interruptions;
using Cut = Decoded::Cut;

// Decodes whose bytes or pixels take more than this go one at a time.
constexpr int64_t largeDecodeBytes = 67108864;  // 64 MiB

// The turn among the large decodes. A decode that waits for it stops waiting
// when its picture is no longer wanted, gives its place up when more urgent
// work waits for its thread, and leaves a free turn to more urgent work that
// runs on the other thread. One that finds it held waits off its thread when
// its queue lets it (Interruptions::waitsOffThread), and on it otherwise.
class LargeTurn {
public:
    static LargeTurn& shared() {
        static LargeTurn instance;
        return instance;
    }
    Cut take(const Interruptions& interruptions) {
        for (;;) {
            // Asked before the turn is taken too: a turn given back as the
            // picture was left goes to a picture still wanted.
            if (!interruptions.stillWanted()) return Cut::stopped;
            if (interruptions.shouldGiveWay()) return Cut::gaveWay;
            // A free turn is left a while to more urgent work that runs (the
            // selected picture, read before it asks for the turn).
            const bool letPass = interruptions.shouldLetPass();
            std::unique_lock guard(lock_);
            // The queue takes it again once the turn is given back; until
            // then it is not among those that wait here.
            if (taken_ && interruptions.waitsOffThread) return Cut::waitsForTurn;
            const Waiting counted(waiting_);
            if (!taken_ && !letPass) {
                taken_ = true;
                return Cut::no;
            }
            if (!taken_) {
                freed_.wait_for(guard, std::chrono::milliseconds(10));
                continue;
            }
            // Woken when the turn is given back; the wait is bounded so that
            // the questions above are asked again meanwhile.
            freed_.wait_for(guard, std::chrono::milliseconds(10), [this] { return !taken_; });
        }
    }
    // Whether a decode waits for the turn; asked between each piece a decode
    // reads, so without the lock.
    bool waitedFor() const { return waiting_.load() > 0; }
    void giveBack() {
        {
            std::lock_guard guard(lock_);
            taken_ = false;
        }
        freed_.notify_all();
        Background::largeTurnGivenBack();
    }

private:
    // A decode counted among those that wait while it asks for the turn.
    struct Waiting {
        explicit Waiting(std::atomic<int>& count) : count_(count) { ++count_; }
        ~Waiting() { --count_; }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        std::atomic<int>& count_;
    };

    std::mutex lock_;
    std::condition_variable freed_;
    bool taken_ = false;
    std::atomic<int> waiting_ = 0;  // decodes asking for the turn now
};

// The turn a decode holds, given back when the decode ends.
class Turn {
public:
    Turn() = default;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
        if (held_) LargeTurn::shared().giveBack();
    }
    bool held() const { return held_; }
    // Takes the turn unless it is held already; what cut the wait short, if anything.
    Cut take(const Interruptions& interruptions) {
        if (held_) return Cut::no;
        const Cut cut = LargeTurn::shared().take(interruptions);
        held_ = cut == Cut::no;
        return cut;
    }

private:
    bool held_ = false;
};

// Whether a decode goes on, asked between the pieces it reads: not once its
// picture is no longer wanted, nor once it holds the turn of the large
// decodes while more urgent work runs and waits for that turn (it gives way).
class Pieces {
public:
    Pieces(const PictureFile& file, int maxPixel, const Turn& turn, const Interruptions& interruptions)
        : file_(file), maxPixel_(maxPixel), turn_(turn), interruptions_(interruptions) {}
    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;

    bool goOn() {
        if (betweenPieces) betweenPieces(file_, maxPixel_, [this] { return goesOn(); });
        return goesOn();
    }
    // What cut the decode short, where it was; Cut::no where it went on.
    Cut cut() const {
        if (gaveWay_) return Cut::gaveWay;
        return interruptions_.stillWanted() ? Cut::no : Cut::stopped;
    }

private:
    bool goesOn() {
        if (gaveWay_ || !interruptions_.stillWanted()) return false;
        gaveWay_ = turn_.held() && LargeTurn::shared().waitedFor() && interruptions_.shouldLetPass();
        return !gaveWay_;
    }

    const PictureFile& file_;
    const int maxPixel_;
    const Turn& turn_;
    const Interruptions& interruptions_;
    bool gaveWay_ = false;
};

// The bytes as a device that stops giving them where the decode does not go
// on: Qt's readers then end as at a file cut short.
class WantedBytes : public QBuffer {
public:
    WantedBytes(QByteArray* data, Pieces& pieces) : QBuffer(data), pieces_(pieces) {}

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        if (!pieces_.goOn()) return -1;
        return QBuffer::readData(data, maxSize);
    }

private:
    Pieces& pieces_;
};

void announce(const PictureFile& file, int maxPixel) {
    if (decodeBegins) decodeBegins(file, maxPixel);
}

// A width and a height of at most INT_MAX each: their product fits.
int64_t pixelCount(QSize size) { return static_cast<int64_t>(size.width()) * size.height(); }

// The memory a picture of this size takes as the reader decodes it and as it
// is then scaled: a picture of fewer than 32 bits a pixel is made true
// colour before it is scaled. An unknown format counts as 64 bits a pixel.
// Only for a picture of at most largestPicture pixels, whose bytes fit.
int64_t memoryNeeded(QSize size, QImage::Format format) {
    const int64_t pixels = pixelCount(size);
    const int bits = format == QImage::Format_Invalid ? 64 : QImage::toPixelFormat(format).bitsPerPixel();
    int64_t bytes = pixels * std::max(bits, 1) / 8 + static_cast<int64_t>(size.height()) * 4;
    if (bits < 32) bytes += pixels * 4;
    return bytes;
}

// The size that keeps the longer side within maxPixel, or the size itself.
QSize fitted(QSize size, int maxPixel) {
    int longer = std::max(size.width(), size.height());
    if (longer <= maxPixel) return size;
    double scale = static_cast<double>(maxPixel) / longer;
    return {std::max(1, static_cast<int>(std::lround(size.width() * scale))),
            std::max(1, static_cast<int>(std::lround(size.height() * scale)))};
}

QImage scaledDown(const QImage& image, int maxPixel) {
    QSize target = fitted(image.size(), maxPixel);
    if (target == image.size()) return image;
    // Qt scales 1-bit and palette images without their colours: those go to true colour first.
    if (image.depth() < 32)
        return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32)
            .scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// A HEIF or HEIC picture (the libheif readers), within the same bounds.
Decoded decodeHEIF(const PictureFile& file, const Bytes& bytes, int maxPixel, Turn& turn,
                   const Interruptions& interruptions) {
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), heif_context_free);
    if (!context) return {};
    if (heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr).code !=
        heif_error_Ok)
        return {};
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) return {};
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle,
                                                                                   heif_image_handle_release);
    int bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
    bool deep = bits > 8;
    // Decoded as 8 or 16 bits a channel, a deeper one then made 8 bits.
    const QSize size(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()));
    if (size.isEmpty()) return {};
    if (pixelCount(size) > largestPicture) return {std::nullopt, Verdict::tooLarge};
    const int64_t bytesNeeded = pixelCount(size) * (deep ? 12 : 4);
    if (bytesNeeded > largestPictureBytes) return {std::nullopt, Verdict::tooLarge};
    if (bytesNeeded > largeDecodeBytes)
        if (Cut cut = turn.take(interruptions); cut != Cut::no) return {std::nullopt, Verdict::none, cut};
    announce(file, maxPixel);
    heif_image* rawImage = nullptr;
    // Decoding applies the stored rotation and mirroring.
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                          deep ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA, nullptr)
            .code !=
        heif_error_Ok)
        return {};
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!pixels || width <= 0 || height <= 0) return {};
    QImage wrapped(pixels, width, height, stride, QImage::Format_RGBA8888);
    // Deeper images (10 or 12 bits) come as 16-bit little-endian channels.
    QImage eightBit;
    if (deep) {
        eightBit = QImage(width, height, QImage::Format_RGBA8888);
        if (eightBit.isNull()) return {};
        int shift = std::max(bits - 8, 0);
        for (int y = 0; y < height; ++y) {
            auto* in = reinterpret_cast<const uint8_t*>(pixels + static_cast<ptrdiff_t>(y) * stride);
            uint8_t* out = eightBit.scanLine(y);
            for (int x = 0; x < width * 4; ++x) {
                unsigned value = static_cast<unsigned>(in[2 * x]) | (static_cast<unsigned>(in[2 * x + 1]) << 8);
                out[x] = static_cast<uint8_t>(std::min(255u, value >> shift));
            }
        }
        wrapped = eightBit;
    }
    // scaledDown copies when it scales; a kept size needs its own copy of the pixels.
    QImage result = scaledDown(wrapped, maxPixel);
    if (result.constBits() == wrapped.constBits()) result = wrapped.copy();
    if (result.isNull()) return {};
    return {result};
}

// Whether a decoder for the kind of these bytes, or else of the kind the
// extension names, is at hand: when the bytes do not decode, the file is then
// damaged; without one, its kind cannot be shown.
bool hasDecoder(const Bytes& bytes, const std::string& extension) {
    // A decoder that knows the bytes: they are of its kind, and did not decode.
    if (!bytes.empty()) {
        if (heif_check_filetype(bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 64))) ==
            heif_filetype_yes_supported)
            return true;
        QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<qsizetype>(std::min<size_t>(bytes.size(), 4096)));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        if (!QImageReader::imageFormat(&buffer).isEmpty()) return true;
    }
    // Bytes that no decoder knows, named as a kind that one decodes.
    if (extension == "heic" || extension == "heif") return heif_have_decoder_for_format(heif_compression_HEVC) != 0;
    if (extension == "avif") return heif_have_decoder_for_format(heif_compression_AV1) != 0;
    static const QList<QByteArray> formats = QImageReader::supportedImageFormats();
    return formats.contains(QByteArray::fromStdString(extension));
}

// The bytes' picture, or none with tooLarge when it is over the bounds; none
// with no verdict when they do not decode.
Decoded decodeBytes(const PictureFile& file, const Bytes& bytes, int maxPixel, Turn& turn,
                    const Interruptions& interruptions) {
    if (heif_check_filetype(bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 64))) ==
        heif_filetype_yes_supported)
        return decodeHEIF(file, bytes, maxPixel, turn, interruptions);

    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size()));
    Pieces pieces(file, maxPixel, turn, interruptions);
    WantedBytes buffer(&data, pieces);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);  // the format from the bytes alone
    reader.setAutoTransform(true);
    // Bytes cut off as the header is read say nothing of the file.
    if (!reader.canRead()) return {std::nullopt, Verdict::none, pieces.cut()};
    // JPEG decodes straight at about the thumbnail's size (the size is taken
    // before the orientation turns it, which keeps the longer side). Other
    // readers only scale after decoding, and lose the colours of a palette
    // image when they do: those are decoded whole, within the bounds, and
    // scaled here. The pixels are counted before anything is multiplied by
    // them: a forged header may claim 2^31 - 1 of each side.
    const QSize size = reader.size();
    const bool scaledWhileDecoding = reader.format() == "jpeg" && size.isValid();
    if (scaledWhileDecoding) {
        reader.setScaledSize(fitted(size, maxPixel));
    } else if (size.isValid()) {
        if (pixelCount(size) > largestPicture) return {std::nullopt, Verdict::tooLarge};
        const int64_t bytesNeeded = memoryNeeded(size, reader.imageFormat());
        // The readers' own limit (none when 0) is set at the start above the
        // bounds; were it lower, its refusal would read as damaged bytes.
        const int readersLimit = QImageReader::allocationLimit();
        if (bytesNeeded > largestPictureBytes ||
            (readersLimit > 0 && bytesNeeded / 1048576 >= static_cast<int64_t>(readersLimit)))
            return {std::nullopt, Verdict::tooLarge};
        if (bytesNeeded > largeDecodeBytes)
            if (Cut cut = turn.take(interruptions); cut != Cut::no) return {std::nullopt, Verdict::none, cut};
    } else if (Cut cut = turn.take(interruptions); cut != Cut::no) {
        return {std::nullopt, Verdict::none, cut};
    }
    announce(file, maxPixel);
    QImage image = reader.read();
    // A reader whose bytes were cut off may still give what it had decoded:
    // a picture no longer wanted, or one that gave way, gives nothing, never
    // part of itself.
    if (Cut cut = pieces.cut(); cut != Cut::no) return {std::nullopt, Verdict::none, cut};
    if (image.isNull()) return {};
    // Scaled while the turn is held: the decoded pixels are still in memory.
    return {scaledDown(image, maxPixel)};
}

}  // namespace

PictureFile PictureFile::of(Bytes bytes, std::string extension) {
    auto shared = std::make_shared<const Bytes>(std::move(bytes));
    return {shared->size(), std::move(extension), [shared](uint64_t count, const PictureFile::StillWanted&) {
                return Bytes(shared->begin(), shared->begin() + static_cast<ptrdiff_t>(
                                                                    std::min<uint64_t>(count, shared->size())));
            }};
}

PictureFile PictureFile::at(const std::string& path) {
    std::error_code error;
    const uint64_t size = std::filesystem::file_size(path, error);
    std::string extension = std::filesystem::path(path).extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return {error ? 0 : size, std::move(extension), [path](uint64_t count, const PictureFile::StillWanted& wanted) {
                std::ifstream in(path, std::ios::binary);
                if (!in) return Bytes();
                Bytes bytes(static_cast<size_t>(count));
                // In pieces, asking between them whether the picture is still wanted.
                constexpr uint64_t piece = 16777216;
                uint64_t done = 0;
                while (done < count && (!wanted || wanted())) {
                    const uint64_t part = std::min(piece, count - done);
                    in.read(reinterpret_cast<char*>(bytes.data()) + done, static_cast<std::streamsize>(part));
                    const auto got = static_cast<uint64_t>(std::max<std::streamsize>(in.gcount(), 0));
                    done += got;
                    if (got < part) break;
                }
                bytes.resize(static_cast<size_t>(done));
                return bytes;
            }};
}

Decoded decodePicture(const PictureFile& file, int maxPixel, const Interruptions& interruptions) {
    maxPixel = std::max(maxPixel, 1);
    if (file.size == 0 || !file.read) return {};
    const uint64_t count = file.size <= pictureReadLimit ? file.size : static_cast<uint64_t>(thumbnailReadLimit);
    // A long read keeps its bytes in memory until the decode has ended: one at a time.
    Turn turn;
    if (count > static_cast<uint64_t>(largeDecodeBytes))
        if (Cut cut = turn.take(interruptions); cut != Cut::no) return {std::nullopt, Verdict::none, cut};
    Pieces pieces(file, maxPixel, turn, interruptions);
    const Bytes bytes = file.read(count, [&pieces] { return pieces.goOn(); });
    if (Cut cut = pieces.cut(); cut != Cut::no) return {std::nullopt, Verdict::none, cut};
    if (bytes.empty()) return {};
    Decoded decoded = decodeBytes(file, bytes, maxPixel, turn, interruptions);
    if (decoded.image || decoded.verdict != Verdict::none || decoded.cut != Cut::no) return decoded;
    // A reader cut short by a picture no longer wanted says nothing of the file.
    if (!interruptions.stillWanted()) return {std::nullopt, Verdict::none, Cut::stopped};
    // Bytes that did not decode: a kind without a decoder here says nothing
    // of the file; a part of a file that did not decode says nothing either,
    // as what the decoder needs may lie after it (a TIFF's directory does).
    if (!hasDecoder(bytes, file.extension)) return {};
    return {std::nullopt, bytes.size() >= file.size ? Verdict::damaged : Verdict::tooLarge};
}

std::optional<Background::Ran> runsAgain(Decoded::Cut cut) {
    switch (cut) {
    case Cut::gaveWay: return Background::Ran::gaveWay;
    case Cut::waitsForTurn: return Background::Ran::waitsForTurn;
    case Cut::no:
    case Cut::stopped: break;
    }
    return std::nullopt;
}

int allocationLimitMegabytes() { return static_cast<int>(largestPictureBytes / 1048576) + 64; }

void setDecodingLimits() {
    // 0 is no limit at all, as the person may have set it.
    const int limit = QImageReader::allocationLimit();
    if (limit > 0 && limit < allocationLimitMegabytes())
        QImageReader::setAllocationLimit(allocationLimitMegabytes());
}

}  // namespace Preview

}  // namespace sovanta::app
