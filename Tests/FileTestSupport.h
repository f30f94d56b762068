// Helpers for the file-reader and recovery tests: bytes that tell their
// positions apart, the run lists of The Sleuth Kit's istat output, and a
// recovery's report read against the files it names.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SovantaCore/Model.h"
#include "SovantaCore/Recovery/Recovery.h"
#include "TestSupport.h"

namespace sovanta::test {

// Bytes whose every position can be told apart from its neighbours.
inline Bytes patternBytes(size_t count, uint32_t seed = 1) {
    Bytes out(count);
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// The run list of an MFT entry's non-resident $DATA attribute as The Sleuth
// Kit's istat prints it: one cluster number per cluster, 0 for a sparse one
// (cluster 0 holds the boot sector, so no file's data lies there).
inline std::vector<CompressedRuns::Run> istatRuns(const std::string& tskPath, int entry) {
    std::ifstream in(tskPath);
    std::string line;
    std::string heading = "## istat ";
    bool inEntry = false, inData = false;
    std::vector<uint64_t> clusters;
    while (std::getline(in, line)) {
        if (line.rfind(heading, 0) == 0) {
            if (inData) break;
            std::stringstream ss(line.substr(heading.size()));
            std::string image;
            int number = -1;
            ss >> image >> number;
            inEntry = number == entry;
            continue;
        }
        if (!inEntry) continue;
        if (!inData) {
            inData = line.rfind("Type: $DATA", 0) == 0 && line.find("Non-Resident") != std::string::npos;
            continue;
        }
        if (line.empty()) break;
        std::stringstream ss(line);
        uint64_t c;
        while (ss >> c) clusters.push_back(c);
    }
    std::vector<CompressedRuns::Run> runs;
    for (uint64_t c : clusters) {
        std::optional<uint64_t> lcn = c == 0 ? std::nullopt : std::optional<uint64_t>(c);
        if (!runs.empty()) {
            auto& last = runs.back();
            bool follows = lcn ? (last.lcn && *last.lcn + last.clusters == *lcn) : !last.lcn;
            if (follows) {
                ++last.clusters;
                continue;
            }
        }
        runs.push_back({lcn, 1});
    }
    return runs;
}

// The rows of a recovery report (its header first) as a spreadsheet reads
// them: fields split at ";", rows ended by a line feed or a carriage return,
// all three kept inside quotes, where "" stands for a quote.
inline std::vector<std::vector<std::string>> reportTable(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c != '"') field += c;
            else if (i + 1 < text.size() && text[i + 1] == '"') field += '"', ++i;
            else quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ';') {
            row.push_back(std::move(field)), field.clear();
        } else if (c == '\n' || c == '\r') {
            row.push_back(std::move(field)), field.clear();
            rows.push_back(std::move(row)), row.clear();
        } else {
            field += c;
        }
    }
    if (!field.empty() || !row.empty()) row.push_back(field), rows.push_back(row);
    return rows;
}

// What a report says of the files of its run, checked against the files in
// the run's folder.
struct ReportCheck {
    std::vector<std::string> paths;     // the rows' paths, in order
    int64_t written = 0, leftOut = 0;  // rows of files written, and "Ikke plads"
    std::set<std::string> withoutRow;  // files in the folder that no row names
};

// Reads the report of the run in folder: it must end after a whole row, each
// row must have its six fields, a row of a written file must name a file of
// its size, and a row "Ikke plads" one that is not there; no file has two rows.
inline ReportCheck checkReport(const std::filesystem::path& folder) {
    ReportCheck out;
    const std::string text = readText(folder / RecoveryEngine::reportName);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "ends inside a row: " << text.substr(text.rfind('\n') + 1);
    const auto table = reportTable(text);
    std::set<std::string> named;
    for (size_t i = 0; i < table.size(); ++i) {
        const auto& row = table[i];
        if (i == 0) {
            EXPECT_EQ(text.substr(0, text.find('\n')), RecoveryEngine::reportHeader);
            continue;
        }
        if (row.size() != 6) {
            ADD_FAILURE() << "row " << i << " has " << row.size() << " fields";
            continue;
        }
        out.paths.push_back(row[0]);
        EXPECT_TRUE(named.insert(row[0]).second) << row[0] << " has two rows";
        if (row[2] == "OK" || row[2] == "Ulæselige sektorer") {
            ++out.written;
            // A copy that ends before its file does says so, and is shorter.
            std::error_code ec;
            if (row[5].find("Kopien ender efter") == std::string::npos) {
                EXPECT_EQ(std::to_string(std::filesystem::file_size(folder / row[0], ec)), row[1]) << row[0];
            }
        } else if (row[2] == RecoveryEngine::noRoomStatus) {
            ++out.leftOut;
            EXPECT_FALSE(std::filesystem::exists(folder / row[0])) << row[0];
        } else {
            ADD_FAILURE() << row[0] << ": " << row[2];
        }
    }
    for (auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string path = std::filesystem::relative(entry.path(), folder).string();
        if (entry.is_regular_file() && path != RecoveryEngine::reportName && !named.count(path))
            out.withoutRow.insert(path);
    }
    return out;
}

}  // namespace sovanta::test
