#pragma once
// Early write-back of a file's dirty pages: asks the system to start writing
// a byte range to storage now, without waiting, so that a later full sync has
// little left to do. Only a hint: it never fails and changes no content.
// Thread-safe.

#include <cstdint>

#include "platform/file.h"

namespace ostmere {

// sync_file_range(SYNC_FILE_RANGE_WRITE) here; a no-op where the system has
// no such request.
void start_writeback(const File& file, std::uint64_t offset, std::uint64_t length);

// Early write-back of a file that grows as it is written: its pages are
// handed on in steps of `step` bytes, so the disk works while the writer
// goes on, rather than all at its end. One writer; no state but a count.
class WritebackSteps {
public:
    static constexpr std::uint64_t step = 8u * 1024 * 1024;

    // Bytes before `start` are not this writer's to hand on (a kept prefix).
    explicit WritebackSteps(std::uint64_t start = 0) : handed_on_(start) {}

    // The file now holds `length` bytes: starts the write-back of those not
    // yet handed on once they make a step.
    void wrote(const File& file, std::uint64_t length);
    // Starts the write-back of every byte up to `length` not yet handed on.
    void finish(const File& file, std::uint64_t length);

private:
    std::uint64_t handed_on_;
};

}  // namespace ostmere
