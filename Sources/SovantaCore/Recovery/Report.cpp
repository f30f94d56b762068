// The report of a recovery, "Gendannelsesrapport.csv": a row for each file
// as it is done, in a form spreadsheets open as text.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "SovantaCore/Recovery/Parts.h"

namespace sovanta::RecoveryEngine::parts {

namespace fs = std::filesystem;

namespace {

// A field with a separator, a quote or a line break (a lone carriage return
// ends a row for most readers too) goes inside quotes. A field that begins as
// a spreadsheet formula does ("=", "+", "-", "@") gets an apostrophe first, so
// that it is shown as the text it is and never run. Appended to row.
void appendField(std::string& row, std::string_view raw) {
    const bool formula = !raw.empty() && (raw[0] == '=' || raw[0] == '+' || raw[0] == '-' || raw[0] == '@');
    const bool quoted = std::any_of(raw.begin(), raw.end(),
                                    [](char c) { return c == ';' || c == '"' || c == '\n' || c == '\r'; });
    if (quoted) row += '"';
    if (formula) row += '\'';
    if (!quoted) {
        row += raw;
        return;
    }
    for (char c : raw) {
        if (c == '"') row += '"';
        row += c;
    }
    row += '"';
}

// Appends a count in decimal.
template <typename Number>
void appendNumber(std::string& row, Number value) {
    char digits[24];
    row.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace

std::string RowRemark::text(const FileNode& node) const {
    std::string out = node.note.value_or("");
    auto add = [&out](const std::string& part) {
        if (!part.empty()) out = out.empty() ? part : out + " · " + part;
    };
    if (endsAfter)
        add("Kopien ender efter " + groupedNumber(*endsAfter) + " af " + byteCount(node.size) +
            ": resten kunne ikke læses og er ikke skrevet");
    add(original);
    if (dateNotKept) add(dateNotKeptNote);
    add(more);
    return out;
}

std::string reportRow(const std::string& path, uint64_t size, const char* status, const RecoveryPlanItem& item,
                      int64_t unreadable, const RowRemark& remark) {
    const std::string remarkText = remark.text(*item.node);
    std::string row;
    row.reserve(path.size() + remarkText.size() + 64);
    appendField(row, path);
    row += ';';
    appendNumber(row, size);
    row += ';';
    row += status;
    row += ';';
    row += label(item.node->recoverability);
    row += ';';
    appendNumber(row, unreadable);
    row += ';';
    appendField(row, remarkText);
    row += '\n';
    return row;
}

RowRemark placeRemark(const RecoveryPlan& plan, const RecoveryPlanItem& item, const std::string& targetFolder,
                      const std::string& name) {
    const FileNode& node = *item.node;
    RowRemark remark;
    const std::string renamedFolder =
        item.folder < plan.originalFolders.size() ? plan.originalFolders[item.folder] : std::string();
    if (!renamedFolder.empty())
        remark.original = "Oprindelig sti: " + joinPath(renamedFolder, node.name);
    else if (targetFolder != plan.folderOf(item).string())
        remark.original = "Oprindelig sti: " + joinPath(plan.folderOf(item).string(), node.name);
    else if (name != node.name)
        remark.original = "Oprindeligt navn: " + node.name;
    return remark;
}

std::string noRoomRemark(uint64_t least, uint64_t free, uint64_t forReport) {
    std::string text =
        "Ikke plads: kopien kræver mindst " + byteCount(least) + ", destinationen har " + byteCount(free) + " fri";
    if (forReport > 0) text += ", og " + byteCount(forReport) + " af dem holdes til rapporten";
    return text;
}

std::string notReadRow(const RecoveryPlan& plan, const RecoveryPlanItem& item, bool keepFolderStructure) {
    const std::string path = keepFolderStructure ? plan.folderOf(item).string() : item.node->name;
    return reportRow(path + "/", 0, notReadStatus, item, 0, RowRemark());
}

void ReportFile::open(const DestinationFolder& folder) {
    fd_ = Files::Descriptor(folder.createNew(reportName, 0644));
    if (fd_) return;
    // The reason is the creation's, whatever the look at the name does to errno.
    const int error = errno;
    error_ = error == EEXIST && Files::isLink(folder.fd(), reportName) ? ELOOP : error;
}

void ReportFile::reserve(const RecoveryPlan& plan, const RecoveryOptions& options, bool datesKept) {
    if (!takesRows()) return;
    holds_.reserve(plan.files.size());
    for (const RecoveryPlanItem& item : plan.files) {
        const FileNode& node = *item.node;
        const std::string folder = plan.folderOf(item).string();
        const std::string name = sanitize(node.name);
        const std::string path = joinPath(folder, name);
        RowRemark remark = placeRemark(plan, item, folder, name);
        remark.dateNotKept = !datesKept && options.restoreDates && node.modified.has_value();
        // An empty file is never left out for room; any other may be, with
        // the short row of one left out before its copy, whose status is
        // longer (and whose remark is none).
        const uint64_t hold = reportRow(path, node.size, node.size > 0 ? noRoomStatus : "OK", item, 0, remark).size();
        holds_.push_back(hold);
        reserved_ = saturatingAdd(reserved_, hold);
    }
    for (const RecoveryPlanItem& item : plan.notedFolders)
        reserved_ = saturatingAdd(reserved_, notReadRow(plan, item, options.keepFolderStructure).size());
}

void ReportFile::reach(size_t file) {
    inHand_ = file;
    if (file < holds_.size()) reserved_ -= std::min(reserved_, holds_[file]);
}

uint64_t ReportFile::needs() const { return takesRows() ? saturatingAdd(reserved_, held_.size()) : 0; }

bool ReportFile::fits(uint64_t row, uint64_t free, uint64_t block) const {
    return row <= free && free - row >= saturatingAdd(needs(), block);
}

namespace {

// The longest any row of the plan's file item can be, whatever befalls its
// copy, where planned is the length of the row held for it (its path as
// planned, its note): its path numbered, a name its destination cannot hold
// changed, a temporary name, every remark with the longest numbers and the
// longest text of an error, the longest status and count of unreadable
// bytes. A size is never more than the planned one, the file's own.
uint64_t anyRowBound(const RecoveryPlan& plan, const RecoveryPlanItem& item, uint64_t planned) {
    // What a name may grow by on the destination (" (123456)", ".ufærdig",
    // " (afbrudt)", "_" after a device name), and the longest text the
    // system gives for an error.
    constexpr size_t growthPerName = 40;
    constexpr size_t longestErrorText = 200;
    // The remark's parts beside the node's note, each at its longest, but for
    // the original path's names; the separator after the note; the longest
    // status and count of unreadable bytes.
    static const size_t fixed = [] {
        RowRemark remark;
        remark.endsAfter = UINT64_MAX;
        remark.original = "Oprindelig sti: /";
        remark.dateNotKept = true;
        remark.more = noRoomRemark(UINT64_MAX, UINT64_MAX, UINT64_MAX) + std::string(longestErrorText, 'x');
        return remark.text(*FileNode::make("", false, UINT64_MAX)).size() + std::strlen(" · ") +
               std::strlen(unreadableStatus) + std::to_string(INT64_MAX).size();
    }();
    // A text in a quoted field, each of its quotes doubled; and the apostrophe
    // and quotes that csv may add to the path and the remark.
    const auto quoted = [](std::string_view text) {
        return text.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '"'));
    };
    constexpr size_t quoting = 6;
    const std::string& folder = plan.folderOf(item).native();
    const std::string_view renamed =
        item.folder < plan.originalFolders.size() ? std::string_view(plan.originalFolders[item.folder]) : "";
    // Each folder and the name may grow by a number, a suffix or an ending.
    const size_t levels = static_cast<size_t>(std::count(folder.begin(), folder.end(), '/')) + 2;
    // The original path is the renamed folder's or the planned one, with the name.
    const size_t original = std::max(quoted(renamed), quoted(folder)) + quoted(item.node->name);
    return saturatingAdd(planned, fixed + original + levels * growthPerName + quoting);
}

}  // namespace

uint64_t ReportFile::needsBeside(const RecoveryPlan& plan, const RecoveryPlanItem& item, uint64_t block) const {
    if (!takesRows() || inHand_ >= holds_.size()) return 0;
    // The report and the copy each take whole blocks of the destination: each
    // may end inside one more than its bytes count.
    return saturatingAdd(needs(), saturatingAdd(anyRowBound(plan, item, holds_[inHand_]), 2 * block));
}

void ReportFile::add(const std::string& text) {
    ++rows_;
    // A report that could not be made takes nothing: its rows are only counted.
    if (!fd_ || torn_) {
        ++rowsMissing_;
        return;
    }
    held_ += text;
    ++heldRows_;
    // After a row the destination could not take, the rows wait for the
    // report's close: each try would cost a write, and the run keeps room
    // for them meanwhile.
    if (error_ == 0) writeHeld();
}

bool ReportFile::writeHeld() {
    if (held_.empty()) return true;
    int error = writeAll(fd_.get(), reinterpret_cast<const uint8_t*>(held_.data()), held_.size());
    if (error == 0) {
        // What failed before is written now.
        error_ = 0;
        written_ += held_.size();
        held_.clear();
        heldRows_ = 0;
        return true;
    }
    error_ = error;
    // Whatever part of the rows reached the report goes again: it ends
    // after its last whole row.
    if (written_ > uint64_t{INT64_MAX} || ::ftruncate(fd_.get(), static_cast<off_t>(written_)) != 0 ||
        ::lseek(fd_.get(), static_cast<off_t>(written_), SEEK_SET) < 0)
        torn_ = true;
    return false;
}

int ReportFile::close() {
    if (fd_) {
        if (torn_ || !writeHeld()) rowsMissing_ += heldRows_;
        heldRows_ = 0;
        held_.clear();
        if (::close(fd_.release()) != 0 && error_ == 0 && errno != EINTR) error_ = errno;
    }
    return error_;
}

}  // namespace sovanta::RecoveryEngine::parts
