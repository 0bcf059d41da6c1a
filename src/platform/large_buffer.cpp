#include "platform/large_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/os_error.h"

namespace ostmere {
namespace {

// Huge pages need ranges aligned to their size: the mapping is made one huge
// page larger and the buffer starts at its first boundary.
constexpr std::size_t huge_page = std::size_t{2} << 20;

}  // namespace

Result<LargeBuffer> LargeBuffer::allocate(std::size_t size) {
    LargeBuffer buffer;
    if (size == 0) return buffer;
    if (size > SIZE_MAX - 2 * huge_page) return std::unexpected(os_error(ENOMEM));
    const std::size_t mapped = size + huge_page;
    void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return std::unexpected(os_error(errno));
    buffer.mapping_ = mapping;
    buffer.mapped_ = mapped;
    const auto start = (reinterpret_cast<std::uintptr_t>(mapping) + huge_page - 1) & ~(huge_page - 1);
    buffer.data_ = reinterpret_cast<char*>(start);
    buffer.size_ = size;
#ifdef MADV_HUGEPAGE
    // Advice only: without huge pages the buffer works the same, page by page.
    (void)::madvise(buffer.data_, (size + huge_page - 1) & ~(huge_page - 1), MADV_HUGEPAGE);
#endif
    return buffer;
}

LargeBuffer::~LargeBuffer() {
    if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
}

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
    if (this != &other) {
        if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

}  // namespace ostmere
