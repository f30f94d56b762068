// Work handed from one thread to another through Qt's queues and pools,
// beneath everything that hands work over (the GUI thread's steps, the
// background pool and the preview queue): the marks of the hand-over, and the
// guard at the edge of work on a worker thread.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "SovantaCore/Texts.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace sovanta::app::detail {

// Qt is not built with ThreadSanitizer, which so cannot see that work handed
// to another thread through Qt's queues runs after it was handed over; these
// two tell it (and do nothing in other builds).
inline char handOver;
inline void handedOver() {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(&handOver);
#endif
}
inline void takenOver() {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(&handOver);
#endif
}

// Runs a worker's step: an exception it ends by goes to failed, with its
// reason in Danish (exceptionText), instead of ending the program; false
// then. An exception from failed itself is dropped: the worker goes on.
template <class Step>
bool guarded(Step&& step, const std::function<void(const std::string& reason)>& failed) noexcept {
    try {
        std::forward<Step>(step)();
        return true;
    } catch (...) {
        try {
            const std::string reason = exceptionText(std::current_exception());
            if (failed) failed(reason);
        } catch (...) {
        }
        return false;
    }
}

}  // namespace sovanta::app::detail
