/*
 * Runs one imaging job for the GUI. start hands the imager's run to a background worker, whose
 * updates reach applyUpdate on the GUI thread through a progress hand-over; applyUpdate sets the
 * stats, cells and rate samples. A run ends either normally or by a worker failure. Both ways set
 * the final stats and map from the imager and clear running. togglePause and stop only steer the
 * imager. earlierRuns_ adds up the time of ended runs, so a restarted job's samples carry on along
 * the time axis.
 */
#include "SovantaApp/Models/ImagingJob.h"

#include "SovantaApp/Models/Observed.h"
#include "SovantaApp/Threads.h"
#include "SovantaCore/Texts.h"

namespace sovanta::app {

ImagingJobPtr ImagingJob::make(std::string title, std::string imageURL, std::shared_ptr<DiskImager> imager) {
    auto job = makeModel<ImagingJob>(std::move(title), std::move(imageURL), std::move(imager));
    // The block map is filled before any run, so the view shows the imager's map at once.
    job->setCells(job->imager->map->cells(cellCount));
    return job;
}

ImagingJob::ImagingJob(std::string jobTitle, std::string imagePath, std::shared_ptr<DiskImager> jobImager)
    : id(Uuid::random()), title(std::move(jobTitle)), imageURL(std::move(imagePath)), imager(std::move(jobImager)) {}

ImagingJob::~ImagingJob() = default;

double ImagingJob::fraction() const {
    // Avoids dividing by zero for an empty source.
    if (stats_.total == 0) return 0;
    // For example, total 1000, rescued 600 and bad 100 give 0.7; pending bytes do not count.
    return static_cast<double>(stats_.rescued + stats_.bad) / static_cast<double>(stats_.total);
}

bool ImagingJob::copiedCompletely() const {
    // Bytes still pending or found bad mean the image is not a full copy.
    return finished_ && stats_.finished && stats_.outcome == ImagingOutcome::finished && stats_.bad == 0 &&
           stats_.pending == 0 && stats_.rescued == stats_.total;
}

void ImagingJob::setStats(ImagingStats value) {
    assertMainThread();
    stats_ = std::move(value);
    emit statsChanged();
}
void ImagingJob::setCells(std::vector<RangeMap::Status> value) {
    assignObserved(this, cells_, std::move(value), &ImagingJob::cellsChanged);
}
void ImagingJob::setPaused(bool value) { assignObserved(this, paused_, value, &ImagingJob::pausedChanged); }
void ImagingJob::setRunning(bool value) { assignObserved(this, running_, value, &ImagingJob::runningChanged); }
void ImagingJob::setFinished(bool value) { assignObserved(this, finished_, value, &ImagingJob::finishedChanged); }

void ImagingJob::start() {
    assertMainThread();
    if (running_) return;
    setRunning(true);
    setFinished(false);
    // A stop from here on, even before the run has begun, ends this run.
    imager->clearCancel();
    using Progress = ProgressHandOver<ImagingJob>;
    Progress progress(0.4, weak_from_this());
    // The worker holds the job strongly until its last step moves that hold onto the GUI thread,
    // so the job is released there and not on the worker.
    inBackground([self = shared_from_this(), progress]() mutable {
        if (runBegins) runBegins();
        self->imager->run([&self, &progress](const ImagingStats& update) {
            // The map's cells are gathered only for an update that goes; the last always goes.
            progress.postMade(
                [&] {
                    return [update, cells = self->imager->map->cells(cellCount)](ImagingJob& job) mutable {
                        job.applyUpdate(update, std::move(cells));
                    };
                },
                update.finished ? Progress::Pass::always : Progress::Pass::whenDue);
        });
        onMain([self = std::move(self)] {
            self->setStats(self->imager->currentStats());
            // The run's elapsed seconds are added only after the stats are taken from the imager.
            // The next run's samples then start where this one ended.
            self->earlierRuns_ += self->stats_.elapsed;
            self->setCells(self->imager->map->cells(cellCount));
            self->setRunning(false);
            self->setFinished(true);
        });
    }, [weak = weak_from_this()](const std::string& reason) {
        // The run ends as the imager left it, with a closing message that says why.
        onMain(weak, [line = programErrorText("Kopieringen", reason)](ImagingJob& job) {
            // The imager's own counts are kept; the stats are only marked finished, with the
            // reason as their message.
            ImagingStats stats = job.imager->currentStats();
            stats.finished = true;
            stats.message = line;
            job.setStats(std::move(stats));
            job.setCells(job.imager->map->cells(cellCount));
            job.setRunning(false);
            job.setFinished(true);
        });
    });
}

void ImagingJob::applyUpdate(const ImagingStats& update, std::vector<RangeMap::Status> cells) {
    setStats(update);
    setCells(std::move(cells));
    // A finished update adds no sample, so the chart ends at the last running rate.
    if (update.finished) return;
    appendSample(samples_, update, earlierRuns_);
    emit samplesChanged();
}

void ImagingJob::appendSample(std::vector<RateSample>& samples, const ImagingStats& update, double earlier) {
    // Converts bytes per second into megabytes per second, so 25,000,000 becomes 25.
    samples.push_back(RateSample{Uuid::random(), earlier + update.elapsed, update.currentRate / 1'000'000.0});
    // With 601 samples, the oldest one is erased and the newest 600 stay.
    if (samples.size() > maxSamples)
        samples.erase(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(samples.size() - maxSamples));
}

void ImagingJob::togglePause() {
    assertMainThread();
    setPaused(!paused_);
    // The model's flag is flipped first, and the imager is set to match it.
    imager->setPaused(paused_);
}

void ImagingJob::stop() {
    assertMainThread();
    // The imager and the model both leave the pause before the cancel. running and finished change
    // only in the run's last step.
    imager->setPaused(false);
    setPaused(false);
    imager->cancel();
}

}  // namespace sovanta::app
