#include "SovantaCore/Allocation.h"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

namespace sovanta {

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
    const Recoverability ceiling = allocated == 0 ? Recoverability::poor : Recoverability::partial;
    node.recoverability = std::min(node.recoverability, ceiling);
    if (!node.note)
        node.note = sizePastAllocationNote;
    else if (node.note->find(sizePastAllocationNote) == std::string::npos)
        *node.note += std::string(". ") + sizePastAllocationNote;
    return true;
}

}  // namespace sovanta
