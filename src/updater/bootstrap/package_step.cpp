#include "updater/bootstrap/package_step.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/sha256.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/folders.h"
#include "updater/bootstrap/initial_package.h"
#include "updater/bootstrap/overlapped_unpack.h"
#include "updater/bootstrap/package_tail.h"
#include "updater/manifest/client_path.h"
#include "updater/install/staging_folder.h"
#include "updater/transfer/failover_download.h"

namespace ostmere {

namespace {

constexpr int not_found_status = 404;

// Whether the tail is worth fetching first: the download will write the
// package from the start or go on from a partial file that ends before the
// tail would begin (one that reaches further has little left to fetch). A
// file that is complete already is used as it is, with no request; anything
// else at that path fails the download as it is.
bool worth_a_tail(const std::filesystem::path& package_file, std::uint64_t size) {
    auto status = status_no_follow(package_file);
    if (!status) return false;
    if (!*status) return true;
    const std::uint64_t tail_length = PackageTailLimits{}.first;
    return (*status)->is_regular() && (*status)->links == 1 && size > tail_length &&
           (*status)->size < size - tail_length;
}

// The package's tail from the first source of the current order; absent
// when the package is not worth it or the tail cannot be had (the download
// then meets whatever made the tail fail, and reports it as always).
std::optional<PackageTail> package_tail(const PackageStepInputs& inputs, const std::filesystem::path& package_file) {
    const Package& package = *inputs.manifest.bootstrap;
    if (!worth_a_tail(package_file, package.size)) return std::nullopt;
    const std::optional<std::size_t> first = inputs.sources.next_untried(std::vector<bool>(inputs.sources.size()));
    if (!first) return std::nullopt;
    auto url = inputs.sources.source(*first).resolve(package.path);
    if (!url) return std::nullopt;
    // With one source, the tail waits as long as the package would.
    std::optional<StallLimit> stall_limit;
    if (inputs.sources.size() > 1) stall_limit = inputs.stall_limit;
    auto tail = fetch_package_tail(PackageTailInputs{
        .client = inputs.client,
        .url = std::move(*url),
        .size = package.size,
        .stop = StopFlags{.cancel_requested = inputs.cancel_requested},
        .rate_limit = inputs.rate_limit,
        .stall_limit = stall_limit,
    });
    if (!tail) {
        // The download would meet the same source first and wait for it again.
        if (tail.error().source_failed) inputs.sources.move_last(*first);
        return std::nullopt;
    }
    return std::move(*tail);
}

// Empties the staging files folder: an unpack that stopped half-way leaves
// entries that a later one must not find.
Result<void> clear_staged_files(const std::filesystem::path& staging_folder) {
    const StagingFolder staging = StagingFolder::at(staging_folder);
    if (auto removed = remove_tree(staging.files()); !removed) return fail(removed.error());
    return create_folders(staging.files());
}

}  // namespace

Result<void> check_package_record(const Package& package) {
    if (auto path = check_client_path(package.path); !path) return fail(path.error());
    if (!package.path.starts_with("packages/") || package.size == 0 || !is_sha256_hex(package.sha256)) {
        return fail("Paquete inicial inválido");
    }
    return {};
}

void PackageDownloadProgress::bytes_done(std::uint64_t count) {
    done_ += count;
    const Clock::time_point now = now_();
    if (sent_ && now - last_sent_ < interval) return;
    sink_.send(Progress{.phase = Phase::downloading, .detail = "Descargando instalación inicial", .done = done_,
                        .total = total_});
    sent_ = true;
    last_sent_ = now;
}

Result<PackageStepOutcome> run_package_step(const PackageStepInputs& inputs) {
    const Package& package = *inputs.manifest.bootstrap;
    if (auto checked = check_package_record(package); !checked) return fail(checked.error());
    const std::filesystem::path package_file = inputs.downloads_folder / (package.sha256 + ".zip");
    // With its tail at hand, the package is unpacked while it downloads; the
    // unpack's result only counts once the download has checked the whole
    // package. The tail's bytes are not fetched again.
    const std::optional<PackageTail> tail = package_tail(inputs, package_file);
    std::unique_ptr<OverlappedUnpack> overlap;
    if (tail) {
        auto started = OverlappedUnpack::start(OverlappedUnpackInputs{.package_file = package_file,
                                                                      .package_size = package.size,
                                                                      .staging_folder = inputs.staging_folder,
                                                                      .files = inputs.manifest.files,
                                                                      .cancel_requested = inputs.cancel_requested},
                                               *tail);
        // Without its thread the unpack waits for the finished package, as
        // it does without a tail.
        if (started) overlap = std::move(*started);
    }
    std::function<void(std::uint64_t)> on_file_length;
    if (overlap) on_file_length = [&overlap](std::uint64_t length) { overlap->file_length(length); };

    PackageDownloadProgress reporter(inputs.progress, package.size);
    const auto package_url = [&](const UpdateBaseUrl& source) { return source.resolve(package.path); };
    auto downloaded = download_from_sources(inputs.client, inputs.sources, package_url,
                                            DownloadInputs{
                                                .url = {},
                                                .local_path = package_file,
                                                .size = package.size,
                                                .expected_sha256 = package.sha256,
                                                .label = "Paquete inicial",
                                                .stop = StopFlags{.cancel_requested = inputs.cancel_requested},
                                                .reporter = reporter,
                                                .rate_limit = inputs.rate_limit,
                                                .on_file_length = std::move(on_file_length),
                                                .stall_limit = inputs.stall_limit,
                                                .held_tail = tail ? std::span<const std::byte>(tail->bytes)
                                                                  : std::span<const std::byte>(),
                                            });
    if (!downloaded) {
        if (overlap) overlap->abandon();
        if (downloaded.error().http_status == not_found_status && !inputs.cancel_requested.load()) {
            // Another source may have sent part of the package before the
            // last one had none: the per-file route stages into an empty folder.
            if (overlap) {
                if (auto cleared = clear_staged_files(inputs.staging_folder); !cleared) return fail(cleared.error());
            }
            return PackageStepOutcome::not_on_server;
        }
        return fail(downloaded.error());
    }
    // The download synced the package's bytes; its name in the folder needs a
    // sync of its own, or a power loss while unpacking could lose the whole
    // package and the next run would fetch it again.
    if (auto synced = sync_folder(inputs.downloads_folder); !synced) return fail(synced.error());

    if (overlap) {
        if (overlap->finish(inputs.progress)) return PackageStepOutcome::installed;
        // Whatever went wrong (bytes of an attempt the download dropped, a
        // mirror that sent another tail), the checked package decides, as it
        // does without the overlap.
        if (auto cleared = clear_staged_files(inputs.staging_folder); !cleared) return fail(cleared.error());
    }
    auto installed = install_initial_package(InitialPackageOptions{
        .package_file = package_file,
        .staging_folder = inputs.staging_folder,
        .files = inputs.manifest.files,
        .cancel_requested = inputs.cancel_requested,
        .progress = inputs.progress,
    });
    if (!installed) return fail(installed.error());
    return PackageStepOutcome::installed;
}

}  // namespace ostmere
