#include "SovantaApp/PreviewQueue.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <utility>

#include <QThreadPool>

#include "SovantaApp/HandOver.h"

namespace sovanta::app::Background {

namespace {

using detail::guarded;

// The waiting work in its order: by turn, then by its place in the turn (a
// selection's newest first, the others in the order they came). Each piece of
// work that may be taken has a run of the pool started for it, which takes
// the first such piece at that moment: a run that finds none ends at once, so
// no work is ever left without a run to take it. Work that waits for the turn
// of the large decodes keeps its place but is passed over while that turn is
// known to be held; runs are started for it when the turn is given back.
class Queue {
public:
    void add(PreviewWork work) {
        {
            std::lock_guard guard(lock_);
            const int64_t number = ++added_;
            const Turn turn = work.turn;
            waiting_.emplace(Place{turn, turn == Turn::selection ? -number : number}, Waiting{std::move(work)});
        }
        startRun();
    }

    int waiting() {
        std::lock_guard guard(lock_);
        return static_cast<int>(waiting_.size());
    }
    int running() {
        std::lock_guard guard(lock_);
        return running_;
    }

    void turnGivenBack() {
        int runs = 0;
        {
            std::lock_guard guard(lock_);
            ++turnsGivenBack_;
            turnHeld_ = false;
            for (auto& [place, entry] : waiting_)
                if (entry.waitsForTurn) ++runs;
        }
        for (int run = 0; run < runs; ++run) startRun();
    }

private:
    using Place = std::pair<Turn, int64_t>;
    struct Waiting {
        PreviewWork work;
        // It once found the turn of the large decodes held: it waits for that
        // turn, and is passed over while the turn is known to be held.
        bool waitsForTurn = false;
    };

    void startRun() {
        previewQueue().start([this] {
            detail::takenOver();
            runFirst();
        });
    }

    // Whether the entry waits, off any thread, for the turn of the large decodes.
    bool parked(const Waiting& entry) const { return entry.waitsForTurn && turnHeld_; }

    void runFirst() {
        for (;;) {
            Place place;
            Waiting entry;
            uint64_t givenBackBefore = 0;
            {
                std::lock_guard guard(lock_);
                auto first = std::find_if(waiting_.begin(), waiting_.end(),
                                          [this](const auto& waiting) { return !parked(waiting.second); });
                if (first == waiting_.end()) return;
                place = first->first;
                entry = std::move(first->second);
                waiting_.erase(first);
                givenBackBefore = turnsGivenBack_;
            }
            PreviewWork& work = entry.work;
            bool wanted = true;
            if (!guarded([&] { wanted = !work.wanted || work.wanted(); }, work.failed)) continue;
            if (!wanted) {
                if (work.dropped) guarded(work.dropped, work.failed);
                continue;
            }
            const Turn turn = place.first;
            {
                std::lock_guard guard(lock_);
                ++running_;
                ++runningIn_[static_cast<size_t>(turn)];
            }
            Interruptions interruptions{work.wanted, [this, turn] { return moreUrgentWaits(turn); },
                                        [this, turn] { return moreUrgentRuns(turn); }, turn != Turn::selection};
            Ran ran = Ran::done;
            guarded([&] { ran = work.run(interruptions); }, work.failed);
            bool again = false;
            {
                std::lock_guard guard(lock_);
                --running_;
                --runningIn_[static_cast<size_t>(turn)];
                if (ran == Ran::waitsForTurn) {
                    entry.waitsForTurn = true;
                    // The turn it found held has not been given back since the
                    // run began: it is held still, and the work waits for it
                    // here. Given back meanwhile, the work is taken again.
                    if (turnsGivenBack_ == givenBackBefore) turnHeld_ = true;
                }
                if (ran != Ran::done) {
                    again = !parked(entry);
                    waiting_.emplace(place, std::move(entry));
                }
            }
            if (again) startRun();
            return;
        }
    }

    // Whether wanted work of an earlier turn waits for a thread.
    bool moreUrgentWaits(Turn turn) {
        std::lock_guard guard(lock_);
        for (auto& [place, entry] : waiting_) {
            if (place.first >= turn) return false;
            if (parked(entry)) continue;
            if (!entry.work.wanted || entry.work.wanted()) return true;
        }
        return false;
    }

    // Whether work of an earlier turn runs now.
    bool moreUrgentRuns(Turn turn) {
        std::lock_guard guard(lock_);
        for (size_t earlier = 0; earlier < static_cast<size_t>(turn); ++earlier)
            if (runningIn_[earlier] > 0) return true;
        return false;
    }

    std::mutex lock_;
    std::map<Place, Waiting> waiting_;
    int64_t added_ = 0;
    int running_ = 0;
    std::array<int, 3> runningIn_{};  // running work by turn
    // Whether the turn of the large decodes is known to be held: work found
    // it held, and it has not been given back since.
    bool turnHeld_ = false;
    uint64_t turnsGivenBack_ = 0;
};

}  // namespace

QThreadPool& previewQueue() {
    static QThreadPool* queue = [] {
        auto* pool = new QThreadPool;
        pool->setMaxThreadCount(2);
        return pool;
    }();
    return *queue;
}

namespace {

Queue& queue() {
    static Queue* instance = new Queue;
    return *instance;
}

}  // namespace

void addPreviewWork(PreviewWork work) {
    detail::handedOver();
    queue().add(std::move(work));
}

void largeTurnGivenBack() { queue().turnGivenBack(); }

int waitingPreviewWork() { return queue().waiting(); }
int runningPreviewWork() { return queue().running(); }

}  // namespace sovanta::app::Background
