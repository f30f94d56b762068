// NTFS boot sector, MFT location and FILE record parsing.

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "SovantaCore/FileReader.h"
#include "SovantaCore/NTFS/Context.h"
#include "SovantaCore/NTFS/Layout.h"

namespace sovanta {

using namespace ntfs;

// MARK: Boot sector

std::optional<NTFSGeometry> NTFSParser::geometry(ByteSpan boot) {
    // Reading the fields up to offset 64 needs at least 65 bytes, and the OEM name at offset 3
    // must read "NTFS" padded with four spaces; anything else is not taken as an NTFS boot sector.
    if (boot.size() < 65 || !matches(boot, "NTFS    ", 3)) return std::nullopt;
    NTFSGeometry g;
    g.bytesPerSector = u16le(boot, 11);
    if (g.bytesPerSector != 512 && g.bytesPerSector != 1024 && g.bytesPerSector != 2048 && g.bytesPerSector != 4096)
        return std::nullopt;
    // Values above 128 are exponents: 256 - value. The count must stay within
    // 4096, so any exponent above 12 is refused before it is used in a shift.
    uint8_t raw = u8(boot, 13);
    uint64_t sectorsPerCluster = raw;
    if (raw > 128) {
        // For example a raw byte of 0xF4 (244) gives exponent 12, so 4096 sectors per cluster;
        // 0xF3 would give 13 and is refused before the shift.
        unsigned exponent = 256u - raw;
        if (exponent > 12) return std::nullopt;
        sectorsPerCluster = uint64_t{1} << exponent;
    }
    // A raw value of 0 or exactly 128 passes the branch above unchanged, and this range check is
    // what turns away the 0.
    if (sectorsPerCluster < 1 || sectorsPerCluster > 4096) return std::nullopt;
    // At most 4096 bytes per sector times 4096 sectors, so the cluster size stays within 16 MiB.
    g.clusterSize = g.bytesPerSector * sectorsPerCluster;

    // Clusters per record when zero or positive; when negative, the record size is 2 to the power
    // of its magnitude. For example -10 gives 1024 bytes, and 1 with 4096-byte clusters gives
    // 4096.
    int8_t perRecord = i8(boot, 64);
    if (perRecord >= 0) {
        uint64_t bytes = static_cast<uint64_t>(perRecord) * g.clusterSize;
        if (bytes < 512 || bytes > 65536) return std::nullopt;
        g.recordSize = static_cast<int64_t>(bytes);
    } else if (perRecord >= -16 && perRecord <= -9) {
        // Only -9 to -16 reach here, so the shift yields 512 to 65536 bytes, the same range the
        // positive branch allows; -1 to -8 and anything below -16 are refused.
        g.recordSize = int64_t{1} << (-perRecord);
    } else {
        return std::nullopt;
    }

    // A sector count whose byte size overflows says nothing usable: unknown.
    if (!checkedMul(u64le(boot, 40), g.bytesPerSector, g.volumeSize)) g.volumeSize = 0;
    return g;
}

std::unique_ptr<NTFSContext> NTFSContext::fromBoot(DiskSource& src, uint64_t base, ByteSpan boot) {
    auto g = NTFSParser::geometry(boot);
    if (!g) return nullptr;
    // The context is built from the geometry alone; the MFT and mirror cluster numbers are set
    // just after and are only used later, by locateMFT.
    auto context = std::make_unique<NTFSContext>(src, base, g->clusterSize, g->recordSize, g->volumeSize);
    context->mftLCN = u64le(boot, 48);
    context->mirrLCN = u64le(boot, 56);
    return context;
}

NTFSContext::NTFSContext(DiskSource& src_, uint64_t base_, uint64_t clusterSize_, int64_t recordSize_,
                         uint64_t volumeSize_)
    : src(src_), base(base_), clusterSize(clusterSize_), recordSize(recordSize_), volumeSize(volumeSize_) {}

// MARK: Records

bool ntfs::applyFixups(std::span<uint8_t> bytes) {
    // The last two bytes of every 512-byte stride hold the check value on
    // disk; the real bytes wait in the array after it.
    const int64_t size = static_cast<int64_t>(bytes.size());
    const int64_t usaOffset = u16le(bytes, 4);
    const int64_t usaCount = u16le(bytes, 6);
    // The first array entry is the check value and each further entry restores one 512-byte
    // stride, so the array must hold at least two entries and lie wholly inside the buffer.
    if (size < 8 || usaCount < 2 || size < usaOffset + 2 * usaCount) return false;
    bool ok = true;
    const uint8_t check0 = bytes[static_cast<size_t>(usaOffset)];
    const uint8_t check1 = bytes[static_cast<size_t>(usaOffset + 1)];
    // Strides run from 0 to usaCount - 2 and stop at the buffer's end. For example a 1024-byte
    // record with usaCount 3 restores the bytes at 510-511 and at 1022-1023 from array entries 1
    // and 2.
    for (int64_t i = 0; i <= usaCount - 2 && 512 * i + 512 <= size; ++i) {
        auto at = static_cast<size_t>(512 * i + 510);
        // A mismatch is recorded but the loop goes on restoring every stride, so the caller still
        // gets best-effort bytes along with the false result.
        if (bytes[at] != check0 || bytes[at + 1] != check1) ok = false;
        auto entry = static_cast<size_t>(usaOffset + 2 + 2 * i);
        bytes[at] = bytes[entry];
        bytes[at + 1] = bytes[entry + 1];
    }
    return ok;
}

const FNInfo* MFTRecord::bestName() const {
    // Any name outside namespace 2 (the DOS short-name namespace) is preferred; only when every
    // name is a short name does the first one stand.
    for (auto& name : names)
        if (name.nameSpace != 2) return &name;
    return names.empty() ? nullptr : &names.front();
}

namespace {

// One attribute of a FILE record into the parsed record; kinds the tree does
// not use are passed over.
void takeAttribute(MFTRecord& record, uint32_t type, ByteSpan a) {
    AttributeHeader header(a);
    const int64_t length = static_cast<int64_t>(a.size());
    switch (type) {
        case typeStandardInformation:
            if (!header.nonResident) {
                // The two timestamps are read at the value's start, at offsets 0 and 8; a
                // non-resident standard information attribute leaves both unset.
                record.siCreated = TimeConversion::fromFiletime(u64le(a, header.valueOffset));
                record.siModified = TimeConversion::fromFiletime(u64le(a, header.valueOffset + 8));
            }
            break;
        case typeAttributeList:
            if (header.nonResident) {
                // Runs are decoded from the runs offset up to the attribute's own end, so a bad
                // offset can only yield no runs, never a read past the attribute.
                record.attrListRuns = NTFSContext::decodeRuns(a, header.runsOffset, length);
                record.attrListSize = header.dataSize;
            } else {
                record.attrListResident = header.value(a);
            }
            break;
        case typeFileName: {
            if (header.nonResident) break;
            int64_t v = header.valueOffset, n = header.valueLength;
            // The fixed part of a file name value is 66 bytes, and the value must lie wholly
            // inside the attribute.
            if (n < 66 || v > length - n) break;
            int64_t chars = u8(a, v + 64);
            // The name's length in UTF-16 units is at value offset 64; its 2 * chars bytes must
            // fit between value offset 66 and the end of the attribute, and an empty name is
            // dropped.
            if (chars == 0 || 2 * chars > length - v - 66) break;
            FNInfo info;
            // The parent is a 6-byte record number followed by a 2-byte sequence number, together
            // one file reference.
            info.parent = uintLE(a, v, 6);
            info.parentSeq = u16le(a, v + 6);
            info.created = TimeConversion::fromFiletime(u64le(a, v + 8));
            info.modified = TimeConversion::fromFiletime(u64le(a, v + 16));
            info.realSize = u64le(a, v + 48);
            info.nameSpace = u8(a, v + 65);
            info.name = utf16le(a, v + 66, chars);
            record.names.push_back(std::move(info));
            break;
        }
        case typeData: {
            // Only the unnamed stream counts as the file's content; alternate streams are not
            // collected.
            if (header.nameLength != 0) break;  // a named stream
            DataFragment fragment;
            fragment.compressed = header.compressed;
            fragment.encrypted = header.encrypted;
            if (header.nonResident) {
                fragment.startVCN = header.startVCN;
                fragment.allocatedSize = header.allocatedSize;
                fragment.dataSize = header.dataSize;
                fragment.initSize = header.initSize;
                fragment.compressionUnit = header.compressionUnit;
                fragment.runs = NTFSContext::decodeRuns(a, header.runsOffset, length);
                // The instance covers its first to its last virtual cluster:
                // runs past that are not its own (none when the last lies
                // before the first).
                uint64_t room = header.lastVCN < header.startVCN
                                    ? 0
                                    : saturatingAdd(header.lastVCN - header.startVCN, uint64_t{1});
                // For example startVCN 0 and lastVCN 9 give room 10. Runs of 4 and 8 clusters keep
                // the 4, leaving room 6, then clip the 8 to 6 and set pastLastVCN.
                for (size_t i = 0; i < fragment.runs.size(); ++i) {
                    if (fragment.runs[i].clusters <= room) {
                        room -= fragment.runs[i].clusters;
                        continue;
                    }
                    fragment.pastLastVCN = true;
                    fragment.runs[i].clusters = room;
                    // A run clipped to zero clusters is dropped rather than kept empty.
                    fragment.runs.resize(room == 0 ? i : i + 1);
                    break;
                }
            } else {
                // The value as far as the attribute holds it; its declared
                // length may claim more.
                fragment.resident = header.value(a);
                // Both sizes come from the declared length, which can be larger than the bytes
                // actually kept in resident.
                fragment.dataSize = fragment.initSize = static_cast<uint64_t>(header.valueLength);
            }
            record.data.push_back(std::move(fragment));
            break;
        }
        default: break;
    }
}

}  // namespace

std::optional<MFTRecord> NTFSContext::parseRecord(std::span<uint8_t> bytes, std::optional<uint64_t> number) {
    // Anything shorter than one sector or not starting with the FILE signature is not a record at
    // all; every later read inside it relies on this floor of 512 bytes.
    if (bytes.size() < 512 || !matches(bytes, "FILE", 0)) return std::nullopt;
    const int64_t size = static_cast<int64_t>(bytes.size());
    MFTRecord record;

    // The fixups are applied before any field is read, because the last two bytes of each sector
    // are only correct afterwards; a failed check still lets parsing go on, with fixupOK false.
    record.fixupOK = applyFixups(bytes);
    const int64_t usaOffset = u16le(bytes, 4);

    record.seq = u16le(bytes, 16);
    uint8_t flags = u8(bytes, 22);
    record.inUse = flags & 1;
    record.isDir = flags & 2;
    record.baseRef = uintLE(bytes, 32, 6);
    record.baseSeq = u16le(bytes, 38);
    if (number) {
        record.number = *number;
        record.hasNumber = true;
    } else if (usaOffset >= 48) {
        record.number = u32le(bytes, 44);
        record.hasNumber = true;
    }

    // Attributes are walked only up to the header's used size at offset 24, cut at the buffer's
    // end; the walk starts at the first-attribute offset at 20.
    const int64_t end = std::min<int64_t>(size, u32le(bytes, 24));
    int64_t pos = u16le(bytes, 20);
    for (int attributes = 0; attributes < maxAttributes; ++attributes) {
        // Each step needs a full 16-byte common header; the walk also ends at the 0xFFFFFFFF end
        // marker, at a length below 16 or past the buffer, or after maxAttributes entries.
        if (end < 16 || pos > end - 16) break;
        uint32_t type = u32le(bytes, pos);
        if (type == 0xFFFFFFFF) break;
        int64_t length = u32le(bytes, pos + 4);
        if (length < 16 || length > size - pos) break;
        ByteSpan a = ByteSpan(bytes).subspan(static_cast<size_t>(pos), static_cast<size_t>(length));
        takeAttribute(record, type, a);
        pos += length;
    }
    return record;
}

std::vector<CompressedRuns::Run> NTFSContext::decodeRuns(ByteSpan bytes, int64_t from, int64_t to) {
    std::vector<CompressedRuns::Run> runs;
    const int64_t end = std::min<int64_t>(to, static_cast<int64_t>(bytes.size()));
    int64_t pos = from;
    int64_t lcn = 0;
    while (pos >= 0 && pos < end) {
        uint8_t header = bytes[static_cast<size_t>(pos)];
        // The low nibble gives the width of the cluster count and the high nibble the width of the
        // LCN delta; a header above 0x8F would need a delta wider than 8 bytes.
        if (header == 0 || header > 0x8F) break;
        int64_t countWidth = header & 0x0F, deltaWidth = header >> 4;
        if (countWidth == 0 || countWidth > 8) break;
        if (1 + countWidth + deltaWidth > end - pos) break;
        uint64_t count = uintLE(bytes, pos + 1, countWidth);
        if (count < 1 || count > maxRunClusters) break;
        // A run with no delta is sparse: it has no location and leaves the running LCN unchanged
        // for the next run.
        if (deltaWidth == 0) {
            runs.push_back({std::nullopt, count});
        } else {
            // The delta is signed and relative to the previous run's LCN. For example header 0x31,
            // count byte 0x10 and delta bytes 00 10 00 give 16 clusters at LCN 4096 when the
            // previous LCN was 0.
            int64_t delta = intLE(bytes, pos + 1 + countWidth, deltaWidth);
            int64_t next;
            // Decoding stops at the first run whose LCN would overflow or go negative, keeping the
            // runs decoded before it.
            if (__builtin_add_overflow(lcn, delta, &next) || next < 0) break;
            lcn = next;
            runs.push_back({static_cast<uint64_t>(lcn), count});
        }
        pos += 1 + countWidth + deltaWidth;
    }
    return runs;
}

uint64_t NTFSContext::allocatedBytes(const std::vector<CompressedRuns::Run>& runs) const {
    uint64_t clusters = 0;
    for (auto& run : runs)
        if (!checkedAdd(clusters, run.clusters, clusters)) return UINT64_MAX;
    uint64_t bytes;
    return checkedMul(clusters, clusterSize, bytes) ? bytes : UINT64_MAX;
}

NTFSContext::ExtentList NTFSContext::extents(const std::vector<CompressedRuns::Run>& runs, uint64_t size,
                                             uint64_t initSize) const {
    ExtentList result;
    // Only bytes below both the size and the initialised size are mapped to runs; the rest is
    // handled after the loop.
    uint64_t remaining = std::min(size, initSize);
    const uint64_t allocated = allocatedBytes(runs);
    for (auto& run : runs) {
        if (remaining == 0) break;
        uint64_t runBytes;
        if (!checkedMul(run.clusters, clusterSize, runBytes)) runBytes = UINT64_MAX;
        // Each run covers at most its own clusters' bytes, so the last run used is cut to what is
        // still needed and later runs are skipped.
        uint64_t length = std::min(remaining, runBytes);
        remaining -= length;
        if (length == 0) continue;
        if (!run.lcn) {
            result.extents.push_back({std::nullopt, length});
            continue;
        }
        // A place past the source's end is kept: the file reader counts those
        // bytes as unreadable. A place that cannot be computed ends the list.
        uint64_t relative, offset;
        if (!checkedMul(*run.lcn, clusterSize, relative) || !checkedAdd(base, relative, offset)) {
            result.valid = false;
            return result;
        }
        result.extents.push_back({offset, length});
        // The extent is still added, but the list is marked as not wholly readable.
        if (offset >= src.size) result.valid = false;
    }
    // Bytes no run places are unknown, not a hole: the list stops short of
    // them. Past the initialised size the bytes are known zeros as far as
    // the runs allocate them; past the runs nothing is known of them.
    if (remaining > 0) {
        result.valid = false;
        return result;
    }
    // For example size 10000, initSize 6000 and one 4-cluster run of 4096-byte clusters give a
    // 6000-byte run extent, then a 4000-byte zero extent up to min(10000, 16384).
    const uint64_t zerosEnd = std::min(size, allocated);
    if (zerosEnd > initSize) result.extents.push_back({std::nullopt, zerosEnd - initSize});
    return result;
}

NTFSContext::MergedData NTFSContext::mergedData(const std::vector<DataFragment>& fragments) {
    MergedData result;
    for (auto& fragment : fragments) {
        // A resident value is the whole content, so the first resident fragment wins and any
        // non-resident ones are ignored.
        if (fragment.resident) {
            result.resident = &*fragment.resident;
            result.main = &fragment;
            return result;
        }
    }
    if (fragments.empty()) return result;
    std::vector<const DataFragment*> sorted;
    sorted.reserve(fragments.size());
    for (auto& fragment : fragments) sorted.push_back(&fragment);
    // The stable sort keeps fragments with the same startVCN in record order, so the first of them
    // is the one joined and any later duplicate is skipped as an overlap.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const DataFragment* a, const DataFragment* b) { return a->startVCN < b->startVCN; });
    // The main fragment, whose sizes describe the whole stream, is the one starting at VCN 0, or
    // the lowest-starting one when none does.
    result.main = sorted.front();
    for (auto* fragment : sorted)
        if (fragment->startVCN == 0) {
            result.main = fragment;
            break;
        }
    // When the first fragment starts after VCN 0 the gap lies before every run, so runsBeforeGap
    // is 0; no filler run is added for it.
    result.gaps = sorted.front()->startVCN != 0;
    if (result.gaps) result.runsBeforeGap = 0;
    uint64_t expected = 0;
    for (auto* fragment : sorted) {
        if (fragment->startVCN < expected) continue;  // overlaps what is joined already
        if (fragment->startVCN > expected) {
            if (!result.gaps) result.runsBeforeGap = result.runs.size();
            // A missing stretch of VCNs becomes a sparse run of that many clusters. For example
            // fragments at VCN 0 holding 10 clusters and at VCN 15 get a 5-cluster filler between
            // them.
            result.runs.push_back({std::nullopt, fragment->startVCN - expected});
            result.gaps = true;
            expected = fragment->startVCN;
        }
        if (fragment->pastLastVCN) result.pastLastVCN = true;
        for (auto& run : fragment->runs) {
            result.runs.push_back(run);
            if (!checkedAdd(expected, run.clusters, expected)) expected = UINT64_MAX;
        }
    }
    return result;
}

// MARK: Locating and reading the MFT

ByteRange NTFSContext::volumeRange() const {
    uint64_t end;
    // With no known size, or a size whose end overflows, the range runs to the top of the address
    // space.
    if (volumeSize == 0 || !checkedAdd(base, volumeSize, end)) return {base, UINT64_MAX};
    return {base, end};
}

std::vector<uint64_t> NTFSContext::attributeListDataRefs(const MFTRecord& record) {
    Bytes list;
    if (record.attrListResident && !record.attrListResident->empty()) {
        list = *record.attrListResident;
    } else if (!record.attrListRuns.empty()) {
        // A non-resident list is read only up to maxAttributeList bytes, with holes skipped,
        // through the volume range.
        uint64_t size = std::min<uint64_t>(record.attrListSize, maxAttributeList);
        list = FileReader::readRegion(src, extents(record.attrListRuns, size, size).extents, size, volumeRange(),
                                      FileReader::RegionHoles::skip)
                   .bytes;
    }
    std::vector<uint64_t> refs;
    if (list.size() < 26) return refs;
    std::unordered_set<uint64_t> seen;
    const int64_t size = static_cast<int64_t>(list.size());
    // Each list entry has its type at 0, its length at 4 and the 6-byte reference of the record
    // holding that attribute at 16; 26 bytes is the shortest entry read.
    for (int64_t pos = 0; pos <= size - 26;) {
        int64_t length = u16le(list, pos + 4);
        // A length under 26 would stall the walk or step into the previous entry, so it ends the
        // list.
        if (length < 26) break;
        if (u32le(list, pos) == typeData) {
            uint64_t ref = uintLE(list, pos + 16, 6);
            // A record holding several data fragments is listed only once.
            if (seen.insert(ref).second) refs.push_back(ref);
        }
        pos += length;
    }
    return refs;
}

std::optional<NTFSContext::MFTLayout> NTFSContext::locateMFT(std::vector<std::string>& notes) {
    const uint64_t rs = static_cast<uint64_t>(recordSize);
    // The $MFT's own location is tried first, then its mirror's.
    const uint64_t candidates[2] = {mftLCN, mirrLCN};
    for (int which = 0; which < 2; ++which) {
        uint64_t relative, offset;
        if (!checkedMul(candidates[which], clusterSize, relative) || !checkedAdd(base, relative, offset) ||
            offset >= src.size)
            continue;
        Bytes raw = src.readReporting(offset, recordSize).data;
        auto record0 = parseRecord(raw, 0);
        if (!record0) continue;
        std::vector<DataFragment> kept;
        for (auto& fragment : record0->data)
            if (!fragment.resident) kept.push_back(fragment);
        if (kept.empty()) continue;

        // An attribute list means record 0 does not hold every data fragment of the $MFT; the rest
        // are in extension records found through the list.
        if (record0->attrListResident || !record0->attrListRuns.empty()) {
            // The $MFT's own extension records lie in the part of the MFT that
            // record 0 already maps.
            auto joined = mergedData(kept);
            uint64_t clusters = 0;
            for (auto& run : joined.runs)
                if (!checkedAdd(clusters, run.clusters, clusters)) clusters = UINT64_MAX;
            uint64_t length;
            if (!checkedMul(clusters, clusterSize, length)) length = UINT64_MAX;
            // The map covers every cluster the joined runs hold, with no initialised-size cut, so
            // every record they reach can be located.
            auto map = extents(joined.runs, length, UINT64_MAX).extents;
            std::vector<uint64_t> starts;  // file position of each extent
            starts.reserve(map.size());
            uint64_t position = 0;
            for (auto& extent : map) {
                starts.push_back(position);
                if (!checkedAdd(position, extent.length, position)) position = UINT64_MAX;
            }
            for (uint64_t ref : attributeListDataRefs(*record0)) {
                uint64_t at;
                // Record 0 is skipped because its fragments are already kept, and a reference is
                // used only when its byte position lies inside what the map covers.
                if (ref == 0 || !checkedMul(ref, rs, at) || at >= position) continue;
                // Starts rise and begin at 0, so the extent just before the first start above the
                // position is the one holding it.
                size_t i = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
                // A reference falling in a sparse extent has no place on the source and is passed
                // over.
                if (!map[i].offset) continue;
                Bytes bytes = src.readReporting(*map[i].offset + (at - starts[i]), recordSize).data;
                if (auto extension = parseRecord(bytes, ref))
                    for (auto& fragment : extension->data)
                        if (!fragment.resident) kept.push_back(std::move(fragment));
            }
        }

        auto joined = mergedData(kept);
        // The stream must hold at least 16 records, the system files and reserved ones, or this
        // copy is not used.
        if (!joined.main || joined.main->dataSize / 16 < rs) continue;
        MFTLayout layout;
        layout.extents = extents(joined.runs, joined.main->dataSize, joined.main->initSize).extents;
        // The record count follows the data size, not the allocation, and is capped at maxRecords.
        layout.recordCount = std::min<uint64_t>(joined.main->dataSize / rs, maxRecords);
        if (which == 1) notes.push_back("$MFT-posten var beskadiget – $MFTMirr blev brugt.");
        if (!record0->fixupOK) notes.push_back("$MFT-posten har fejl i opdateringssekvensen.");
        return layout;
    }
    notes.push_back("$MFT kunne ikke findes. Kør en dyb scanning for at genopbygge fra løse MFT-poster.");
    return std::nullopt;
}

// MARK: Kept records

KeptRecord::KeptRecord(MFTRecord&& record)
    : number(record.number),
      baseRef(record.baseRef),
      sourceOffset(record.sourceOffset),
      seq(record.seq),
      baseSeq(record.baseSeq),
      inUse(record.inUse),
      isDir(record.isDir),
      fixupOK(record.fixupOK),
      siCreated(record.siCreated),
      siModified(record.siModified) {
    if (const FNInfo* best = record.bestName()) {
        // The chosen name is moved out by its index, which is why bestName is asked before any
        // name is moved.
        name = std::move(record.names[static_cast<size_t>(best - record.names.data())]);
        hasName = true;
    }
    for (auto& fragment : record.data) {
        if (fragment.resident) {
            resident = std::move(fragment.resident);
            // The resident size is the declared value length, cast down to 32 bits.
            residentSize = static_cast<uint32_t>(fragment.dataSize);
            break;
        }
    }
    // Non-resident fragments are kept only when no resident value was found.
    if (!resident) data = std::move(record.data);
}

void KeptRecord::join(KeptRecord& extension) {
    // An extension's name replaces the current one only when there is none, or when the current
    // one is a DOS short name and the extension's is not.
    if (extension.hasName && (!hasName || (name.nameSpace == 2 && extension.name.nameSpace != 2))) {
        name = std::move(extension.name);
        hasName = true;
    }
    // A resident value already stands for all content, so fragments from the extension are not
    // added.
    if (resident) return;
    if (extension.resident) {
        resident = std::move(extension.resident);
        residentSize = extension.residentSize;
        data.clear();
        return;
    }
    for (auto& fragment : extension.data) data.push_back(std::move(fragment));
}

void MFTRecordMap::insert(uint64_t number, MFTRecord record) {
    record.number = number;
    // A new block is opened every blockSize records and reserved to that size, so filling it never
    // reallocates the records already in it.
    if (slots_ % blockSize == 0) {
        blocks_.emplace_back();
        blocks_.back().reserve(blockSize);
    }
    const auto slot = static_cast<uint32_t>(slots_);
    blocks_.back().emplace_back(std::move(record));
    ++slots_;
    // Once the order is lost it is not kept up here; index() rebuilds it on the next lookup.
    if (!indexed_) return;
    // Records that come in rising order (as the MFT is read) need no sorting.
    if (order_.empty() || at(order_.back()).number < number)
        order_.push_back(slot);
    else if (at(order_.back()).number == number)
        order_.back() = slot;
    else
        indexed_ = false;
}

void MFTRecordMap::index() const {
    if (indexed_) return;
    order_.resize(slots_);
    for (size_t i = 0; i < slots_; ++i) order_[i] = static_cast<uint32_t>(i);
    std::stable_sort(order_.begin(), order_.end(),
                     [this](uint32_t a, uint32_t b) { return at(a).number < at(b).number; });
    // Of the slots with one number, the last one stands.
    size_t kept = 0;
    for (size_t i = 0; i < order_.size(); ++i) {
        if (i + 1 < order_.size() && at(order_[i + 1]).number == at(order_[i]).number) continue;
        order_[kept++] = order_[i];
    }
    order_.resize(kept);
    indexed_ = true;
}

const KeptRecord* MFTRecordMap::find(uint64_t number) const {
    // Every lookup and size call rebuilds the index first when records came out of order;
    // afterwards it is a binary search by number.
    index();
    auto it = std::lower_bound(order_.begin(), order_.end(), number,
                               [this](uint32_t slot, uint64_t n) { return at(slot).number < n; });
    return it == order_.end() || at(*it).number != number ? nullptr : &at(*it);
}

KeptRecord* MFTRecordMap::find(uint64_t number) {
    // Both forms share the one search; the const_cast only removes the constness the const form
    // adds.
    return const_cast<KeptRecord*>(static_cast<const MFTRecordMap*>(this)->find(number));
}

size_t MFTRecordMap::size() const {
    index();
    return order_.size();
}

bool NTFSContext::worthKeeping(const MFTRecord& record) {
    // System records are kept whatever they hold; others only when they carry names, data, an
    // attribute list or a base reference that marks them as an extension.
    return record.number <= lastSystemRecord || record.baseRef != 0 || !record.names.empty() ||
           !record.data.empty() || record.attrListResident || !record.attrListRuns.empty();
}

MFTRecordMap NTFSContext::readAllRecords(const MFTLayout& mft, WorkProgress* progress) {
    MFTRecordMap records;
    const uint64_t rs = static_cast<uint64_t>(recordSize);
    // Records per read, about 4 MiB at a time; for example 1024-byte records give 4096 per batch.
    const uint64_t batch = std::max<uint64_t>(1, batchBytes / rs);
    std::unique_ptr<uint8_t[]> batchBuffer;
    uint64_t number = 0, position = 0;
    size_t index = 0;
    auto store = [&](std::span<uint8_t> bytes, uint64_t n, uint64_t sourceOffset) {
        auto record = parseRecord(bytes, n);
        if (!record) return;
        record->sourceOffset = sourceOffset;
        if (worthKeeping(*record)) records.insert(n, std::move(*record));
    };
    while (number < mft.recordCount) {
        if (index >= mft.extents.size()) break;
        if (progress && progress->isCancelled()) break;
        const Extent& extent = mft.extents[index];
        // Only records lying wholly in the rest of the current extent are read this way; when not
        // even one fits, n is 0 and the split path below runs.
        uint64_t n = std::min({(extent.length - position) / rs, batch, mft.recordCount - number});
        if (n >= 1) {
            uint64_t at;
            // A sparse extent, or one starting past the source's end, still advances the record
            // numbers, but its records are not stored.
            if (extent.offset && checkedAdd(*extent.offset, position, at) && at < src.size) {
                std::span<uint8_t> bytes;
                Bytes unaligned;
                const uint64_t ss = static_cast<uint64_t>(src.sectorSize);
                // The shared buffer is used only for reads over 256 KiB whose offset and length
                // are whole sectors; smaller or unaligned reads get their own bytes.
                if (n * rs > 262144 && at % ss == 0 && (n * rs) % ss == 0) {
                    // Whole sectors go straight into the one batch buffer: no
                    // fresh memory to zero and fault in for every batch.
                    if (!batchBuffer) batchBuffer = std::make_unique_for_overwrite<uint8_t[]>(batch * rs);
                    src.readInto(at, static_cast<int64_t>(n * rs), batchBuffer.get(), ReadMode::thorough);
                    bytes = std::span<uint8_t>(batchBuffer.get(), n * rs);
                } else {
                    unaligned = src.readReporting(at, static_cast<int64_t>(n * rs)).data;
                    bytes = unaligned;
                }
                for (uint64_t i = 0; i < n; ++i) store(bytes.subspan(i * rs, rs), number + i, at + i * rs);
            }
            number += n;
            position += n * rs;
            if (position >= extent.length) {
                ++index;
                position = 0;
            }
            if (progress)
                progress->report(static_cast<double>(number) / static_cast<double>(mft.recordCount),
                                 "Læser MFT … " + std::to_string(number) + " af " + std::to_string(mft.recordCount) +
                                     " poster");
            continue;
        }
        // A record split between two extents (or an extent shorter than a
        // record) is put together from the pieces.
        Bytes bytes;
        // Pieces are taken from as many extents as it takes to fill one record; a sparse piece or
        // one whose place cannot be computed is filled with zeros.
        while (bytes.size() < rs && index < mft.extents.size()) {
            const Extent& piece = mft.extents[index];
            uint64_t take = std::min(piece.length - position, rs - bytes.size());
            if (piece.offset && take > 0) {
                uint64_t at;
                if (checkedAdd(*piece.offset, position, at)) {
                    auto part = src.readReporting(at, static_cast<int64_t>(take)).data;
                    bytes.insert(bytes.end(), part.begin(), part.end());
                } else {
                    bytes.insert(bytes.end(), take, 0);
                }
            } else {
                bytes.insert(bytes.end(), take, 0);
            }
            position += take;
            if (position >= piece.length) {
                ++index;
                position = 0;
            }
        }
        // A record put together from pieces has no single source offset, so 0 is stored; if the
        // extents ran out first it is shorter than a record and parseRecord refuses it.
        store(bytes, number, 0);
        ++number;
    }
    return records;
}

// MARK: The sweep's test

bool NTFSParser::looksLikeRecord(ByteSpan buffer, int64_t offset) {
    // The fields read below reach offset 31, so 32 bytes from the offset must be in the buffer.
    if (offset < 0 || static_cast<int64_t>(buffer.size()) - 32 < offset) return false;
    if (!matches(buffer, "FILE", offset)) return false;
    uint16_t usaOffset = u16le(buffer, offset + 4);
    uint16_t usaCount = u16le(buffer, offset + 6);
    uint16_t firstAttribute = u16le(buffer, offset + 20);
    uint32_t allocated = u32le(buffer, offset + 28);
    // 42 and 48 are the two header layouts; a count of 2 to 9 fits records of up to eight 512-byte
    // sectors, the first attribute must start within the first sector, and the allocated size must
    // be 1024 or 4096.
    return (usaOffset == 42 || usaOffset == 48) && usaCount >= 2 && usaCount <= 9 && firstAttribute >= 48 &&
           firstAttribute <= 511 && (allocated == 1024 || allocated == 4096);
}

}  // namespace sovanta
