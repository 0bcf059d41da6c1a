#include "updater/update_run.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/file_status.h"
#include "platform/folder_handle.h"
#include "platform/folders.h"
#include "platform/os_error.h"
#include "updater/install/apply.h"
#include "updater/bootstrap/package_step.h"
#include "base/sha256.h"
#include "updater/scan/check_snapshot.h"
#include "updater/chunks/chunk_list_fetch.h"
#include "updater/chunks/chunk_plan.h"
#include "updater/chunks/local_chunks.h"
#include "updater/install/client_folder.h"
#include "updater/install/install_lock.h"
#include "updater/install/installed_record.h"
#include "updater/scan/local_content.h"
#include "updater/install/local_staging.h"
#include "updater/manifest/manifest.h"
#include "updater/patches/patch_route.h"
#include "updater/install/recovery.h"
#include "updater/manifest/release_record.h"
#include "updater/manifest/signed_release.h"
#include "updater/settings.h"
#include "updater/manifest/signed_manifest.h"
#include "updater/manifest/signed_record.h"
#include "updater/install/staging_folder.h"
#include "updater/transfer/http_client.h"
#include "updater/transfer/rate_limit.h"
#include "updater/transfer/source_list.h"
#include "updater/transfer/transfer_job.h"
#include "updater/manifest/trusted_keys.h"
#include "updater/update_plan.h"
#include "updater/scan/verification_cache.h"
#include "updater/scan/verify.h"
#include "updater/cancellation.h"

