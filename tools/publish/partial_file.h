#pragma once
// Files the publisher writes under a temporary name (the final name +
// ".partial"), forces to stable storage and renames into place, so that a
// reader of the server folder (or of a key file) sees the old file or the
// whole new one, never a part. Runs on the calling thread.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace ostmere {

// A file written under a temporary name; removed unless it was renamed into place.
class PartialFile {
public:
    explicit PartialFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Renames the (already synchronised and closed) temporary file into place.
    [[nodiscard]] Result<void> commit(const std::filesystem::path& final_path);

private:
    std::filesystem::path path_;
    bool committed_ = false;
};

// The temporary name of `final_path`.
[[nodiscard]] std::filesystem::path partial_name(const std::filesystem::path& final_path);

[[nodiscard]] Result<void> sync_and_close(File& file);

// Writes `bytes` to `final_path` through its partial name, created with
// `mode` (before the umask), then forces the folder's new entry to stable
// storage too. The system's errors; the old file stays when one occurs.
[[nodiscard]] Result<void> write_through_partial(const std::filesystem::path& final_path, std::string_view bytes,
                                                 std::uint32_t mode = 0666);

}  // namespace ostmere
