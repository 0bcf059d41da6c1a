#pragma once
// Doubles for tests of work spread over threads: the system's file system
// with a hook before every open, and a one-shot event between threads.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "platform/file_system.h"
#include "platform/folder_handle.h"

namespace ostmere::test {

// The system's file system with a hook before every open (reading ones
// included), which may fail it. The hook runs on whichever thread opens, so
// it must be safe to call from several at once.
class OpenHookFileSystem final : public FileSystem {
public:
    explicit OpenHookFileSystem(std::function<Result<void>(const std::filesystem::path&)> hook);

    Result<File> open(const std::filesystem::path& path, const OpenOptions& options) override;
    Result<void> write_all(File& file, std::span<const std::byte> data) override;
    Result<void> write_at(File& file, std::uint64_t offset, std::span<const std::byte> data) override;
    Result<void> set_length(File& file, std::uint64_t length) override;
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
    std::function<Result<void>(const std::filesystem::path&)> hook_;
    SystemFileSystem system_;
};

// A one-shot event between threads. `wait` gives up after 20 s, so that code
// that never lets the event happen fails its test instead of hanging it.
class Event {
public:
    void set();
    // True once set; false after 20 s without.
    bool wait();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace ostmere::test
