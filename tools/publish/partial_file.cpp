/*
 * Writes a file under a temporary name and renames it once its content is on stable storage; until
 * commit succeeds, PartialFile's destructor removes the temporary.
 */
#include "partial_file.h"

#include "platform/folders.h"

namespace ostmere {

PartialFile::~PartialFile() {
    if (!committed_) static_cast<void>(remove_file(path_));
}

Result<void> PartialFile::commit(const std::filesystem::path& final_path) {
    // committed_ is set only after the rename worked, so a failed rename still gets its temporary
    // removed.
    if (auto renamed = rename_path(path_, final_path); !renamed) return renamed;
    committed_ = true;
    return {};
}

std::filesystem::path partial_name(const std::filesystem::path& final_path) {
    return final_path.string() + ".partial";
}

Result<void> sync_and_close(File& file) {
    if (auto synced = file.sync(); !synced) return synced;
    return file.close();
}

Result<void> write_through_partial(const std::filesystem::path& final_path, std::string_view bytes,
                                   std::uint32_t mode) {
    // Declared before the file, so on an early return the file is destroyed first and the name
    // removed after it.
    PartialFile partial(partial_name(final_path));
    auto file = File::create_truncate(partial.path(), mode);
    if (!file) return fail(file.error());
    if (auto written = file->write_all(bytes); !written) return written;
    if (auto closed = sync_and_close(*file); !closed) return closed;
    if (auto committed = partial.commit(final_path); !committed) return committed;
    // A bare name such as "key.pub" has an empty parent path, which stands for the current folder.
    return sync_folder(final_path.parent_path().empty() ? std::filesystem::path(".") : final_path.parent_path());
}

}  // namespace ostmere
