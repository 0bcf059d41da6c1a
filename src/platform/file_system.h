#pragma once
// The one seam through which the engine changes the disk: files opened for
// writing, writes, lengths and permission bits, copies, folders, renames,
// removals, links, and the requests that make all of that durable, by path
// or beneath a held folder (platform/folder_handle.h). The
// writing members of `File` and the functions of folders.h and file_copy.h
// pass through the current instance, so a test can put a double in its place
// (one that loses power at a chosen operation, say) without the engine
// knowing. Reads, status queries and locks do not pass here: they change
// nothing on disk.
//
// Threads: transfer threads write objects at once, so every member of an
// implementation must be safe to call from several threads at the same time.
// Errors are the ones the delegating functions document (`os_error`s
// carrying the path involved).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/file.h"

namespace ostmere {

class FolderHandle;

struct CopyOptions {
    // The caller vouches that the source holds exactly this many bytes.
    std::optional<std::uint64_t> known_length{};
    // Shared by the copies between one pair of folders: set once a clone has
    // been refused, so later copies stop asking. May be null.
    std::atomic<bool>* clones_refused = nullptr;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // File::open and its shorthands.
    [[nodiscard]] virtual Result<File> open(const std::filesystem::path& path, const OpenOptions& options) = 0;
    // The writing members of File, on a file this file system opened.
    [[nodiscard]] virtual Result<void> write_all(File& file, std::span<const std::byte> data) = 0;
    [[nodiscard]] virtual Result<void> write_at(File& file, std::uint64_t offset,
                                                std::span<const std::byte> data) = 0;
    [[nodiscard]] virtual Result<void> set_length(File& file, std::uint64_t length) = 0;
    [[nodiscard]] virtual Result<void> set_permissions(File& file, std::uint32_t mode) = 0;
    [[nodiscard]] virtual Result<void> sync(File& file) = 0;
    [[nodiscard]] virtual Result<void> sync_file_system(File& file) = 0;
    // FileCopier::copy: creates or truncates `to` with `from`'s content and
    // returns it open for writing.
    [[nodiscard]] virtual Result<File> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                                 const CopyOptions& options) = 0;
    // copy_file_range (file_copy.h): a range of one open file into another.
    [[nodiscard]] virtual Result<std::uint64_t> copy_range(File& from, std::uint64_t from_offset, File& to,
                                                           std::uint64_t to_offset, std::uint64_t length,
                                                           const CopyOptions& options) = 0;

    // The functions of folders.h of the same names.
    [[nodiscard]] virtual Result<void> create_folders(const std::filesystem::path& folder) = 0;
    [[nodiscard]] virtual Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    [[nodiscard]] virtual Result<void> remove_file(const std::filesystem::path& path) = 0;
    [[nodiscard]] virtual Result<void> remove_folder(const std::filesystem::path& path) = 0;
    [[nodiscard]] virtual Result<void> remove_tree(const std::filesystem::path& path) = 0;
    [[nodiscard]] virtual Result<bool> make_hard_link(const std::filesystem::path& existing,
                                                      const std::filesystem::path& name) = 0;
    [[nodiscard]] virtual Result<void> make_symlink(const std::string& target, const std::filesystem::path& link) = 0;
    [[nodiscard]] virtual Result<void> set_permissions(const std::filesystem::path& path, std::uint32_t mode) = 0;

    // The functions of folder_handle.h of the same names: every path is
    // relative to `folder` and resolved beneath it (`folder.path()` / the
    // relative path names the same place, for doubles that model by paths).
    [[nodiscard]] virtual Result<File> open_beneath(const FolderHandle& folder, const std::filesystem::path& relative,
                                                    const OpenOptions& options) = 0;
    [[nodiscard]] virtual Result<void> create_folders_beneath(const FolderHandle& folder,
                                                              const std::filesystem::path& relative) = 0;
    [[nodiscard]] virtual Result<void> rename_beneath(const FolderHandle& folder, const std::filesystem::path& from,
                                                      const std::filesystem::path& to) = 0;
    [[nodiscard]] virtual Result<void> remove_file_beneath(const FolderHandle& folder,
                                                           const std::filesystem::path& relative) = 0;
    [[nodiscard]] virtual Result<void> remove_folder_beneath(const FolderHandle& folder,
                                                             const std::filesystem::path& relative) = 0;
    [[nodiscard]] virtual Result<void> remove_tree_beneath(const FolderHandle& folder,
                                                           const std::filesystem::path& relative) = 0;
    [[nodiscard]] virtual Result<void> make_symlink_beneath(const std::string& target, const FolderHandle& folder,
                                                            const std::filesystem::path& relative) = 0;
    // make_hard_link with both names beneath held folders, and copy_file from
    // an open file to a new name beneath `folder`.
    [[nodiscard]] virtual Result<bool> make_hard_link_beneath(const FolderHandle& existing_folder,
                                                              const std::filesystem::path& existing,
                                                              const FolderHandle& folder,
                                                              const std::filesystem::path& relative) = 0;
    [[nodiscard]] virtual Result<File> copy_file_beneath(File& from, const FolderHandle& folder,
                                                         const std::filesystem::path& relative,
                                                         const CopyOptions& options) = 0;
};

