#include "platform/atomic_file.h"

#include <utility>

#include "platform/folders.h"

namespace ostmere {
namespace {

Result<File> open_temporary(const std::filesystem::path& temporary_path, const AtomicWriteOptions& options) {
    if (options.temporary_filled) return File::open(temporary_path, OpenOptions{.follow_links = false});
    return File::open(temporary_path, OpenOptions{.access = OpenOptions::Access::write,
                                                  .create = true,
                                                  .truncate = true,
                                                  .follow_links = false,
                                                  .mode = options.mode});
}

// Every step up to the rename: a failure in any of them leaves `final_path`
// as it was.
Result<void> fill_and_rename(File& file, const std::filesystem::path& final_path,
                             const std::filesystem::path& temporary_path, FunctionRef<Result<void>(File&)> write) {
    if (auto written = write(file); !written) return written;
    // The content must be on stable storage before the name points at it:
    // otherwise a power loss could keep the rename and lose the content,
    // leaving an empty or partial file under the final name.
    if (auto synced = file.sync(); !synced) return synced;
    if (auto closed = file.close(); !closed) return closed;
    return rename_path(temporary_path, final_path);
}

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& final_path,
                                     const std::filesystem::path& temporary_path,
                                     FunctionRef<Result<void>(File&)> write, const AtomicWriteOptions& options) {
    auto file = open_temporary(temporary_path, options);
    if (!file) {
        if (options.temporary_filled) static_cast<void>(remove_file(temporary_path));
        return fail(std::move(file.error()));
    }
    if (auto renamed = fill_and_rename(*file, final_path, temporary_path, write); !renamed) {
        // Best effort: the failure that matters is the one returned, and a
        // temporary left behind is overwritten by the next replacement.
        static_cast<void>(remove_file(temporary_path));
        return renamed;
    }
    if (!options.sync_folder) return {};
    // The rename itself is durable only once the folder is.
    const std::filesystem::path folder = final_path.has_parent_path() ? final_path.parent_path() : ".";
    return sync_folder(folder);
}

Result<void> replace_file_atomically_beneath(const FolderHandle& folder, const std::filesystem::path& final_path,
                                             const std::filesystem::path& temporary_path,
                                             FunctionRef<Result<void>(File&)> write,
                                             const AtomicWriteOptions& options) {
    auto file = options.temporary_filled
                    ? open_beneath(folder, temporary_path, OpenOptions{})
                    : open_beneath(folder, temporary_path, OpenOptions{.access = OpenOptions::Access::write,
                                                                      .create = true,
                                                                      .truncate = true,
                                                                      .mode = options.mode});
    if (!file) {
        if (options.temporary_filled) static_cast<void>(remove_file_beneath(folder, temporary_path));
        return fail(std::move(file.error()));
    }
    auto renamed = [&]() -> Result<void> {
        if (auto written = write(*file); !written) return written;
        if (auto synced = file->sync(); !synced) return synced;
        if (auto closed = file->close(); !closed) return closed;
        return rename_beneath(folder, temporary_path, final_path);
    }();
    if (!renamed) {
        static_cast<void>(remove_file_beneath(folder, temporary_path));
        return renamed;
    }
    if (!options.sync_folder) return {};
    Result<File> parent = [&]() -> Result<File> {
        if (!final_path.has_parent_path()) return folder.open_readable();
        auto held = folder.open_folder(final_path.parent_path());
        if (!held) return fail(std::move(held.error()));
        return held->open_readable();
    }();
    if (!parent) return fail(std::move(parent.error()));
    return parent->sync();
}

}  // namespace ostmere
