#pragma once
// The lower-case keys (to_lower_key) of client paths as a tree of folders: one
// node per distinct key of a path or of a folder above it. Finding a path's
// parent, a duplicate key, or the next folder of a walk costs one lookup of one
// component, so work over many deep paths stays linear in their length.
// Owned by one thread. Node numbers stay valid for the tree's life; node
// references only until the next add.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/function_ref.h"

namespace ostmere {

class PathKeyTree {
public:
    using NodeId = std::uint32_t;
    static constexpr NodeId root = 0;  // the client folder
    static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

    struct Node {
        NodeId parent = root;        // the root's parent is the root
        // Left to the user: validation marks entries, links and folders seen.
        std::uint32_t entry = none;  // the first entry whose path has this key
        std::uint32_t link = none;   // the first link entry whose path has this key
        bool looked_at = false;
    };

    PathKeyTree();
    PathKeyTree(const PathKeyTree&) = delete;
    PathKeyTree& operator=(const PathKeyTree&) = delete;

    // The key of `text`: to_lower_key, with a fast path for ASCII.
    [[nodiscard]] static std::string key_of(std::string_view text);

    // The node of the key of each of `count` paths (`path_at(i)` for i in
    // order), each split at every `/` (empty components included), with every
    // folder above it; missing nodes are added. Element i is path i's node.
    [[nodiscard]] std::vector<NodeId> add_paths(std::size_t count, FunctionRef<std::string_view(std::size_t)> path_at);

    // The node of the component key `name` (already a key) in folder `parent`,
    // added when missing.
    NodeId add_child(NodeId parent, std::string_view name);

    Node& operator[](NodeId id) { return nodes_[id]; }
    const Node& operator[](NodeId id) const { return nodes_[id]; }

private:
    struct Slot {
        std::uint32_t tag = 0;  // 0: empty
        NodeId node = 0;
    };
    // Adds the folders of `path`; returns the last folder's node and the key
    // of the last component (valid until the next call).
    std::pair<NodeId, std::string_view> add_folders(std::string_view path);
    NodeId insert(NodeId parent, std::string_view name, std::size_t hash);
    std::string_view name(NodeId id) const;
    void prefetch(std::size_t hash) const;
    void rehash(std::size_t slots);

    std::vector<Node> nodes_;
    // The names of all nodes in node order, node i's (i > 0) from
    // ends_[i - 1] to ends_[i]; the root's is empty. Kept apart from `nodes_`
    // to keep those small.
    std::string names_;
    std::vector<std::size_t> ends_;
    // Open addressing with linear probing, at most half full.
    std::vector<Slot> slots_;
    // The key of the last path given to add_folders and of the one before:
    // lists are mostly grouped by folder, so a path whose folders have the
    // same key as the previous path's takes that path's last folder.
    std::string key_;
    std::string previous_key_;
    NodeId previous_folder_ = root;
};

}  // namespace ostmere
