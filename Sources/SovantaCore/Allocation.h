// The one rule for a file's bytes past what its file system allocates it,
// which every reader applies where it makes a file's placement.
#pragma once

#include <cstdint>

#include "SovantaCore/Model.h"

namespace sovanta {

// The note of a file whose size claims more bytes than its file system
// allocates it.
inline constexpr const char* sizePastAllocationNote =
    "Størrelsen er større end det, filsystemet har afsat til filen";

// What its file system allocates a file (its runs, extents or clusters,
// sparse ones included) is all that is known of it. An extent list is cut
// to allocated bytes, so that the rest streams as unknown bytes (FileReader),
// never as known zeros or another file's bytes, and costs a copy neither
// time nor room; a file whose size claims more is rated partial at best
// (poor when nothing is allocated) and carries the note, after a note of its
// own. Returns whether the size claims more.
bool keepToAllocation(FileNode& node, uint64_t allocated);

}  // namespace sovanta
