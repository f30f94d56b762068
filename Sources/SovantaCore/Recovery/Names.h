// The names of a recovery and their numbering: a name taken becomes
// "name (2).ext", "name (3).ext" ... Only the recovery's own sources include it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "SovantaCore/DestinationFolder.h"
#include "SovantaCore/Recovery/Recovery.h"

namespace sovanta::RecoveryEngine::parts {

// The n-th candidate for a taken name: "report (2).pdf", "Gendannet (2)".
std::string numberedName(const std::string& name, uint64_t n, bool isDirectory);

// The rules of names on a file system with traits.
NameRules nameRules(const DestinationTraits& traits);

inline std::string joinPath(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// Candidate names for a taken name, numbered from where the last search for
// it ended, so that thousands of entries of one name do not each probe from 2
// again.
class Numbering {
public:
    enum class Answer { taken, chosen, failed };

    // The first of name, "name (2)" ... (files: "name (2).ext") in folder that
    // try does not call taken; the last candidate tried when it fails. With
    // rules, the numbered names are cut to stay within them and limit.
    template <typename Try>
    std::string first(const std::string& folder, const std::string& name, bool isDirectory, Try attempt,
                      const NameRules* rules = nullptr, size_t limit = 0) {
        const std::string key = (isDirectory ? "d" : "f") + joinPath(folder, name);
        auto it = next_.find(key);
        for (uint64_t n = it == next_.end() ? 1 : it->second;; ++n) {
            std::string candidate = n == 1 ? name
                                    : rules ? numberedToFit(name, n, isDirectory, *rules, limit)
                                            : numberedName(name, n, isDirectory);
            Answer answer = attempt(candidate);
            if (answer == Answer::taken) continue;
            if (answer == Answer::chosen) next_[key] = n + 1;
            return candidate;
        }
    }

private:
    std::unordered_map<std::string, uint64_t> next_;
};

}  // namespace sovanta::RecoveryEngine::parts
