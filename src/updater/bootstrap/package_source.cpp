/*
 * Answers libzip's source commands for the package from a single position, offset_, which open,
 * seek and read move. A read is served from the read-ahead window when that covers the position;
 * otherwise it refills the window or, when large, fills libzip's buffer directly. Failures are
 * recorded in error_, which libzip collects with its error command. A failed read also keeps the
 * underlying Error, which reader_error returns in place of libzip's text.
 */
#include "updater/bootstrap/package_source.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "updater/zip_error.h"

namespace ostmere {

PackageSource::PackageSource(std::unique_ptr<PackageBytes> bytes, std::uint64_t size)
    : bytes_(std::move(bytes)), size_(size), window_(std::make_unique_for_overwrite<std::byte[]>(window_size)) {
    zip_error_init(&error_);
}

PackageSource::~PackageSource() { zip_error_fini(&error_); }

zip_int64_t PackageSource::callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<PackageSource*>(state)->handle(data, length, command);
}

Result<std::size_t> PackageSource::read(std::byte* data, std::size_t wanted) {
    // The subtraction below relies on this check: with offset_ past size_ it would wrap to a huge
    // length.
    if (offset_ >= size_ || wanted == 0) return 0;
    wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, size_ - offset_));
    // The window starts with length 0, so the first read finds nothing in it and has to fetch.
    const bool in_window = offset_ >= window_offset_ && offset_ < window_offset_ + window_length_;
    if (!in_window) {
        // Large reads (stored entries) go straight to the caller's buffer.
        if (wanted >= window_size) return bytes_->read_at(offset_, std::span(data, wanted));
        auto count = bytes_->read_at(offset_, std::span(window_.get(), window_size));
        if (!count) return count;
        window_offset_ = offset_;
        window_length_ = *count;
        if (*count == 0) return 0;
    }
    const std::size_t at = static_cast<std::size_t>(offset_ - window_offset_);
    // A request that crosses the window's end gets a short count: with a full window at 0 and
    // offset_ at 131000, a request for 8192 bytes returns 72, and the next read refills from
    // 131072.
    const std::size_t count = std::min(wanted, window_length_ - at);
    std::memcpy(data, window_.get() + at, count);
    return count;
}

zip_int64_t PackageSource::handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
        case ZIP_SOURCE_OPEN:
            offset_ = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            const auto wanted = static_cast<std::size_t>(std::min<zip_uint64_t>(length, SIZE_MAX));
            auto count = read(static_cast<std::byte*>(data), wanted);
            if (!count) {
                read_error_ = count.error();
                zip_error_set(&error_, ZIP_ER_READ, 0);
                return -1;
            }
            offset_ += *count;
            return static_cast<zip_int64_t>(*count);
        }
        // Nothing is released here: the bytes and the window belong to this object and go with it.
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
            if (stat == nullptr) return -1;
            zip_stat_init(stat);
            stat->size = size_;
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error_, data, length);
        case ZIP_SOURCE_SEEK: {
            // On an invalid target the libzip helper fills error_ itself and offset_ stays put.
            // The window is kept, so a seek back into it costs no new read.
            const zip_int64_t offset = zip_source_seek_compute_offset(offset_, size_, data, length, &error_);
            if (offset < 0) return -1;
            offset_ = static_cast<std::uint64_t>(offset);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(offset_);
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                  ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

Error reader_error(zip_error_t* error, const PackageSource& source) {
    if (source.read_error()) return *source.read_error();
    return zip_error_text(error);
}

}  // namespace ostmere
