/*
 * Turns a folder tree into a sorted map of its files and links, and describes how two such maps
 * differ. snapshot_tree classifies each entry by its own status, so a link is recorded by its text
 * and not by its target. describe_difference then compares two maps by path and prints items with
 * the stream operator below. A root that cannot be opened or a file that cannot be read ends the
 * program through die.
 */
#include "support/tree_snapshot.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace ostmere::test {
namespace {

[[noreturn]] void die(const std::string& what) {
    std::cerr << "snapshot_tree: " << what << '\n';
    std::abort();
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Stopping here keeps an unreadable file from comparing equal to an empty one.
    if (!in) die("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TreeSnapshot snapshot_tree(const std::filesystem::path& root, const SnapshotOptions& options) {
    TreeSnapshot snapshot;
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(root, error);
    if (error) die(root.string() + ": " + error.message());
    for (auto it = walk; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) die(error.message());
        const auto relative = it->path().lexically_relative(root).generic_string();
        if (it.depth() == 0 && options.skip_top_level.contains(it->path().filename().string())) {
            // Without this the walk would still enter the folder on the next increment, and its
            // content would appear at a greater depth, where the name is not checked.
            it.disable_recursion_pending();
            continue;
        }
        const auto status = it->symlink_status();
        TreeItem item;
        if (std::filesystem::is_directory(status)) {
            // Only the folder's own entry is left out; the walk still goes down into it.
            continue;
        } else if (std::filesystem::is_symlink(status)) {
            item.kind = 'l';
            item.content = std::filesystem::read_symlink(it->path()).string();
        } else if (std::filesystem::is_regular_file(status)) {
            item.kind = 'f';
            // The octal mask keeps the nine read, write and execute bits as well as set-user-ID,
            // set-group-ID and sticky.
            item.mode = static_cast<std::uint32_t>(status.permissions()) & 07777;
            item.content = read_bytes(it->path());
        }
        // Anything else, such as a socket, is still recorded with kind '?', mode 0 and no content,
        // so its presence shows in a comparison.
        snapshot.emplace(relative, std::move(item));
    }
    return snapshot;
}

// Empty when both snapshots are equal. The first loop finds paths that are missing or changed, the
// second those present only in actual.
std::string describe_difference(const TreeSnapshot& expected, const TreeSnapshot& actual) {
    std::ostringstream out;
    for (const auto& [path, item] : expected) {
        auto found = actual.find(path);
        if (found == actual.end()) {
            out << "missing: " << path << '\n';
        } else if (!(found->second == item)) {
            out << "differs: " << path << " expected " << item << " got " << found->second << '\n';
        }
    }
    for (const auto& [path, item] : actual) {
        if (!expected.contains(path)) out << "unexpected: " << path << ' ' << item << '\n';
    }
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const TreeItem& item) {
    // The mode is printed in octal, so 0644 shows as 644; std::dec then restores decimal for
    // whatever the caller writes next.
    out << item.kind << ' ' << std::oct << item.mode << std::dec << " \"";
    // Only the first 40 bytes are shown, so two items that differ later in their content can print
    // alike in a "differs" line.
    if (item.content.size() > 40) {
        out << item.content.substr(0, 40) << "...";
    } else {
        out << item.content;
    }
    return out << '"';
}

}  // namespace ostmere::test
