#pragma once
// A comparable picture of a folder tree: every file and symbolic link below a
// root with its kind, permission bits and content (or link text). Folders are
// left out, so an empty folder that an apply created and a rollback kept does
// not count as a difference.

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>

namespace ostmere::test {

struct TreeItem {
    char kind = '?';          // 'f' regular file, 'l' symbolic link, '?' anything else
    std::uint32_t mode = 0;   // permission bits of a file; 0 for a link
    std::string content;      // a file's bytes or a link's text
    friend bool operator==(const TreeItem&, const TreeItem&) = default;
};

// Keyed by the path relative to the root, '/'-separated.
using TreeSnapshot = std::map<std::string, TreeItem>;

struct SnapshotOptions {
    std::set<std::string> skip_top_level;  // names directly below the root not to enter
};

// Walks without following links. Aborts the test program on an I/O error.
TreeSnapshot snapshot_tree(const std::filesystem::path& root, const SnapshotOptions& options = {});

// One line per differing path, for failure messages.
std::string describe_difference(const TreeSnapshot& expected, const TreeSnapshot& actual);

std::ostream& operator<<(std::ostream& out, const TreeItem& item);

}  // namespace ostmere::test
