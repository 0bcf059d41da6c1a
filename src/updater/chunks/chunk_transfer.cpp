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
#include "platform/folder_handle.h"
#include "platform/folders.h"
#include "platform/writeback.h"
#include "updater/cancellation.h"
#include "updater/chunks/trailing_digest.h"
#include "updater/chunks/zstd_frame.h"
#include "updater/install/staging_folder.h"
#include "updater/transfer/failover_download.h"
#include "updater/transfer/decoded_body_check.h"
#include "updater/transfer/resume_download.h"

namespace ostmere {

namespace {

std::filesystem::path chunk_path(const TransferJob& job, const ChunkDownload& chunk) {
    return job.setup.downloads_folder / chunks_folder_name / chunk.sha256;
}

// One staging slot being built front to back. What it holds is hashed
// behind the writing (read back, so what is hashed is what the slot holds),
// and its pages are handed to the disk as they are written.
class SlotBuilder {
public:
    SlotBuilder(TransferJob& job, File slot, std::uint64_t expected_length)
        : job_(job), slot_(std::move(slot)), digest_(slot_, expected_length) {}
    SlotBuilder(const SlotBuilder&) = delete;
    SlotBuilder& operator=(const SlotBuilder&) = delete;

    // Appends `size` bytes at `offset` of `seed`. False when the seed is
    // gone or shorter than it was when it was cut.
    Result<bool> append_range(std::size_t seed, std::uint64_t offset, std::uint64_t size) {
        if (seed == zero_seed) return append_zeros(size);
        File* source = seed_file(seed);
        if (source == nullptr) return false;
        auto copied = job_.chunks.copier.copy_range(*source, offset, slot_, length_, size);
        if (!copied) return std::unexpected(std::move(copied.error()));
        if (*copied != size) return false;
        return grew(size);
    }

    // Appends `size` zero bytes: the slot grows without a write (a hole
    // where the file system keeps them).
    Result<bool> append_zeros(std::uint64_t size) {
        if (auto grown = slot_.set_length(length_ + size); !grown) return std::unexpected(std::move(grown.error()));
        return grew(size);
    }

    // Appends the decompressed bytes of a downloaded chunk. False when its
    // frame no longer decompresses to exactly `size` bytes.
    Result<bool> append_chunk(const std::filesystem::path& frame_path, std::uint64_t size) {
        std::uint64_t written = 0;
        // A failing write or a stop ends the run; anything else the frame
        // (or its file) did sends the entry to its object.
        std::optional<Error> ended;
        auto decompressed = decompress_frame_file(frame_path, size, [&](std::span<const std::uint8_t> out) -> Result<void> {
            if (stopped()) {
                ended = cancelled_error();
                return fail(cancelled_error());
            }
            if (auto put = slot_.write_at(length_ + written, std::as_bytes(out)); !put) {
                ended = put.error();
                return put;
            }
            written += out.size();
            return {};
        });
        if (ended) return std::unexpected(std::move(*ended));
        if (!decompressed || written != size) return false;
        return grew(size);
    }

    std::uint64_t length() const { return length_; }
    // The SHA-256 of the slot's bytes; absent when it holds fewer than it should.
    Result<std::optional<std::string>> digest() {
        writeback_.finish(slot_, length_);
        return digest_.finish(length_);
    }
    // Ends the hashing: the slot may then be closed without the digest.
    void abandon() { digest_.stop(); }
    File& file() { return slot_; }
    bool stopped() const { return job_.setup.cancel_requested.load() || job_.failed.load(); }

private:
    Result<bool> grew(std::uint64_t size) {
        length_ += size;
        digest_.placed(length_);
        writeback_.wrote(slot_, length_);
        return true;
    }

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
    std::unordered_map<std::size_t, File> seeds_;
    std::uint64_t length_ = 0;
    WritebackSteps writeback_;
    TrailingDigest digest_;  // last: stops reading the slot before anything else goes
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
        .local_folder = job.downloads().value_or(nullptr),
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

    auto staging_files = job.staging_files();
    if (!staging_files) return std::unexpected(std::move(staging_files.error()));
    const std::string slot_name = staged_slot_name(job.setup, index);
    auto slot = open_beneath(**staging_files, slot_name,
                             OpenOptions{.access = OpenOptions::Access::read_write, .create = true, .truncate = true});
    if (!slot) return std::unexpected(std::move(slot.error()));
    SlotBuilder builder(job, std::move(*slot), entry.size);
    // The pieces in file order; a downloaded chunk is waited for only when
    // the build reaches it (the threads that claimed the downloads after
    // this entry fetch them meanwhile), and fetched here when none has yet.
    bool whole = true;
    for (const ChunkPiece& piece : pieces) {
        if (builder.stopped()) return fail(cancelled_error());
        Result<bool> placed = false;
        if (piece.local) {
            placed = builder.append_range(piece.local->seed, piece.local->offset, piece.size);
        } else {
            // A refused chunk sends the entry to its object.
            placed = fetch_chunk(job, piece.download, sender);
            if (placed && *placed) {
                placed = builder.append_chunk(chunk_path(job, job.chunks.route->downloads[piece.download]), piece.size);
            }
        }
        if (!placed) return std::unexpected(std::move(placed.error()));
        if (!*placed) {
            whole = false;
            break;
        }
    }
    if (whole && builder.length() == entry.size) {
        auto digest = builder.digest();
        if (!digest) return std::unexpected(std::move(digest.error()));
        if (*digest == entry.sha256) {
            if (auto changed = builder.file().set_permissions(entry.executable ? 0755 : 0644); !changed) {
                return std::unexpected(std::move(changed.error()));
            }
            if (auto closed = builder.file().close(); !closed) return std::unexpected(std::move(closed.error()));
            return true;
        }
    }
    // The object's download puts a fresh file here.
    builder.abandon();
    if (auto closed = builder.file().close(); !closed) return std::unexpected(std::move(closed.error()));
    if (auto removed = remove_file_beneath(**staging_files, slot_name); !removed) {
        return std::unexpected(std::move(removed.error()));
    }
    return false;
}

}  // namespace ostmere
