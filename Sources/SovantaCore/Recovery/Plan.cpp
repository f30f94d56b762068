// The plan of a recovery: which files it copies, in which order, and the
// folder each goes into below the run's new folder.
#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "SovantaCore/Recovery/Parts.h"

namespace sovanta::RecoveryEngine {

namespace fs = std::filesystem;
using namespace parts;

namespace {

// The folders of a plan: each folder node gets one relative path, built from
// the sanitized names of its ancestors below the tree's root and its own
// (the root contributes nothing); distinct folders of one name in one folder,
// or a folder named as a file planned beside it, get numbered names, so
// their files never mix.
class PlannedFolders {
public:
    const std::string& of(const FileNodePtr& folder) {
        // The ancestors up to one already placed or the root; a visited set
        // bounds the climb should the links ever form a cycle.
        std::vector<FileNodePtr> chain;
        std::unordered_set<int64_t> seen;
        FileNodePtr top = folder;
        while (top && !paths_.count(top->id) && seen.insert(top->id).second) {
            chain.push_back(top);
            top = top->parent();
        }
        std::string path = top && paths_.count(top->id) ? paths_[top->id] : std::string();
        Original original = top && originals_.count(top->id) ? originals_[top->id] : Original();
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const FileNode& node = **it;
            if (it != chain.rbegin() || top) {
                const std::string sanitized = sanitize(node.name);
                path = joinPath(path, numbering_.first(path, sanitized, true, [&](const std::string& name) {
                    return taken_.insert(joinPath(path, name)).second ? Numbering::Answer::chosen
                                                                      : Numbering::Answer::taken;
                }));
                original.path = joinPath(original.path, node.name);
                original.renamed = original.renamed || sanitized != node.name;
            }
            // A node without parent is its tree's root and has the empty path.
            paths_[node.id] = path;
            originals_[node.id] = original;
        }
        return paths_[folder->id];
    }

    // The path of a folder already placed as its volume names it, where a
    // folder of it could not keep its name (a number for a name taken is no
    // change); else empty.
    std::string originalOf(const FileNodePtr& folder) const {
        auto it = originals_.find(folder->id);
        return it != originals_.end() && it->second.renamed ? it->second.path : std::string();
    }

    // A file's name in a planned folder, which a folder planned later there
    // does not take (a deleted file beside a live folder of its name).
    void reserve(const std::string& folder, const std::string& fileName) {
        taken_.insert(joinPath(folder, sanitize(fileName)));
    }

private:
    struct Original {
        std::string path;
        bool renamed = false;
    };
    std::unordered_map<int64_t, std::string> paths_;
    std::unordered_map<int64_t, Original> originals_;
    std::unordered_set<std::string> taken_;
    Numbering numbering_;
};

}  // namespace

namespace {

// The walk of a selection, shared by the plan and the count: each file of
// nodes once (nodes compared by id), with the folder it is taken from. A file
// handed in comes with its parent; a folder's files come before those of its
// subfolders, and subfolders are taken last-pushed first. visit sees each
// folder walked with its children. Nodes added after FileNode::additions()
// was addedUpTo are left out.
template <typename File, typename Folder>
void walk(const std::vector<FileNodePtr>& nodes, uint64_t addedUpTo, File file, Folder visit) {
    std::unordered_set<int64_t> taken;
    std::unordered_set<int64_t> walked;  // folders already walked give nothing new (and no cycle)
    for (auto& node : nodes) {
        if (!node) continue;
        if (!node->isDirectory) {
            if (taken.insert(node->id).second) file(node, node->parent());
            continue;
        }
        if (!walked.insert(node->id).second) continue;
        std::vector<FileNodePtr> stack{node};
        while (!stack.empty()) {
            FileNodePtr folder = std::move(stack.back());
            stack.pop_back();
            const FileNode::Children children = folder->childrenSnapshot();
            visit(folder, *children);
            for (auto& child : *children) {
                if (child->addedAt() > addedUpTo) continue;
                if (!child->isDirectory) {
                    if (taken.insert(child->id).second) file(child, folder);
                } else if (walked.insert(child->id).second) {
                    stack.push_back(child);
                }
            }
        }
    }
}

// The place of a file in the order of copying: the existing files whose
// allocation their file system gives whole, then the other files rated good
// (deleted files whose clusters nothing has taken since), then the rest.
uint8_t rank(const FileNode& node) {
    if (node.recoverability != Recoverability::good) return 2;
    return node.status == EntryStatus::existing ? 0 : 1;
}

}  // namespace

RecoveryPlan plan(const std::vector<FileNodePtr>& nodes, const RecoveryOptions& options, uint64_t addedUpTo) {
    RecoveryPlan out;
    PlannedFolders folders;
    std::vector<std::string> paths{std::string()};  // the plan's folders while planning
    std::vector<std::string> originals{std::string()};  // and their paths on the volume where renamed
    std::unordered_map<int64_t, uint32_t> indexes;  // folder node -> its place in paths
    // A folder is named when a file of the plan needs it: one that holds none
    // is never made and takes no name from a folder that is.
    auto folderOf = [&](const FileNodePtr& folder) -> uint32_t {
        if (!options.keepFolderStructure || !folder) return 0;
        auto [it, fresh] = indexes.try_emplace(folder->id, 0);
        if (fresh) {
            const std::string& path = folders.of(folder);
            if (!path.empty()) {
                it->second = static_cast<uint32_t>(paths.size());
                paths.push_back(path);
                originals.push_back(folders.originalOf(folder));
            }
        }
        return it->second;
    };
    walk(
        nodes, addedUpTo,
        [&](const FileNodePtr& file, const FileNodePtr& parent) {
            const uint32_t folder = folderOf(parent);
            if (options.keepFolderStructure) folders.reserve(paths[folder], file->name);
            out.files.push_back({file, folder});
            out.totalBytes = saturatingAdd(out.totalBytes, file->size);
        },
        [&](const FileNodePtr& folder, const std::vector<FileNodePtr>& children) {
            if (folder->note && children.empty()) out.notedFolders.push_back({folder, folderOf(folder)});
        });
    // Each group in the order found: a deleted, guessed or impossible file,
    // whose size nothing bounds but the volume, must not take the room the
    // existing files need, nor go before a deleted file that is likely whole.
    // Three ranks: each file goes straight to its place, in one pass to
    // count the groups and one to place them.
    std::vector<uint8_t> ranks(out.files.size());
    std::array<size_t, 3> starts{};
    for (size_t i = 0; i < out.files.size(); ++i) {
        ranks[i] = rank(*out.files[i].node);
        if (ranks[i] < 2) ++starts[ranks[i] + 1u];
    }
    starts[2] += starts[1];
    std::vector<RecoveryPlanItem> ordered(out.files.size());
    for (size_t i = 0; i < out.files.size(); ++i) ordered[starts[ranks[i]]++] = std::move(out.files[i]);
    out.files = std::move(ordered);
    out.folders.assign(paths.begin(), paths.end());
    out.originalFolders = std::move(originals);
    return out;
}

RecoverySelection countSelection(const std::vector<FileNodePtr>& nodes, uint64_t addedUpTo) {
    RecoverySelection out;
    walk(
        nodes, addedUpTo,
        [&](const FileNodePtr& file, const FileNodePtr&) {
            out.files += 1;
            out.bytes = saturatingAdd(out.bytes, file->size);
            if (file->status != EntryStatus::existing) out.lost += 1;
        },
        [](const FileNodePtr&, const std::vector<FileNodePtr>&) {});
    return out;
}

}  // namespace sovanta::RecoveryEngine
