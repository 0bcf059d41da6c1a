/*
 * Runs a test's callback ahead of the file system operations overridden here, then hands the same
 * arguments to PassThroughFileSystem and returns its result untouched. The callback finishes first
 * and returns nothing, so it cannot refuse a change, but whatever it did to the disk is in place
 * when the change happens. It runs before the outcome is known, so operations that then fail are
 * reported too. The hook is the only state here and no lock guards it, so changes on several
 * threads can run it at once.
 */
#include "support/change_hook_file_system.h"

#include <utility>

namespace ostmere::test {

namespace fs = std::filesystem;

// `hook` must hold a callable: an empty std::function would throw std::bad_function_call at the
// first reported operation.
ChangeHookFileSystem::ChangeHookFileSystem(std::function<void(const std::string&, const fs::path&, const fs::path&)> hook)
    : hook_(std::move(hook)) {}

Result<File> ChangeHookFileSystem::open(const fs::path& path, const OpenOptions& options) {
    // A plain read goes unreported, but read access with create or truncate is reported, because
    // it can still make or empty a file.
    if (options.access != OpenOptions::Access::read || options.create || options.truncate) hook_("open", path, {});
    // The base class is named because an unqualified call would pick this override again and
    // recurse without end; the same holds for the forwarding calls below.
    return PassThroughFileSystem::open(path, options);
}

Result<File> ChangeHookFileSystem::copy_file(const fs::path& from, const fs::path& to, const CopyOptions& options) {
    // Only the destination is reported, since the source is merely read.
    hook_("copy", to, {});
    return PassThroughFileSystem::copy_file(from, to, options);
}

Result<void> ChangeHookFileSystem::create_folders(const fs::path& folder) {
    hook_("create folders", folder, {});
    return PassThroughFileSystem::create_folders(folder); }

Result<void> ChangeHookFileSystem::rename(const fs::path& from, const fs::path& to) {
    hook_("rename", from, to);
    return PassThroughFileSystem::rename(from, to); }

Result<void> ChangeHookFileSystem::remove_file(const fs::path& path) {
    hook_("remove", path, {});
    return PassThroughFileSystem::remove_file(path); }

Result<void> ChangeHookFileSystem::remove_folder(const fs::path& path) {
    hook_("remove folder", path, {});
    return PassThroughFileSystem::remove_folder(path); }

Result<void> ChangeHookFileSystem::remove_tree(const fs::path& path) {
    // One report names the root of the tree, before anything in it is gone.
    hook_("remove tree", path, {});
    return PassThroughFileSystem::remove_tree(path); }

Result<bool> ChangeHookFileSystem::make_hard_link(const fs::path& existing, const fs::path& name) {
    hook_("link", name, {});
    return PassThroughFileSystem::make_hard_link(existing, name);
}

Result<void> ChangeHookFileSystem::make_symlink(const std::string& target, const fs::path& link) {
    hook_("make link", link, {});
    return PassThroughFileSystem::make_symlink(target, link);
}

Result<File> ChangeHookFileSystem::open_beneath(const FolderHandle& folder, const fs::path& relative,
                                                const OpenOptions& options) {
    // The joined path is for the hook alone: folder.path() "/c" and relative "a/b" are reported as
    // "/c/a/b", while the base call gets the handle and the relative path. `options` is not
    // consulted, so opens for reading are reported as well.
    hook_("open", folder.path() / relative, {});
    return PassThroughFileSystem::open_beneath(folder, relative, options);
}

Result<void> ChangeHookFileSystem::create_folders_beneath(const FolderHandle& folder, const fs::path& relative) {
    hook_("create folders", folder.path() / relative, {});
    return PassThroughFileSystem::create_folders_beneath(folder, relative);
}

Result<void> ChangeHookFileSystem::rename_beneath(const FolderHandle& folder, const fs::path& from,
                                                  const fs::path& to) {
    hook_("rename", folder.path() / from, folder.path() / to);
    return PassThroughFileSystem::rename_beneath(folder, from, to);
}

Result<void> ChangeHookFileSystem::remove_file_beneath(const FolderHandle& folder, const fs::path& relative) {
    hook_("remove", folder.path() / relative, {});
    return PassThroughFileSystem::remove_file_beneath(folder, relative);
}

Result<void> ChangeHookFileSystem::remove_folder_beneath(const FolderHandle& folder, const fs::path& relative) {
    hook_("remove folder", folder.path() / relative, {});
    return PassThroughFileSystem::remove_folder_beneath(folder, relative);
}

Result<void> ChangeHookFileSystem::remove_tree_beneath(const FolderHandle& folder, const fs::path& relative) {
    hook_("remove tree", folder.path() / relative, {});
    return PassThroughFileSystem::remove_tree_beneath(folder, relative);
}

Result<void> ChangeHookFileSystem::make_symlink_beneath(const std::string& target, const FolderHandle& folder,
                                                        const fs::path& relative) {
    hook_("make link", folder.path() / relative, {});
    return PassThroughFileSystem::make_symlink_beneath(target, folder, relative);
}

Result<bool> ChangeHookFileSystem::make_hard_link_beneath(const FolderHandle& existing_folder, const fs::path& existing,
                                                 const FolderHandle& folder, const fs::path& relative) {
    // As in make_hard_link, the hook hears the new name and not the existing file.
    hook_("link", folder.path() / relative, {});
    return PassThroughFileSystem::make_hard_link_beneath(existing_folder, existing, folder, relative);
}

Result<File> ChangeHookFileSystem::copy_file_beneath(File& from, const FolderHandle& folder, const fs::path& relative,
                                             const CopyOptions& options) {
    // The source is already an open File, so only the place of the copy is reported.
    hook_("copy", folder.path() / relative, {});
    return PassThroughFileSystem::copy_file_beneath(from, folder, relative, options);
}

}  // namespace ostmere::test
