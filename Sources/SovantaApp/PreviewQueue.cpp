#include "SovantaApp/PreviewQueue.h"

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
// work added starts one run of the pool, which takes the first wanted piece
// at that moment: a run that finds the queue empty ends at once, so no
// work is ever left without a run to take it.
class Queue {
public:
    void add(PreviewWork work) {
        {
            std::lock_guard guard(lock_);
            const int64_t number = ++added_;
            const Turn turn = work.turn;
            waiting_.emplace(Place{turn, turn == Turn::selection ? -number : number}, std::move(work));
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

private:
    using Place = std::pair<Turn, int64_t>;

    void startRun() {
        previewQueue().start([this] {
            detail::takenOver();
            runFirst();
        });
    }

    void runFirst() {
        for (;;) {
            Place place;
            PreviewWork work;
            {
                std::lock_guard guard(lock_);
                if (waiting_.empty()) return;
                auto first = waiting_.begin();
                place = first->first;
                work = std::move(first->second);
                waiting_.erase(first);
            }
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
                                        [this, turn] { return moreUrgentRuns(turn); }};
            Ran ran = Ran::done;
            guarded([&] { ran = work.run(interruptions); }, work.failed);
            {
                std::lock_guard guard(lock_);
                --running_;
                --runningIn_[static_cast<size_t>(turn)];
                if (ran == Ran::gaveWay) waiting_.emplace(place, std::move(work));
            }
            if (ran == Ran::gaveWay) startRun();
            return;
        }
    }

    // Whether wanted work of an earlier turn waits for a thread.
    bool moreUrgentWaits(Turn turn) {
        std::lock_guard guard(lock_);
        for (auto& [place, work] : waiting_) {
            if (place.first >= turn) return false;
            if (!work.wanted || work.wanted()) return true;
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
    std::map<Place, PreviewWork> waiting_;
    int64_t added_ = 0;
    int running_ = 0;
    std::array<int, 3> runningIn_{};  // running work by turn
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

int waitingPreviewWork() { return queue().waiting(); }
int runningPreviewWork() { return queue().running(); }

}  // namespace sovanta::app::Background
