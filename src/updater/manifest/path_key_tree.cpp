#include "updater/manifest/path_key_tree.h"

#include <algorithm>
#include <bit>

#include "base/unicode.h"

namespace ostmere {

namespace {

bool is_ascii(std::string_view text) {
    // One OR over all bytes rather than a branch per byte, so that it vectorises.
    unsigned char any = 0;
    for (char c : text) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

void lower_ascii(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
}

std::size_t hash_of(PathKeyTree::NodeId parent, std::string_view name) {
    // splitmix64's finaliser over the name's hash and the parent.
    std::uint64_t x = std::hash<std::string_view>{}(name) + (std::uint64_t{parent} + 1) * 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(x ^ (x >> 31));
}

std::uint32_t tag_of(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32) | 1u; }

}  // namespace

PathKeyTree::PathKeyTree() : nodes_(1), ends_(1, 0), slots_(1024) {}

std::string PathKeyTree::key_of(std::string_view text) {
    if (!is_ascii(text)) return to_lower_key(text);
    std::string key(text);
    lower_ascii(key);
    return key;
}

std::vector<PathKeyTree::NodeId> PathKeyTree::add_paths(std::size_t count,
                                                        FunctionRef<std::string_view(std::size_t)> path_at) {
    // Every path adds at least its last component.
    const std::size_t expected = nodes_.size() + count;
    nodes_.reserve(expected);
    ends_.reserve(expected);
    if (2 * expected > slots_.size()) rehash(std::bit_ceil(2 * expected));

    // The folders first, then the last components: their slots are mostly
    // cold, and knowing every hash in advance lets the slot of a later one be
    // fetched from memory while an earlier one is entered.
    struct Last {
        NodeId folder;
        std::size_t offset;  // of its name in `last_names`
        std::size_t size;
        std::size_t hash;
    };
    std::vector<Last> lasts;
    lasts.reserve(count);
    std::string last_names;
    for (std::size_t i = 0; i < count; ++i) {
        const auto [folder, name] = add_folders(path_at(i));
        lasts.push_back(Last{folder, last_names.size(), name.size(), hash_of(folder, name)});
        last_names += name;
    }

    constexpr std::size_t kAhead = 16;
    std::vector<NodeId> nodes;
    nodes.reserve(count);
    for (std::size_t i = 0; i < std::min(kAhead, count); ++i) prefetch(lasts[i].hash);
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kAhead < count) prefetch(lasts[i + kAhead].hash);
        const Last& last = lasts[i];
        nodes.push_back(insert(last.folder, std::string_view(last_names).substr(last.offset, last.size), last.hash));
    }
    return nodes;
}

PathKeyTree::NodeId PathKeyTree::add_child(NodeId parent, std::string_view name) {
    return insert(parent, name, hash_of(parent, name));
}

std::pair<PathKeyTree::NodeId, std::string_view> PathKeyTree::add_folders(std::string_view path) {
    std::swap(key_, previous_key_);
    if (is_ascii(path)) {
        key_.assign(path);
        lower_ascii(key_);
    } else {
        // The key of a path is the keys of its components joined by `/`, so
        // the whole path is lowered at once and split afterwards.
        key_ = to_lower_key(path);
    }
    const std::string_view key = key_;
    const std::size_t last_slash = key.rfind('/');
    const std::string_view last = key.substr(last_slash + 1);  // npos + 1 is 0
    if (last_slash == std::string_view::npos) return {previous_folder_ = root, last};

    const std::string_view folder = key.substr(0, last_slash);
    const std::string_view previous = previous_key_;
    if (previous.size() > folder.size() && previous[folder.size()] == '/' &&
        previous.substr(0, folder.size()) == folder && previous.find('/', folder.size() + 1) == std::string_view::npos) {
        return {previous_folder_, last};
    }
    NodeId node = root;
    std::size_t start = 0;
    for (std::size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', start)) {
        node = add_child(node, key.substr(start, slash - start));
        start = slash + 1;
    }
    return {previous_folder_ = node, last};
}

PathKeyTree::NodeId PathKeyTree::insert(NodeId parent, std::string_view name, std::size_t hash) {
    const std::uint32_t tag = tag_of(hash);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.tag == 0) break;
        if (slot.tag == tag && nodes_[slot.node].parent == parent && this->name(slot.node) == name) return slot.node;
    }
    const auto id = static_cast<NodeId>(nodes_.size());
    nodes_.push_back(Node{.parent = parent});
    names_ += name;
    ends_.push_back(names_.size());
    slots_[i] = Slot{tag, id};
    if (2 * nodes_.size() > slots_.size()) rehash(2 * slots_.size());
    return id;
}

std::string_view PathKeyTree::name(NodeId id) const {
    if (id == root) return {};
    return std::string_view(names_).substr(ends_[id - 1], ends_[id] - ends_[id - 1]);
}

void PathKeyTree::prefetch(std::size_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }

void PathKeyTree::rehash(std::size_t size) {
    std::vector<Slot> slots(size);
    const std::size_t mask = slots.size() - 1;
    // The root is never looked up: it has no name under any parent.
    for (NodeId id = 1; id < nodes_.size(); ++id) {
        const std::size_t hash = hash_of(nodes_[id].parent, name(id));
        std::size_t i = hash & mask;
        while (slots[i].tag != 0) i = (i + 1) & mask;
        slots[i] = Slot{tag_of(hash), id};
    }
    slots_ = std::move(slots);
}

}  // namespace ostmere
