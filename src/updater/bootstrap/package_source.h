#pragma once
// The source through which libzip reads the initial package: the platform
// layer's descriptor (close-on-exec) instead of libzip opening the path, so a
// read failure keeps the system's own text.

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "platform/file.h"

namespace ostmere {

// A libzip source over the package file, `size` bytes long. Small reads go
// through a read-ahead window of one block (libzip's inflater asks for 8 KiB
// at a time), so a package costs one system call per block rather than per
// request; large reads go straight to libzip's buffer. One reader at a time:
// libzip reads an archive through one source position.
class PackageSource {
public:
    static constexpr std::size_t window_size = 131072;

    PackageSource(File file, std::uint64_t size);
    ~PackageSource();
    PackageSource(const PackageSource&) = delete;
    PackageSource& operator=(const PackageSource&) = delete;

    // The function libzip calls, with this source as its state.
    static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command);

    // The system error of the last failed read, when libzip failed because of it.
    const std::optional<Error>& read_error() const { return read_error_; }

private:
    // Copies up to `wanted` bytes at offset_ into `data`; 0 only at the end.
    Result<std::size_t> read(std::byte* data, std::size_t wanted);
    zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command);

    File file_;
    std::uint64_t size_;
    std::uint64_t offset_ = 0;
    // The block last read ahead: window_length_ bytes of the file at window_offset_.
    std::unique_ptr<std::byte[]> window_;
    std::uint64_t window_offset_ = 0;
    std::size_t window_length_ = 0;
    zip_error_t error_;
    std::optional<Error> read_error_;
};

// The reader's text for a libzip error, or the system's when a read of the
// package file caused it.
[[nodiscard]] Error reader_error(zip_error_t* error, const PackageSource& source);

}  // namespace ostmere
