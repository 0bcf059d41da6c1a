#pragma once
// An open file descriptor with unique ownership. Every descriptor is opened
// with O_CLOEXEC, so a started program never inherits one. Moving transfers
// ownership; copies are deleted; the destructor closes (errors of close are
// ignored there; call `close` to see them).
//
// Thread use: one File belongs to one thread at a time, except that `read_at`
// and `write_at` (pread/pwrite) may be called concurrently on one File.
// Errors are `os_error`s carrying the path the file was opened with.
//
// Opening and every member that changes the file or makes it durable go
// through the current FileSystem (platform/file_system.h); reads do not.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/file_status.h"
#include "platform/large_buffer.h"

namespace ostmere {

struct OpenOptions {
    enum class Access { read, write, read_write };
    Access access = Access::read;
    bool create = false;           // O_CREAT
    bool exclusive = false;        // O_EXCL (with create): fail when the path exists
    bool truncate = false;         // O_TRUNC
    bool follow_links = true;      // false: O_NOFOLLOW, a link at the final name fails (ELOOP)
    std::uint32_t mode = 0666;     // permission bits for a created file, before the umask
};

struct ReadFileOptions {
    std::size_t max_bytes = 0;   // more bytes than this fail the read
    bool follow_links = true;    // false: O_NOFOLLOW, a link at the final name fails (ELOOP)
    std::size_t spare_capacity = 0;  // read_large_file: readable bytes kept after the content
};

struct LargeFileContent;

class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    [[nodiscard]] static Result<File> open(const std::filesystem::path& path, const OpenOptions& options);
    // Read only.
    [[nodiscard]] static Result<File> open_read(const std::filesystem::path& path);
    // Write only; created with `mode` (before the umask) or truncated to 0.
    [[nodiscard]] static Result<File> create_truncate(const std::filesystem::path& path,
                                                      std::uint32_t mode = 0666);
    // Read and write; created with `mode` when missing, never truncated.
    [[nodiscard]] static Result<File> open_read_write_create(const std::filesystem::path& path,
                                                             std::uint32_t mode = 0666);
    // A folder opened read-only (O_DIRECTORY), for `sync` of its entries.
    [[nodiscard]] static Result<File> open_folder(const std::filesystem::path& path);

    bool is_open() const { return descriptor_ >= 0; }
    int descriptor() const { return descriptor_; }
    const std::filesystem::path& path() const { return path_; }

    // Reads up to buffer.size() bytes at the current position; 0 at the end.
    // Retries EINTR.
    [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buffer);
    // Reads up to buffer.size() bytes at `offset`; 0 at the end.
    [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer);
    // Writes every byte at the current position (loops over short writes).
    [[nodiscard]] Result<void> write_all(std::span<const std::byte> data);
    [[nodiscard]] Result<void> write_all(std::string_view data);
    // Writes every byte at `offset`, leaving the current position unchanged.
    [[nodiscard]] Result<void> write_at(std::uint64_t offset, std::span<const std::byte> data);
    // ftruncate.
    [[nodiscard]] Result<void> set_length(std::uint64_t length);
    [[nodiscard]] Result<std::uint64_t> size() const;
    // fstat of the open file (with the birth time when the file system has it).
    [[nodiscard]] Result<FileStatus> status() const;
    // fchmod; exactly `mode`, the umask does not apply.
    [[nodiscard]] Result<void> set_permissions(std::uint32_t mode);
    // Forces data and metadata to stable storage: the full-synchronisation
    // request of the file system (fsync here; macOS needs fcntl(F_FULLFSYNC)).
    [[nodiscard]] Result<void> sync();
    // Forces everything written so far to the file system that holds this
    // file (contents of every file, new names, removals) to stable storage in
    // one request, and fails when any file there met a write-back error since
    // this File was opened: open it before the writes it must vouch for
    // (syncfs here; macOS has no whole-volume request and would sync each
    // file with F_FULLFSYNC). One request for thousands of files costs one
    // journal commit instead of one per file.
    [[nodiscard]] Result<void> sync_file_system();
    // Closes now and reports the error of close. Closing a closed File succeeds.
    [[nodiscard]] Result<void> close();

private:
    friend class SystemFileSystem;
    friend class FolderHandle;
    friend Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path,
                                                              const ReadFileOptions& options);
    friend Result<std::optional<LargeFileContent>> read_large_file(const std::filesystem::path& path,
                                                                          const ReadFileOptions& options);
    File(int descriptor, std::filesystem::path path) : descriptor_(descriptor), path_(std::move(path)) {}
    int descriptor_ = -1;
    std::filesystem::path path_;
};

// Opens `folder` and forces its entries (renames, creations, removals inside
// it) to stable storage.
[[nodiscard]] Result<void> sync_folder(const std::filesystem::path& folder);


// Reads the whole file at `path`. Empty optional when the path does not exist
// (ENOENT). Fails with "Archivo demasiado grande: " + path when the file holds
// more than `max_bytes` bytes; never allocates more than `max_bytes` + 1 bytes
// for the content. A FIFO reads as empty (never waits for a writer).
[[nodiscard]] Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path,
                                                                 const ReadFileOptions& options);

// A whole file in a LargeBuffer: its `size` bytes, then at least the
// `spare_capacity` bytes asked for (zero, unless the file grew while it was
// read).
struct LargeFileContent {
    LargeBuffer buffer;
    std::size_t size = 0;
    [[nodiscard]] std::string_view text() const { return {buffer.data(), size}; }
};

// As read_small_file, with the same bound and errors, for a file that may
// take megabytes: read into a LargeBuffer instead of a string.
[[nodiscard]] Result<std::optional<LargeFileContent>> read_large_file(const std::filesystem::path& path,
                                                                      const ReadFileOptions& options);

}  // namespace ostmere
