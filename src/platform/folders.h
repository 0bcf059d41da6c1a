#pragma once
// Folder, link and name operations on paths. Thread-safe; no state. Errors are
// `os_error`s carrying the path (for a rename, the source path). The ones
// that change the disk go through the current FileSystem
// (platform/file_system.h).

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace ostmere {

// Creates `folder` and every missing parent with permission bits 0777 before
// the umask. An existing directory (or a link to one) is success; an existing
// non-directory fails.
[[nodiscard]] Result<void> create_folders(const std::filesystem::path& folder);

// rename(2): atomic replacement of `to` within one file system.
[[nodiscard]] Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// unlink(2): a file or a symbolic link (never its target). Missing is an error.
[[nodiscard]] Result<void> remove_file(const std::filesystem::path& path);

// rmdir(2): an empty folder. Missing is an error.
[[nodiscard]] Result<void> remove_folder(const std::filesystem::path& path);

// Removes `path` and, when it is a folder, everything below it. Links are
// removed, never followed. A missing `path` is success. The walk holds folder
// descriptors (openat/unlinkat with O_NOFOLLOW), so a link swapped in for a
// folder during the walk is removed rather than entered.
[[nodiscard]] Result<void> remove_tree(const std::filesystem::path& path);

// link(2): gives the file at `existing` (never followed when it is a link) a
// second name `name`, which must not exist. False when the file system
// cannot do that here (no hard links, another file system, too many links);
// other failures are errors carrying `name`.
[[nodiscard]] Result<bool> make_hard_link(const std::filesystem::path& existing, const std::filesystem::path& name);

// symlink(2): creates `link` holding the text `target`.
[[nodiscard]] Result<void> make_symlink(const std::string& target, const std::filesystem::path& link);

// readlink(2): the link's text, whatever its length.
[[nodiscard]] Result<std::string> read_link_text(const std::filesystem::path& link);

// chmod(2): exactly `mode` (follows links; the umask does not apply).
[[nodiscard]] Result<void> set_permissions(const std::filesystem::path& path, std::uint32_t mode);

}  // namespace ostmere
