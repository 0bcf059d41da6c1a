#include "support/open_hook_file_system.h"

#include <utility>

namespace ostmere::test {

namespace fs = std::filesystem;

OpenHookFileSystem::OpenHookFileSystem(std::function<Result<void>(const fs::path&)> hook) : hook_(std::move(hook)) {}

Result<File> OpenHookFileSystem::open(const fs::path& path, const OpenOptions& options) {
    if (auto allowed = hook_(path); !allowed) return fail(allowed.error());
    return system_.open(path, options);
}
Result<void> OpenHookFileSystem::write_all(File& file, std::span<const std::byte> data) {
    return system_.write_all(file, data);
}
Result<void> OpenHookFileSystem::write_at(File& file, std::uint64_t offset, std::span<const std::byte> data) {
    return system_.write_at(file, offset, data);
}
Result<void> OpenHookFileSystem::set_length(File& file, std::uint64_t length) { return system_.set_length(file, length); }
Result<void> OpenHookFileSystem::set_permissions(File& file, std::uint32_t mode) {
    return system_.set_permissions(file, mode);
}
Result<void> OpenHookFileSystem::sync(File& file) { return system_.sync(file); }
Result<void> OpenHookFileSystem::sync_file_system(File& file) { return system_.sync_file_system(file); }
Result<std::uint64_t> OpenHookFileSystem::copy_range(File& from, std::uint64_t from_offset, File& to,
                                                     std::uint64_t to_offset, std::uint64_t length,
                                                     const CopyOptions& options) {
    return system_.copy_range(from, from_offset, to, to_offset, length, options);
}
Result<File> OpenHookFileSystem::copy_file(const fs::path& from, const fs::path& to, const CopyOptions& options) {
    return system_.copy_file(from, to, options);
}
Result<void> OpenHookFileSystem::create_folders(const fs::path& folder) { return system_.create_folders(folder); }
Result<void> OpenHookFileSystem::rename(const fs::path& from, const fs::path& to) { return system_.rename(from, to); }
Result<void> OpenHookFileSystem::remove_file(const fs::path& path) { return system_.remove_file(path); }
Result<void> OpenHookFileSystem::remove_folder(const fs::path& path) { return system_.remove_folder(path); }
Result<void> OpenHookFileSystem::remove_tree(const fs::path& path) { return system_.remove_tree(path); }
Result<bool> OpenHookFileSystem::make_hard_link(const fs::path& existing, const fs::path& name) {
    return system_.make_hard_link(existing, name);
}
Result<void> OpenHookFileSystem::make_symlink(const std::string& target, const fs::path& link) {
    return system_.make_symlink(target, link);
}
Result<void> OpenHookFileSystem::set_permissions(const fs::path& path, std::uint32_t mode) {
    return system_.set_permissions(path, mode);
}

Result<File> OpenHookFileSystem::open_beneath(const FolderHandle& folder, const fs::path& relative,
                                              const OpenOptions& options) {
    if (auto allowed = hook_(folder.path() / relative); !allowed) return fail(allowed.error());
    return system_.open_beneath(folder, relative, options);
}
Result<void> OpenHookFileSystem::create_folders_beneath(const FolderHandle& folder, const fs::path& relative) {
    return system_.create_folders_beneath(folder, relative);
}
Result<void> OpenHookFileSystem::rename_beneath(const FolderHandle& folder, const fs::path& from, const fs::path& to) {
    return system_.rename_beneath(folder, from, to);
}
Result<void> OpenHookFileSystem::remove_file_beneath(const FolderHandle& folder, const fs::path& relative) {
    return system_.remove_file_beneath(folder, relative);
}
Result<void> OpenHookFileSystem::remove_folder_beneath(const FolderHandle& folder, const fs::path& relative) {
    return system_.remove_folder_beneath(folder, relative);
}
Result<void> OpenHookFileSystem::remove_tree_beneath(const FolderHandle& folder, const fs::path& relative) {
    return system_.remove_tree_beneath(folder, relative);
}
Result<void> OpenHookFileSystem::make_symlink_beneath(const std::string& target, const FolderHandle& folder,
                                                      const fs::path& relative) {
    return system_.make_symlink_beneath(target, folder, relative);
}

Result<bool> OpenHookFileSystem::make_hard_link_beneath(const FolderHandle& existing_folder, const fs::path& existing,
                                                 const FolderHandle& folder, const fs::path& relative) {
    return system_.make_hard_link_beneath(existing_folder, existing, folder, relative);
}
Result<File> OpenHookFileSystem::copy_file_beneath(File& from, const FolderHandle& folder, const fs::path& relative,
                                             const CopyOptions& options) {
    return system_.copy_file_beneath(from, folder, relative, options);
}

void Event::set() {
    {
        std::lock_guard guard(lock_);
        set_ = true;
    }
    changed_.notify_all();
}

bool Event::wait() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return set_; });
}

}  // namespace ostmere::test
