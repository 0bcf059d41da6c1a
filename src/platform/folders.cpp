/*
 * Creates, renames, links and removes files and folders by path. The free functions that change
 * the disk hand over to current_file_system(), and the SystemFileSystem methods make the system
 * calls; read_link_text changes nothing and calls readlink itself. Removing a tree takes three
 * steps: remove_tree finds out what the path is, remove_folder_contents empties it recursively
 * through folder descriptors, and the emptied folder is removed last.
 */
#include "platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_system.h"
#include "platform/folders_internal.h"
#include "platform/os_error.h"

namespace ostmere {

namespace {

// Uses stat, not lstat, so a link to a directory counts as one. A path that cannot be examined
// counts as no directory.
bool is_directory_following(const std::filesystem::path& path) {
    struct stat record{};
    return ::stat(path.c_str(), &record) == 0 && S_ISDIR(record.st_mode);
}

Result<void> fail_with(int error_number, const std::filesystem::path& path) {
    return std::unexpected(os_error(error_number, path));
}

}  // namespace

namespace detail {

Result<void> remove_folder_contents(int parent, const char* name, const std::filesystem::path& folder) {
    const int descriptor = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return fail_with(errno, folder);
    DIR* stream = ::fdopendir(descriptor);
    if (stream == nullptr) {
        // close may change errno, so the fdopendir failure is kept for the report.
        const int error = errno;
        ::close(descriptor);
        return fail_with(error, folder);
    }
    // The stream owns the descriptor by now, so closedir releases both on every return. The
    // descriptor stays usable for fstatat and unlinkat until then.
    struct Closer {
        DIR* stream;
        ~Closer() { ::closedir(stream); }
    } closer{stream};

    for (;;) {
        // A null from readdir means either the end or an error, and it leaves errno alone at the
        // end, so a stale value would look like a failure.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) return fail_with(errno, folder);
            return {};
        }
        const std::string_view child(entry->d_name);
        // Entering these would empty the same folder again or climb to its parent.
        if (child == "." || child == "..") continue;

        bool is_folder = entry->d_type == DT_DIR;
        // Some file systems do not report the type in the entry, so it has to be asked for.
        // AT_SYMLINK_NOFOLLOW makes a link to a folder count as a link, which is then unlinked.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat record{};
            if (::fstatat(descriptor, entry->d_name, &record, AT_SYMLINK_NOFOLLOW) != 0) {
                // The entry vanished after readdir listed it; being gone is the result wanted.
                if (errno == ENOENT) continue;
                return fail_with(errno, folder / child);
            }
            is_folder = S_ISDIR(record.st_mode);
        }
        if (is_folder) {
            // The child must be empty before AT_REMOVEDIR can succeed. Each level keeps its own
            // stream open during the recursion, so d_name stays valid here, and a tree nested 50
            // deep holds about 50 descriptors at once.
            auto emptied = remove_folder_contents(descriptor, entry->d_name, folder / child);
            if (!emptied) return emptied;
            if (::unlinkat(descriptor, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
                return fail_with(errno, folder / child);
            }
        } else if (::unlinkat(descriptor, entry->d_name, 0) != 0 && errno != ENOENT) {
            return fail_with(errno, folder / child);
        }
    }
}

}  // namespace detail

Result<void> create_folders(const std::filesystem::path& folder) {
    return current_file_system().create_folders(folder);
}

// Tries the folder itself first and climbs only on ENOENT. For a/b/c with only a present, mkdir of
// a/b/c fails, the recursion makes a/b, and the second mkdir makes a/b/c. An empty path is success
// with nothing done.
Result<void> SystemFileSystem::create_folders(const std::filesystem::path& folder) {
    if (folder.empty()) return {};
    if (::mkdir(folder.c_str(), 0777) == 0) return {};
    // is_directory_following calls stat, which may overwrite errno.
    const int error = errno;
    if (error == ENOENT) {
        const std::filesystem::path parent = folder.parent_path();
        // Stops the climb at a relative name with no parent, or at the root, whose parent is
        // itself.
        if (!parent.empty() && parent != folder) {
            // Inside the class this name finds the member, so the recursion does not go back
            // through current_file_system().
            auto created = create_folders(parent);
            if (!created) return created;
            if (::mkdir(folder.c_str(), 0777) == 0) return {};
            const int again = errno;
            // Another creator may have made the folder in between. A trailing slash lands here
            // too: the parent of a/b/ is a/b, so the recursion has just created it.
            if (is_directory_following(folder)) return {};
            return fail_with(again, folder);
        }
    }
    // EEXIST (or a race with another creator): fine when a folder is there now.
    if (is_directory_following(folder)) return {};
    return fail_with(error, folder);
}

Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    return current_file_system().rename(from, to);
}

