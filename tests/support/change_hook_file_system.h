#pragma once
// The system's file system with a hook before every change, by path or
// beneath a held folder (platform/folder_handle.h): the moment between a
// caller's checks by name and the act, where a test can swap a folder for a
// link. Writes into open files, syncs and permission bits pass through.

#include <filesystem>
#include <functional>
#include <string>

#include "platform/folder_handle.h"
#include "support/pass_through_file_system.h"

namespace ostmere::test {

class ChangeHookFileSystem final : public PassThroughFileSystem {
public:
    // `hook` gets the change's name ("open", "create folders", "rename",
    // "remove", "remove folder", "remove tree", "make link", "link", "copy"),
    // the full path it
    // acts on (a rename's source) and a rename's full target (else empty).
    // Called on the thread that changes.
    explicit ChangeHookFileSystem(std::function<void(const std::string&, const std::filesystem::path&, const std::filesystem::path&)> hook);

    Result<File> open(const std::filesystem::path& path, const OpenOptions& options) override;
    Result<File> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                           const CopyOptions& options) override;
    Result<void> create_folders(const std::filesystem::path& folder) override;
    Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    Result<void> remove_file(const std::filesystem::path& path) override;
    Result<void> remove_folder(const std::filesystem::path& path) override;
    Result<void> remove_tree(const std::filesystem::path& path) override;
    Result<bool> make_hard_link(const std::filesystem::path& existing, const std::filesystem::path& name) override;
    Result<void> make_symlink(const std::string& target, const std::filesystem::path& link) override;
    Result<File> open_beneath(const FolderHandle& folder, const std::filesystem::path& relative,
                              const OpenOptions& options) override;
    Result<void> create_folders_beneath(const FolderHandle& folder, const std::filesystem::path& relative) override;
    Result<void> rename_beneath(const FolderHandle& folder, const std::filesystem::path& from,
                                const std::filesystem::path& to) override;
    Result<void> remove_file_beneath(const FolderHandle& folder, const std::filesystem::path& relative) override;
    Result<void> remove_folder_beneath(const FolderHandle& folder, const std::filesystem::path& relative) override;
    Result<void> remove_tree_beneath(const FolderHandle& folder, const std::filesystem::path& relative) override;
    Result<void> make_symlink_beneath(const std::string& target, const FolderHandle& folder,
                                      const std::filesystem::path& relative) override;
    Result<bool> make_hard_link_beneath(const FolderHandle& existing_folder, const std::filesystem::path& existing,
                                        const FolderHandle& folder, const std::filesystem::path& relative) override;
    Result<File> copy_file_beneath(File& from, const FolderHandle& folder, const std::filesystem::path& relative,
                                   const CopyOptions& options) override;

private:
    std::function<void(const std::string&, const std::filesystem::path&, const std::filesystem::path&)> hook_;
};

}  // namespace ostmere::test
