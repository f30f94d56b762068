#include "SovantaCore/Imaging/Imager.h"

#include "SovantaCore/Binary.h"
#include "SovantaCore/Checked.h"
#include "SovantaCore/DestinationFolder.h"
#include "SovantaCore/Files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SovantaCore/Texts.h"

namespace sovanta {

namespace {

using Status = RangeMap::Status;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Moves the file name in folder to the first free name of name.bak,
// name.bak2, name.bak3 ...; the new name, or none with errno set.
std::optional<std::string> moveAside(int folder, const std::string& name) {
    for (int k = 1; k <= 1000; ++k) {
        std::string candidate = name + ".bak" + (k > 1 ? std::to_string(k) : "");
        const int error = Files::renameNoReplace(folder, name, folder, candidate);
        if (error == 0) return candidate;
        errno = error;
        if (error != EEXIST) return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

const char* const writeFailedMessage = "Skrivning til billedfilen mislykkedes (er destinationen fuld?).";
const char* const directReadsRefusedNote =
    "Enheden kunne ikke læses direkte, så sektorerne omkring de dårlige områder er læst gennem cachen uden "
    "forudlæsning: ved siden af en ulæselig sektor kan læselige sektorer på samme side i cachen være markeret "
    "som dårlige.";
const char* const failedPhase = "Mislykkedes";

}  // namespace

std::optional<double> ImagingStats::eta() const {
    if (averageRate > 1 && pending != 0) return static_cast<double>(pending) / averageRate;
    return std::nullopt;
}

struct DiskImager::RunState {
    const UpdateHandler* onUpdate = nullptr;
    Files::Descriptor image;  // the image file, open for writing, its lock held while it is open
    DestinationFolder folder;  // the image's folder, which its files are made in by name
    bool createdImage = false;  // the image file did not exist before this run
    std::unique_ptr<uint8_t, decltype(&std::free)> buffer{nullptr, &std::free};
    uint64_t chunk = 0;
    uint64_t sector = 0;
    double start = 0;
    double lastSuccess = 0;
    double lastSave = 0;
    double lastUpdate = 0;
    std::deque<std::pair<double, uint64_t>> samples;  // (time, rescued bytes)
    bool writeFailed = false;
    bool sourceLost = false;
    // The image's file and its folder as the run opened them: a mapfile is
    // written only while the path still leads to both, so that a destination
    // unmounted under the run (its mount point left bare, on another file
    // system) never gets a map of an image that is not there.
    struct stat imageFile {};
    bool destinationGone = false;
    bool mapUnsaved = false;  // the map of the run's end could not be written
    uint64_t rescuedAtStart = 0;
    // The map as it was at the last flush of the image that succeeded: what
    // the image is known to hold.
    std::vector<RangeMap::Block> synced;
    std::optional<std::string> mapNote;  // an earlier mapfile moved aside, said at the end
    bool allPassesRun = false;           // the run went through every pass: its map says finished
    bool prepared = false;               // the run holds the image and has saved its map once
    // What an error of the program that stopped the run after it was
    // prepared says, in Danish.
    std::optional<std::string> programError;
    // What the run decided of the mapfile once it held the image.
    MapFit fit;
    ImagingOutcome refusal = ImagingOutcome::refused;
    // The image reads as zeros (a hole) from here to imageEnd: this run
    // extended it there, and writes no piece of zeros into it.
    uint64_t holesFrom = UINT64_MAX;
    uint64_t imageEnd = 0;
};

DiskImager::DiskImager(DiskSourcePtr source_, std::string imageURL_, ImagingOptions options_)
    : source(std::move(source_)),
      imageURL(std::move(imageURL_)),
      mapURL(mapFileOf(imageURL)),
      map(loadMap()),
      options(options_) {}

std::shared_ptr<RangeMap> DiskImager::loadMap() {
    identity_ = SourceIdentity::of(source->path);
    return MapFit::decide(identity_, source->size, mapURL, MapFit::imageAt(imageURL)).map;
}

MapFit DiskImager::fitFor(const std::string& sourcePath, uint64_t sourceSize, const std::string& imagePath) {
    return MapFit::decide(sourcePath.empty() ? std::nullopt : std::optional(SourceIdentity::of(sourcePath)),
                          sourceSize, mapFileOf(imagePath), MapFit::imageAt(imagePath));
}

bool DiskImager::isResuming() const { return map->total(Status::nonTried) < source->size; }

bool DiskImager::paused() const {
    std::lock_guard guard(lock_);
    return paused_;
}

void DiskImager::setPaused(bool value) {
    std::lock_guard guard(lock_);
    paused_ = value;
}

void DiskImager::cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
}

void DiskImager::clearCancel() {
    std::lock_guard guard(lock_);
    cancelled_ = false;
}

bool DiskImager::cancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

ImagingStats DiskImager::currentStats() const {
    std::lock_guard guard(lock_);
    return stats_;
}

bool DiskImager::stopped(const RunState& run) const {
    return run.writeFailed || run.destinationGone || run.sourceLost || run.programError || cancelled();
}

void DiskImager::setPhase(const std::string& phase, int64_t pass) {
    std::lock_guard guard(lock_);
    stats_.phase = phase;
    stats_.pass = pass;
}

// MARK: Starting and ending a run

void DiskImager::run(const UpdateHandler& onUpdate) {
    {
        std::lock_guard guard(lock_);
        stats_.finished = false;
        stats_.message.reset();
        stats_.outcome = ImagingOutcome::none;
        stats_.pass = 0;
        // This run's own figures: a run that ends at once has taken no time
        // and read at no rate, whatever the run before it did.
        stats_.elapsed = 0;
        stats_.currentRate = 0;
        stats_.averageRate = 0;
    }
    RunState run;
    run.onUpdate = &onUpdate;
    std::optional<std::string> problem;
    try {
        problem = prepare(run);
        if (!problem) runPasses(run);
    } catch (...) {
        // An error of the program (memory that ran out, an update handler
        // that threw): a run that has saved its map ends as failed with its
        // map saved again, so that the next run goes on from it; one that
        // has not ends at once, as a run that cannot begin does.
        const std::string line = programErrorText("Kopieringen", exceptionText(std::current_exception()));
        if (run.prepared) {
            run.programError = line;
        } else {
            problem = line;
            run.refusal = ImagingOutcome::failed;
        }
    }
    if (problem) {
        endAtOnce(run, *problem, run.refusal);
        return;
    }
    endRun(run);
}

// Opens the image, saves the map once before any byte is copied and sets up
// the buffer; the message that ends the run at once when one of them fails.
std::optional<std::string> DiskImager::prepare(RunState& run) {
    // No file of the copy is written through a symbolic link: one put at
    // any of their names (in a folder others may write in, to have this run
    // overwrite a file of their choice) is reported and left as it is.
    if (auto problem = linkProblem(imageURL)) return problem;
    if (auto problem = openImage(run)) return problem;
    if (auto problem = fitMap(run)) return problem;
    if (auto problem = moveUnusedMapAside(run)) return problem;
    // Without a mapfile, what is copied could neither be resumed nor told
    // from an unrelated file, so the copy does not start without one. It is
    // saved before the image grows: a map that believed bytes beyond the
    // image's end is never left beside an image that reaches past them.
    if (int error = saveMap(run))
        return "Kunne ikke gemme map-filen " + Files::nameOf(mapURL) + ": " + systemErrorText(error);
    image_ = std::pair{run.imageFile.st_dev, run.imageFile.st_ino};
    // Never shortened; a shorter file grows to the source size at once, so
    // the areas not yet copied are holes, which pieces of zeros leave as
    // they are.
    if (S_ISREG(run.imageFile.st_mode) && run.imageFile.st_size >= 0) {
        const auto size = static_cast<uint64_t>(run.imageFile.st_size);
        run.imageEnd = size;
        if (size < source->size && ::ftruncate(run.image.get(), static_cast<off_t>(source->size)) == 0) {
            run.holesFrom = size;
            run.imageEnd = source->size;
        }
    }

    run.sector = static_cast<uint64_t>(source->sectorSize);
    uint64_t wanted = static_cast<uint64_t>(std::max<int64_t>(options.chunkSize, source->sectorSize));
    run.chunk = wanted / run.sector * run.sector;
    // No piece is longer than the chunk or the source, so the buffer need not
    // be either.
    uint64_t sourceSectors = source->size / run.sector + (source->size % run.sector != 0 ? 1 : 0);
    uint64_t bufferSize = std::min(run.chunk, std::max<uint64_t>(sourceSectors, 1) * run.sector);
    bufferSize = (bufferSize + 4095) / 4096 * 4096;
    run.buffer.reset(static_cast<uint8_t*>(std::aligned_alloc(4096, static_cast<size_t>(bufferSize))));
    if (!run.buffer) return std::string("Ikke nok hukommelse til læsebufferen.");

    run.start = now();
    run.lastSuccess = run.lastSave = run.lastUpdate = run.start;
    run.rescuedAtStart = map->total(Status::finished);
    run.prepared = true;
    return std::nullopt;
}

std::optional<std::string> DiskImager::openImage(RunState& run) {
    int folderError = 0;
    run.folder = DestinationFolder::open(Files::folderOf(imageURL), folderError);
    const std::string name = Files::nameOf(imageURL);
    auto cannotOpen = [&](int error) {
        if (error == ELOOP) return Files::linkRefusedText("Billedfilen", imageURL);
        if (error == EINVAL) return "Billedfilen " + imageURL + " er hverken en almindelig fil eller en enhed.";
        return std::string("Kunne ikke oprette billedfilen: ") + systemErrorText(error);
    };
    if (!run.folder) return cannotOpen(folderError);
    if (image_) {
        // The map describes the file an earlier run wrote; a new file under
        // its path (the destination unmounted and its mount point left bare)
        // holds none of it, so the copy does not go on there.
        run.image = Files::Descriptor(Files::openExistingForWriting(run.folder.fd(), name));
        struct stat st {};
        if (!run.image && errno == ELOOP) return cannotOpen(ELOOP);
        if (!run.image || ::fstat(run.image.get(), &st) != 0 || st.st_dev != image_->first || st.st_ino != image_->second)
            return "Billedfilen " + Files::nameOf(imageURL) +
                   " findes ikke længere på sin plads (er destinationen afmonteret?). Kopieringen fortsætter ikke "
                   "i en anden fil; start en ny kopiering for at begynde forfra.";
    } else {
        // Made here, or opened as it is to resume it (never shortened): only
        // a file this run made is removed again when the run cannot begin.
        // Neither follows a link put at its name.
        run.image = Files::Descriptor(run.folder.createNew(name, 0644));
        run.createdImage = static_cast<bool>(run.image);
        if (!run.image && errno == EEXIST)
            run.image = Files::Descriptor(Files::openExistingForWriting(run.folder.fd(), name));
        if (!run.image) {
            // What is at the name, where it is no file to copy into (a FIFO
            // that no one reads, a socket, a folder), is named as such.
            const int error = errno;
            struct stat st {};
            if (error != ELOOP && ::fstatat(run.folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                !S_ISLNK(st.st_mode))
                if (auto problem = MapFit::imageTypeProblem(imageURL, st.st_mode)) return problem;
            return cannotOpen(error);
        }
        if (!run.createdImage)
            if (auto problem = notOwnImage(run)) return problem;
    }
    // One run at a time writes an image and its mapfile, in this process or
    // another: two would mix their sources' bytes in one file and each
    // rewrite the other's map.
    if (!lockImage(run.image.get())) {
        // The file may be the other run's, made a moment after this one
        // made it: it stays.
        run.createdImage = false;
        return inUseMessage(imageURL);
    }
    if (::fstat(run.image.get(), &run.imageFile) != 0)
        return std::string("Kunne ikke oprette billedfilen: ") + systemErrorText(errno);
    return std::nullopt;
}

// An image file that is there already is copied into only when it is the
// running user's own file under this one name: a second name (a hard link
// that another user put here to a file of their choice) or another owner
// would have the copy overwrite a file that is not this image. Where the file
// system keeps no owners, every file has its folder's owner.
std::optional<std::string> DiskImager::notOwnImage(const RunState& run) const {
    struct stat st {};
    if (::fstat(run.image.get(), &st) != 0)
        return std::string("Kunne ikke oprette billedfilen: ") + systemErrorText(errno);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_nlink > 1)
        return "Billedfilen " + imageURL + " har mere end ét navn (en hård henvisning), så en kopiering ind i den " +
               "kunne overskrive en anden fil. Der fortsættes ikke i den; vælg et andet filnavn.";
    const bool ownOwner = st.st_uid == ::geteuid() ||
                          (!run.folder.traits().keepsOwners && st.st_uid == run.folder.identity().st_uid);
    if (!ownOwner)
        return "Billedfilen " + imageURL + " ejes af en anden bruger (bruger-id " + std::to_string(st.st_uid) +
               "). Der fortsættes ikke i en andens fil; vælg et andet filnavn.";
    return std::nullopt;
}

// The mapfile is read only now that the run holds the image: what another
// run wrote into either before this one began is what counts.
std::optional<std::string> DiskImager::fitMap(RunState& run) {
    MapFit::Image image{!run.createdImage, std::nullopt, run.imageFile.st_mode & S_IFMT};
    if (S_ISREG(run.imageFile.st_mode) && run.imageFile.st_size >= 0)
        image.size = static_cast<uint64_t>(run.imageFile.st_size);
    run.fit = MapFit::decide(identity_, source->size, run.folder.fd(), Files::nameOf(mapURL), image);
    if (auto problem = run.fit.problem(imageURL, options.acceptOtherSource)) {
        if (run.fit.kind == MapFit::Kind::otherSource) run.refusal = ImagingOutcome::otherSource;
        return problem;
    }
    map->assign(*run.fit.map);
    run.mapNote = run.fit.notice();
    return std::nullopt;
}

std::optional<std::string> DiskImager::linkProblem(const std::string& imageURL) {
    const std::string map = mapFileOf(imageURL);
    if (Files::isLink(imageURL)) return Files::linkRefusedText("Billedfilen", imageURL);
    if (Files::isLink(map)) return Files::linkRefusedText("Map-filen", map);
    if (Files::isLink(temporaryMapFileOf(map)))
        return Files::linkRefusedText("Map-filens midlertidige navn", temporaryMapFileOf(map));
    return std::nullopt;
}

std::string DiskImager::inUseMessage(const std::string& imageURL) {
    return "Billedfilen bruges allerede af en anden kopiering: " + imageURL +
           ". Vent, til den er færdig, eller vælg et andet filnavn.";
}

// A write lock on the whole file, owned by the open file itself (not by the
// process), so that a second run in this process meets it as a run in
// another one does; it goes with the file's closing. A file system that keeps
// no locks lets every run go on, as before.
bool DiskImager::lockImage(int fd) {
    if (fd < 0) return true;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    return errno != EAGAIN && errno != EACCES;
}

bool DiskImager::imageInUse(const std::string& imageURL) {
    int fd = ::open(imageURL.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// A mapfile that the copy does not resume from may hold the only record of
// an earlier copy: it is kept under a new name instead of being replaced.
std::optional<std::string> DiskImager::moveUnusedMapAside(RunState& run) {
    const MapFit::Kind kind = run.fit.kind;
    const std::string name = Files::nameOf(mapURL);
    if ((kind != MapFit::Kind::unreadable && kind != MapFit::Kind::withoutImage) ||
        !Files::exists(run.folder.fd(), name))
        return std::nullopt;
    auto aside = moveAside(run.folder.fd(), name);
    if (!aside)
        return "Map-filen " + name + " kan ikke bruges og kunne ikke gemmes under et nyt navn: " +
               systemErrorText(errno);
    std::string why = kind == MapFit::Kind::unreadable ? " kunne ikke læses"
                                                        : " hørte til en billedfil, der ikke findes mere,";
    run.mapNote = "Map-filen " + name + why + " og er gemt som " + Files::nameOf(*aside) +
                  "; kopieringen begyndte forfra.";
    return std::nullopt;
}

// A run that cannot begin: nothing is copied, a new empty image file is
// removed again, and one update says why.
void DiskImager::endAtOnce(RunState& run, const std::string& message, ImagingOutcome outcome) {
    if (run.image) {
        run.image = Files::Descriptor();
        if (run.createdImage) ::unlinkat(run.folder.fd(), Files::nameOf(imageURL).c_str(), 0);
    }
    ImagingStats copy;
    {
        std::lock_guard guard(lock_);
        stats_.message = run.mapNote ? *run.mapNote + " " + message : message;
        stats_.finished = true;
        stats_.outcome = outcome;
        copy = stats_;
    }
    if (*run.onUpdate) (*run.onUpdate)(copy);
}

void DiskImager::runPasses(RunState& run) {
    copyPass(run, true);
    if (stopped(run)) return;
    copyPass(run, false);
    if (stopped(run)) return;
    sectorPass(run);
    if (stopped(run)) return;
    // A retry pass that begins after a stop only names itself.
    for (int64_t r = 1; r <= options.retries; ++r) {
        setPhase("Nyt forsøg på dårlige sektorer (" + std::to_string(r) + "/" + std::to_string(options.retries) + ")",
                 3 + r);
        if (!stopped(run)) retryPass(run);
    }
}

void DiskImager::endRun(RunState& run) {
    run.allPassesRun = !stopped(run);
    // Without this map the image's state is known to no later run: a copy
    // that cannot leave it has failed, whatever it copied.
    if (saveMap(run) != 0) run.mapUnsaved = true;
    {
        std::lock_guard guard(lock_);
        stats_.finished = true;
        stats_.message = closingMessage(run);
        if (run.writeFailed || run.destinationGone || run.mapUnsaved || run.programError) {
            stats_.phase = failedPhase;
            stats_.outcome = ImagingOutcome::failed;
        } else {
            stats_.phase = cancelled_ || run.sourceLost ? "Stoppet" : "Færdig";
            stats_.outcome = run.sourceLost ? ImagingOutcome::sourceLost
                             : cancelled_   ? ImagingOutcome::stopped
                                            : ImagingOutcome::finished;
        }
    }
    refresh(run, true);
}

// Called with the lock held.
std::optional<std::string> DiskImager::closingMessage(const RunState& run) const {
    std::string mapName = Files::nameOf(mapURL);
    std::optional<std::string> message;
    if (run.programError)
        message = *run.programError + (run.mapUnsaved ? " Map-filen " + mapName + " kunne heller ikke gemmes." : "");
    else if (run.destinationGone)
        message = "Billedfilen " + Files::nameOf(imageURL) +
                  " findes ikke længere på sin plads (er destinationen afmonteret?). Kopieringen mislykkedes, og "
                  "map-filen er ikke skrevet ved siden af.";
    else if (run.writeFailed && run.mapUnsaved)
        message = std::string(writeFailedMessage) + " Map-filen " + mapName +
                  " kunne heller ikke gemmes; den viser kun, hvad der var kopieret ved sidste gemning.";
    else if (run.writeFailed)
        message = writeFailedMessage;
    else if (run.mapUnsaved)
        message = "Map-filen " + mapName + " kunne ikke gemmes. Kopieringen mislykkedes.";
    else if (run.sourceLost && source->shrunkTo())
        message = "Kilden er blevet mindre under kopieringen: den ender nu ved byte " +
                  groupedNumber(*source->shrunkTo()) + " i stedet for " + groupedNumber(source->size) +
                  ". Resten er ikke læst. Du kan fortsætte senere – fremskridtet er gemt i " + mapName + ".";
    else if (run.sourceLost)
        message = "Kilden svarer ikke længere. Du kan fortsætte senere – fremskridtet er gemt i " + mapName + ".";
    else if (cancelled_)
        message = "Stoppet. Du kan fortsætte senere – fremskridtet er gemt i " + mapName + ".";
    // Sectors read through the page cache: said, as it may have cost some.
    if (source->directReadsRefused()) message = std::string(directReadsRefusedNote) + (message ? " " + *message : "");
    if (!run.mapNote) return message;
    return message ? *run.mapNote + " " + *message : *run.mapNote;
}

// MARK: The passes

DiskImager::Piece DiskImager::readPiece(RunState& run, uint64_t q, uint64_t n, bool uncached) {
    {
        std::lock_guard guard(lock_);
        stats_.position = q;
    }
    int error = 0;
    // A sector read through the page cache fails whenever the read-ahead
    // around it meets a bad sector: on a block device a single bad spot cost
    // every readable sector of its chunk.
    const bool read = uncached ? source->tryReadUncached(q, static_cast<int64_t>(n), run.buffer.get(), &error)
                               : source->tryRead(q, static_cast<int64_t>(n), run.buffer.get(), &error);
    if (!read) {
        // A source that has gone away (unplugged, its FUSE server dead) or
        // ends before its size (truncated, shrunk) stops the run; marking the
        // rest of the disk as failed would only cost time and lose the map's
        // picture of what is still untried.
        if (DiskSource::isVanishedError(error)) {
            run.sourceLost = true;
            return Piece::halted;
        }
        return Piece::readFailed;
    }
    if (!writePiece(run, q, n)) {
        run.writeFailed = true;
        // The part of the piece that was written is not counted: its blocks
        // are given back, so that on a full destination the mapfile finds
        // room to say what the image holds.
        (void)::fallocate(run.image.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(q),
                          static_cast<off_t>(n));
        return Piece::halted;
    }
    run.lastSuccess = now();
    map->set(q, n, Status::finished);
    return Piece::copied;
}

// Writes the piece in the buffer at q, but for its runs of zero blocks that
// fall where the image is still a hole: those it leaves as they are, so the
// image stays sparse. Where the image may hold other bytes, zeros are
// written. A block of data costs one look at its first bytes.
bool DiskImager::writePiece(RunState& run, uint64_t q, uint64_t n) {
    constexpr uint64_t block = 4096;
    const uint8_t* data = run.buffer.get();
    auto zeroAt = [&](uint64_t i) {
        return isAllZero(ByteSpan(data + i, static_cast<size_t>(std::min(block, n - i))), 0);
    };
    uint64_t i = 0;
    while (i < n) {
        const bool zero = zeroAt(i);
        uint64_t j = i + std::min(block, n - i);
        while (j < n && zeroAt(j) == zero) j += std::min(block, n - j);
        if ((!zero || !imageHasHole(run, q + i, j - i)) && Files::writeAllAt(run.image.get(), data + i, j - i, q + i) != 0)
            return false;
        i = j;
    }
    return true;
}

// Whether q..q+n of the image is a hole that reads as zeros: inside the part
// this run grew (which no piece of this run has written yet: a pass reads
// only what is not finished), or, within the image's end, a range in which
// the file system reports no data.
bool DiskImager::imageHasHole(const RunState& run, uint64_t q, uint64_t n) const {
    if (n > run.imageEnd || q > run.imageEnd - n) return false;
    if (q >= run.holesFrom) return true;
    off_t data = ::lseek(run.image.get(), static_cast<off_t>(q), SEEK_DATA);
    if (data < 0) return errno == ENXIO;
    return static_cast<uint64_t>(data) >= q + n;
}

// The walk every pass makes: forwards from offset 0, each time to the first
// block at or after p with one of the statuses, reading the piece at its
// start (up to the next chunk boundary, or one sector); next says where to
// look from after it.
void DiskImager::walk(RunState& run, std::initializer_list<Status> statuses, bool chunkAligned,
                      const NextPosition& next) {
    uint64_t p = 0;
    while (auto block = map->first(statuses, p)) {
        waitWhilePaused(run);
        if (cancelled()) break;
        uint64_t q = block->pos;
        uint64_t n = std::min(block->size, chunkAligned ? run.chunk - q % run.chunk : run.sector);
        p = next(q, n, readPiece(run, q, n, !chunkAligned));
        refresh(run, false);
        if (stopped(run)) break;
    }
}

// Pass 1 (jump) reads the untried areas in chunk-aligned pieces and jumps
// ever further over areas that fail; pass 2 reads what pass 1 jumped over.
void DiskImager::copyPass(RunState& run, bool jump) {
    if (jump)
        setPhase("Kopierer (hurtig gennemgang)", 1);
    else
        setPhase("Kopierer oversprungne områder", 2);
    uint64_t skip = run.chunk;
    walk(run, {Status::nonTried}, true, [&](uint64_t q, uint64_t n, Piece result) {
        if (result == Piece::copied) skip = run.chunk;
        if (result != Piece::readFailed) return q + n;
        map->set(q, n, Status::nonTrimmed);
        if (!jump) return q + n;
        uint64_t after = saturatingAdd(q + n, skip);
        skip = std::min(saturatingAdd(skip, skip), options.maxSkip);
        return after;
    });
}

// Pass 3 reads the areas of failed pieces one sector at a time.
void DiskImager::sectorPass(RunState& run) {
    setPhase("Læser vanskelige områder sektor for sektor", 3);
    walk(run, {Status::nonTrimmed, Status::nonScraped}, false, [&](uint64_t q, uint64_t n, Piece result) {
        if (result == Piece::readFailed) {
            map->set(q, n, Status::bad);
            source->markBad(q / run.sector);
        }
        return q + n;
    });
}

// A retry pass reads the bad sectors once more; those that now read become
// finished, the rest stay bad.
void DiskImager::retryPass(RunState& run) {
    walk(run, {Status::bad}, false, [](uint64_t q, uint64_t n, Piece) { return q + n; });
}

void DiskImager::waitWhilePaused(RunState& run) {
    if (!paused()) return;
    for (;;) {
        if (cancelled()) return;
        ::usleep(200000);
        refresh(run, true);
        if (!paused()) return;
    }
}

// MARK: Statistics and saving

// The image is flushed to the device before the map that describes it is
// saved, so a crash never leaves a map that claims bytes the image lacks.
// Returns 0, or the error number of the flush or the save.
int DiskImager::saveMap(RunState& run) {
    run.lastSave = now();
    if (run.destinationGone || !imageStillThere(run)) {
        run.destinationGone = true;
        return ENOENT;
    }
    if (::fsync(run.image.get()) != 0 && errno != EINVAL) {
        int error = errno;
        // The bytes written since the last good flush may never reach the
        // image, and a later flush would not say so again: the map goes back
        // to what that flush covered, so neither the mapfile nor a later run
        // of this imager counts them as copied.
        run.writeFailed = true;
        for (const RangeMap::Block& block : run.synced) map->set(block.pos, block.size, block.status);
        return error;
    }
    run.synced = map->snapshot();
    uint64_t position;
    int64_t pass;
    {
        std::lock_guard guard(lock_);
        position = stats_.position;
        pass = stats_.pass;
    }
    try {
        const RangeMap::Origin origin{source->size, identity_};
        map->write(run.folder.fd(), Files::nameOf(mapURL), position, pass, run.allPassesRun ? '+' : '?', &origin);
    } catch (const std::system_error& error) {
        // The last good mapfile stays; the next save tries again.
        return error.code().value();
    }
    return 0;
}

// The image's path still leads to the file the run writes, in the folder it
// was opened in.
bool DiskImager::imageStillThere(const RunState& run) const {
    return Files::stillThere(imageURL, run.imageFile) && run.folder.stillThere();
}

void DiskImager::refresh(RunState& run, bool force) {
    double t = now();
    if (!force && t - run.lastUpdate <= 0.25) return;
    run.lastUpdate = t;
    uint64_t rescued = map->total(Status::finished);
    run.samples.emplace_back(t, rescued);
    while (!run.samples.empty() && t - run.samples.front().first > 5.0) run.samples.pop_front();
    double rate = 0;
    if (!run.samples.empty() && t - run.samples.front().first > 0.5)
        rate = (static_cast<double>(rescued) - static_cast<double>(run.samples.front().second)) /
               (t - run.samples.front().first);
    double elapsed = t - run.start;

    ImagingStats copy;
    {
        std::lock_guard guard(lock_);
        stats_.rescued = rescued;
        stats_.bad = map->total(Status::bad);
        stats_.pending =
            map->total(Status::nonTried) + map->total(Status::nonTrimmed) + map->total(Status::nonScraped);
        stats_.total = source->size;
        stats_.readErrors = source->readErrorCount();
        stats_.currentRate = std::max(rate, 0.0);
        stats_.averageRate =
            elapsed > 0 ? (static_cast<double>(rescued) - static_cast<double>(run.rescuedAtStart)) / elapsed : 0;
        stats_.elapsed = elapsed;
        stats_.sinceLastSuccess = t - run.lastSuccess;
        copy = stats_;
    }
    if (*run.onUpdate) (*run.onUpdate)(copy);
    if (t - run.lastSave > 5.0) saveMap(run);
}

}  // namespace sovanta