Result<void> SystemFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail_with(errno, from);
    return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
    return current_file_system().remove_file(path);
}

Result<void> SystemFileSystem::remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return fail_with(errno, path);
    return {};
}

Result<void> remove_folder(const std::filesystem::path& path) {
    return current_file_system().remove_folder(path);
}

Result<void> SystemFileSystem::remove_folder(const std::filesystem::path& path) {
    if (::rmdir(path.c_str()) != 0) return fail_with(errno, path);
    return {};
}

Result<void> remove_tree(const std::filesystem::path& path) {
    return current_file_system().remove_tree(path);
}

// lstat looks at the name itself, so a link to a folder takes the remove_file branch and its
// target stays untouched.
Result<void> SystemFileSystem::remove_tree(const std::filesystem::path& path) {
    struct stat record{};
    if (::lstat(path.c_str(), &record) != 0) {
        if (errno == ENOENT) return {};
        return fail_with(errno, path);
    }
    if (!S_ISDIR(record.st_mode)) return remove_file(path);
    // AT_FDCWD lets the walk open its first folder by path; the levels below are opened relative
    // to their parent's descriptor.
    auto emptied = detail::remove_folder_contents(AT_FDCWD, path.c_str(), path);
    if (!emptied) return emptied;
    // ENOENT means someone else removed the emptied folder first, which is as good as success.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail_with(errno, path);
    return {};
}

Result<bool> make_hard_link(const std::filesystem::path& existing, const std::filesystem::path& name) {
    return current_file_system().make_hard_link(existing, name);
}

Result<bool> SystemFileSystem::make_hard_link(const std::filesystem::path& existing,
                                              const std::filesystem::path& name) {
    if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, name.c_str(), 0) == 0) return true;
    const int error = errno;
    // These mean a link cannot be made here, so the caller can choose another way. Others, such as
    // EEXIST when the name is taken, stay errors.
    if (error == EPERM || error == EXDEV || error == EMLINK || error == EOPNOTSUPP || error == ENOSYS) return false;
    return std::unexpected(os_error(error, name));
}

Result<void> make_symlink(const std::string& target, const std::filesystem::path& link) {
    return current_file_system().make_symlink(target, link);
}

Result<void> SystemFileSystem::make_symlink(const std::string& target, const std::filesystem::path& link) {
    if (::symlink(target.c_str(), link.c_str()) != 0) return fail_with(errno, link);
    return {};
}

Result<std::string> read_link_text(const std::filesystem::path& link) {
    // The link's own size is a hint only (0 on some file systems, and the link
    // may change); grow until readlink leaves room to spare.
    struct stat record{};
    std::size_t capacity = 256;
    if (::lstat(link.c_str(), &record) == 0 && record.st_size > 0) {
        // The extra byte lets an unchanged link fit on the first try: a text of 10 bytes gets 11,
        // and readlink returns 10.
        capacity = static_cast<std::size_t>(record.st_size) + 1;
    }
    std::string text(capacity, '\0');
    for (;;) {
        const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
        if (length < 0) return std::unexpected(os_error(errno, link));
        // readlink cuts a long text short without saying so, so a completely filled buffer may be
        // incomplete. If the link grew to 20 bytes, a buffer of 11 comes back full and the next
        // try has 22.
        if (static_cast<std::size_t>(length) < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

Result<void> set_permissions(const std::filesystem::path& path, std::uint32_t mode) {
    return current_file_system().set_permissions(path, mode);
}

Result<void> SystemFileSystem::set_permissions(const std::filesystem::path& path, std::uint32_t mode) {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail_with(errno, path);
    return {};
}

}  // namespace ostmere
