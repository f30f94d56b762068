// Thumbnails of a folder of 500 photos (12 megapixels, JPEG) at the gallery's
// size, made as the gallery makes them (on the preview queue, two at a time,
// each file read through the file reader), beside decoding the same files at
// full size the same way. The photos are made once with ImageMagick (20
// different pictures, each kept as 25 files) and kept for later runs; every
// timed pass asks for new nodes, so the thumbnail cache never answers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QBuffer>
#include <QColor>
#include <QGuiApplication>
#include <QImage>

#include "SovantaApp/Preview.h"
#include "SovantaCore/FileReader.h"

namespace fs = std::filesystem;
using namespace sovanta;
using namespace sovanta::app;

namespace {

const fs::path scratch = "/tmp/sovanta-bench-thumbnails";
constexpr int pictureCount = 20;
constexpr int copiesEach = 25;

struct Photo {
    DiskSourcePtr source;
    uint64_t size = 0;
};

const std::vector<Photo>& photos() {
    static const std::vector<Photo> all = [] {
        const fs::path folder = scratch / "photos", stamp = scratch / "complete";
        if (!fs::exists(stamp)) {
            fs::remove_all(scratch);
            fs::create_directories(folder);
            for (int i = 0; i < pictureCount; ++i) {
                // A plasma fractal with grain: detail everywhere, as in a photo.
                auto first = folder / ("IMG_" + std::to_string(1000 + i * copiesEach) + ".jpg");
                std::string command = "convert -seed " + std::to_string(i + 1) +
                                      " -size 1008x756 plasma:fractal -resize 4032x3024! -attenuate 0.6 "
                                      "+noise Gaussian -quality 90 '" + first.string() + "'";
                if (std::system(command.c_str()) != 0) {
                    std::fprintf(stderr, "ImageMagick (convert) is needed to make the photos\n");
                    std::exit(1);
                }
                for (int c = 1; c < copiesEach; ++c)
                    fs::copy_file(first, folder / ("IMG_" + std::to_string(1000 + i * copiesEach + c) + ".jpg"));
            }
            std::ofstream(stamp.string()) << "ok\n";
        }
        std::vector<Photo> out;
        for (auto& entry : fs::directory_iterator(folder))
            out.push_back({SourceOpener::openImage(entry.path().string()), entry.file_size()});
        return out;
    }();
    return all;
}

// New nodes over the photos, named as photos.
std::vector<FileNodePtr> freshNodes() {
    std::vector<FileNodePtr> nodes;
    for (auto& photo : photos())
        nodes.push_back(FileNode::make("IMG.jpg", false, photo.size, EntryStatus::existing, Recoverability::good,
                                       std::vector<Extent>{{0, photo.size}}));
    return nodes;
}

template <class Work>
void onQueue(benchmark::State& state, Work work) {
    auto& all = photos();
    std::atomic<int> failures = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto nodes = freshNodes();
        state.ResumeTiming();
        for (size_t i = 0; i < nodes.size(); ++i)
            Background::onPreviewQueue([&, i] {
                if (!work(*nodes[i], *all[i].source)) ++failures;
            });
        Background::previewQueue().waitForDone();
    }
    if (failures > 0) state.SkipWithError("a photo did not decode");
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
    state.counters["photos"] = static_cast<double>(all.size());
}

void BM_GalleryThumbnails(benchmark::State& state) {
    onQueue(state, [](const FileNode& node, DiskSource& source) {
        return Preview::thumbnail(node, source, Preview::galleryPixels).has_value();
    });
}
BENCHMARK(BM_GalleryThumbnails)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FullSizeDecoding(benchmark::State& state) {
    onQueue(state, [](const FileNode& node, DiskSource& source) {
        auto image = Preview::decodePicture(
                         {node.size, node.fileExtension(),
                          [&](uint64_t count, const Preview::PictureFile::StillWanted&) {
                              return FileReader::readPrefix(node, source, static_cast<int64_t>(count));
                          }},
                         INT_MAX)
                         .image;
        return image && image->width() == 4032;
    });
}
BENCHMARK(BM_FullSizeDecoding)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The preview queue's own cost: a gallery's worth of cells queued at once,
// every other one scrolled away before its turn, beside the same work
// started straight on the queue's threads (no order, nothing dropped).
void BM_PreviewQueueOrder(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    std::atomic<int64_t> ran = 0;
    for (auto _ : state) {
        auto away = std::make_shared<std::atomic<bool>>(false);
        for (int i = 0; i < count; ++i) {
            const bool scrolledAway = i % 2 == 1;
            Background::addPreviewWork({i % 7 == 0 ? Background::Turn::selection : Background::Turn::view,
                                        [away, scrolledAway] { return !scrolledAway || !*away; },
                                        [&ran](const Background::Interruptions&) {
                                            ++ran;
                                            return Background::Ran::done;
                                        },
                                        {},
                                        {}});
            if (i == count / 10) *away = true;
        }
        Background::previewQueue().waitForDone();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PreviewQueueOrder)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainPool(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    std::atomic<int64_t> ran = 0;
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) Background::previewQueue().start([&ran] { ++ran; });
        Background::previewQueue().waitForDone();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PlainPool)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A gallery of three large pictures (flat PNGs of 17 megapixels, which are
// decoded one at a time) before thirty small photos, queued as the gallery
// queues its cells: the time until the small ones have their thumbnails, and
// (counter all_ms) until every one has.
QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

void BM_SmallPicturesBehindLargeOnes(benchmark::State& state) {
    constexpr int largeCount = 3, smallCount = 30;
    std::vector<Preview::PictureFile> large, small;
    for (int i = 0; i < largeCount; ++i) {
        QImage image(4200, 4100 + 20 * i, QImage::Format_RGB32);
        image.fill(QColor::fromHsv(i * 60, 200, 200));
        const QByteArray bytes = encoded(image, "PNG");
        large.push_back(Preview::PictureFile::of(Bytes(bytes.begin(), bytes.end()), "png"));
    }
    for (int i = 0; i < smallCount; ++i) {
        QImage image(640, 480, QImage::Format_RGB32);
        image.fill(QColor::fromHsv(i * 11, 180, 220));
        const QByteArray bytes = encoded(image, "JPG");
        small.push_back(Preview::PictureFile::of(Bytes(bytes.begin(), bytes.end()), "jpg"));
    }
    using Clock = std::chrono::steady_clock;
    double allSeconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        std::atomic<int> smallDone = 0;
        std::atomic<int64_t> smallNanoseconds = 0;
        auto queue = [&](const Preview::PictureFile& file, bool isSmall) {
            Background::addPreviewWork({Background::Turn::view, {},
                                        [&, file, isSmall](const Background::Interruptions& interruptions) {
                                            auto decoded =
                                                Preview::decodePicture(file, Preview::galleryPixels, interruptions);
                                            if (auto again = Preview::runsAgain(decoded.cut)) return *again;
                                            if (isSmall && ++smallDone == smallCount)
                                                smallNanoseconds = (Clock::now() - start).count();
                                            return Background::Ran::done;
                                        },
                                        {},
                                        {}});
        };
        for (auto& file : large) queue(file, false);
        for (auto& file : small) queue(file, true);
        Background::previewQueue().waitForDone();
        allSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(static_cast<double>(smallNanoseconds.load()) / 1e9);
    }
    state.counters["all_ms"] = 1000 * allSeconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SmallPicturesBehindLargeOnes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    Preview::setDecodingLimits();
    benchmark::Initialize(&argc, argv);
    photos();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
