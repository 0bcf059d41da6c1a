#include "updater/bootstrap/package_step.h"

#include "base/sha256.h"
#include "platform/file.h"
#include "updater/bootstrap/initial_package.h"
#include "updater/client_path.h"
#include "updater/transfer/failover_download.h"

namespace ostmere {

namespace {

constexpr int not_found_status = 404;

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
                                            });
    if (!downloaded) {
        if (downloaded.error().http_status == not_found_status && !inputs.cancel_requested.load()) {
            return PackageStepOutcome::not_on_server;
        }
        return fail(downloaded.error());
    }
    // The download synced the package's bytes; its name in the folder needs a
    // sync of its own, or a power loss while unpacking could lose the whole
    // package and the next run would fetch it again.
    if (auto synced = sync_folder(inputs.downloads_folder); !synced) return fail(synced.error());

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
