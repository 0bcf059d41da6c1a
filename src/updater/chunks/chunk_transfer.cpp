#include "updater/chunks/chunk_transfer.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/sha256.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/folders.h"
#include "updater/cancellation.h"
#include "updater/chunks/zstd_frame.h"
#include "updater/staging_folder.h"
#include "updater/transfer/failover_download.h"
#include "updater/transfer/decoded_body_check.h"
#include "updater/transfer/resume_download.h"

namespace ostmere {

namespace {

constexpr std::size_t block_bytes = 128 * 1024;

std::filesystem::path chunk_path(const TransferJob& job, const ChunkDownload& chunk) {
    return job.setup.downloads_folder / chunks_folder_name / chunk.sha256;
}

// One staging slot being built; its bytes are hashed as they are placed.
class SlotBuilder {
public:
    SlotBuilder(TransferJob& job, File slot) : job_(job), slot_(std::move(slot)), buffer_(new std::byte[block_bytes]) {}

    // Appends `size` bytes at `offset` of `seed`, then reads them back from
    // the slot for the digest: what is hashed is what the slot holds. False
    // when the seed is gone or shorter than it was when it was cut.
    Result<bool> append_range(std::size_t seed, std::uint64_t offset, std::uint64_t size) {
        if (seed == zero_seed) return append_zeros(size);
        File* source = seed_file(seed);
        if (source == nullptr) return false;
        auto copied = job_.chunks.copier.copy_range(*source, offset, slot_, length_, size);
        if (!copied) return std::unexpected(std::move(copied.error()));
        if (*copied != size) return false;
        for (std::uint64_t done = 0; done < size;) {
            if (job_.setup.cancel_requested.load() || job_.failed.load()) return fail(cancelled_error());
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, size - done));
            auto read = slot_.read_at(length_ + done, std::span(buffer_.get(), want));
            if (!read) return std::unexpected(std::move(read.error()));
            if (*read == 0) return false;
            digest_.update(std::span<const std::byte>(buffer_.get(), *read));
            done += *read;
        }
        length_ += size;
        return true;
    }

    // Appends `size` zero bytes: the slot grows without a write (a hole
    // where the file system keeps them), and the digest takes the zeros.
    Result<bool> append_zeros(std::uint64_t size) {
        if (auto grown = slot_.set_length(length_ + size); !grown) return std::unexpected(std::move(grown.error()));
        std::fill_n(buffer_.get(), block_bytes, std::byte{0});
        for (std::uint64_t done = 0; done < size;) {
            if (job_.setup.cancel_requested.load() || job_.failed.load()) return fail(cancelled_error());
            const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, size - done));
            digest_.update(std::span<const std::byte>(buffer_.get(), part));
            done += part;
        }
        length_ += size;
        return true;
    }

    // Appends the decompressed bytes of a downloaded chunk. False when its
    // frame no longer decompresses to exactly `size` bytes.
    Result<bool> append_chunk(const std::filesystem::path& frame_path, std::uint64_t size) {
        std::uint64_t written = 0;
        // A failing write or a stop ends the run; anything else the frame
        // (or its file) did sends the entry to its object.
        std::optional<Error> ended;
        auto decompressed = decompress_frame_file(frame_path, size, [&](std::span<const std::uint8_t> out) -> Result<void> {
            if (job_.setup.cancel_requested.load() || job_.failed.load()) {
                ended = cancelled_error();
                return fail(cancelled_error());
            }
            if (auto put = slot_.write_at(length_ + written, std::as_bytes(out)); !put) {
                ended = put.error();
                return put;
            }
            digest_.update(std::as_bytes(out));
            written += out.size();
            return {};
        });
        if (ended) return std::unexpected(std::move(*ended));
        if (!decompressed || written != size) return false;
        length_ += size;
        return true;
    }

    std::uint64_t length() const { return length_; }
    std::string digest() { return digest_.finish_hex(); }
    File& file() { return slot_; }

private:
    File* seed_file(std::size_t seed) {
        if (auto open = seeds_.find(seed); open != seeds_.end()) return &open->second;
        const auto& path = job_.chunks.seed_files[seed];
        if (path.empty()) return nullptr;
        auto opened = File::open(path, OpenOptions{.follow_links = false});
        if (!opened) return nullptr;
        return &seeds_.emplace(seed, std::move(*opened)).first->second;
    }

    TransferJob& job_;
    File slot_;
    std::unique_ptr<std::byte[]> buffer_;
    std::unordered_map<std::size_t, File> seeds_;
    std::uint64_t length_ = 0;
    Sha256 digest_;
};

}  // namespace