// The operating system's file system: each member is the system call that
// the delegating function documents. Stateless, so thread-safe.
class SystemFileSystem final : public FileSystem {
public:
    [[nodiscard]] Result<File> open(const std::filesystem::path& path, const OpenOptions& options) override;
    [[nodiscard]] Result<void> write_all(File& file, std::span<const std::byte> data) override;
    [[nodiscard]] Result<void> write_at(File& file, std::uint64_t offset, std::span<const std::byte> data) override;
    [[nodiscard]] Result<void> set_length(File& file, std::uint64_t length) override;
    [[nodiscard]] Result<void> set_permissions(File& file, std::uint32_t mode) override;
    [[nodiscard]] Result<void> sync(File& file) override;
    [[nodiscard]] Result<void> sync_file_system(File& file) override;
    [[nodiscard]] Result<File> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                         const CopyOptions& options) override;
    [[nodiscard]] Result<std::uint64_t> copy_range(File& from, std::uint64_t from_offset, File& to,
                                                   std::uint64_t to_offset, std::uint64_t length,
                                                   const CopyOptions& options) override;

    [[nodiscard]] Result<void> create_folders(const std::filesystem::path& folder) override;
    [[nodiscard]] Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    [[nodiscard]] Result<void> remove_file(const std::filesystem::path& path) override;
    [[nodiscard]] Result<void> remove_folder(const std::filesystem::path& path) override;
    [[nodiscard]] Result<void> remove_tree(const std::filesystem::path& path) override;
    [[nodiscard]] Result<bool> make_hard_link(const std::filesystem::path& existing,
                                              const std::filesystem::path& name) override;
    [[nodiscard]] Result<void> make_symlink(const std::string& target, const std::filesystem::path& link) override;
    [[nodiscard]] Result<void> set_permissions(const std::filesystem::path& path, std::uint32_t mode) override;

    [[nodiscard]] Result<File> open_beneath(const FolderHandle& folder, const std::filesystem::path& relative,
                                            const OpenOptions& options) override;
    [[nodiscard]] Result<void> create_folders_beneath(const FolderHandle& folder,
                                                      const std::filesystem::path& relative) override;
    [[nodiscard]] Result<void> rename_beneath(const FolderHandle& folder, const std::filesystem::path& from,
                                              const std::filesystem::path& to) override;
    [[nodiscard]] Result<void> remove_file_beneath(const FolderHandle& folder,
                                                   const std::filesystem::path& relative) override;
    [[nodiscard]] Result<void> remove_folder_beneath(const FolderHandle& folder,
                                                     const std::filesystem::path& relative) override;
    [[nodiscard]] Result<void> remove_tree_beneath(const FolderHandle& folder,
                                                   const std::filesystem::path& relative) override;
    [[nodiscard]] Result<void> make_symlink_beneath(const std::string& target, const FolderHandle& folder,
                                                    const std::filesystem::path& relative) override;
    [[nodiscard]] Result<bool> make_hard_link_beneath(const FolderHandle& existing_folder,
                                                      const std::filesystem::path& existing, const FolderHandle& folder,
                                                      const std::filesystem::path& relative) override;
    [[nodiscard]] Result<File> copy_file_beneath(File& from, const FolderHandle& folder,
                                                 const std::filesystem::path& relative,
                                                 const CopyOptions& options) override;
};

// The instance in use: the system's, unless an override is in place.
// Thread-safe.
[[nodiscard]] FileSystem& current_file_system();

// Puts `file_system` in use for the override's lifetime, then restores the
// one before. For tests: make and drop it only while no other thread uses
// the file system; `file_system` must outlive it.
class FileSystemOverride {
public:
    explicit FileSystemOverride(FileSystem& file_system);
    ~FileSystemOverride();
    FileSystemOverride(const FileSystemOverride&) = delete;
    FileSystemOverride& operator=(const FileSystemOverride&) = delete;

private:
    FileSystem* previous_;
};

}  // namespace ostmere
