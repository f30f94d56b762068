// The one rule for a file's bytes past what its file system allocates it,
// and for runs its file system contradicts elsewhere, which every reader
// applies where it makes a file's placement.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "SovantaCore/Model.h"

namespace sovanta {

// The note of a file whose size claims more bytes than its file system
// allocates it.
inline constexpr const char* sizePastAllocationNote =
    "Størrelsen er større end det, filsystemet har afsat til filen";

// The note of a file whose runs leave parts of it without a place, among
// them runs its file system contradicts elsewhere.
inline constexpr const char* placementMissingNote = "Dele af filens placering mangler";

// What a file's file system allocates it (its runs, extents or clusters,
// sparse ones included) is all that is known of it. An extent list is cut
// to allocated bytes, so that the rest streams as unknown bytes (FileReader),
// never as known zeros or another file's bytes, and costs a copy neither
// time nor room; a file whose size claims more is rated partial at best
// (poor when nothing is allocated) and carries the note, after a note of its
// own. Returns whether the size claims more.
bool keepToAllocation(FileNode& node, uint64_t allocated);

// What a file system records of a file's allocation apart from its runs, in
// its allocation units (clusters or blocks; bytes for APFS extents).
struct AllocationRecord {
    uint64_t fileUnits = UINT64_MAX;    // the units the file holds
    uint64_t volumeUnits = UINT64_MAX;  // the units of the volume
    // How many units from a first one, of at most a count, the volume's
    // allocation bitmap marks in use before the first free one. Empty where
    // no bitmap speaks for the file or it could not be read whole.
    std::function<uint64_t(uint64_t first, uint64_t count)> inUse;
    // Whether fileUnits counts sparse units too, or only stored ones (an APFS
    // data stream's allocated size need not count its holes).
    bool sparseHeld = true;
};

// A file's runs, taken in file order, against what its file system records
// of the file: a run that reaches past the volume agrees in none of its
// units, a run that reaches into the next run's place in the file stops
// agreeing where that begins, runs that add up to more units than the file
// holds stop agreeing where they pass that count, and a run stops agreeing at
// a unit the bitmap marks free. What follows the first disagreement agrees in
// nothing.
class RunCheck {
public:
    explicit RunCheck(AllocationRecord record) : record_(std::move(record)) {}
    // The units of the next run that agree: its count, or fewer where it
    // stops agreeing (none once a run has). A sparse run has no first unit.
    // Where runs carry their own place in the file (APFS extents), room is
    // the units from the run's place to the next run's.
    uint64_t take(std::optional<uint64_t> first, uint64_t count, uint64_t room = UINT64_MAX);
    bool contradicted() const { return contradicted_; }
    uint64_t agreedUnits() const { return agreed_; }

private:
    AllocationRecord record_;
    uint64_t agreed_ = 0;
    uint64_t held_ = 0;  // the agreed units that count against fileUnits
    bool contradicted_ = false;
};

// A file whose runs its file system contradicts keeps only the runs that
// agree (the reader made its placement from what the check took), so the
// rest streams as unknown bytes; it is rated partial at best (poor when
// nothing agrees) and carries the note, after a note of its own. Returns
// whether the check was contradicted.
bool keepToRecord(FileNode& node, const RunCheck& check);
// The same for a reader that found a contradiction of its own beside the
// check's (such as runs past their record's last cluster, cut there).
bool keepToRecord(FileNode& node, bool contradicted, uint64_t agreedUnits);

}  // namespace sovanta
