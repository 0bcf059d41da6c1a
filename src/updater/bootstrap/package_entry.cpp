/*
 * Turns an entry's stored bytes into its content, either copied straight from libzip or inflated
 * with ISA-L through the archive's scratch. Each read extends a running CRC-32 over the bytes it
 * returns, and the first read that yields nothing compares it with the recorded value. The
 * inflater's position lives in the shared scratch between reads, so opening another entry would
 * overwrite it.
 */
#include "updater/bootstrap/package_entry.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "updater/bootstrap/package_source.h"
#include "updater/zip_error.h"

namespace ostmere {

InflateScratch::InflateScratch()
    : state_(std::make_unique<inflate_state>()), input_(std::make_unique_for_overwrite<std::byte[]>(input_size)) {}

// Defined here because inflate_state is only a forward declaration in the header, and deleting it
// needs the full type.
InflateScratch::~InflateScratch() = default;

PackageEntry::PackageEntry(zip_file_t* raw, EntryFormat format, InflateScratch& scratch, const PackageSource& source)
    : raw_(raw), format_(format), scratch_(&scratch), source_(&source) {
    if (format_.deflated) {
        inflate_state& state = scratch_->state();
        isal_inflate_init(&state);
        // A zip entry's DEFLATE data is raw, with no wrapper; its check is the
        // CRC-32 we keep ourselves.
        state.crc_flag = ISAL_DEFLATE;
        // The state is reused from entry to entry. Zero input makes the first inflate() fetch a
        // block of this entry.
        state.avail_in = 0;
    }
}

PackageEntry::~PackageEntry() {
    if (raw_ != nullptr) zip_fclose(raw_);
}

PackageEntry::PackageEntry(PackageEntry&& other) noexcept
    : raw_(std::exchange(other.raw_, nullptr)),
      format_(other.format_),
      scratch_(other.scratch_),
      source_(other.source_),
      crc_(other.crc_),
      input_ended_(other.input_ended_),
      ended_(other.ended_) {}

Result<std::size_t> PackageEntry::read(std::span<std::byte> buffer) {
    if (ended_ || buffer.empty()) return 0;
    auto count = format_.deflated ? inflate(buffer) : read_raw(buffer);
    if (!count) return count;
    // The buffer is not empty here, so a count of 0 can only mean the end of the content.
    if (*count == 0) return finish();
    crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(buffer.data()), *count);
    return count;
}

Result<std::size_t> PackageEntry::read_raw(std::span<std::byte> buffer) {
    if (input_ended_) return 0;
    const zip_int64_t count = zip_fread(raw_, buffer.data(), buffer.size());
    if (count < 0) return fail(reader_error(zip_file_get_error(raw_), *source_));
    if (count == 0) input_ended_ = true;
    return static_cast<std::size_t>(count);
}

Result<std::size_t> PackageEntry::inflate(std::span<std::byte> buffer) {
    inflate_state& state = scratch_->state();
    // isal_inflate counts in 32 bits.
    const std::size_t wanted = std::min<std::size_t>(buffer.size(), std::numeric_limits<std::uint32_t>::max());
    state.next_out = reinterpret_cast<std::uint8_t*>(buffer.data());
    state.avail_out = static_cast<std::uint32_t>(wanted);
    // A full buffer leaves unread input in the state for the next call. Once the final block is
    // done, later calls return 0 and any stored bytes after it are ignored.
    while (state.avail_out > 0 && state.block_state != ISAL_BLOCK_FINISH) {
        if (state.avail_in == 0 && !input_ended_) {
            auto count = read_raw(scratch_->input());
            if (!count) return fail(count.error());
            state.next_in = reinterpret_cast<std::uint8_t*>(scratch_->input().data());
            state.avail_in = static_cast<std::uint32_t>(*count);
        }
        const std::uint32_t in_before = state.avail_in;
        const std::uint32_t out_before = state.avail_out;
        // Only negative results are errors; running out of input is reported as a positive code
        // and handled by the refill above.
        if (isal_inflate(&state) < 0) return fail(zip_error_text(ZIP_ER_COMPRESSED_DATA));
        if (state.avail_in == in_before && state.avail_out == out_before) {
            // Stored bytes that ran out before the stream's last block end the
            // content where they end, as libzip's reader does; with bytes left
            // and nothing decoded the data cannot go on.
            if (input_ended_) break;
            return fail(zip_error_text(ZIP_ER_COMPRESSED_DATA));
        }
    }
    // With 65536 bytes wanted and 536 still free, 65000 were decoded.
    return wanted - state.avail_out;
}

Result<std::size_t> PackageEntry::finish() {
    ended_ = true;
    if (crc_ != format_.crc32) return fail(zip_error_text(ZIP_ER_CRC));
    return 0;
}

}  // namespace ostmere
