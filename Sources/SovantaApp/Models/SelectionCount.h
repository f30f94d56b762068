// What chosen nodes hold as a recovery plans it, counted for the browser's
// status line and the recovery sheet's heading; off the GUI thread where a
// folder is among them, as one may hold a whole disk's files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SovantaCore/Model.h"
#include "SovantaCore/Recovery/Recovery.h"

namespace sovanta::app::SelectionCount {

// What a count came to: what the nodes hold, or the sentence that says in
// Danish why it could not be counted.
struct Counted {
    std::optional<RecoverySelection> summary;
    std::string failure;
};

// Counts here what the nodes hold (the files added up to addedUpTo,
// RecoveryEngine::countSelection); a count that ends by an exception comes to
// the sentence of its reason.
Counted now(const std::vector<FileNodePtr>& nodes, uint64_t addedUpTo);

// Counts on the background pool, unless wanted says no as the count begins
// (empty: always wanted); then done runs on the GUI thread with what it came
// to. The nodes and done go back with that step, so that what they hold is
// released on the GUI thread, whatever the count came to.
void start(std::vector<FileNodePtr> nodes, uint64_t addedUpTo, std::function<bool()> wanted,
           std::function<void(Counted)> done);

// A seam for tests: called as a count begins, on the thread that counts; what
// it throws ends the count as a failure of the count would. Set while no
// count runs.
inline std::function<void()> begins;

}  // namespace sovanta::app::SelectionCount
