#include "platform/folder_handle.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_status_internal.h"
#include "platform/file_system.h"
#include "platform/folders_internal.h"
#include "platform/open_flags_internal.h"
#include "platform/os_error.h"

namespace ostmere {

namespace {

namespace fs = std::filesystem;

std::atomic<bool> forced_fallback{false};

// An owned descriptor, or a borrowed one (the handle's own) when `owned` is false.
class Descriptor {
public:
    Descriptor() = default;
    Descriptor(int descriptor, bool owned) : descriptor_(descriptor), owned_(owned) {}
    ~Descriptor() {
        if (owned_ && descriptor_ >= 0) ::close(descriptor_);
    }
    Descriptor(Descriptor&& other) noexcept
        : descriptor_(std::exchange(other.descriptor_, -1)), owned_(std::exchange(other.owned_, false)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            if (owned_ && descriptor_ >= 0) ::close(descriptor_);
            descriptor_ = std::exchange(other.descriptor_, -1);
            owned_ = std::exchange(other.owned_, false);
        }
        return *this;
    }
    int get() const { return descriptor_; }
    int release() {
        owned_ = false;
        return std::exchange(descriptor_, -1);
    }

private:
    int descriptor_ = -1;
    bool owned_ = false;
};

// The descriptor, or -errno. EAGAIN comes back when a rename elsewhere raced
// the resolution of ".."; the kernel asks for a retry.
int call_openat2(int folder, const char* path, std::uint64_t flags, std::uint64_t mode) {
    open_how how{};
    how.flags = flags;
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const long descriptor = ::syscall(SYS_openat2, folder, path, &how, sizeof how);
        if (descriptor >= 0) return static_cast<int>(descriptor);
        if (errno == EINTR || (errno == EAGAIN && attempt < 64)) continue;
        return -errno;
    }
}

bool kernel_has_openat2() {
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return false;
    const int probe = call_openat2(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    ::close(root);
    if (probe >= 0) {
        ::close(probe);
        return true;
    }
    // ENOSYS: a kernel before 5.6; EPERM: a seccomp filter; E2BIG or EINVAL:
    // a kernel that does not know these resolve flags.
    return false;
}

// A link on the way (ELOOP) or a way out (EXDEV). A file on the way stays the
// system's ENOTDIR, as a path-based call reports it.
bool refused_by_rule(int error) { return error == ELOOP || error == EXDEV; }

Error beneath_error(const FolderHandle& folder, int error, const fs::path& relative) {
    Error failure = os_error(error, folder.path() / relative);
    if (refused_by_rule(error) && !folder.refusal().empty()) failure.message = folder.refusal();
    return failure;
}

// The components of `relative`, "." and empty ones dropped; nullopt for an
// absolute path or one whose last component is not a name.
std::optional<std::vector<std::string_view>> components_of(const fs::path& relative) {
    const std::string_view text = relative.native();
    if (text.empty() || text.front() == '/') return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        const std::string_view part = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.empty() || parts.back() == ".." || text.back() == '/') return std::nullopt;
    return parts;
}

// The folder holding the last component, and that component's name.
struct Parent {
    Descriptor folder;
    std::string name;
};

// O_NOFOLLOW | O_DIRECTORY answers a link with ENOTDIR; openat2 calls it
// ELOOP, and so does this, so that both ways refuse a link alike.
int link_as_loop(int folder, const char* name, int error) {
    struct stat record{};
    if (error == ENOTDIR && ::fstatat(folder, name, &record, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(record.st_mode)) {
        return ELOOP;
    }
    return error;
}

// One component opened from `folder`, never through a link; -errno on failure.
int open_component(int folder, std::string_view name) {
    if (name == "..") return -EXDEV;  // the fallback never climbs: it could not tell an escape
    const std::string text(name);
    int descriptor;
    do {
        descriptor = ::openat(folder, text.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor >= 0) return descriptor;
    return -link_as_loop(folder, text.c_str(), errno);
}

std::expected<Parent, int> resolve_parent(const FolderHandle& base, const fs::path& relative) {
    auto parts = components_of(relative);
    if (!parts) return std::unexpected(relative.native().starts_with('/') ? EXDEV : EINVAL);
    Parent parent{Descriptor(base.descriptor(), false), std::string(parts->back())};
    parts->pop_back();
    if (parts->empty()) return parent;

    if (resolves_with_openat2()) {
        std::string folder_text;
        for (std::string_view part : *parts) {
            if (!folder_text.empty()) folder_text += '/';
            folder_text += part;
        }
        const int descriptor = call_openat2(base.descriptor(), folder_text.c_str(),
                                            O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        if (descriptor < 0) return std::unexpected(-descriptor);
        parent.folder = Descriptor(descriptor, true);
        return parent;
    }
    for (std::string_view part : *parts) {
        const int descriptor = open_component(parent.folder.get(), part);
        if (descriptor < 0) return std::unexpected(-descriptor);
        parent.folder = Descriptor(descriptor, true);
    }
    return parent;
}

// The last name is never followed beneath a held folder, whatever the options say.
int beneath_open_flags(const OpenOptions& options) { return open_flags(options) | O_NOFOLLOW; }

}  // namespace

bool resolves_with_openat2() {
    if (forced_fallback.load(std::memory_order_relaxed)) return false;
    static const bool available = kernel_has_openat2();
    return available;
}

BeneathResolutionFallback::BeneathResolutionFallback() { forced_fallback.store(true); }
BeneathResolutionFallback::~BeneathResolutionFallback() { forced_fallback.store(false); }

FolderHandle::~FolderHandle() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      path_(std::move(other.path_)),
      refusal_(std::move(other.refusal_)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        path_ = std::move(other.path_);
        refusal_ = std::move(other.refusal_);
    }
    return *this;
}

Result<FolderHandle> FolderHandle::open(const fs::path& path, std::string refusal) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        const int error = link_as_loop(AT_FDCWD, path.c_str(), errno);
        Error failure = os_error(error, path);
        if (refused_by_rule(error) && !refusal.empty()) failure.message = refusal;
        return fail(std::move(failure));
    }
    return FolderHandle(descriptor, path, std::move(refusal));
}

