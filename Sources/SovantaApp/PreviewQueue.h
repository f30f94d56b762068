// The one queue of the work that the previews need done away from the GUI
// thread: pictures decoded for the preview pane and the gallery, temporary
// copies, and short reads for what is on screen (a sector window, a viewer's
// text). The queue decides the order: what the user selected comes first,
// the newest selection first, then what is on screen, in the order it came
// into view, then the rest. Work that is no longer wanted (its picture is no
// longer selected, its cell has left the screen) is dropped before it starts
// and told so as it runs, so that it stops where it can. At most two pieces of
// work run at once, on Background::previewQueue()'s threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class QThreadPool;

namespace sovanta::app::Background {

// The threads of the queue: at most 2 at once.
QThreadPool& previewQueue();

// What work on the preview queue is for, which decides its turn.
enum class Turn {
    selection,  // the preview of what the user selected: first, the newest first
    view,       // what is on screen: next, first come first served
    later,      // what no one looks at (a clean-up): last
};

// What running work is asked where it can stop or step aside: whether it is
// still wanted (no: it stops and delivers nothing), and, while it waits to
// begin its heavy part (a decode waiting for its turn among the large ones),
// whether more urgent work waits for its thread (yes: it gives its place up
// and runs again later, from its start) or runs on the other thread (yes: it
// lets that work take the turn first). A decode that holds the turn gives it
// up between the pieces it reads to more urgent work that waits for it, and
// runs again later. Asked on the work's own thread.
// Empty ones never interrupt.
struct Interruptions {
    std::function<bool()> wanted;
    std::function<bool()> moreUrgentWaits;
    std::function<bool()> moreUrgentRuns;
    // Whether the work waits for a turn among the large decodes that another
    // decode holds off its thread (Ran::waitsForTurn), leaving the thread to
    // the work behind it: work after the selection does. The selection waits
    // on its thread, as a decode that holds the turn gives way to it.
    bool waitsOffThread = false;

    bool stillWanted() const { return !wanted || wanted(); }
    bool shouldGiveWay() const { return moreUrgentWaits && moreUrgentWaits(); }
    bool shouldLetPass() const { return moreUrgentRuns && moreUrgentRuns(); }
};

// How a run ended: done (delivered, or stopped as no longer wanted), its
// place given up to more urgent work (it is queued again in its old place),
// or its place kept while it waits for the turn of the large decodes that
// another decode holds: it is queued again in its old place and taken again
// only once that turn has been given back, the work behind it taking its
// thread meanwhile.
enum class Ran { done, gaveWay, waitsForTurn };

struct PreviewWork {
    Turn turn = Turn::view;
    // Whether the work is still wanted; asked on the queue's threads before it
    // starts and as it runs, so it reads only what is safe there (a Ticket).
    // Empty: always wanted.
    std::function<bool()> wanted;
    std::function<Ran(const Interruptions&)> run;
    // Called on a queue thread in place of run when the work is dropped
    // before it starts; empty: nothing.
    std::function<void()> dropped;
    // Called on the queue thread when run ended by an exception, with the
    // reason in Danish (exceptionText), so that what waits for the work
    // learns that it failed; empty: nothing. The queue goes on with the rest.
    std::function<void(const std::string& reason)> failed;
};

// Adds work to the queue; any thread.
void addPreviewWork(PreviewWork work);

// Told by the decode that gives the turn of the large decodes back, on its
// thread: the work that waits for that turn is taken again.
void largeTurnGivenBack();

// The work queued and not yet started, and the work running now.
int waitingPreviewWork();
int runningPreviewWork();

}  // namespace sovanta::app::Background
