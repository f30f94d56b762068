// Copying a failing disk into a raw image in passes, easy areas first, with a
// mapfile that GNU ddrescue can read, so that either tool can resume the copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

#include "SovantaCore/DiskSource.h"
#include "SovantaCore/Imaging/MapFit.h"
#include "SovantaCore/Imaging/RangeMap.h"

namespace sovanta {

struct ImagingOptions {
    int64_t retries = 1;          // retry passes over bad sectors; 0 or less gives none
    int64_t chunkSize = 1048576;  // piece size of passes 1 and 2, cut to whole sectors (at least one)
    uint64_t maxSkip = 268435456; // the longest jump of pass 1 after a failed read
    // Resume from a mapfile that names another source of the same size (the
    // user has said it is the same disk); without it such a run is refused.
    bool acceptOtherSource = false;
};

// How a run ended, for the callers that act on it; the message says it to
// the user.
enum class ImagingOutcome {
    none,         // running, or not run yet
    finished,     // every pass ran
    stopped,      // cancelled; the map is saved
    sourceLost,   // the source went away or was cut short; the map is saved
    failed,       // the image or its map could not be written, the destination went away, or an error of
                  // the program stopped the run
    refused,      // the run could not begin and wrote nothing
    otherSource,  // refused: the map beside the image names another source of the same size
};

struct ImagingStats {
    // The Danish name of the pass, or at the end "Færdig" (every pass ran),
    // "Stoppet" (cancelled, or the source went away) or "Mislykkedes" (the
    // image or its map could not be written, the destination went away, or
    // an error of the program stopped the run).
    std::string phase;
    // 1, 2, 3, then 3 + the retry pass; 0 while a run has begun none (a run
    // that ends with 0 could not start and copied nothing).
    int64_t pass = 0;
    uint64_t position = 0;       // start of the piece being read, or last read
    uint64_t rescued = 0;        // bytes finished
    uint64_t bad = 0;            // bytes bad
    uint64_t pending = 0;        // bytes nonTried, nonTrimmed or nonScraped
    uint64_t total = 0;          // the source size
    int64_t readErrors = 0;      // every failed read of the source, not only the imager's
    double currentRate = 0;      // bytes per second over the last 5 s
    double averageRate = 0;      // bytes rescued by this run per second since it began
    double elapsed = 0;          // seconds since the run began, pauses included
    double sinceLastSuccess = 0; // seconds since the last piece was copied in full
    bool finished = false;       // the run has ended (also after a failure or a stop)
    std::optional<std::string> message;  // the closing message, or the error that ended the run
    ImagingOutcome outcome = ImagingOutcome::none;

    // Seconds left at the average rate, when that rate is above 1 and something is pending.
    std::optional<double> eta() const;
};

class DiskImager {
    // What the mapfiles of this imager say of its source. Declared before
    // map, whose initializer sets it.
    SourceIdentity identity_;

public:
    using UpdateHandler = std::function<void(const ImagingStats&)>;

    // Shows the map a run would resume (MapFit::decide on the mapfile
    // imageURL + ".map" and the image as they are now); the run decides again
    // once it holds the image. The image file is not opened here.
    DiskImager(DiskSourcePtr source, std::string imageURL, ImagingOptions options = {});
    DiskImager(const DiskImager&) = delete;
    DiskImager& operator=(const DiskImager&) = delete;

    const DiskSourcePtr source;
    const std::string imageURL;
    const std::string mapURL;
    const std::shared_ptr<RangeMap> map;
    const ImagingOptions options;

    // Some byte of the source has been tried already.
    bool isResuming() const;

    // What a copy of the source into the image at imagePath would do with the
    // mapfile beside it, decided as a run decides it: for a sheet to show
    // before the copy begins. An empty sourcePath tells no other source.
    static MapFit fitFor(const std::string& sourcePath, uint64_t sourceSize, const std::string& imagePath);
    // While true, a run waits before its next read.
    bool paused() const;
    void setPaused(bool value);
    // A run notices it before its next read and after each piece. A cancel
    // holds until clearCancel(): one made after a run was asked for and
    // before it began is not lost.
    void cancel();
    // Lets the next run go on after an earlier cancel; called when that run
    // is asked for, on the thread that also cancels.
    void clearCancel();
    ImagingStats currentStats() const;

