// The report of a recovery, "Gendannelsesrapport.csv": a row for each file
// as it is done, in a form spreadsheets open as text.
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "SovantaCore/Recovery/Parts.h"

namespace sovanta::RecoveryEngine::parts {

namespace fs = std::filesystem;

namespace {

// A field with a separator, a quote or a line break (a lone carriage return
// ends a row for most readers too) goes inside quotes. A field that begins as
// a spreadsheet formula does ("=", "+", "-", "@") gets an apostrophe first, so
// that it is shown as the text it is and never run.
std::string csv(const std::string& raw) {
    const bool formula = !raw.empty() && (raw[0] == '=' || raw[0] == '+' || raw[0] == '-' || raw[0] == '@');
    const std::string field = formula ? "'" + raw : raw;
    if (field.find_first_of(";\"\n\r") == std::string::npos) return field;
    std::string out = "\"";
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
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
    return csv(path) + ";" + std::to_string(size) + ";" + status + ";" + label(item.node->recoverability) + ";" +
           std::to_string(unreadable) + ";" + csv(remark.text(*item.node)) + "\n";
}

void ReportFile::open(const DestinationFolder& folder) {
    fd_ = Files::Descriptor(folder.createNew(reportName, 0644));
    if (!fd_) error_ = errno == EEXIST && Files::isLink(folder.fd(), reportName) ? ELOOP : errno;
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
