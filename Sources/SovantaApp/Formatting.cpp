/*
 * Turns core values into the window's Danish texts and gives the file table its sort keys and
 * derived fields. The Fmt functions share one Danish locale that is built on first use, and lean
 * on the core's groupedNumber and formatBytes. date, rate and duration return missing for a value
 * they cannot show. The free functions only read a FileNode: its status, size, date, parent, and
 * the two forms its data can take, extents or compressed runs.
 */
#include "SovantaApp/Formatting.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <QDateTime>
#include <QLocale>

#include "SovantaCore/Texts.h"

namespace sovanta::app {

namespace {

// Built once and shared, so every date is written with the same Danish month names and time style.
const QLocale& danish() {
    static const QLocale locale(QLocale::Danish, QLocale::Denmark);
    return locale;
}

}  // namespace

std::optional<char16_t> Fmt::visibleSymbol(char32_t c) {
    // The named cases are checked before the range test. So NUL, tab, LF, CR, VT, FF and NEL get
    // their own symbols rather than the replacement character that the C0 and C1 ranges otherwise
    // give.
    switch (c) {
        case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x85: case 0x2028: return u'\u21B5';
        case 0x2029: return u'\u00B6';
        case U'\t': return u'\u2192';
        case 0: return u'\u00B7';
        default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return u'\uFFFD';
    return std::nullopt;
}

std::string Fmt::number(int64_t value) { return groupedNumber(value); }

std::string Fmt::date(const std::optional<Date>& value) {
    if (!value) return missing;
    // Medium date (day, abbreviated month, year) and short time, as the
    // platform's Danish styles write them: "14. mar. 2024 11.01".
    static const QString pattern = QStringLiteral("d. MMM yyyy ") + danish().timeFormat(QLocale::ShortFormat);
    // QDateTime takes whole milliseconds since the epoch; any finer part of the time point is cut
    // off before the text is made.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(value->time_since_epoch()).count();
    return danish().toString(QDateTime::fromMSecsSinceEpoch(ms), pattern).toStdString();
}

std::string Fmt::selection(const RecoverySelection& selection) {
    std::string line = number(selection.files) + " filer · " + formatBytes(selection.bytes);
    // The lost count is added only when there is at least one: files 12 and lost 0 give just the
    // count and the bytes.
    if (selection.lost >= 1) line += " · " + number(selection.lost) + " slettede/fundne";
    return line;
}

std::string Fmt::rate(double bytesPerSecond) {
    // Zero, negative, NaN and infinite rates all give missing.
    if (!std::isfinite(bytesPerSecond) || !(bytesPerSecond > 0)) return missing;
    constexpr double limit = 18446744073709551616.0;  // 2^64
    // A double at or above 2^64 has no uint64_t value, so such rates are clamped to the largest
    // one. Below that the cast drops the fraction: 1536.7 gives formatBytes(1536).
    uint64_t whole = bytesPerSecond >= limit ? std::numeric_limits<uint64_t>::max()
                                             : static_cast<uint64_t>(bytesPerSecond);
    return formatBytes(whole) + "/s";
}

std::string Fmt::duration(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return missing;
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // 2^63 is the first double past int64_t's range; larger durations are clamped, and the
    // fraction of a second is dropped.
    int64_t t = *seconds >= limit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(*seconds);
    auto s = [](int64_t n) { return std::to_string(n); };
    if (t < 60) return s(t) + " sek";
    if (t < 3600) return s(t / 60) + " min " + s(t % 60) + " sek";
    // Each step keeps only two units: 3725 s is at least 3600, so it gives 3725/3600 = 1 t and
    // 3725%3600/60 = 2 min, and the 5 seconds are dropped.
    if (t < 86400) return s(t / 3600) + " t " + s(t % 3600 / 60) + " min";
    return s(t / 86400) + " d " + s(t % 86400 / 3600) + " t";
}

uint64_t sizeSort(const FileNode& node) { return node.size; }

Date modifiedSort(const FileNode& node) { return node.modified.value_or(Date::min()); }

std::string statusSort(const FileNode& node) { return label(node.status); }

int chanceSort(const FileNode& node) {
    return node.isDirectory ? -1 : static_cast<int>(node.recoverability);
}

std::string location(const FileNode& node) {
    auto parent = node.parent();
    return parent ? parent->path() : "/";
}

std::string symbol(const FileNode& node) {
    if (node.isDirectory) {
        // Only a deleted or orphaned folder gets the badge symbol; a file's icon comes from the
        // category its name falls in.
        bool gone = node.status == EntryStatus::deleted || node.status == EntryStatus::orphaned;
        return gone ? "folder.badge.minus" : "folder.fill";
    }
    return sovanta::symbol(categoryOf(node.name));
}

std::optional<uint64_t> firstOffset(const FileNode& node) {
    // data is a variant. Extents hold their byte offset directly, while compressed runs hold a
    // cluster number that is turned into bytes from the volume's start. A piece without one (a
    // hole) is passed over. For example, volumeOffset 1048576, lcn 10 and clusterSize 4096 give
    // 1089536.
    if (auto* extents = std::get_if<std::vector<Extent>>(&node.data)) {
        for (auto& e : *extents)
            if (e.offset) return e.offset;
    } else if (auto* runs = std::get_if<CompressedRuns>(&node.data)) {
        // Unsigned arithmetic wraps by definition; no check is wanted here.
        for (auto& r : runs->runs)
            if (r.lcn) return runs->volumeOffset + *r.lcn * runs->clusterSize;
    }
    return std::nullopt;
}

int64_t fragmentCount(const FileNode& node) {
    // Counts the same allocated pieces that firstOffset looks for; any other form of data counts
    // 0.
    if (auto* extents = std::get_if<std::vector<Extent>>(&node.data))
        return std::count_if(extents->begin(), extents->end(), [](const Extent& e) { return e.offset.has_value(); });
    if (auto* runs = std::get_if<CompressedRuns>(&node.data))
        return std::count_if(runs->runs.begin(), runs->runs.end(),
                             [](const CompressedRuns::Run& r) { return r.lcn.has_value(); });
    return 0;
}

}  // namespace sovanta::app