    // The whole copy, on the caller's thread. onUpdate is called on that
    // thread with no lock held, at most every 0.25 s (every 0.2 s while
    // paused), and once more with finished true as the run's last update.
    // Once it holds the image, the run reads the mapfile beside it and
    // decides with MapFit what it resumes; it refuses, at once and writing
    // nothing, what MapFit calls a problem, an image that another run (of
    // this imager or any other, in any process) is writing, and, in a later
    // run of this imager, an image that is no longer the file the earlier
    // run wrote (its destination unmounted, say). An exception inside the run
    // (memory that ran out, an onUpdate that threw) ends it as failed with
    // its map saved, so that the next run goes on from it; one thrown by the
    // run's last update leaves run, the image closed and its map saved.
    void run(const UpdateHandler& onUpdate);

    // Whether a run is writing the image at that path now.
    static bool imageInUse(const std::string& imageURL);
    // What a run says when it finds its image in use.
    static std::string inUseMessage(const std::string& imageURL);
    // Why a copy to the image at that path may not begin because a symbolic
    // link stands at the image's name, its mapfile's or the mapfile's
    // temporary name (a run never writes through one), or none.
    static std::optional<std::string> linkProblem(const std::string& imageURL);

private:
    struct RunState;
    enum class Piece { copied, readFailed, halted };
    // Where a pass goes on after a piece: given the piece's start, length and
    // outcome, the position to look from next.
    using NextPosition = std::function<uint64_t(uint64_t q, uint64_t n, Piece result)>;

    std::shared_ptr<RangeMap> loadMap();
    // Decides what the run resumes, now that it holds the image; why it may
    // not begin, or none.
    std::optional<std::string> fitMap(RunState& run);
    bool cancelled() const;
    bool stopped(const RunState& run) const;
    void setPhase(const std::string& phase, int64_t pass);

    // Starting and ending a run.
    std::optional<std::string> prepare(RunState& run);
    std::optional<std::string> openImage(RunState& run);
    // False when another run holds the image.
    static bool lockImage(int fd);
    std::optional<std::string> notOwnImage(const RunState& run) const;
    std::optional<std::string> moveUnusedMapAside(RunState& run);
    void endAtOnce(RunState& run, const std::string& message, ImagingOutcome outcome = ImagingOutcome::refused);
    void runPasses(RunState& run);
    void endRun(RunState& run);
    std::optional<std::string> closingMessage(const RunState& run) const;

    // The passes.
    // uncached: past the page cache and its read-ahead, as the passes that
    // read a sector at a time read.
    Piece readPiece(RunState& run, uint64_t q, uint64_t n, bool uncached);
    bool writePiece(RunState& run, uint64_t q, uint64_t n);
    bool imageHasHole(const RunState& run, uint64_t q, uint64_t n) const;
    void walk(RunState& run, std::initializer_list<RangeMap::Status> statuses, bool chunkAligned,
              const NextPosition& next);
    void copyPass(RunState& run, bool jump);
    void sectorPass(RunState& run);
    void retryPass(RunState& run);
    void waitWhilePaused(RunState& run);

    // Statistics and saving.
    void refresh(RunState& run, bool force);
    int saveMap(RunState& run);
    bool imageStillThere(const RunState& run) const;

    mutable std::mutex lock_;  // guards paused_, cancelled_ and stats_; taken before the map's and the source's
    bool paused_ = false;
    bool cancelled_ = false;
    ImagingStats stats_;
    // The image file (device, inode) the first run of this imager that began
    // wrote: the map describes that file, and no later run writes another.
    std::optional<std::pair<dev_t, ino_t>> image_;
};

}  // namespace sovanta
