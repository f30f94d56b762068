/*
 * Dispatches a file-system type at a byte offset to its parser, then passes every volume the
 * parser yields to bound. bound notes a volume larger than the source and then walks the file
 * tree. It cuts an oversized deleted FAT or exFAT file to the volume's size. It also lowers the
 * rating of any file whose data lies partly or wholly past the source's end, as placement reports
 * from the file's extents or compressed runs.
 */
#include "SovantaCore/APFS.h"
#include "SovantaCore/Checked.h"
#include "SovantaCore/ExFAT.h"
#include "SovantaCore/FAT.h"
#include "SovantaCore/HFSPlus.h"
#include "SovantaCore/NTFS.h"
#include "SovantaCore/Scanner.h"
#include "SovantaCore/Texts.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace sovanta::VolumeLoader {

namespace {

constexpr uint64_t uint64Max = std::numeric_limits<uint64_t>::max();

// Added by bound: the first when some of a file's placed bytes lie past the source's end, the
// second when all of them do.
const char* const notePartlyPastEnd = "Dele af filen ligger ud over kildens slutning";
const char* const notePastEnd = "Filen ligger ud over kildens slutning";

std::vector<VolumePtr> list(std::optional<VolumePtr> volume) {
    if (!volume) return {};
    return {*volume};
}

// The reader of the type.
std::vector<VolumePtr> read(DiskSource& source, FileSystemType type, uint64_t offset, const std::string& origin,
                            WorkProgress* progress, const Bytes* boot) {
    // The APFS parser already returns a vector, which is passed on as it stands; ext, carved and
    // unknown give no volume.
    switch (type) {
        case FileSystemType::fat12:
        case FileSystemType::fat16:
        case FileSystemType::fat32: return list(FATParser::parse(source, offset, origin, progress, boot));
        case FileSystemType::exfat: return list(ExFATParser::parse(source, offset, origin, progress, boot));
        case FileSystemType::ntfs: return list(NTFSParser::parse(source, offset, origin, progress, boot));
        case FileSystemType::hfsplus: return list(HFSPlusParser::parse(source, offset, origin, progress));
        case FileSystemType::apfs: return APFSParser::parse(source, offset, origin, progress);
        case FileSystemType::ext:
        case FileSystemType::carved:
        case FileSystemType::unknown: return {};
    }
    return {};
}

// A file noted "A" and then given "B" ends with "A. B", so a cut size and a past-end note both
// survive.
void addNote(FileNode& node, const std::string& text) { node.note = node.note ? *node.note + ". " + text : text; }

void lowerTo(FileNode& node, Recoverability rating) { node.recoverability = std::min(node.recoverability, rating); }

// Where the first size bytes of a file lie on the source, as far as its data
// places them, against the source's end: whether any placed byte lies inside
// the source, and whether any lies past it.
struct Placement {
    uint64_t sourceSize = 0;
    bool inside = false;
    bool outside = false;

    // Comparing length with sourceSize - offset avoids computing offset + length, which could
    // overflow. The || evaluates it only when offset < sourceSize, so the subtraction cannot wrap.
    // With sourceSize 1000, 200 bytes at offset 900 set both flags.
    void add(uint64_t offset, uint64_t length) {
        if (length == 0) return;
        if (offset < sourceSize) inside = true;
        if (offset >= sourceSize || length > sourceSize - offset) outside = true;
    }
};


// Each run is clipped to the bytes of the file not yet covered. A run without an offset or lcn
// advances the position but places nothing. Data held in neither form sets neither flag, so bound
// leaves such a file alone.
Placement placement(const FileNode& node, uint64_t sourceSize) {
    Placement out;
    out.sourceSize = sourceSize;
    uint64_t position = 0;  // bytes of the file covered so far
    if (auto* extents = std::get_if<std::vector<Extent>>(&node.data)) {
        for (auto& extent : *extents) {
            if (position >= node.size) break;
            // A size of 5000 over two 4096-byte extents counts only 904 bytes of the second, so
            // slack past the file's end is not tested.
            const uint64_t length = std::min(extent.length, node.size - position);
            if (extent.offset) out.add(*extent.offset, length);
            position += length;
        }
    } else if (auto* compressed = std::get_if<CompressedRuns>(&node.data)) {
        for (auto& run : compressed->runs) {
            if (position >= node.size) break;
            const uint64_t length = std::min(saturatingMultiply(run.clusters, compressed->clusterSize),
                                             node.size - position);
            if (run.lcn)
                out.add(saturatingAdd(compressed->volumeOffset, saturatingMultiply(*run.lcn, compressed->clusterSize)),
                        length);
            position += length;
        }
    }
    return out;
}

}  // namespace

void bound(const DiskSource& source, Volume& volume) {
    // With source 1000, offset 200 and size 1200, present is 800. The first test keeps the
    // subtraction from wrapping, and an offset past the end gives 0.
    if (volume.offset > source.size || volume.size > source.size - volume.offset) {
        const uint64_t present = volume.offset < source.size ? source.size - volume.offset : 0;
        volume.notes.push_back("Filsystemet er større end kilden: kun " + formatBytes(present) + " af " +
                               formatBytes(volume.size) +
                               " er med. Filer ud over kildens slutning kan ikke gendannes helt.");
    }
    bound(source, volume, *volume.root);
}

void bound(const DiskSource& source, const Volume& volume, FileNode& top) {
    // A file keeps the size its file system gives it: what its extents place
    // inside the source is read, and the rest is counted unreadable when it is
    // copied. Only a deleted file on FAT or exFAT, whose allocation is guessed
    // as one run from its first cluster, cannot be larger than its volume.
    const bool guessed = volume.type == FileSystemType::fat12 || volume.type == FileSystemType::fat16 ||
                         volume.type == FileSystemType::fat32 || volume.type == FileSystemType::exfat;
    // seen holds node ids, so a node reachable twice is marked once and a cycle cannot loop
    // forever; null children are skipped.
    std::vector<FileNode*> stack{&top};
    std::unordered_set<int64_t> seen;
    while (!stack.empty()) {
        FileNode* node = stack.back();
        stack.pop_back();
        if (!node || !seen.insert(node->id).second) continue;
        // Children are pushed before this test, so folders are descended but never marked
        // themselves.
        for (auto& child : node->children()) stack.push_back(child.get());
        if (node->isDirectory) continue;

        // On a 1,000,000-byte FAT volume, a deleted file claiming 3,000,000 bytes is cut to
        // 1,000,000. The cut comes first so that placement tests only the bytes that remain.
        if (guessed && node->status == EntryStatus::deleted && node->size > volume.size) {
            addNote(*node, "Størrelsen " + byteCount(node->size) + " er større end filsystemet – sat til " +
                               byteCount(volume.size));
            node->size = volume.size;
            lowerTo(*node, Recoverability::partial);
        }
        const Placement placed = placement(*node, source.size);
        if (!placed.outside) continue;
        if (!placed.inside) {
            addNote(*node, notePastEnd);
            lowerTo(*node, Recoverability::poor);
        } else {
            addNote(*node, notePartlyPastEnd);
            lowerTo(*node, Recoverability::partial);
        }
    }
}

std::vector<VolumePtr> load(DiskSource& source, FileSystemType type, uint64_t offset, const std::string& origin,
                            WorkProgress* progress, const Bytes* boot) {
    std::vector<VolumePtr> volumes = read(source, type, offset, origin, progress, boot);
    for (auto& volume : volumes) bound(source, *volume);
    return volumes;
}

}  // namespace sovanta::VolumeLoader
