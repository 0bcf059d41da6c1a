/*
 * Turns paths into node numbers: a path is lowered to its key in one pass, cut at each slash and
 * walked down from the root, each component being one hash-table lookup on the pair of parent node
 * and name. A component not found becomes a new node whose name is copied into block storage, so
 * nodes do not point into the caller's text or the scratch buffer. The table holds just tags and
 * node numbers; the full hash stays in the node, so growing the table hashes no name again.
 */
#include "updater/path_key_tree.h"

#include <algorithm>

#include "base/unicode.h"

namespace ostmere {

namespace {

constexpr std::size_t kBlock = 256 * 1024;

bool is_ascii(std::string_view text) {
    // One OR over all bytes rather than a branch per byte, so that it vectorises.
    unsigned char any = 0;
    for (char c : text) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

std::size_t hash_of(PathKeyTree::NodeId parent, std::string_view name) {
    // splitmix64's finaliser over the name's hash and the parent.
    std::uint64_t x = std::hash<std::string_view>{}(name) + (std::uint64_t{parent} + 1) * 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(x ^ (x >> 31));
}

// The slot index comes from the hash's low bits, so the tag takes the upper half and can still
// tell apart names that land side by side. The forced low bit keeps a tag from being 0, which
// marks an empty slot.
std::uint32_t tag_of(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32) | 1u; }

}  // namespace

// The root is node 0 and takes no slot. The slot count must stay a power of two, since `hash &
// mask` picks the slot.
PathKeyTree::PathKeyTree() : nodes_(1), slots_(1024) {}

std::string PathKeyTree::key_of(std::string_view text) {
    if (!is_ascii(text)) return to_lower_key(text);
    std::string key(text);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return key;
}

PathKeyTree::NodeId PathKeyTree::add_path(std::string_view path) {
    if (is_ascii(path)) {
        scratch_.assign(path);
        for (char& c : scratch_) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        }
    } else {
        // The key of a path is the keys of its components joined by `/`, so
        // the whole path is lowered at once and split afterwards.
        scratch_ = to_lower_key(path);
    }
    const std::string_view key = scratch_;
    NodeId node = root;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = key.find('/', start);
        // "Data//x" gives the nodes "data", "" and "x"; an empty path gives a child of the root
        // with an empty name, not the root itself.
        node = add_child(node, key.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                 : slash - start));
        if (slash == std::string_view::npos) return node;
        start = slash + 1;
    }
}

PathKeyTree::NodeId PathKeyTree::add_child(NodeId parent, std::string_view name) {
    const std::size_t hash = hash_of(parent, name);
    const std::uint32_t tag = tag_of(hash);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.tag == 0) break;
        if (slot.tag == tag) {
            const Node& node = nodes_[slot.node];
            // Equal tags are just a hint: the parent and the name decide.
            if (node.parent == parent && node.name == name) return slot.node;
        }
    }
    const auto id = static_cast<NodeId>(nodes_.size());
    nodes_.push_back(Node{.name = store(name), .hash = hash, .parent = parent});
    slots_[i] = Slot{tag, id};
    // With 1024 slots, the 513th node (the root counted) doubles the table. The empty slots this
    // leaves are what ends the probe loop above.
    if (2 * nodes_.size() > slots_.size()) grow();
    return id;
}

std::string_view PathKeyTree::store(std::string_view name) {
    // A name that does not fit abandons the rest of the current block. Blocks stay where they are
    // until the tree goes, so the views in `nodes_` survive its reallocation.
    if (name.size() > free_) {
        const std::size_t block = std::max(kBlock, name.size());
        blocks_.push_back(std::make_unique<char[]>(block));
        next_ = blocks_.back().get();
        free_ = block;
    }
    char* out = next_;
    std::copy(name.begin(), name.end(), out);
    next_ += name.size();
    free_ -= name.size();
    return {out, name.size()};
}

void PathKeyTree::grow() {
    std::vector<Slot> slots(slots_.size() * 2);
    const std::size_t mask = slots.size() - 1;
    // The root is never looked up: it has no name under any parent.
    for (NodeId id = 1; id < nodes_.size(); ++id) {
        std::size_t i = nodes_[id].hash & mask;
        while (slots[i].tag != 0) i = (i + 1) & mask;
        slots[i] = Slot{tag_of(nodes_[id].hash), id};
    }
    slots_ = std::move(slots);
}

}  // namespace ostmere
