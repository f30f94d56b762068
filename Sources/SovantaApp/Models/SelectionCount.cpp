#include "SovantaApp/Models/SelectionCount.h"

#include <exception>
#include <utility>

#include "SovantaApp/Threads.h"
#include "SovantaCore/Texts.h"

namespace sovanta::app::SelectionCount {

Counted now(const std::vector<FileNodePtr>& nodes, uint64_t addedUpTo) {
    // The trees are read through snapshots of each folder's children, which
    // stay as they are while the session adds to the trees on the GUI thread;
    // what it adds after addedUpTo is not counted.
    try {
        if (begins) begins();
        return {RecoveryEngine::countSelection(nodes, addedUpTo), {}};
    } catch (...) {
        return {std::nullopt, "Filerne kunne ikke tælles: " + exceptionText(std::current_exception()) + "."};
    }
}

void start(std::vector<FileNodePtr> nodes, uint64_t addedUpTo, std::function<bool()> wanted,
           std::function<void(Counted)> done) {
    inBackground([nodes = std::move(nodes), addedUpTo, wanted = std::move(wanted), done = std::move(done)]() mutable {
        std::optional<Counted> counted;
        if (!wanted || wanted()) counted = now(nodes, addedUpTo);
        onMain([counted = std::move(counted), nodes = std::move(nodes), done = std::move(done)]() mutable {
            if (counted && done) done(std::move(*counted));
        });
    });
}

}  // namespace sovanta::app::SelectionCount
