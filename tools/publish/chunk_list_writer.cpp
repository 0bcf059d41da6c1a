/*
 * Writes a chunk list as one compressed file while hashing its records. Chunks gather in a fixed
 * batch; add flushes it when full, and finish flushes the remainder and ends the frame. Each flush
 * encodes the batch, feeds the plain records to the digest, then drives the compressor and writes
 * out what it yields. Calls run create, add for each chunk, then finish once.
 */
#include "chunk_list_writer.h"

#include <zstd.h>

#include <new>
#include <span>
#include <utility>

#include "updater/chunks/chunk_list.h"

namespace ostmere {
namespace {

// Records encoded and compressed at once: 40 KiB of input per step.
constexpr std::size_t records_per_step = 1024;

std::unexpected<Error> zstd_failure(std::size_t code) {
    return fail("zstd could not compress a chunk list: " + std::string(ZSTD_getErrorName(code)));
}

}  // namespace

void ChunkListWriter::ContextDeleter::operator()(ZSTD_CCtx_s* context) const { ZSTD_freeCCtx(context); }

ChunkListWriter::ChunkListWriter(File file, std::unique_ptr<ZSTD_CCtx_s, ContextDeleter> context)
    : file_(std::move(file)),
      context_(std::move(context)),
      digest_(std::make_unique<Sha256>()),
      pending_(records_per_step),
      output_(ZSTD_CStreamOutSize(), '\0') {}

ChunkListWriter::ChunkListWriter(ChunkListWriter&&) noexcept = default;
ChunkListWriter& ChunkListWriter::operator=(ChunkListWriter&&) noexcept = default;
ChunkListWriter::~ChunkListWriter() = default;

Result<ChunkListWriter> ChunkListWriter::create(const std::filesystem::path& temporary, int level) {
    std::unique_ptr<ZSTD_CCtx_s, ContextDeleter> context(ZSTD_createCCtx());
    // Running out of memory is thrown, unlike the other failures here, which come back as an
    // Error.
    if (!context) throw std::bad_alloc();
    // Set before the file is opened, so a refused parameter neither creates nor truncates
    // anything. The checksum flag makes zstd end the frame with a checksum of its content.
    for (const auto& [parameter, value] :
         {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_checksumFlag, 1}}) {
        if (const std::size_t set = ZSTD_CCtx_setParameter(context.get(), parameter, value); ZSTD_isError(set)) {
            return zstd_failure(set);
        }
    }
    auto file = File::open(temporary, OpenOptions{.access = OpenOptions::Access::write,
                                                  .create = true,
                                                  .truncate = true,
                                                  .follow_links = false});
    if (!file) return fail(file.error());
    return ChunkListWriter(std::move(*file), std::move(context));
}

Result<void> ChunkListWriter::add(const ChunkRef& chunk) {
    ChunkRef& slot = pending_[pending_count_++];
    slot.sha256.assign(chunk.sha256);
    slot.size = chunk.size;
    slot.stored = chunk.stored;
    ++count_;
    // Flushing as soon as the last slot fills leaves room for the next add. For 2500 chunks, add
    // flushes after 1024 and 2048, and finish takes the last 452.
    if (pending_count_ == pending_.size()) return flush(false);
    return {};
}

Result<void> ChunkListWriter::flush(bool end) {
    auto records = encode_chunk_list(std::span<const ChunkRef>(pending_.data(), pending_count_));
    if (!records) return fail(records.error());
    pending_count_ = 0;
    // The hash covers the records before compression, so the list's name does not depend on the
    // level.
    digest_->update(*records);
    ZSTD_inBuffer input{records->data(), records->size(), 0};
    const ZSTD_EndDirective directive = end ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
        // The output buffer is reused from its start each turn, while `input` keeps its position,
        // so one batch may take several writes.
        ZSTD_outBuffer output{output_.data(), output_.size(), 0};
        const std::size_t left = ZSTD_compressStream2(context_.get(), &output, &input, directive);
        if (ZSTD_isError(left)) return zstd_failure(left);
        if (output.pos > 0) {
            if (auto written = file_.write_all(std::string_view(output_.data(), output.pos)); !written) return written;
            stored_ += output.pos;
        }
        // Without `end`, libzstd has taken all the input once it asks for none;
        // with it, the frame is whole once nothing is left to flush.
        if (end ? left == 0 : input.pos == input.size) return {};
    }
}

Result<ChunkListRef> ChunkListWriter::finish() {
    if (auto flushed = flush(true); !flushed) return fail(flushed.error());
    // Closed before the reference is made, so a failing close is reported instead of a finished
    // list.
    if (auto closed = file_.close(); !closed) return fail(closed.error());
    return ChunkListRef{.sha256 = digest_->finish_hex(), .count = count_, .stored = stored_};
}

}  // namespace ostmere
