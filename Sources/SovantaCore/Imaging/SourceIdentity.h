// What names the source of a copy in its mapfile, so that a copy resumes only
// from a map of its own source: a value, written to the mapfile's source line
// and read back from it here alone, and told to the user from the value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sovanta {

struct SourceIdentity {
    enum class Kind {
        file,        // a file, by its full path
        disk,        // a disk by its name in /dev/disk/by-id (its model and serial number)
        diskSerial,  // a disk by the serial number the kernel shows
        device,      // a device known by nothing better than its path
        other,       // a source line this version does not know, kept as it stands
    };
    Kind kind = Kind::file;
    // The file's or device's path, the disk's name in /dev/disk/by-id, or its
    // serial number; for other, the whole line.
    std::string name;
    // diskSerial: the partition's number on that disk, 0 for the whole disk.
    uint64_t partition = 0;
    // A loop device shows a stretch of what it stands over: from offset, at
    // most sizeLimit bytes (0: to its end).
    uint64_t offset = 0;
    uint64_t sizeLimit = 0;

    bool operator==(const SourceIdentity&) const = default;

    // The source at path: a disk by its serial number (its link in
    // /dev/disk/by-id, or the serial number the kernel shows), a loop device
    // by what it stands over with the offset and size limit it shows of it, a
    // file by its full path.
    static SourceIdentity of(const std::string& path);

    // As the mapfile's source line holds it, on one line: "file /a.img",
    // "file /a.img offset 1048576 sizelimit 16777216", "disk ata-…",
    // "disk serial S123 partition 2", "device /dev/sdz". A name that would
    // not read back the same as it stands (one holding a control character,
    // ending in a blank, beginning with a quote, or ending in what reads as
    // an offset, a size limit or a partition) is written in quotes, with \",
    // \\ and \xHH for the bytes that need it.
    std::string text() const;
    // The value of such a text; one this version cannot read is kind other.
    static SourceIdentity fromText(std::string_view text);

    // In a Danish sentence: "filen /a.img", "disken ata-…", "filen /g.img fra
    // byte 1048576, 16777216 bytes".
    std::string description() const;
};

}  // namespace sovanta
