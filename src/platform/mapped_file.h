#pragma once
// A whole regular file mapped read-only, so a reader takes its bytes from the
// page cache without a copy of its own. The mapping is private and never
// written; the file stays as it is.
//
// The mapping shows the file as it is now: a file that another program
// shortens while it is mapped makes reads past its new end fault (SIGBUS).
// Callers map only files the client folder's lock keeps this launcher's
// other runs away from, and check whatever they derive from the bytes.
//
// Move-only; the mapping goes with the object. Thread use: the bytes may be
// read from any number of threads at once.

#include <cstddef>
#include <filesystem>
#include <span>

#include "base/error.h"

namespace ostmere {

class MappedFile {
public:
    MappedFile() = default;  // maps nothing
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps the regular file at `path`, not following a link at its final
    // name. An empty file maps nothing and gives an empty span. Errors: the
    // system's (ELOOP for a link, EINVAL for a file that is not regular).
    [[nodiscard]] static Result<MappedFile> open_read_only(const std::filesystem::path& path);

    [[nodiscard]] std::span<const std::byte> bytes() const { return {data_, size_}; }

private:
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace ostmere
