/*
 * Tests an ImagingJob that wraps a DiskImager copying the fat12 fixture, read through a source
 * whose two byte ranges fail, into a file in a temporary folder. The copy ends asynchronously, so
 * each test starts, pauses or stops the job and then polls it with spinUntil. It then checks the
 * job's status cells, statistics, rate samples and the bytes written. A second job over the same
 * image shows that the saved map is picked up. The static appendSample and the runBegins hook are
 * tested directly.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "AppTestSupport.h"
#include "SovantaApp/Models/ImagingJob.h"
#include "TestSupport.h"

using namespace sovanta;
using namespace sovanta::app;
using namespace sovanta::test;

namespace {

// fat12 with two unreadable stretches.
const std::vector<ByteRange> badRanges = {{64 * 1024, 64 * 1024 + 4096}, {300 * 1024, 300 * 1024 + 512}};

// The first range is 65536 to 69632 (4096 bytes) and the second is 307200 to 307712 (512 bytes),
// so a full run should count 4608 bad bytes.
DiskSourcePtr badSource() {
    auto source = openFixture("fat12", withBadRanges(badRanges));
    return source;
}

ImagingJobPtr makeJob(const DiskSourcePtr& source, const std::string& image) {
    return ImagingJob::make("fat12", image, std::make_shared<DiskImager>(source, image, ImagingOptions{1, 65536, 1 << 20}));
}

// Returns false if the job has not finished before spinUntil gives up, so callers wrap it in
// ASSERT_TRUE.
bool waitFinished(const ImagingJobPtr& job) {
    return spinUntil([&] { return job->finished(); });
}

// The image holds the source's bytes except in the bad ranges, which are zeros.
void expectImageMatches(const std::string& image) {
    Bytes expected = readBytes(fixtureImage("fat12"));
    for (auto& r : badRanges) std::fill(expected.begin() + static_cast<std::ptrdiff_t>(r.lower), expected.begin() + static_cast<std::ptrdiff_t>(r.upper), 0);
    Bytes written = readBytes(image);
    // Resizing drops any bytes past the fixture's length and pads a shorter image with zeros, so
    // only the source's span is compared.
    written.resize(expected.size());
    EXPECT_TRUE(written == expected);
}

}  // namespace

TEST(ImagingJob, RunsToTheEndWithItsMapPausesAndSamples) {
    TempDir dir;
    auto source = badSource();
    auto job = makeJob(source, dir.file("copy.img"));
    // The map has 1200 cells before any read, all untried, and the fraction is exactly zero.
    ASSERT_EQ(job->cells().size(), 1200u);
    EXPECT_TRUE(std::all_of(job->cells().begin(), job->cells().end(),
                            [](auto s) { return s == RangeMap::Status::nonTried; }));
    EXPECT_EQ(job->fraction(), 0.0);

    job->togglePause();  // paused before the first read: updates keep coming while it waits
    EXPECT_TRUE(job->paused());
    EXPECT_TRUE(job->imager->paused());
    job->start();
    EXPECT_TRUE(job->running());
    ASSERT_TRUE(spinUntil([&] { return job->samples().size() >= 2; }));
    EXPECT_TRUE(job->running());
    EXPECT_FALSE(job->finished());
    EXPECT_EQ(job->stats().rescued, 0u);
    job->start();  // ignored while running
    job->togglePause();
    EXPECT_FALSE(job->imager->paused());
    ASSERT_TRUE(waitFinished(job));

    EXPECT_FALSE(job->running());
    EXPECT_TRUE(job->stats().finished);
    EXPECT_EQ(job->stats().phase, "Færdig");
    uint64_t badBytes = 0;
    for (auto& r : badRanges) badBytes += r.upper - r.lower;
    EXPECT_EQ(job->stats().bad, badBytes);
    // Every byte ends either rescued or bad: the fixture's size minus 4608 rescued, plus 4608 bad.
    EXPECT_EQ(job->stats().rescued + job->stats().bad, source->size);
    EXPECT_DOUBLE_EQ(job->fraction(), 1.0);
    auto bad = std::count(job->cells().begin(), job->cells().end(), RangeMap::Status::bad);
    auto done = std::count(job->cells().begin(), job->cells().end(), RangeMap::Status::finished);
    EXPECT_GE(bad, 2);
    // At the end no cell is left untried or partly tried; each is bad or finished.
    EXPECT_EQ(bad + done, 1200);
    for (size_t i = 1; i < job->samples().size(); ++i) EXPECT_GE(job->samples()[i].time, job->samples()[i - 1].time);
    expectImageMatches(dir.file("copy.img"));
}

TEST(ImagingJob, StopLeavesAMapThatANewJobResumesFrom) {
    TempDir dir;
    auto source = badSource();
    auto job = makeJob(source, dir.file("copy.img"));
    job->togglePause();
    job->start();
    ASSERT_TRUE(spinUntil([&] { return !job->samples().empty(); }));
    job->stop();
    EXPECT_FALSE(job->paused());
    ASSERT_TRUE(waitFinished(job));
    EXPECT_EQ(job->stats().phase, "Stoppet");
    // Pending stays above zero because the stop came while the copy was still paused.
    EXPECT_GT(job->stats().pending, 0u);
    auto samples = job->samples();

    // The same job again keeps its history.
    job->start();
    // A restart of the same job clears finished, and its first sample keeps the same id, so the
    // history is kept.
    EXPECT_FALSE(job->finished());
    ASSERT_TRUE(waitFinished(job));
    EXPECT_EQ(job->stats().pending, 0u);
    ASSERT_GE(job->samples().size(), samples.size());
    EXPECT_EQ(job->samples()[0].id, samples[0].id);

    // A new job over the same image file picks up the saved map.
    auto again = makeJob(badSource(), dir.file("copy.img"));
    // The new job finds the map the first job left beside the image, so its cells already show bad
    // ranges before it starts.
    EXPECT_TRUE(again->imager->isResuming());
    EXPECT_GT(std::count(again->cells().begin(), again->cells().end(), RangeMap::Status::bad), 0);
    again->start();
    ASSERT_TRUE(waitFinished(again));
    EXPECT_EQ(again->stats().pending, 0u);
    expectImageMatches(dir.file("copy.img"));
}

TEST(ImagingJob, ImageThatCannotBeCreatedEndsWithTheImagersMessage) {
    TempDir dir;
    // The folder "missing" is never created, so the image file cannot be opened.
    auto job = makeJob(openFixture("fat12"), dir.file("missing/copy.img"));
    job->start();
    ASSERT_TRUE(waitFinished(job));
    EXPECT_TRUE(job->stats().finished);
    ASSERT_TRUE(job->stats().message);
    // rfind with position 0 only matches at the start, so this checks the message begins with the
    // prefix.
    EXPECT_EQ(job->stats().message->rfind("Kunne ikke oprette billedfilen: ", 0), 0u);
    EXPECT_TRUE(job->samples().empty());
    EXPECT_EQ(job->fraction(), 0.0);
}

TEST(ImagingJob, SamplesAreMegabytesAndTheNewest600) {
    std::vector<RateSample> samples;
    for (int i = 0; i < 601; ++i) {
        ImagingStats update;
        update.elapsed = i;
        update.currentRate = 2'500'000;
        // The 601st sample pushes out the oldest, so times run from 1 to 600. A rate of 2,500,000
        // bytes/s is stored as 2.5, in units of 10^6 bytes.
        ImagingJob::appendSample(samples, update);
    }
    ASSERT_EQ(samples.size(), 600u);
    EXPECT_EQ(samples.front().time, 1.0);
    EXPECT_EQ(samples.back().time, 600.0);
    EXPECT_EQ(samples.back().rate, 2.5);
    EXPECT_NE(samples[0].id, samples[1].id);
}

// A run that ends by an error of the program (memory that ran out) finishes
// with a closing message that says why in Danish, instead of ending the
// program, and a new run goes on from where it was.
TEST(ImagingJob, ARunThatFailsByAnErrorOfTheProgramSaysWhy) {
    TempDir dir;
    auto job = makeJob(openFixture("fat12"), dir.file("copy.img"));
    // The hook throws at the start of the run. Reset clears it in its destructor, so the hook is
    // gone even if an ASSERT returns early.
    ImagingJob::runBegins = [] { throw std::bad_alloc(); };
    struct Reset {
        ~Reset() { ImagingJob::runBegins = nullptr; }
    } reset;
    job->start();
    ASSERT_TRUE(waitFinished(job));
    EXPECT_FALSE(job->running());
    EXPECT_TRUE(job->stats().finished);
    EXPECT_EQ(job->stats().message, "Kopieringen blev stoppet af en fejl i programmet: Der var ikke hukommelse nok.");

    // The hook is cleared before the second run, which then copies everything, leaving nothing
    // pending.
    ImagingJob::runBegins = nullptr;
    job->start();
    ASSERT_TRUE(spinUntil([&] { return job->finished() && !job->running(); }));
    EXPECT_EQ(job->stats().pending, 0u);
}
