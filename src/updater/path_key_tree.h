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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostmere {

class PathKeyTree {
public:
    using NodeId = std::uint32_t;
    static constexpr NodeId root = 0;  // the client folder
    static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

    struct Node {
        std::string_view name;       // key of the last component; empty for the root
        std::size_t hash = 0;        // of `name` and `parent`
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
    static std::string key_of(std::string_view text);

    // The node of the key of `path`, split at every `/` (empty components
    // included), with every folder above it; missing nodes are added.
    NodeId add_path(std::string_view path);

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

    std::string_view store(std::string_view name);
    void grow();

    std::vector<Node> nodes_;
    // Open addressing with linear probing, at most half full.
    std::vector<Slot> slots_;
    // Node names live in large blocks rather than one allocation each.
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    std::size_t free_ = 0;
    std::string scratch_;
};

}  // namespace ostmere
