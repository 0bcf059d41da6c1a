#pragma once
// Zero-filled memory for one large buffer, mapped on its own. Where the system
// offers it (Linux), the mapping is advised for transparent huge pages: the
// first touch of every fresh 4 KiB page is a page fault, and filling megabytes
// of them is most of what reading a large file costs on systems where faults
// are dear (virtual machines that shadow the page tables).
//
// Move-only; the mapping goes with the object. Thread use: as for any memory.

#include <cstddef>

#include "base/error.h"

namespace ostmere {

class LargeBuffer {
public:
    LargeBuffer() = default;  // holds no memory
    ~LargeBuffer();
    LargeBuffer(LargeBuffer&& other) noexcept;
    LargeBuffer& operator=(LargeBuffer&& other) noexcept;
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;

    // `size` zero bytes (none for 0). Fails with the system's error when no
    // memory can be mapped.
    [[nodiscard]] static Result<LargeBuffer> allocate(std::size_t size);

    [[nodiscard]] char* data() { return data_; }
    [[nodiscard]] const char* data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }

private:
    void* mapping_ = nullptr;  // the whole mapping, of which data_ is the aligned part
    std::size_t mapped_ = 0;
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace ostmere
