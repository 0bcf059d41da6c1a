#pragma once
// A folder held open, and paths resolved beneath it by the kernel.
//
// A check of a path's folders by their names ("no component is a link"), then
// an act on the same names, leaves a window: a folder swapped for a link in
// between carries the act outside. A FolderHandle closes it: the folder is
// held by a descriptor opened once, and every relative path is resolved from
// that descriptor with no link and no escape allowed anywhere on the way
// (Linux: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); the act then
// names only the last component relative to the descriptor of its parent so
// resolved (renameat, unlinkat, mkdirat, symlinkat, openat with O_NOFOLLOW).
// A swap after the resolution moves the name, not the held folder: the act
// lands in the folder that was checked or fails.
//
// Where the kernel lacks openat2 (before 5.6) or a seccomp filter refuses it
// (ENOSYS or EPERM at the first call), the parent is reached by opening each
// component in turn with O_NOFOLLOW | O_DIRECTORY relative to the previous
// one: as safe against swaps, one call per component. `resolves_with_openat2`
// tells which way this process took.
//
// macOS has no openat2; it can implement the same rule with O_NOFOLLOW_ANY on
// openat of the parent, behind this same interface.
//
// Relative paths are '/'-separated, not absolute, with a last component that
// is a name (not "." or ".."). A resolution the rule refuses (a link or a
// non-folder on the way, a ".." that leaves the folder) fails with the
// handle's `refusal` text as the message and the system's error as the cause;
// other failures are `os_error`s carrying the full path (the handle's path +
// the relative one). A link at the last component is never followed: it is
// renamed or removed itself, and opening it fails with the refusal.
//
// Threads: a handle may be used from several threads at once (its members are
// const and every call is independent); moving or destroying it needs the
// only user. The functions that change the disk go through the current
// FileSystem (platform/file_system.h); the status query does not.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/file.h"
#include "platform/file_status.h"

namespace ostmere {

class FolderHandle {
public:
    FolderHandle() = default;
    ~FolderHandle();
    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;

    // Opens the folder at `path` (O_PATH | O_DIRECTORY | O_NOFOLLOW: a link
    // at its last component fails with `refusal`, the path's earlier
    // components are followed as given). `refusal` is the message of every
    // refused resolution beneath it, and of handles opened from it.
    [[nodiscard]] static Result<FolderHandle> open(const std::filesystem::path& path, std::string refusal);
    // The folder `relative` beneath this one, resolved by the rule, held by a
    // handle of its own.
    [[nodiscard]] Result<FolderHandle> open_folder(const std::filesystem::path& relative) const;

    bool is_open() const { return descriptor_ >= 0; }
    // An O_PATH descriptor: good for *at calls, not for reads or syncs.
    int descriptor() const { return descriptor_; }
    // The path the folder was opened at: for messages and for doubles of the
    // file system that model the disk by paths. Nothing is resolved from it.
    const std::filesystem::path& path() const { return path_; }
    const std::string& refusal() const { return refusal_; }

    // The held folder itself opened read-only (O_DIRECTORY), for `sync` of its
    // entries or `sync_file_system`: the folder held, wherever its path leads now.
    [[nodiscard]] Result<File> open_readable() const;

    // The status of `relative` without following a link at its last name;
    // absent when nothing is there (a missing folder on the way included).
    [[nodiscard]] Result<std::optional<FileStatus>> status_no_follow(const std::filesystem::path& relative) const;

private:
    FolderHandle(int descriptor, std::filesystem::path path, std::string refusal)
        : descriptor_(descriptor), path_(std::move(path)), refusal_(std::move(refusal)) {}
    int descriptor_ = -1;
    std::filesystem::path path_;
    std::string refusal_;
};

// File::open for `relative` beneath `folder`, with O_NOFOLLOW at the last
// name whatever `options.follow_links` says. The File's path is the full one.
[[nodiscard]] Result<File> open_beneath(const FolderHandle& folder, const std::filesystem::path& relative,
                                        const OpenOptions& options);
// create_folders (folders.h) beneath `folder`: each missing component made
// with mkdirat and entered with O_NOFOLLOW, so a link or a file on the way is
// the refusal. An empty `relative` is success.
[[nodiscard]] Result<void> create_folders_beneath(const FolderHandle& folder, const std::filesystem::path& relative);
// renameat between two paths beneath the same folder.
[[nodiscard]] Result<void> rename_beneath(const FolderHandle& folder, const std::filesystem::path& from,
                                          const std::filesystem::path& to);
// unlinkat: a file or a link (never its target). Missing is an error.
[[nodiscard]] Result<void> remove_file_beneath(const FolderHandle& folder, const std::filesystem::path& relative);
// unlinkat with AT_REMOVEDIR: an empty folder. Missing is an error.
[[nodiscard]] Result<void> remove_folder_beneath(const FolderHandle& folder, const std::filesystem::path& relative);
// remove_tree (folders.h) beneath `folder`: missing is success, links are
// removed and never entered.
[[nodiscard]] Result<void> remove_tree_beneath(const FolderHandle& folder, const std::filesystem::path& relative);
// symlinkat: a link holding `target` at `relative`.
[[nodiscard]] Result<void> make_symlink_beneath(const std::string& target, const FolderHandle& folder,
                                                const std::filesystem::path& relative);

// linkat(2) of the file `existing` beneath `existing_folder` (a link there
// is never followed) to the new name `relative` beneath `folder`. As
// make_hard_link (folders.h): false when the file system cannot give the
// file a second name there.
[[nodiscard]] Result<bool> make_hard_link_beneath(const FolderHandle& existing_folder,
                                                  const std::filesystem::path& existing, const FolderHandle& folder,
                                                  const std::filesystem::path& relative);

// True when this process resolves beneath a folder with openat2; false once
// the kernel refused it (or a BeneathResolutionFallback is in place). Probes
// once, on the first call from any thread. Thread-safe.
[[nodiscard]] bool resolves_with_openat2();

// For tests: while one exists, every resolution takes the step-by-step
// fallback, as on a kernel without openat2. Make and drop it only while no
// other thread resolves paths.
class BeneathResolutionFallback {
public:
    BeneathResolutionFallback();
    ~BeneathResolutionFallback();
    BeneathResolutionFallback(const BeneathResolutionFallback&) = delete;
    BeneathResolutionFallback& operator=(const BeneathResolutionFallback&) = delete;
};

}  // namespace ostmere