ChunkJob::ChunkJob(const ChunkRoute* chunk_route, std::span<const std::filesystem::path> seeds)
    : route(chunk_route),
      seed_files(seeds),
      locks(new std::mutex[download_count()]),
      states(new State[download_count()]{}) {}

Result<bool> fetch_chunk(TransferJob& job, std::size_t download, ProgressChannel::Sender& sender) {
    const ChunkDownload& chunk = job.chunks.route->downloads[download];
    std::lock_guard guard(job.chunks.locks[download]);
    ChunkJob::State& state = job.chunks.states[download];
    if (state != ChunkJob::State::pending) return state == ChunkJob::State::ready;

    const FileEntry& entry = job.setup.fetch_list[chunk.first_entry];
    EntryReporter reporter(job, sender, entry);
    const std::string relative = std::string(chunks_folder_name) + "/" + chunk.sha256;
    const DownloadInputs inputs{
        .url = {},
        .local_path = chunk_path(job, chunk),
        .size = chunk.stored,
        .expected_sha256 = chunk.sha256,
        // The frame is right when it decompresses to exactly the chunk's bytes.
        .make_check =
            [&chunk] { return std::make_unique<DecodedBodyCheck<FrameDecompressor>>(chunk.sha256, chunk.size); },
        .label = entry.path,
        .stop = StopFlags{.cancel_requested = job.setup.cancel_requested, .failed = &job.failed},
        .reporter = reporter,
        .durability = Durability::deferred,  // run_transfers syncs once at the end
        .rate_limit = job.setup.rate_limit,
        .stall_limit = job.setup.stall_limit,
    };
    const auto chunk_url = [&](const UpdateBaseUrl& source) { return source.resolve(relative); };
    auto downloaded = try_download_from_sources(job.setup.client, job.setup.sources, chunk_url, inputs);
    if (downloaded) {
        state = ChunkJob::State::ready;
        return true;
    }
    // A chunk the servers lack or send wrong costs its entries the saving,
    // not the run: the whole object is still published beside it.
    const DownloadFault fault = downloaded.error().fault;
    if (fault != DownloadFault::server_bytes && fault != DownloadFault::missing) {
        return fail(std::move(downloaded.error().error));
    }
    state = ChunkJob::State::refused;
    return false;
}

Result<bool> build_from_chunks(TransferJob& job, std::size_t index, ProgressChannel::Sender& sender) {
    const FileEntry& entry = job.setup.fetch_list[index];
    const std::vector<ChunkPiece>& pieces = *job.chunks.pieces(index);
    // Every chunk first: a refused one sends the entry to its object before
    // anything is written.
    for (const ChunkPiece& piece : pieces) {
        if (piece.local) continue;
        auto ready = fetch_chunk(job, piece.download, sender);
        if (!ready || !*ready) return ready;
    }

    const auto slot_path = staged_slot_path(job.setup, index);
    auto slot = File::open(slot_path, OpenOptions{.access = OpenOptions::Access::read_write,
                                                  .create = true,
                                                  .truncate = true,
                                                  .follow_links = false});
    if (!slot) return std::unexpected(std::move(slot.error()));
    SlotBuilder builder(job, std::move(*slot));
    bool whole = true;
    for (const ChunkPiece& piece : pieces) {
        auto placed = piece.local
                          ? builder.append_range(piece.local->seed, piece.local->offset, piece.size)
                          : builder.append_chunk(chunk_path(job, job.chunks.route->downloads[piece.download]),
                                                 piece.size);
        if (!placed) return std::unexpected(std::move(placed.error()));
        if (!*placed) {
            whole = false;
            break;
        }
    }
    if (whole && builder.length() == entry.size && builder.digest() == entry.sha256) {
        if (auto changed = builder.file().set_permissions(entry.executable ? 0755 : 0644); !changed) {
            return std::unexpected(std::move(changed.error()));
        }
        if (auto closed = builder.file().close(); !closed) return std::unexpected(std::move(closed.error()));
        return true;
    }
    // The object's download puts a fresh file here.
    if (auto closed = builder.file().close(); !closed) return std::unexpected(std::move(closed.error()));
    if (auto removed = remove_file(slot_path); !removed) return std::unexpected(std::move(removed.error()));
    return false;
}

}  // namespace ostmere
