/*
 * Maps a whole file for reading and unmaps it when the owner goes. open_read_only checks type and
 * size through the opened descriptor, so the file examined is the file mapped. The object takes
 * over the address and size only once mmap has succeeded.
 */
#include "platform/mapped_file.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/file.h"
#include "platform/os_error.h"

namespace ostmere {

Result<MappedFile> MappedFile::open_read_only(const std::filesystem::path& path) {
    auto file = File::open(path, OpenOptions{.follow_links = false});
    if (!file) return std::unexpected(std::move(file.error()));
    auto status = file->status();
    if (!status) return std::unexpected(std::move(status.error()));
    if (!status->is_regular()) return std::unexpected(os_error(EINVAL, path));
    MappedFile mapped;
    // mmap refuses a length of zero, so an empty file is answered without a mapping.
    if (status->size == 0) return mapped;
    // Matters where size_t is narrower than the file size; the cast below would otherwise cut the
    // length short.
    if (status->size > SIZE_MAX) return std::unexpected(os_error(ENOMEM, path));
    const auto size = static_cast<std::size_t>(status->size);
    // The descriptor may close once mapped: the mapping holds the file.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file->descriptor(), 0);
    if (data == MAP_FAILED) return std::unexpected(os_error(errno, path));
    // A patch reads its base from front to back, mostly.
    (void)::madvise(data, size, MADV_SEQUENTIAL);
    mapped.data_ = static_cast<const std::byte*>(data);
    mapped.size_ = size;
    return mapped;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // The old mapping must go while data_ and size_ still describe it.
        if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

}  // namespace ostmere
