/*
 * Passes the newly written part of a file to sync_file_range, with handed_on_ marking where the
 * next range begins.
 */
#include "platform/writeback.h"

#include <fcntl.h>

namespace ostmere {

void start_writeback(const File& file, std::uint64_t offset, std::uint64_t length) {
    if (!file.is_open() || length == 0) return;
    // Errors only mean the hint was not taken; the full sync still follows.
    static_cast<void>(::sync_file_range(file.descriptor(), static_cast<off64_t>(offset),
                                        static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE));
}

void WritebackSteps::wrote(const File& file, std::uint64_t length) {
    // The first test keeps the unsigned subtraction from wrapping. With 8 MiB handed on, a length
    // of 15 MiB waits, while 16 MiB hands on bytes 8 to 16 MiB.
    if (length < handed_on_ || length - handed_on_ < step) return;
    finish(file, length);
}

void WritebackSteps::finish(const File& file, std::uint64_t length) {
    if (length <= handed_on_) return;
    start_writeback(file, handed_on_, length - handed_on_);
    handed_on_ = length;
}

}  // namespace ostmere
