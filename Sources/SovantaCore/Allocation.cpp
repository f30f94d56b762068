#include "SovantaCore/Allocation.h"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

namespace sovanta {

namespace {

// Rates a file partial at best (poor when nothing of it is known) and adds
// the note after a note of its own, once.
void lowerWithNote(FileNode& node, bool nothingKnown, const char* note) {
    const Recoverability ceiling = nothingKnown ? Recoverability::poor : Recoverability::partial;
    node.recoverability = std::min(node.recoverability, ceiling);
    if (!node.note)
        node.note = note;
    else if (node.note->find(note) == std::string::npos)
        *node.note += std::string(". ") + note;
}

}  // namespace

bool keepToAllocation(FileNode& node, uint64_t allocated) {
    if (node.isDirectory || node.size <= allocated) return false;
    if (auto* extents = std::get_if<std::vector<Extent>>(&node.data)) {
        uint64_t kept = 0;
        size_t count = 0;
        for (; count < extents->size() && kept < allocated; ++count) {
            Extent& extent = (*extents)[count];
            extent.length = std::min(extent.length, allocated - kept);
            kept += extent.length;
        }
        extents->resize(count);
    }
    // Compressed runs place nothing past their last cluster, and resident
    // bytes are all there is: the file reader gives the rest as unknown.
    lowerWithNote(node, allocated == 0, sizePastAllocationNote);
    return true;
}

uint64_t RunCheck::take(std::optional<uint64_t> first, uint64_t count, uint64_t room) {
    if (contradicted_ || count == 0) return 0;
    const bool held = first || record_.sparseHeld;
    uint64_t kept = std::min(count, room);
    if (first && (*first >= record_.volumeUnits || count > record_.volumeUnits - *first)) {
        // Its count is wrong, so where it ends in the volume is not known.
        kept = 0;
    } else {
        if (held) kept = std::min(kept, record_.fileUnits - std::min(record_.fileUnits, held_));
        if (first && kept > 0 && record_.inUse) kept = std::min(kept, record_.inUse(*first, kept));
    }
    contradicted_ = kept < count;
    agreed_ += kept;
    if (held) held_ += kept;
    return kept;
}

bool keepToRecord(FileNode& node, const RunCheck& check) {
    return keepToRecord(node, check.contradicted(), check.agreedUnits());
}

bool keepToRecord(FileNode& node, bool contradicted, uint64_t agreedUnits) {
    if (node.isDirectory || !contradicted) return false;
    lowerWithNote(node, agreedUnits == 0, placementMissingNote);
    return true;
}

}  // namespace sovanta