Result<FolderHandle> FolderHandle::open_folder(const fs::path& relative) const {
    auto parent = resolve_parent(*this, relative);
    if (!parent) return fail(beneath_error(*this, parent.error(), relative));
    const int descriptor = open_component(parent->folder.get(), parent->name);
    if (descriptor < 0) return fail(beneath_error(*this, -descriptor, relative));
    return FolderHandle(descriptor, path_ / relative, refusal_);
}

Result<File> FolderHandle::open_readable() const {
    int descriptor;
    do {
        descriptor = ::openat(descriptor_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return fail(os_error(errno, path_));
    return File(descriptor, path_);
}

Result<std::optional<FileStatus>> FolderHandle::status_no_follow(const fs::path& relative) const {
    auto parent = resolve_parent(*this, relative);
    if (!parent) {
        if (parent.error() == ENOENT) return std::optional<FileStatus>();
        return fail(beneath_error(*this, parent.error(), relative));
    }
    struct statx record{};
    if (::statx(parent->folder.get(), parent->name.c_str(), AT_SYMLINK_NOFOLLOW, detail::status_mask, &record) != 0) {
        if (errno == ENOENT) return std::optional<FileStatus>();
        return fail(os_error(errno, path_ / relative));
    }
    return std::optional<FileStatus>(detail::status_from_statx(record));
}

Result<File> open_beneath(const FolderHandle& folder, const fs::path& relative, const OpenOptions& options) {
    return current_file_system().open_beneath(folder, relative, options);
}

Result<void> create_folders_beneath(const FolderHandle& folder, const fs::path& relative) {
    return current_file_system().create_folders_beneath(folder, relative);
}

Result<void> rename_beneath(const FolderHandle& folder, const fs::path& from, const fs::path& to) {
    return current_file_system().rename_beneath(folder, from, to);
}

Result<void> remove_file_beneath(const FolderHandle& folder, const fs::path& relative) {
    return current_file_system().remove_file_beneath(folder, relative);
}

Result<void> remove_folder_beneath(const FolderHandle& folder, const fs::path& relative) {
    return current_file_system().remove_folder_beneath(folder, relative);
}

Result<void> remove_tree_beneath(const FolderHandle& folder, const fs::path& relative) {
    return current_file_system().remove_tree_beneath(folder, relative);
}

Result<void> make_symlink_beneath(const std::string& target, const FolderHandle& folder, const fs::path& relative) {
    return current_file_system().make_symlink_beneath(target, folder, relative);
}

Result<bool> make_hard_link_beneath(const FolderHandle& existing_folder, const fs::path& existing,
                                    const FolderHandle& folder, const fs::path& relative) {
    return current_file_system().make_hard_link_beneath(existing_folder, existing, folder, relative);
}

Result<bool> SystemFileSystem::make_hard_link_beneath(const FolderHandle& existing_folder, const fs::path& existing,
                                                      const FolderHandle& folder, const fs::path& relative) {
    auto source = resolve_parent(existing_folder, existing);
    if (!source) return fail(beneath_error(existing_folder, source.error(), existing));
    auto parent = resolve_parent(folder, relative);
    if (!parent) return fail(beneath_error(folder, parent.error(), relative));
    if (::linkat(source->folder.get(), source->name.c_str(), parent->folder.get(), parent->name.c_str(), 0) == 0) {
        return true;
    }
    const int error = errno;
    if (error == EPERM || error == EXDEV || error == EMLINK || error == EOPNOTSUPP || error == ENOSYS) return false;
    return fail(os_error(error, folder.path() / relative));
}

Result<File> SystemFileSystem::open_beneath(const FolderHandle& folder, const fs::path& relative,
                                            const OpenOptions& options) {
    auto parent = resolve_parent(folder, relative);
    if (!parent) return fail(beneath_error(folder, parent.error(), relative));
    int descriptor;
    do {
        descriptor = ::openat(parent->folder.get(), parent->name.c_str(), beneath_open_flags(options),
                              static_cast<mode_t>(options.mode));
    } while (descriptor < 0 && errno == EINTR);
    // ELOOP here is a link at the last name, which O_NOFOLLOW refused.
    if (descriptor < 0) return fail(beneath_error(folder, errno, relative));
    return File(descriptor, folder.path() / relative);
}

Result<void> SystemFileSystem::create_folders_beneath(const FolderHandle& folder, const fs::path& relative) {
    if (relative.empty()) return {};
    // components_of gives views into this path: it must outlive them.
    const fs::path folder_path = relative.native().ends_with('/') ? relative.parent_path() : relative;
    auto parts = components_of(folder_path);
    if (!parts) return fail(beneath_error(folder, relative.native().starts_with('/') ? EXDEV : EINVAL, relative));
    // Most calls meet folders that all exist: one resolution settles them.
    if (resolves_with_openat2()) {
        const int existing = call_openat2(folder.descriptor(), folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        if (existing >= 0) {
            ::close(existing);
            return {};
        }
        if (-existing != ENOENT) return fail(beneath_error(folder, -existing, folder_path));
    }
    Descriptor current(folder.descriptor(), false);
    fs::path reached;
    for (std::string_view part : *parts) {
        reached /= part;
        const std::string name(part);
        if (part != ".." && ::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
            return fail(beneath_error(folder, errno, reached));
        }
        const int descriptor = open_component(current.get(), part);
        if (descriptor < 0) return fail(beneath_error(folder, -descriptor, reached));
        current = Descriptor(descriptor, true);
    }
    return {};
}

Result<void> SystemFileSystem::rename_beneath(const FolderHandle& folder, const fs::path& from, const fs::path& to) {
    auto source = resolve_parent(folder, from);
    if (!source) return fail(beneath_error(folder, source.error(), from));
    auto target = resolve_parent(folder, to);
    if (!target) return fail(beneath_error(folder, target.error(), to));
    if (::renameat(source->folder.get(), source->name.c_str(), target->folder.get(), target->name.c_str()) != 0) {
        return fail(os_error(errno, folder.path() / from));
    }
    return {};
}

Result<void> SystemFileSystem::remove_file_beneath(const FolderHandle& folder, const fs::path& relative) {
    auto parent = resolve_parent(folder, relative);
    if (!parent) return fail(beneath_error(folder, parent.error(), relative));
    if (::unlinkat(parent->folder.get(), parent->name.c_str(), 0) != 0) {
        return fail(os_error(errno, folder.path() / relative));
    }
    return {};
}

Result<void> SystemFileSystem::remove_folder_beneath(const FolderHandle& folder, const fs::path& relative) {
    auto parent = resolve_parent(folder, relative);
    if (!parent) return fail(beneath_error(folder, parent.error(), relative));
    if (::unlinkat(parent->folder.get(), parent->name.c_str(), AT_REMOVEDIR) != 0) {
        return fail(os_error(errno, folder.path() / relative));
    }
    return {};
}

Result<void> SystemFileSystem::remove_tree_beneath(const FolderHandle& folder, const fs::path& relative) {
    auto parent = resolve_parent(folder, relative);
    if (!parent) {
        if (parent.error() == ENOENT) return {};
        return fail(beneath_error(folder, parent.error(), relative));
    }
    const fs::path full = folder.path() / relative;
    struct stat record{};
    if (::fstatat(parent->folder.get(), parent->name.c_str(), &record, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail(os_error(errno, full));
    }
    if (S_ISDIR(record.st_mode)) {
        // The contents walk opens the folder by name from its held parent,
        // with O_NOFOLLOW: a swap since the status query is refused there.
        auto emptied = detail::remove_folder_contents(parent->folder.get(), parent->name.c_str(), full);
        if (!emptied) return emptied;
        if (::unlinkat(parent->folder.get(), parent->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            return fail(os_error(errno, full));
        }
        return {};
    }
    if (::unlinkat(parent->folder.get(), parent->name.c_str(), 0) != 0 && errno != ENOENT) {
        return fail(os_error(errno, full));
    }
    return {};
}

Result<void> SystemFileSystem::make_symlink_beneath(const std::string& target, const FolderHandle& folder,
                                                    const fs::path& relative) {
    auto parent = resolve_parent(folder, relative);
    if (!parent) return fail(beneath_error(folder, parent.error(), relative));
    if (::symlinkat(target.c_str(), parent->folder.get(), parent->name.c_str()) != 0) {
        return fail(os_error(errno, folder.path() / relative));
    }
    return {};
}

}  // namespace ostmere
