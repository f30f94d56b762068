#include "SovantaCore/Imaging/SourceIdentity.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "SovantaCore/Texts.h"

namespace sovanta {

namespace {

using Kind = SourceIdentity::Kind;

// MARK: The source at a path

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::optional<uint64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A number as sysfs shows it; 0 when there is none.
uint64_t sysfsNumber(const std::string& path) { return decimal(firstLine(path)).value_or(0); }

// The serial number the kernel shows of the disk whose sysfs folder is
// given: a virtio or NVMe disk's own file, or the unit serial number page of
// a SCSI or ATA disk (a four-byte header, then the number).
std::string serialNumber(const std::string& folder) {
    for (const char* file : {"/serial", "/device/serial"}) {
        std::string serial = firstLine(folder + file);
        serial.erase(0, serial.find_first_not_of(' '));
        if (!serial.empty()) return serial;
    }
    std::ifstream page(folder + "/device/vpd_pg80", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    if (bytes.size() > 4 && static_cast<unsigned char>(bytes[1]) == 0x80) {
        const size_t length = std::min<size_t>(static_cast<unsigned char>(bytes[3]), bytes.size() - 4);
        std::string serial = bytes.substr(4, length);
        serial.erase(0, serial.find_first_not_of(' '));
        while (!serial.empty() && (serial.back() == ' ' || serial.back() == '\0')) serial.pop_back();
        if (!serial.empty()) return serial;
    }
    return firstLine(folder + "/device/wwid");
}

// The links in /dev/disk/by-id that lead to the device: they name a disk by
// model and serial number wherever and whenever it is attached.
std::string byIdName(dev_t device) {
    std::error_code error;
    std::vector<std::string> names;
    for (auto it = std::filesystem::directory_iterator("/dev/disk/by-id", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        struct stat link {};
        if (::stat(it->path().c_str(), &link) == 0 && S_ISBLK(link.st_mode) && link.st_rdev == device)
            names.push_back(it->path().filename().string());
    }
    return names.empty() ? std::string() : *std::min_element(names.begin(), names.end());
}

// Loop devices over loop devices end here.
constexpr int maxDepth = 8;

SourceIdentity identityAt(const std::string& path, int depth) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {Kind::file, path};
    if (S_ISBLK(st.st_mode)) {
        const std::string folder =
            "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        // A loop device is the stretch of what it stands over that it shows:
        // two devices over one file at other offsets are other sources.
        std::string backing = firstLine(folder + "/loop/backing_file");
        if (!backing.empty() && backing != path && depth < maxDepth) {
            SourceIdentity identity = identityAt(backing, depth + 1);
            const uint64_t offset = sysfsNumber(folder + "/loop/offset");
            const uint64_t limit = sysfsNumber(folder + "/loop/sizelimit");
            // Over another stretch, this one lies within it.
            const uint64_t inner = identity.sizeLimit;
            identity.offset = offset > UINT64_MAX - identity.offset ? UINT64_MAX : identity.offset + offset;
            const uint64_t left = inner == 0 ? 0 : inner - std::min(inner, offset);
            identity.sizeLimit = limit == 0 ? left : (inner == 0 ? limit : std::min(limit, left));
            return identity;
        }
        if (std::string name = byIdName(st.st_rdev); !name.empty()) return {Kind::disk, name};
        // Without those links, the serial number the kernel shows; a
        // partition's is its disk's, with the partition's number.
        const uint64_t partition = sysfsNumber(folder + "/partition");
        std::string serial = serialNumber(partition == 0 ? folder : folder + "/..");
        if (!serial.empty()) return {Kind::diskSerial, serial, partition};
        return {Kind::device, path};
    }
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    return {Kind::file, error ? path : canonical.string()};
}

// MARK: The text

// What the kind word of the text is, with its blank.
std::string_view kindWord(Kind kind) {
    switch (kind) {
    case Kind::file: return "file ";
    case Kind::disk: return "disk ";
    case Kind::diskSerial: return "disk serial ";
    case Kind::device: return "device ";
    case Kind::other: return "";
    }
    return "";
}

// Takes " <word> <number>" off the end of text, when it stands there.
std::optional<uint64_t> takeSuffix(std::string_view& text, std::string_view word) {
    const size_t blank = text.rfind(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    auto number = decimal(text.substr(blank + 1));
    std::string_view before = text.substr(0, blank);
    if (!number || !before.ends_with(word) || before.size() == word.size() ||
        before[before.size() - word.size() - 1] != ' ')
        return std::nullopt;
    text = before.substr(0, before.size() - word.size() - 1);
    return number;
}

// The stretch and partition written after a name, taken off the end of text.
void takeSuffixes(std::string_view& text, SourceIdentity& identity) {
    if (auto limit = takeSuffix(text, "sizelimit")) identity.sizeLimit = *limit;
    if (auto offset = takeSuffix(text, "offset")) identity.offset = *offset;
    if (identity.kind == Kind::diskSerial)
        if (auto partition = takeSuffix(text, "partition")) identity.partition = *partition;
}

// A quoted name at the start of text, taken off it; none when it does not read.
std::optional<std::string> takeQuoted(std::string_view& text) {
    if (text.empty() || text[0] != '"') return std::nullopt;
    std::string name;
    size_t i = 1;
    auto hexDigit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    while (i < text.size() && text[i] != '"') {
        if (text[i] != '\\') {
            name += text[i++];
            continue;
        }
        if (i + 1 >= text.size()) return std::nullopt;
        const char escaped = text[i + 1];
        if (escaped == '\\' || escaped == '"') {
            name += escaped;
            i += 2;
        } else if (escaped == 'x' && i + 3 < text.size() && hexDigit(text[i + 2]) >= 0 && hexDigit(text[i + 3]) >= 0) {
            name += static_cast<char>(hexDigit(text[i + 2]) * 16 + hexDigit(text[i + 3]));
            i += 4;
        } else {
            return std::nullopt;
        }
    }
    if (i >= text.size()) return std::nullopt;
    text.remove_prefix(i + 1);
    return name;
}

// Whether the name ends in a blank that a mapfile's reader trims from its
// lines: a space, a tab, or a Unicode space separator.
bool endsInBlank(const std::string& name) {
    if (name.empty()) return false;
    if (name.back() == ' ' || name.back() == '\t') return true;
    for (std::string_view blank : {"\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
                                   "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"})
        if (std::string_view(name).ends_with(blank)) return true;
    return false;
}

std::string quoted(const std::string& name) {
    static const char* const digits = "0123456789abcdef";
    std::string out = "\"";
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string suffixes(const SourceIdentity& identity) {
    std::string out;
    if (identity.kind == Kind::diskSerial && identity.partition != 0)
        out += " partition " + std::to_string(identity.partition);
    if (identity.offset != 0) out += " offset " + std::to_string(identity.offset);
    if (identity.sizeLimit != 0) out += " sizelimit " + std::to_string(identity.sizeLimit);
    return out;
}

}  // namespace

SourceIdentity SourceIdentity::of(const std::string& path) { return identityAt(path, 0); }

std::string SourceIdentity::text() const {
    if (kind == Kind::other) return name;
    const std::string plain = std::string(kindWord(kind)) + name + suffixes(*this);
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (!control && !endsInBlank(name) && fromText(plain) == *this) return plain;
    return std::string(kindWord(kind)) + quoted(name) + suffixes(*this);
}

SourceIdentity SourceIdentity::fromText(std::string_view text) {
    const SourceIdentity unknown{Kind::other, std::string(text)};
    SourceIdentity identity;
    bool known = false;
    for (Kind candidate : {Kind::file, Kind::diskSerial, Kind::disk, Kind::device}) {
        // "disk serial " before "disk ": the longer word wins, unless a
        // quoted name follows "disk ".
        if (!text.starts_with(kindWord(candidate))) continue;
        identity.kind = candidate;
        text.remove_prefix(kindWord(candidate).size());
        known = true;
        break;
    }
    if (!known) return unknown;
    if (auto name = takeQuoted(text)) {
        identity.name = *name;
        // After the quotes only the stretch and the partition may follow.
        takeSuffixes(text, identity);
        if (!text.empty()) return unknown;
        return identity;
    }
    if (!text.empty() && text[0] == '"') return unknown;
    takeSuffixes(text, identity);
    if (text.empty()) return unknown;
    identity.name = std::string(text);
    return identity;
}

std::string SourceIdentity::description() const {
    std::string out;
    switch (kind) {
    case Kind::file: out = "filen " + name; break;
    case Kind::disk: out = "disken " + name; break;
    case Kind::diskSerial:
        out = "disken med serienummer " + name;
        if (partition != 0) out += ", partition " + std::to_string(partition);
        break;
    case Kind::device: out = "enheden " + name; break;
    case Kind::other: return name;
    }
    if (offset != 0) out += " fra byte " + groupedNumber(offset);
    if (sizeLimit != 0) out += (offset != 0 || partition != 0 ? ", " : " med ") + byteCount(sizeLimit);
    return out;
}

}  // namespace sovanta
