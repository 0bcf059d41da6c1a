/*
 * Gives test doubles a working file system to derive from. A call through the `FileSystem`
 * interface reaches the double's override if there is one, and otherwise the method here, which
 * forwards to the private `system_`. The plain path methods and their `_beneath` partners are
 * forwarded separately, so a double that overrides only one of a pair does not see calls to the
 * other.
 */
#pragma once
// The system's file system behind a class a test double can derive from: every
// member passes to SystemFileSystem, so a double overrides only the calls it
// watches and calls the base for the act itself.

#include <filesystem>
#include <string>

#include "platform/file_system.h"
#include "platform/folder_handle.h"

namespace ostmere::test {

class PassThroughFileSystem : public FileSystem {
public:
    Result<File> open(const std::filesystem::path& path, const OpenOptions& options) override;
    Result<void> write_all(File& file, std::span<const std::byte> data) override;
    Result<void> write_at(File& file, std::uint64_t offset, std::span<const std::byte> data) override;
    Result<void> set_length(File& file, std::uint64_t length) override;
    // Overloaded with the path version below. A double that overrides just one of them hides the
    // other for calls made on the double's own type; calls through a `FileSystem` reference still
    // find both.
    Result<void> set_permissions(File& file, std::uint32_t mode) override;
    Result<void> sync(File& file) override;
    Result<void> sync_file_system(File& file) override;
    Result<std::uint64_t> copy_range(File& from, std::uint64_t from_offset, File& to, std::uint64_t to_offset,
                                     std::uint64_t length, const CopyOptions& options) override;
    Result<File> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                           const CopyOptions& options) override;
    Result<void> create_folders(const std::filesystem::path& folder) override;
    Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    Result<void> remove_file(const std::filesystem::path& path) override;
    Result<void> remove_folder(const std::filesystem::path& path) override;
    Result<void> remove_tree(const std::filesystem::path& path) override;
    Result<bool> make_hard_link(const std::filesystem::path& existing, const std::filesystem::path& name) override;
    Result<void> make_symlink(const std::string& target, const std::filesystem::path& link) override;
    Result<void> set_permissions(const std::filesystem::path& path, std::uint32_t mode) override;
    Result<File> open_beneath(const FolderHandle& folder, const std::filesystem::path& relative,
                              const OpenOptions& options) override;
    Result<void> create_folders_beneath(const FolderHandle& folder, const std::filesystem::path& relative) override;
    // Both paths are taken beneath the same `folder`, so a move between two held folders cannot be
    // expressed by this call.
    Result<void> rename_beneath(const FolderHandle& folder, const std::filesystem::path& from,
                                const std::filesystem::path& to) override;
    Result<void> remove_file_beneath(const FolderHandle& folder, const std::filesystem::path& relative) override;
    Result<void> remove_folder_beneath(const FolderHandle& folder, const std::filesystem::path& relative) override;
    Result<void> remove_tree_beneath(const FolderHandle& folder, const std::filesystem::path& relative) override;
    Result<void> make_symlink_beneath(const std::string& target, const FolderHandle& folder,
                                      const std::filesystem::path& relative) override;
    // Here each side has a folder of its own, unlike in `rename_beneath`.
    Result<bool> make_hard_link_beneath(const FolderHandle& existing_folder, const std::filesystem::path& existing,
                                        const FolderHandle& folder, const std::filesystem::path& relative) override;
    Result<File> copy_file_beneath(File& from, const FolderHandle& folder, const std::filesystem::path& relative,
                                   const CopyOptions& options) override;


private:
    // Held by value and private: a derived double reaches the system only through the methods of
    // this class, and each double has its own instance.
    SystemFileSystem system_;
};

}  // namespace ostmere::test
