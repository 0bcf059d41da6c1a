#pragma once
// The source through which libzip reads the initial package: the platform
// layer's descriptor (close-on-exec) instead of libzip opening the path, so a
// read failure keeps the system's own text.

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "platform/file.h"

namespace ostmere {

// Where a package's bytes are read from: the finished file, or a file that
// is still being downloaded (package_gate.h). Used by one thread at a time.
class PackageBytes {
public:
    virtual ~PackageBytes() = default;
    // Reads up to buffer.size() bytes at `offset`; 0 at the end. Errors are
    // the system's, or the reason the bytes will never come.
    [[nodiscard]] virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) = 0;
};

// The package file as it lies on disk.
class FilePackageBytes final : public PackageBytes {
public:
    explicit FilePackageBytes(File file) : file_(std::move(file)) {}
    [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        return file_.read_at(offset, buffer);
    }

private:
    File file_;
};

// A libzip source over the package file, `size` bytes long. Small reads go
// through a read-ahead window of one block (libzip's inflater asks for 8 KiB
// at a time), so a package costs one system call per block rather than per
// request; large reads go straight to libzip's buffer. One reader at a time:
// libzip reads an archive through one source position.
class PackageSource {
public:
    static constexpr std::size_t window_size = 131072;

    PackageSource(std::unique_ptr<PackageBytes> bytes, std::uint64_t size);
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

    std::unique_ptr<PackageBytes> bytes_;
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
