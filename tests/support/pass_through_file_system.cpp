/*
 * Hands each call, with arguments and result unchanged, to the one member `system_`, so errors
 * reach the caller as the system's file system made them. Because `system_` is a separate object,
 * whatever it calls on itself goes to its own methods: a double that overrides `open` does not see
 * an open that `system_.copy_file` might make while copying. A double that watches an act has to
 * override each method through which that act can come.
 */
#include "support/pass_through_file_system.h"

namespace ostmere::test {

namespace fs = std::filesystem;

// An override calls this by its qualified name, `PassThroughFileSystem::open`; an unqualified call
// with the same arguments would come back to the override and recurse.
Result<File> PassThroughFileSystem::open(const fs::path& path, const OpenOptions& options) {
    return system_.open(path, options);
}
Result<void> PassThroughFileSystem::write_all(File& file, std::span<const std::byte> data) {
    return system_.write_all(file, data);
}
Result<void> PassThroughFileSystem::write_at(File& file, std::uint64_t offset, std::span<const std::byte> data) {
    return system_.write_at(file, offset, data);
}
Result<void> PassThroughFileSystem::set_length(File& file, std::uint64_t length) { return system_.set_length(file, length); }
// One of two overloads, this one for an open file and the other for a path. A double that watches
// permission changes needs both, since neither passes through the other.
Result<void> PassThroughFileSystem::set_permissions(File& file, std::uint32_t mode) {
    return system_.set_permissions(file, mode);
}
Result<void> PassThroughFileSystem::sync(File& file) { return system_.sync(file); }
Result<void> PassThroughFileSystem::sync_file_system(File& file) { return system_.sync_file_system(file); }
Result<std::uint64_t> PassThroughFileSystem::copy_range(File& from, std::uint64_t from_offset, File& to,
                                                     std::uint64_t to_offset, std::uint64_t length,
                                                     const CopyOptions& options) {
    return system_.copy_range(from, from_offset, to, to_offset, length, options);
}
Result<File> PassThroughFileSystem::copy_file(const fs::path& from, const fs::path& to, const CopyOptions& options) {
    return system_.copy_file(from, to, options);
}
Result<void> PassThroughFileSystem::create_folders(const fs::path& folder) { return system_.create_folders(folder); }
Result<void> PassThroughFileSystem::rename(const fs::path& from, const fs::path& to) { return system_.rename(from, to); }
Result<void> PassThroughFileSystem::remove_file(const fs::path& path) { return system_.remove_file(path); }
Result<void> PassThroughFileSystem::remove_folder(const fs::path& path) { return system_.remove_folder(path); }
Result<void> PassThroughFileSystem::remove_tree(const fs::path& path) { return system_.remove_tree(path); }
// The bool is a second answer beside the error: a double that wraps this must look at both, as a
// result without an error may still hold false.
Result<bool> PassThroughFileSystem::make_hard_link(const fs::path& existing, const fs::path& name) {
    return system_.make_hard_link(existing, name);
}
Result<void> PassThroughFileSystem::make_symlink(const std::string& target, const fs::path& link) {
    return system_.make_symlink(target, link);
}
Result<void> PassThroughFileSystem::set_permissions(const fs::path& path, std::uint32_t mode) {
    return system_.set_permissions(path, mode);
}

// The folder and the relative path are passed on apart. Joining them here would drop the held
// folder from the call and leave the system a plain path to look up.
Result<File> PassThroughFileSystem::open_beneath(const FolderHandle& folder, const fs::path& relative,
                                              const OpenOptions& options) {
    return system_.open_beneath(folder, relative, options);
}
Result<void> PassThroughFileSystem::create_folders_beneath(const FolderHandle& folder, const fs::path& relative) {
    return system_.create_folders_beneath(folder, relative);
}
Result<void> PassThroughFileSystem::rename_beneath(const FolderHandle& folder, const fs::path& from, const fs::path& to) {
    return system_.rename_beneath(folder, from, to);
}
Result<void> PassThroughFileSystem::remove_file_beneath(const FolderHandle& folder, const fs::path& relative) {
    return system_.remove_file_beneath(folder, relative);
}
Result<void> PassThroughFileSystem::remove_folder_beneath(const FolderHandle& folder, const fs::path& relative) {
    return system_.remove_folder_beneath(folder, relative);
}
Result<void> PassThroughFileSystem::remove_tree_beneath(const FolderHandle& folder, const fs::path& relative) {
    return system_.remove_tree_beneath(folder, relative);
}
Result<void> PassThroughFileSystem::make_symlink_beneath(const std::string& target, const FolderHandle& folder,
                                                      const fs::path& relative) {
    return system_.make_symlink_beneath(target, folder, relative);
}

Result<bool> PassThroughFileSystem::make_hard_link_beneath(const FolderHandle& existing_folder, const fs::path& existing,
                                                 const FolderHandle& folder, const fs::path& relative) {
    return system_.make_hard_link_beneath(existing_folder, existing, folder, relative);
}
// Takes the source as an open file where `copy_file` takes a path, so a double that overrides both
// has to ask `from` itself for the source's path.
Result<File> PassThroughFileSystem::copy_file_beneath(File& from, const FolderHandle& folder, const fs::path& relative,
                                             const CopyOptions& options) {
    return system_.copy_file_beneath(from, folder, relative, options);
}

}  // namespace ostmere::test