namespace ostmere {

namespace {

namespace fs = std::filesystem;


// Stands in for a caller that gives no cancel flag: never set.
const std::atomic<bool> never_cancelled{false};

// Once the staging folder may exist, every failed end clears it first. A
// failing recovery replaces the run's own error: the folder then needs the
// next run's attention more than the original failure.
Error after_recovery(const ClientFolder& client_folder, Error failure) {
    if (auto recovered = recover_staging(client_folder); !recovered) return std::move(recovered.error());
    return failure;
}

// The downloads folder (and its chunks folder) survives failed runs; a link
// or a file in its place is never written through.
Result<fs::path> prepare_downloads_folder(fs::path folder) {
    if (auto status = status_no_follow(folder); status && *status && !(*status)->is_directory()) {
        return fail("Carpeta de descarga inválida");
    }
    if (auto created = create_folders(folder); !created) return fail(created.error());
    return folder;
}

// What the route still has to download, given what earlier runs left behind.
Result<std::uint64_t> download_bytes(const fs::path& downloads_folder, std::span<const PendingDownload> pending) {
    std::uint64_t total = 0;
    for (const PendingDownload& download : pending) {
        auto status = status_no_follow(downloads_folder / download.name);
        if (!status) return fail(status.error());
        std::uint64_t present = 0;
        if (*status) {
            if (!(*status)->is_regular()) return fail("Archivo de descarga inválido");
            present = (*status)->size;
        }
        total = saturating_add(total, remaining_bytes(download.size, present));
    }
    return total;
}

// Records the freshly applied files, so the next run need not hash them.
Result<void> refresh_cache(VerificationCache& cache, const fs::path& client_folder,
                           std::span<const FileEntry> fetch_list, VisitedFolders& visited) {
    for (const FileEntry& entry : fetch_list) {
        auto path = resolve_client_path(client_folder, entry.path, visited);
        if (!path) return fail(path.error());
        auto status = status_no_follow(*path);
        if (!status) return fail(status.error());
        if (!*status) return std::unexpected(os_error(ENOENT, *path));
        cache_record(cache, entry, **status);
    }
    return {};
}

// Keeps the serial of the manifest a successful run accepted, unless the
// record already holds it or a higher one.
Result<void> record_serial(const fs::path& client_folder, std::optional<std::uint64_t> recorded,
                           std::optional<std::uint64_t> accepted) {
    if (!accepted || (recorded && *recorded >= *accepted)) return {};
    return save_highest_serial(client_folder, *accepted);
}

// Which local files may hold chunks of the fetched files, before any list is fetched.
struct LocalSeeds {
    std::unordered_set<std::string> paths;  // fetch-list paths with a regular file in place
    bool removed_files = false;             // a file the update removes is in place: any entry may find chunks there
};

LocalSeeds find_local_seeds(const fs::path& client_folder, std::span<const FileEntry> fetch_list,
                            const std::optional<Manifest>& installed_record, const Manifest& manifest,
                            VisitedFolders& visited) {
    std::unordered_set<std::string_view> fetched;
    for (const FileEntry& entry : fetch_list) fetched.insert(entry.path);
    LocalSeeds seeds;
    for (const std::string& seed : seed_paths(fetch_list, installed_record, manifest)) {
        auto path = resolve_client_path(client_folder, seed, visited);
        if (!path) continue;
        auto status = status_no_follow(*path);
        if (!status || !*status || !(*status)->is_regular() || (*status)->size == 0) continue;
        if (fetched.contains(seed)) {
            seeds.paths.insert(seed);
        } else {
            seeds.removed_files = true;
        }
    }
    return seeds;
}

// Reading a local file is cheaper than fetching its bytes, never free: the
// verified files are cut for chunks only up to this many times the chunk
// bytes still to fetch.
constexpr std::uint64_t verified_seed_read_factor = 16;

// The files the scan verified (the build keeps them as they are) as more
// seeds of the chunk route, after the replaced and removed files: those whose
// sizes add up to at most verified_seed_read_factor times the stored bytes
// of the chunks no seed holds yet, in manifest order, cut for those chunks
// alone. Appended to `seeds`.
Result<void> index_verified_seeds(const fs::path& client_folder, const Manifest& manifest,
                                  std::span<const FileEntry> fetch_list, std::span<const FileEntry> network_list,
                                  std::span<const std::string> seed_list, SeedFiles& seeds,
                                  VisitedFolders& visited, const std::atomic<bool>& cancel_requested,
                                  ProgressSink& progress) {
    std::uint64_t missing = 0;
    ChunkNames still_wanted;
    for (const FileEntry& entry : network_list) {
        for (const ChunkRef& chunk : entry.chunks) {
            if (seeds.chunks.contains(chunk.sha256) || !still_wanted.insert(chunk.sha256).second) continue;
            missing = saturating_add(missing, chunk.stored);
        }
    }
    if (still_wanted.empty()) return {};
    std::unordered_set<std::string_view> skip;
    for (const FileEntry& entry : fetch_list) skip.insert(entry.path);
    for (const std::string& seed : seed_list) skip.insert(seed);
    const std::uint64_t budget =
        missing > UINT64_MAX / verified_seed_read_factor ? UINT64_MAX : missing * verified_seed_read_factor;
    std::uint64_t chosen_bytes = 0;
    std::vector<std::string> chosen;
    for (const FileEntry& entry : manifest.files) {
        if (entry.is_link() || entry.size == 0 || skip.contains(entry.path)) continue;
        if (entry.size > budget - chosen_bytes) continue;
        chosen_bytes += entry.size;
        chosen.push_back(entry.path);
    }
    if (chosen.empty()) return {};
    auto more = index_local_chunks(client_folder, chosen, *manifest.chunking, still_wanted, visited, cancel_requested,
                                   progress);
    if (!more) return fail(more.error());
    const std::size_t first = seeds.paths.size();
    for (auto& [sha256, place] : more->chunks) {
        seeds.chunks.try_emplace(sha256, LocalChunk{.seed = first + place.seed, .offset = place.offset});
    }
    for (fs::path& path : more->paths) seeds.paths.push_back(std::move(path));
    return {};
}

// A manifest read and validated for this platform.
Result<Manifest> read_valid_manifest(std::string_view text) {
    auto manifest = read_manifest(text);
    if (!manifest) return fail(manifest.error());
    if (auto valid = validate_manifest(*manifest, platform_name); !valid) return fail(valid.error());
    return std::move(*manifest);
}

Result<Manifest> fetch_manifest_of_release(const HttpClient& client, SourceList& sources,
                                           const CheckedRelease& release, std::span<const PublicKey> keys) {
    auto text = fetch_released_manifest(client, sources, release, keys);
    if (!text) return fail(text.error());
    return read_valid_manifest(*text);
}

// True when the installed record is the release's manifest as this folder
// last installed or found it: the release record names that manifest and
// was written beside these very record bytes.
bool holds_released_manifest(const fs::path& client_folder, const CheckedRelease& release,
                             const InstalledRecord& installed) {
    if (!installed.manifest) return false;
    const auto record = read_release_record(client_folder);
    return record && record->manifest == release.release.manifest.sha256 && record->record == installed.sha256;
}

// Notes which manifest the installed record now stands for. It only saves
// the next run a request: a failure to write it is a warning.
void remember_release(const fs::path& client_folder, const CheckedRelease& release, std::string record_sha256,
                      WarningSink* warnings) {
    ReleaseRecord record{.manifest = release.release.manifest.sha256, .record = std::move(record_sha256)};
    if (read_release_record(client_folder) == record) return;
    if (auto saved = save_release_record(client_folder, record); !saved && warnings != nullptr) {
        Error warning = std::move(saved.error());
        warning.message.insert(0, "release record not saved: ");
        warnings->warn(warning);
    }
}

// Notes what this run proved of the folder, so that the next check of the
// same release settles by status queries alone. It only saves time: a
// failure to write it is a warning.
void remember_settled_folder(const fs::path& client_folder, const CheckedRelease& release, const Manifest& manifest,
                             const VerificationCache& cache, WarningSink* warnings) {
    auto saved = save_check_snapshot(client_folder, release.release.manifest.sha256, manifest, cache);
    if (!saved && warnings != nullptr) {
        Error warning = std::move(saved.error());
        warning.message.insert(0, "check snapshot not saved: ");
        warnings->warn(warning);
    }
}

// The scan ran against the installed record; the fetch list gets what the
// published manifest adds to the same entries (chunk lists).
void take_published_details(std::vector<FileEntry>& fetch_list, const Manifest& published) {
    std::unordered_map<std::string_view, const FileEntry*> by_path;
    by_path.reserve(published.files.size());
    for (const FileEntry& entry : published.files) by_path.emplace(entry.path, &entry);
    for (FileEntry& entry : fetch_list) {
        const auto found = by_path.find(entry.path);
        if (found == by_path.end()) continue;
        const FileEntry& full = *found->second;
        if (full.size != entry.size || full.sha256 != entry.sha256 || full.executable != entry.executable ||
            full.link != entry.link) {
            continue;
        }
        entry.chunks = full.chunks;
        entry.chunk_list = full.chunk_list;
        entry.patches = full.patches;
    }
}

// What the run takes from local files, and what is left for the network.
struct LocalShare {
    std::vector<std::size_t> local;   // fetch-list positions a local file supplies
    std::vector<FileEntry> network;   // the other entries, in order; only filled when `local` is not empty
    std::vector<std::size_t> slots;   // the fetch-list position of each of `network`
};

// Splits the fetch list: what local files hold is copied, the rest travels.
LocalShare split_by_local_content(std::span<const FileEntry> fetch_list, const LocalContent& content) {
    LocalShare share;
    share.local = locally_held(fetch_list, content);
    if (share.local.empty()) return share;
    std::size_t next_local = 0;
    for (std::size_t index = 0; index < fetch_list.size(); ++index) {
        if (next_local < share.local.size() && share.local[next_local] == index) {
            ++next_local;
            continue;
        }
        share.network.push_back(fetch_list[index]);
        share.slots.push_back(index);
    }
    return share;
}

// Copies the local share into its slots. An entry whose copy failed its
// check goes back to the network, fetched whole; returns its bytes.
Result<std::uint64_t> stage_local_share(LocalShare& share, std::span<const FileEntry> fetch_list,
                                        const LocalContent& content, const fs::path& staging_files_folder,
                                        const FolderHandle& staging_files,
                                        const std::atomic<bool>& cancel_requested, ProgressSink& progress) {
    auto refused = stage_from_local_content(LocalStaging{.fetch_list = fetch_list,
                                                         .content = content,
                                                         .staging_files_folder = staging_files_folder,
                                                         .staging_files = &staging_files,
                                                         .cancel_requested = cancel_requested,
                                                         .progress = progress},
                                            share.local);
    if (!refused) return fail(refused.error());
    std::uint64_t bytes = 0;
    for (const std::size_t index : *refused) {
        share.network.push_back(fetch_list[index]);
        share.slots.push_back(index);
        bytes = saturating_add(bytes, fetch_list[index].size);
    }
    return bytes;
}

// A first installation takes the package unless local files hold at least
// half of what it stages: then it takes those and the rest file by file.
UpdateRoute route_with_local_content(UpdateRoute route, std::span<const FileEntry> fetch_list,
                                     std::uint64_t staged_bytes, const LocalContent& content) {
    if (route != UpdateRoute::package) return route;
    std::uint64_t held = 0;
    for (const std::size_t index : locally_held(fetch_list, content)) held = saturating_add(held, fetch_list[index].size);
    return held > 0 && held >= staged_bytes - held ? UpdateRoute::per_file : route;
}

}  // namespace

Result<std::string> run_update(const UpdateRunOptions& options) {
    const fs::path& client_folder = options.client_folder;
    const std::atomic<bool>& cancel_requested =
        options.cancel_requested != nullptr ? *options.cancel_requested : never_cancelled;
    NullProgressSink no_progress;
    ProgressSink& progress = options.progress != nullptr ? *options.progress : no_progress;

    // A key text that is not a key stops every run before anything is
    // touched, not even the lock: checking with fewer keys than meant would
    // refuse the maker's builds, or check nothing at all.
    auto trusted_keys = read_trusted_keys(built_in_trusted_keys(), options.trusted_keys);
    if (!trusted_keys) return fail(trusted_keys.error());

    // Held until the function returns, whichever way: every end releases it.
    auto lock = take_install_lock(client_folder);
    if (!lock) return fail(lock.error());
    // Held for the run: the recovery, the staging and the apply change the
    // folder beneath this handle only.
    auto held_folder = ClientFolder::open(client_folder);
    if (!held_folder) return fail(held_folder.error());
    if (auto notice = step_by_step_resolution_notice(); notice && options.warnings != nullptr) {
        options.warnings->warn(*notice);
    }

    if (auto recovered = recover_staging(*held_folder); !recovered) return fail(recovered.error());
    if (auto guarded = check_installed_record_not_link(client_folder); !guarded) return fail(guarded.error());
    std::optional<std::uint64_t> highest_serial;
    if (!trusted_keys->empty()) {
        auto recorded = read_highest_serial(client_folder);
        if (!recorded) return fail(recorded.error());
        highest_serial = *recorded;
    }

    auto base_url = update_base_url(options.update_url);
    if (!base_url) return fail(base_url.error());
    // The download settings are judged with the URL, before any request.
    auto max_rate = parse_max_rate(options.downloads.max_rate);
    if (!max_rate) return fail(max_rate.error());
    auto mirrors = parse_mirrors(options.downloads.mirrors);
    if (!mirrors) return fail(mirrors.error());
    for (const fs::path& folder : options.downloads.seed_folders) {
        if (auto checked = check_seed_folder(folder); !checked) return fail(checked.error());
    }
    auto client = build_http_client();
    if (!client) return fail(client.error());
    // The release and the plain manifest come from the update URL alone; what
    // is content addressed (a packed manifest, chunk lists, objects, chunks,
    // the package) may come from any source.
    SourceList sources(std::move(*mirrors), *base_url);

    const ManifestRequest request{
        .client = **client,
        .base = *base_url,
        .platform = platform_name,
        .trusted_keys = *trusted_keys,
        .highest_serial = highest_serial,
        .now = unix_seconds_now(),
    };
    auto release = fetch_checked_release(request);
    if (!release) return fail(release.error());
    // A folder found as the last check left it needs neither its installed
    // record nor its cache read.
    if (*release && !options.repair) {
        if (auto settled = version_settled_by_snapshot(client_folder, (*release)->release.manifest.sha256,
                                                       SnapshotCheck{.now = request.now,
                                                                     .cancel_requested = &cancel_requested,
                                                                     .progress = &progress})) {
            if (auto recorded = record_serial(client_folder, highest_serial, (*release)->serial); !recorded) {
                return fail(recorded.error());
            }
            return std::move(*settled);
        }
    }
    std::optional<std::uint64_t> accepted_serial;
    std::optional<InstalledRecord> installed;
    std::optional<Manifest> manifest;
    // The installed record stands in for the release's manifest: nothing was fetched but the release.
    bool manifest_from_record = false;
    if (*release) {
        accepted_serial = (*release)->serial;
        auto read = read_installed_record_with_hash(client_folder, platform_name);
        if (!read) return fail(read.error());
        installed = std::move(*read);
        if (holds_released_manifest(client_folder, **release, *installed)) {
            manifest = *installed->manifest;
            manifest_from_record = true;
        } else {
            auto fetched = fetch_manifest_of_release(**client, sources, **release, *trusted_keys);
            if (!fetched) return fail(fetched.error());
            manifest = std::move(*fetched);
        }
    } else {
        auto checked = fetch_checked_manifest(request);
        if (!checked) return fail(checked.error());
        accepted_serial = checked->serial;
        auto read = read_valid_manifest(checked->text);
        if (!read) return fail(read.error());
        manifest = std::move(*read);
        auto record = read_installed_record_with_hash(client_folder, platform_name);
        if (!record) return fail(record.error());
        installed = std::move(*record);
    }
    const std::optional<Manifest>& installed_record = installed->manifest;

    VerificationCache cache = load_verification_cache(client_folder, options.repair);
    VisitedFolders visited;
    std::vector<HashedFile> differing;  // what the scan read under fetched paths
    auto fetch_list = verify_client_files(ScanOptions{.client_folder = client_folder,
                                                      .cancel_requested = &cancel_requested,
                                                      .progress = &progress,
                                                      .differing = &differing},
                                          *manifest, cache, visited);
    if (!fetch_list) return fail(fetch_list.error());

    if (client_up_to_date(*fetch_list, installed_record, *manifest)) {
        if (auto saved = save_verification_cache(cache, client_folder, manifest->files); !saved) {
            return fail(saved.error());
        }
        if (auto recorded = record_serial(client_folder, highest_serial, accepted_serial); !recorded) {
            return fail(recorded.error());
        }
        if (*release) {
            remember_release(client_folder, **release, installed->sha256, options.warnings);
            remember_settled_folder(client_folder, **release, *manifest, cache, options.warnings);
        }
        return std::move(manifest->version);
    }
    if (manifest_from_record) {
        // The scan found work, and the fetch needs what only the published
        // manifest says: its chunk lists and its package.
        auto fetched = fetch_manifest_of_release(**client, sources, **release, *trusted_keys);
        if (!fetched) return fail(fetched.error());
        take_published_details(*fetch_list, *fetched);
        manifest = std::move(*fetched);
    }

    auto staged_bytes = fetch_bytes(*fetch_list);
    if (!staged_bytes) return fail(staged_bytes.error());
    auto downloads_folder = prepare_downloads_folder(client_folder / downloads_folder_name);
    if (!downloads_folder) return fail(downloads_folder.error());
    // Held once: objects, chunks and patches are written by their names in it.
    auto downloads = held_folder->handle().open_folder(std::string(downloads_folder_name));
    if (!downloads) return fail(downloads.error());

    UpdateRoute route = choose_route(installed_record.has_value(), fetch_list->size(), *manifest);
    // Content already on this machine under another path is copied, not fetched.
    std::optional<LocalContent> local_content;
    LocalShare share;
    // The contents the fetched files' patches start from.
    const std::vector<WantedContent> patch_bases_wanted = wanted_patch_bases(*fetch_list);
    {
        const LocalContentSearch search{.client_folder = client_folder,
                                        .manifest = *manifest,
                                        .fetch_list = *fetch_list,
                                        .installed_record = installed_record,
                                        .scan_hashed = differing,
                                        .cache = cache,
                                        .seed_folders = options.downloads.seed_folders,
                                        .also_wanted = patch_bases_wanted,
                                        .cancel_requested = &cancel_requested,
                                        .progress = &progress,
                                        .warnings = options.warnings};
        auto found = find_local_content(search, visited);
        if (!found) return fail(found.error());
        local_content = std::move(*found);
        route = route_with_local_content(route, *fetch_list, *staged_bytes, *local_content);
        if (route == UpdateRoute::per_file) share = split_by_local_content(*fetch_list, *local_content);
    }
    // What travels: the whole fetch list unless local files supply part of it.
    std::vector<FileEntry>& network_list = share.local.empty() ? *fetch_list : share.network;
    std::vector<PendingDownload> pending = pending_downloads(route, network_list, *manifest);
    // The per-file route builds files from chunks where that costs fewer bytes.
    ChunkRoute chunk_route;
    SeedFiles seeds;
    std::uint64_t transfer_total = *staged_bytes;
    if (!share.local.empty()) {
        auto network_bytes = fetch_bytes(network_list);
        if (!network_bytes) return fail(network_bytes.error());
        transfer_total = *network_bytes;
    }
    if (route == UpdateRoute::per_file && manifest->chunking) {
        const LocalSeeds local_seeds = find_local_seeds(client_folder, network_list, installed_record, *manifest, visited);
        auto listed = fetch_chunk_lists(ChunkListFetch{.may_reuse = [&](const FileEntry& entry) {
                                                           return local_seeds.removed_files ||
                                                                  local_seeds.paths.contains(entry.path);
                                                       },
                                                       .client = **client,
                                                       .sources = sources,
                                                       .chunking = *manifest->chunking,
                                                       .downloads_folder = *downloads_folder,
                                                       .cancel_requested = cancel_requested},
                                        network_list);
        if (!listed) return fail(listed.error());
        if (auto seed_list = seed_paths(network_list, installed_record, *manifest); !seed_list.empty()) {
            if (auto chunks_folder = prepare_downloads_folder(*downloads_folder / chunks_folder_name); !chunks_folder) {
                return fail(chunks_folder.error());
            }
            const ChunkNames wanted = wanted_chunks(network_list);
            auto indexed = index_local_chunks(client_folder, seed_list, *manifest->chunking, wanted, visited,
                                              cancel_requested, progress);
            if (!indexed) return fail(indexed.error());
            seeds = std::move(*indexed);
            add_zero_chunks(seeds.chunks, network_list, *manifest->chunking);
            if (auto more = index_verified_seeds(client_folder, *manifest, *fetch_list, network_list, seed_list, seeds,
                                                 visited, cancel_requested, progress);
                !more) {
                return fail(more.error());
            }
            auto at_hand = downloads_at_hand(*downloads_folder, network_list);
            if (!at_hand) return fail(at_hand.error());
            chunk_route = plan_chunk_route(network_list, seeds.chunks, *at_hand);
            pending = chunk_route_downloads(network_list, chunk_route);
            transfer_total = chunk_route_progress_total(network_list, chunk_route);
        }
    }
    // A patch over a local file may cost fewer bytes still than the chunks or the object.
    PatchRoute patch_route;
    std::size_t eager_chunk_downloads = SIZE_MAX;
    if (route == UpdateRoute::per_file) {
        auto patched = plan_patches(PatchRouteInputs{.fetch_list = network_list,
                                                     .local_content = *local_content,
                                                     .downloads_folder = *downloads_folder},
                                    chunk_route, std::move(pending), transfer_total);
        if (!patched) return fail(patched.error());
        patch_route = std::move(patched->route);
        pending = std::move(patched->pending);
        transfer_total = patched->progress_total;
        eager_chunk_downloads = patched->eager_chunk_downloads;
    }
    auto to_download = download_bytes(*downloads_folder, pending);
    if (!to_download) return fail(to_download.error());

    auto available = options.free_space ? options.free_space(client_folder) : system_free_space(client_folder);
    if (!available) return fail(available.error());
    const std::uint64_t requirement = space_requirement(*to_download, *staged_bytes);
    progress.send(Progress{.phase = Phase::checking,
                           .detail = {},
                           .done = 0,
                           .total = 0,
                           .space = SpacePlan{.download = *to_download,
                                              .write = saturating_add(*to_download, *staged_bytes),
                                              .needed = requirement,
                                              .available = *available}});
    if (auto room = check_free_space(requirement, *available); !room) {
        return fail(room.error());
    }

    const StagingFolder staging(client_folder);
    if (auto created = create_folders_beneath(held_folder->handle(), StagingFolder::relative().files()); !created) {
        return fail(created.error());
    }
    // Held once: every slot is made by its name in this folder.
    auto staging_files = held_folder->handle().open_folder(StagingFolder::relative().files());
    if (!staging_files) return fail(staging_files.error());
    if (!share.local.empty()) {
        auto staged = stage_local_share(share, *fetch_list, *local_content, staging.files(), *staging_files,
                                        cancel_requested, progress);
        if (!staged) return fail(after_recovery(*held_folder, std::move(staged.error())));
        transfer_total = saturating_add(transfer_total, *staged);
        // The entries sent back to the network are fetched whole.
        if (!chunk_route.entries.empty()) chunk_route.entries.resize(network_list.size());
    }

    // Made just before the first download: its bucket starts empty.
    std::optional<RateLimit> rate_limit;
    if (*max_rate > 0 && options.rate_limit == nullptr) rate_limit.emplace(*max_rate);
    RateLimit* const cap = options.rate_limit != nullptr ? options.rate_limit : rate_limit ? &*rate_limit : nullptr;

    if (route == UpdateRoute::package) {
        auto packaged = run_package_step(PackageStepInputs{
            .client = **client,
            .sources = sources,
            .manifest = *manifest,
            .downloads_folder = *downloads_folder,
            .staging_folder = staging.folder(),
            .cancel_requested = cancel_requested,
            .progress = progress,
            .rate_limit = cap,
        });
        if (!packaged) return fail(after_recovery(*held_folder, std::move(packaged.error())));
        if (*packaged == PackageStepOutcome::not_on_server) route = UpdateRoute::per_file;
    }
    if (route == UpdateRoute::per_file) {
        auto transferred = run_transfers(TransferSetup{
            .fetch_list = network_list,
            .total = transfer_total,
            .client = **client,
            .sources = sources,
            .downloads_folder = *downloads_folder,
            .staging_files_folder = staging.files(),
            .staging_files = &*staging_files,
            .downloads = &*downloads,
            .cancel_requested = cancel_requested,
            .progress = progress,
            .rate_limit = cap,
            .chunk_route = chunk_route.entries.empty() ? nullptr : &chunk_route,
            .seed_files = seeds.paths,
            .slots = share.slots,
            .patch_route = patch_route.entries.empty() ? nullptr : &patch_route,
            .eager_chunk_downloads = eager_chunk_downloads,
        });
        if (!transferred) return fail(after_recovery(*held_folder, std::move(transferred.error())));
    }

    // The last point where a run can be cancelled: once the apply starts, the
    // run goes to its end.
    if (cancel_requested.load()) return fail(after_recovery(*held_folder, cancelled_error()));

    progress.send(Progress{.phase = Phase::installing,
                           .detail = "Aplicando actualización verificada",
                           .done = *staged_bytes,
                           .total = *staged_bytes});

    // The serial is kept before the apply: once the new build is in place,
    // no kill may leave it under an older serial, which would let a replayed
    // older manifest be accepted once more.
    if (auto recorded = record_serial(client_folder, highest_serial, accepted_serial); !recorded) {
        return fail(after_recovery(*held_folder, std::move(recorded.error())));
    }
    if (auto applied = apply_staged_update(*held_folder, *fetch_list, installed_record, *manifest, options.warnings);
        !applied) {
        return fail(applied.error());
    }
    // The downloads go before the stamps are taken: a staged file may be an
    // object's second name, and removing the object's name changes the
    // file's status-change time, which would make the next run hash it again.
    if (auto removed = remove_tree(*downloads_folder); !removed && options.warnings != nullptr) {
        Error warning = std::move(removed.error());
        warning.message.insert(0, "download cleanup deferred: ");
        options.warnings->warn(warning);
    }
    if (auto refreshed = refresh_cache(cache, client_folder, *fetch_list, visited); !refreshed) {
        return fail(refreshed.error());
    }
    if (auto saved = save_verification_cache(cache, client_folder, manifest->files); !saved) {
        return fail(saved.error());
    }
    if (*release) {
        remember_release(client_folder, **release, sha256_hex(write_manifest(*manifest)), options.warnings);
        remember_settled_folder(client_folder, **release, *manifest, cache, options.warnings);
    }
    return std::move(manifest->version);
}

}  // namespace ostmere
