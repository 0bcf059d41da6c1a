#include "updater/patches/patch_transfer.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/sha256.h"
#include "platform/file.h"
#include "platform/folder_handle.h"
#include "platform/folders.h"
#include "platform/mapped_file.h"
#include "updater/cancellation.h"
#include "updater/patches/patch_decoder.h"
#include "updater/install/staging_folder.h"
#include "updater/transfer/failover_download.h"
#include "updater/transfer/decoded_body_check.h"
#include "updater/transfer/resume_download.h"

namespace ostmere {

namespace {

// Downloads the patch. True: it is in the downloads folder and decodes to
// the entry; false: the servers lack it or sent other bytes.
Result<bool> fetch_patch(TransferJob& job, const FileEntry& entry, const PatchChoice& choice,
                         std::span<const std::byte> base, const std::filesystem::path& local_path,
                         ProgressChannel::Sender& sender) {
    EntryReporter reporter(job, sender, entry);
    const std::string relative =
        std::string(patches_folder_name) + "/" + patch_name(choice.patch.from, entry.sha256);
    const DownloadInputs inputs{
        .url = {},
        .local_path = local_path,
        .local_folder = job.downloads().value_or(nullptr),
        .size = choice.patch.stored,
        .expected_sha256 = entry.sha256,
        // The manifest names no hash of the patch itself: it is right when it
        // decodes against the base to exactly the entry's bytes.
        .make_check =
            [base, &entry] { return std::make_unique<DecodedBodyCheck<PatchDecoder>>(entry.sha256, base, entry.size); },
        .label = entry.path,
        .stop = StopFlags{.cancel_requested = job.setup.cancel_requested, .failed = &job.failed},
        .reporter = reporter,
        .durability = Durability::deferred,  // run_transfers syncs once at the end
        .rate_limit = job.setup.rate_limit,
        .stall_limit = job.setup.stall_limit,
    };
    const auto patch_url = [&](const UpdateBaseUrl& source) { return source.resolve(relative); };
    auto downloaded = try_download_from_sources(job.setup.client, job.setup.sources, patch_url, inputs);
    if (downloaded) return true;
    // The whole object is still published beside the patch: a patch the
    // servers lack or send wrong costs the entry its saving, not the run.
    const DownloadFault fault = downloaded.error().fault;
    if (fault != DownloadFault::server_bytes && fault != DownloadFault::missing) {
        return fail(std::move(downloaded.error().error));
    }
    return false;
}

// Decodes the downloaded patch into the slot. True when the slot then holds
// exactly the entry's bytes.
Result<bool> decode_into_slot(TransferJob& job, const FileEntry& entry, std::span<const std::byte> base,
                              const std::filesystem::path& patch_path, File& slot) {
    Sha256 digest;
    std::uint64_t written = 0;
    // A failing write or a stop ends the run; anything the patch (or its
    // file) did sends the entry to its next route.
    std::optional<Error> ended;
    auto decoded = decode_patch_file(patch_path, base, entry.size, [&](std::span<const std::uint8_t> out) -> Result<void> {
        if (job.setup.cancel_requested.load() || job.failed.load()) {
            ended = cancelled_error();
            return fail(cancelled_error());
        }
        if (auto put = slot.write_at(written, std::as_bytes(out)); !put) {
            ended = put.error();
            return put;
        }
        digest.update(std::as_bytes(out));
        written += out.size();
        return {};
    });
    if (ended) return std::unexpected(std::move(*ended));
    return decoded && written == entry.size && digest.finish_hex() == entry.sha256;
}

}  // namespace

std::filesystem::path patch_download_path(const std::filesystem::path& downloads_folder, const PatchRef& patch,
                                          std::string_view to) {
    return downloads_folder / patches_folder_name / patch_name(patch.from, to);
}

Result<bool> build_from_patch(TransferJob& job, std::size_t index, ProgressChannel::Sender& sender) {
    const FileEntry& entry = job.setup.fetch_list[index];
    const PatchChoice& choice = *job.setup.patch_route->choice(index);
    // Entries of one content share one patch file.
    std::lock_guard object_guard(job.object_locks.find(entry.sha256)->second);

    // Mapped, never read into memory of its own: the base may be gigabytes.
    auto mapped = MappedFile::open_read_only(choice.base);
    if (!mapped || mapped->bytes().size() != choice.patch.from_size) return false;
    const std::span<const std::byte> base = mapped->bytes();

    const auto patch_path = patch_download_path(job.setup.downloads_folder, choice.patch, entry.sha256);
    auto fetched = fetch_patch(job, entry, choice, base, patch_path, sender);
    if (!fetched || !*fetched) return fetched;

    auto staging_files = job.staging_files();
    if (!staging_files) return std::unexpected(std::move(staging_files.error()));
    const std::string slot_name = staged_slot_name(job.setup, index);
    auto slot = open_beneath(**staging_files, slot_name,
                             OpenOptions{.access = OpenOptions::Access::write, .create = true, .truncate = true});
    if (!slot) return std::unexpected(std::move(slot.error()));
    auto decoded = decode_into_slot(job, entry, base, patch_path, *slot);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (*decoded) {
        if (auto changed = slot->set_permissions(entry.executable ? 0755 : 0644); !changed) {
            return std::unexpected(std::move(changed.error()));
        }
        if (auto closed = slot->close(); !closed) return std::unexpected(std::move(closed.error()));
        return true;
    }
    // The object's download puts a fresh file here.
    if (auto closed = slot->close(); !closed) return std::unexpected(std::move(closed.error()));
    if (auto removed = remove_file_beneath(**staging_files, slot_name); !removed) {
        return std::unexpected(std::move(removed.error()));
    }
    return false;
}

}  // namespace ostmere
