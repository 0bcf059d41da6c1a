#include "updater/update_run.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "platform/file_status.h"
#include "platform/folder_handle.h"
#include "platform/folders.h"
#include "platform/os_error.h"
#include "updater/bootstrap/package_step.h"
#include "updater/cancellation.h"
#include "updater/chunks/chunk_list_fetch.h"
#include "updater/chunks/chunk_plan.h"
#include "updater/chunks/local_chunks.h"
#include "updater/install/apply.h"
#include "updater/install/client_folder.h"
#include "updater/install/install_lock.h"
#include "updater/install/installed_record.h"
#include "updater/install/local_staging.h"
#include "updater/install/recovery.h"
#include "updater/install/staging_folder.h"
#include "updater/manifest/manifest.h"
#include "updater/manifest/release_record.h"
#include "updater/manifest/signed_manifest.h"
#include "updater/manifest/signed_record.h"
#include "updater/manifest/signed_release.h"
#include "updater/manifest/trusted_keys.h"
#include "updater/patches/patch_route.h"
#include "updater/scan/check_snapshot.h"
#include "updater/scan/local_content.h"
#include "updater/scan/verification_cache.h"
#include "updater/scan/verify.h"
#include "updater/settings.h"
#include "updater/transfer/http_client.h"
#include "updater/transfer/rate_limit.h"
#include "updater/transfer/source_list.h"
#include "updater/transfer/transfer_job.h"
#include "updater/update_plan.h"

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

// One update run, step by step. Each step is a member named after what it
// does; `run` calls them in the order ARCHITECTURE.md lists them. A step
// that settles the run (the folder was already up to date) gives the version.
class UpdateRun {
public:
    explicit UpdateRun(const UpdateRunOptions& options)
        : options_(options),
          folder_(options.client_folder),
          cancel_(options.cancel_requested != nullptr ? *options.cancel_requested : never_cancelled),
          progress_(options.progress != nullptr ? *options.progress : no_progress_) {}

    Result<std::string> run() {
        if (auto keys = read_keys(); !keys) return fail(keys.error());
        if (auto locked = lock_and_recover(); !locked) return fail(locked.error());
        if (auto judged = judge_settings(); !judged) return fail(judged.error());
        auto settled = ask_for_release();
        if (!settled) return fail(settled.error());
        if (*settled) return std::move(**settled);
        if (auto read = read_manifest_and_record(); !read) return fail(read.error());
        auto up_to_date = scan_client_folder();
        if (!up_to_date) return fail(up_to_date.error());
        if (*up_to_date) return finish_up_to_date();
        if (auto detailed = fetch_published_details(); !detailed) return fail(detailed.error());
        if (auto found = find_local_content(); !found) return fail(found.error());
        if (auto chunked = plan_chunk_route(); !chunked) return fail(chunked.error());
        if (auto patched = plan_patch_route(); !patched) return fail(patched.error());
        if (auto room = check_free_space(); !room) return fail(room.error());
        if (auto staged = stage_local_copies(); !staged) return fail(staged.error());
        if (auto downloaded = download(); !downloaded) return fail(downloaded.error());
        if (auto applied = apply(); !applied) return fail(applied.error());
        return finish_applied();
    }

private:
    // A key text that is not a key stops every run before anything is
    // touched, not even the lock: checking with fewer keys than meant would
    // refuse the maker's builds, or check nothing at all.
    Result<void> read_keys() {
        auto keys = read_trusted_keys(built_in_trusted_keys(), options_.trusted_keys);
        if (!keys) return fail(keys.error());
        trusted_keys_ = std::move(*keys);
        return {};
    }

    // The lock is held until the run ends, whichever way, and so is the
    // client folder's handle: the recovery, the staging and the apply change
    // the folder beneath it only. An apply that did not finish is rolled
    // back before anything is read.
    Result<void> lock_and_recover() {
        auto lock = take_install_lock(folder_);
        if (!lock) return fail(lock.error());
        lock_ = std::move(*lock);
        auto held = ClientFolder::open(folder_);
        if (!held) return fail(held.error());
        held_.emplace(std::move(*held));
        if (auto notice = step_by_step_resolution_notice(); notice && options_.warnings != nullptr) {
            options_.warnings->warn(*notice);
        }
        if (auto recovered = recover_staging(*held_); !recovered) return fail(recovered.error());
        if (auto guarded = check_installed_record_not_link(folder_); !guarded) return fail(guarded.error());
        if (!trusted_keys_.empty()) {
            auto recorded = read_highest_serial(folder_);
            if (!recorded) return fail(recorded.error());
            highest_serial_ = *recorded;
        }
        return {};
    }

    // The URL and the download settings are judged before any request.
    Result<void> judge_settings() {
        auto base_url = update_base_url(options_.update_url);
        if (!base_url) return fail(base_url.error());
        base_url_ = std::move(*base_url);
        auto max_rate = parse_max_rate(options_.downloads.max_rate);
        if (!max_rate) return fail(max_rate.error());
        max_rate_ = *max_rate;
        auto mirrors = parse_mirrors(options_.downloads.mirrors);
        if (!mirrors) return fail(mirrors.error());
        for (const fs::path& folder : options_.downloads.seed_folders) {
            if (auto checked = check_seed_folder(folder); !checked) return fail(checked.error());
        }
        auto client = build_http_client();
        if (!client) return fail(client.error());
        client_ = std::move(*client);
        // The release and the plain manifest come from the update URL alone;
        // what is content addressed (a packed manifest, chunk lists, objects,
        // chunks, the package) may come from any source.
        sources_.emplace(std::move(*mirrors), *base_url_);
        now_ = unix_seconds_now();
        return {};
    }

    ManifestRequest manifest_request() const {
        return ManifestRequest{.client = *client_,
                               .base = *base_url_,
                               .platform = platform_name,
                               .trusted_keys = trusted_keys_,
                               .highest_serial = highest_serial_,
                               .now = now_};
    }

    // The release, checked. A folder found as the last check left it needs
    // neither its installed record nor its cache read: the run ends here.
    Result<std::optional<std::string>> ask_for_release() {
        auto release = fetch_checked_release(manifest_request());
        if (!release) return fail(release.error());
        release_ = std::move(*release);
        if (!release_ || options_.repair) return std::optional<std::string>{};
        auto settled = version_settled_by_snapshot(folder_, release_->release.manifest.sha256,
                                                   SnapshotCheck{.now = now_,
                                                                 .cancel_requested = &cancel_,
                                                                 .progress = &progress_});
        if (!settled) return std::optional<std::string>{};
        if (auto recorded = record_serial(folder_, highest_serial_, release_->serial); !recorded) {
            return fail(recorded.error());
        }
        return settled;
    }

    // The manifest the run works to, and the installed record. On the
    // release route the record stands in for the manifest when the release
    // record says it is the release's manifest; otherwise the packed
    // manifest is fetched. Without a release, the plain manifest.
    Result<void> read_manifest_and_record() {
        if (release_) {
            accepted_serial_ = release_->serial;
            auto read = read_installed_record_with_hash(folder_, platform_name);
            if (!read) return fail(read.error());
            installed_ = std::move(*read);
            if (holds_released_manifest(folder_, *release_, *installed_)) {
                manifest_ = *installed_->manifest;
                manifest_from_record_ = true;
                return {};
            }
            auto fetched = fetch_manifest_of_release(*client_, *sources_, *release_, trusted_keys_);
            if (!fetched) return fail(fetched.error());
            manifest_ = std::move(*fetched);
            return {};
        }
        auto checked = fetch_checked_manifest(manifest_request());
        if (!checked) return fail(checked.error());
        accepted_serial_ = checked->serial;
        auto read = read_valid_manifest(checked->text);
        if (!read) return fail(read.error());
        manifest_ = std::move(*read);
        auto record = read_installed_record_with_hash(folder_, platform_name);
        if (!record) return fail(record.error());
        installed_ = std::move(*record);
        return {};
    }

    const std::optional<Manifest>& installed_record() const { return installed_->manifest; }

    // The scan against the manifest, with the cache's stamps; true when
    // nothing is to be fetched and the installed record is the manifest.
    Result<bool> scan_client_folder() {
        cache_ = load_verification_cache(folder_, options_.repair);
        auto fetch_list = verify_client_files(ScanOptions{.client_folder = folder_,
                                                          .cancel_requested = &cancel_,
                                                          .progress = &progress_,
                                                          .differing = &differing_},
                                              *manifest_, cache_, visited_);
        if (!fetch_list) return fail(fetch_list.error());
        fetch_list_ = std::move(*fetch_list);
        return client_up_to_date(fetch_list_, installed_record(), *manifest_);
    }

    Result<std::string> finish_up_to_date() {
        if (auto saved = save_verification_cache(cache_, folder_, manifest_->files); !saved) return fail(saved.error());
        if (auto recorded = record_serial(folder_, highest_serial_, accepted_serial_); !recorded) {
            return fail(recorded.error());
        }
        if (release_) {
            remember_release(folder_, *release_, installed_->sha256, options_.warnings);
            remember_settled_folder(folder_, *release_, *manifest_, cache_, options_.warnings);
        }
        return std::move(manifest_->version);
    }

    // The scan found work, and the fetch needs what only the published
    // manifest says: its chunk lists and its package. Then what the fetch
    // writes, and where its downloads go.
    Result<void> fetch_published_details() {
        if (manifest_from_record_) {
            auto fetched = fetch_manifest_of_release(*client_, *sources_, *release_, trusted_keys_);
            if (!fetched) return fail(fetched.error());
            take_published_details(fetch_list_, *fetched);
            manifest_ = std::move(*fetched);
        }
        auto staged_bytes = fetch_bytes(fetch_list_);
        if (!staged_bytes) return fail(staged_bytes.error());
        staged_bytes_ = *staged_bytes;
        transfer_total_ = staged_bytes_;
        auto downloads_folder = prepare_downloads_folder(folder_ / downloads_folder_name);
        if (!downloads_folder) return fail(downloads_folder.error());
        downloads_folder_ = std::move(*downloads_folder);
        // Held once: objects, chunks and patches are written by their names in it.
        auto downloads = held_->handle().open_folder(std::string(downloads_folder_name));
        if (!downloads) return fail(downloads.error());
        downloads_.emplace(std::move(*downloads));
        route_ = choose_route(installed_record().has_value(), fetch_list_.size(), *manifest_);
        return {};
    }

    // Content already on this machine under another path (or in a seed
    // folder) is copied, not fetched; what is left travels.
    Result<void> find_local_content() {
        const std::vector<WantedContent> patch_bases_wanted = wanted_patch_bases(fetch_list_);
        const LocalContentSearch search{.client_folder = folder_,
                                        .manifest = *manifest_,
                                        .fetch_list = fetch_list_,
                                        .installed_record = installed_record(),
                                        .scan_hashed = differing_,
                                        .cache = cache_,
                                        .seed_folders = options_.downloads.seed_folders,
                                        .also_wanted = patch_bases_wanted,
                                        .cancel_requested = &cancel_,
                                        .progress = &progress_,
                                        .warnings = options_.warnings};
        auto found = ostmere::find_local_content(search, visited_);
        if (!found) return fail(found.error());
        local_content_ = std::move(*found);
        route_ = route_with_local_content(route_, fetch_list_, staged_bytes_, *local_content_);
        if (route_ == UpdateRoute::per_file) share_ = split_by_local_content(fetch_list_, *local_content_);
        pending_ = pending_downloads(route_, network_list(), *manifest_);
        if (!share_.local.empty()) {
            auto network_bytes = fetch_bytes(network_list());
            if (!network_bytes) return fail(network_bytes.error());
            transfer_total_ = *network_bytes;
        }
        return {};
    }

    // What travels: the whole fetch list unless local files supply part of it.
    std::vector<FileEntry>& network_list() { return share_.local.empty() ? fetch_list_ : share_.network; }

    // The per-file route builds files from chunks where that costs fewer
    // bytes: the seeds (replaced and removed files, then verified ones) are
    // cut for the chunks the fetched entries name.
    Result<void> plan_chunk_route() {
        if (route_ != UpdateRoute::per_file || !manifest_->chunking) return {};
        std::vector<FileEntry>& network = network_list();
        const LocalSeeds local_seeds = find_local_seeds(folder_, network, installed_record(), *manifest_, visited_);
        auto listed = fetch_chunk_lists(ChunkListFetch{.may_reuse = [&](const FileEntry& entry) {
                                                           return local_seeds.removed_files ||
                                                                  local_seeds.paths.contains(entry.path);
                                                       },
                                                       .client = *client_,
                                                       .sources = *sources_,
                                                       .chunking = *manifest_->chunking,
                                                       .downloads_folder = downloads_folder_,
                                                       .cancel_requested = cancel_},
                                        network);
        if (!listed) return fail(listed.error());
        const std::vector<std::string> seed_list = seed_paths(network, installed_record(), *manifest_);
        if (seed_list.empty()) return {};
        if (auto chunks_folder = prepare_downloads_folder(downloads_folder_ / chunks_folder_name); !chunks_folder) {
            return fail(chunks_folder.error());
        }
        auto indexed = index_local_chunks(folder_, seed_list, *manifest_->chunking, wanted_chunks(network), visited_,
                                          cancel_, progress_);
        if (!indexed) return fail(indexed.error());
        seeds_ = std::move(*indexed);
        add_zero_chunks(seeds_.chunks, network, *manifest_->chunking);
        if (auto more = index_verified_seeds(folder_, *manifest_, fetch_list_, network, seed_list, seeds_, visited_,
                                             cancel_, progress_);
            !more) {
            return fail(more.error());
        }
        auto at_hand = downloads_at_hand(downloads_folder_, network);
        if (!at_hand) return fail(at_hand.error());
        chunk_route_ = ostmere::plan_chunk_route(network, seeds_.chunks, *at_hand);
        pending_ = chunk_route_downloads(network, chunk_route_);
        transfer_total_ = chunk_route_progress_total(network, chunk_route_);
        return {};
    }

    // A patch over a local file may cost fewer bytes still than the chunks or the object.
    Result<void> plan_patch_route() {
        if (route_ != UpdateRoute::per_file) return {};
        auto patched = plan_patches(PatchRouteInputs{.fetch_list = network_list(),
                                                     .local_content = *local_content_,
                                                     .downloads_folder = downloads_folder_},
                                    chunk_route_, std::move(pending_), transfer_total_);
        if (!patched) return fail(patched.error());
        patch_route_ = std::move(patched->route);
        pending_ = std::move(patched->pending);
        transfer_total_ = patched->progress_total;
        eager_chunk_downloads_ = patched->eager_chunk_downloads;
        return {};
    }

    // Before any byte is downloaded: room for what is still to come and
    // for the staged files, shown to the player as the plan.
    Result<void> check_free_space() {
        auto to_download = download_bytes(downloads_folder_, pending_);
        if (!to_download) return fail(to_download.error());
        auto available = options_.free_space ? options_.free_space(folder_) : system_free_space(folder_);
        if (!available) return fail(available.error());
        const std::uint64_t requirement = space_requirement(*to_download, staged_bytes_);
        progress_.send(Progress{.phase = Phase::checking,
                                .detail = {},
                                .done = 0,
                                .total = 0,
                                .space = SpacePlan{.download = *to_download,
                                                   .write = saturating_add(*to_download, staged_bytes_),
                                                   .needed = requirement,
                                                   .available = *available}});
        return ostmere::check_free_space(requirement, *available);
    }

    // The staging folder, and in it the copies of local content. From here
    // on every failed end clears the staging folder first.
    Result<void> stage_local_copies() {
        staging_.emplace(folder_);
        if (auto created = create_folders_beneath(held_->handle(), StagingFolder::relative().files()); !created) {
            return fail(created.error());
        }
        // Held once: every slot is made by its name in this folder.
        auto staging_files = held_->handle().open_folder(StagingFolder::relative().files());
        if (!staging_files) return fail(staging_files.error());
        staging_files_.emplace(std::move(*staging_files));
        if (share_.local.empty()) return {};
        auto staged = stage_local_share(share_, fetch_list_, *local_content_, staging_->files(), *staging_files_,
                                        cancel_, progress_);
        if (!staged) return fail(after_recovery(*held_, std::move(staged.error())));
        transfer_total_ = saturating_add(transfer_total_, *staged);
        // The entries sent back to the network are fetched whole.
        if (!chunk_route_.entries.empty()) chunk_route_.entries.resize(share_.network.size());
        return {};
    }

    // The package on a first install (unless the server lacks it), else
    // each entry by its route, under the run's rate cap.
    Result<void> download() {
        // Made just before the first download: its bucket starts empty.
        if (max_rate_ > 0 && options_.rate_limit == nullptr) rate_limit_.emplace(max_rate_);
        RateLimit* const cap = options_.rate_limit != nullptr ? options_.rate_limit
                               : rate_limit_                  ? &*rate_limit_
                                                              : nullptr;
        if (route_ == UpdateRoute::package) {
            auto packaged = run_package_step(PackageStepInputs{
                .client = *client_,
                .sources = *sources_,
                .manifest = *manifest_,
                .downloads_folder = downloads_folder_,
                .staging_folder = staging_->folder(),
                .cancel_requested = cancel_,
                .progress = progress_,
                .rate_limit = cap,
            });
            if (!packaged) return fail(after_recovery(*held_, std::move(packaged.error())));
            if (*packaged == PackageStepOutcome::not_on_server) route_ = UpdateRoute::per_file;
        }
        if (route_ != UpdateRoute::per_file) return {};
        auto transferred = run_transfers(TransferSetup{
            .fetch_list = network_list(),
            .total = transfer_total_,
            .client = *client_,
            .sources = *sources_,
            .downloads_folder = downloads_folder_,
            .staging_files_folder = staging_->files(),
            .staging_files = &*staging_files_,
            .downloads = &*downloads_,
            .cancel_requested = cancel_,
            .progress = progress_,
            .rate_limit = cap,
            .chunk_route = chunk_route_.entries.empty() ? nullptr : &chunk_route_,
            .seed_files = seeds_.paths,
            .slots = share_.slots,
            .patch_route = patch_route_.entries.empty() ? nullptr : &patch_route_,
            .eager_chunk_downloads = eager_chunk_downloads_,
        });
        if (!transferred) return fail(after_recovery(*held_, std::move(transferred.error())));
        return {};
    }

    // The last point where a run can be cancelled: once the apply starts,
    // the run goes to its end.
    Result<void> apply() {
        if (cancel_.load()) return fail(after_recovery(*held_, cancelled_error()));
        progress_.send(Progress{.phase = Phase::installing,
                                .detail = "Aplicando actualización verificada",
                                .done = staged_bytes_,
                                .total = staged_bytes_});
        // The serial is kept before the apply: once the new build is in
        // place, no kill may leave it under an older serial, which would let
        // a replayed older manifest be accepted once more.
        if (auto recorded = record_serial(folder_, highest_serial_, accepted_serial_); !recorded) {
            return fail(after_recovery(*held_, std::move(recorded.error())));
        }
        return apply_staged_update(*held_, fetch_list_, installed_record(), *manifest_, options_.warnings);
    }

    // The new build is in place: the downloads go, the cache takes the new
    // files' stamps, and the release route notes what it now holds.
    Result<std::string> finish_applied() {
        // The downloads go before the stamps are taken: a staged file may be
        // an object's second name, and removing the object's name changes
        // the file's status-change time, which would make the next run hash
        // it again.
        if (auto removed = remove_tree(downloads_folder_); !removed && options_.warnings != nullptr) {
            Error warning = std::move(removed.error());
            warning.message.insert(0, "download cleanup deferred: ");
            options_.warnings->warn(warning);
        }
        // The folders are looked at again: the apply made some, and any may
        // have been replaced since the scan saw it.
        VisitedFolders after_apply;
        if (auto refreshed = refresh_cache(cache_, folder_, fetch_list_, after_apply); !refreshed) {
            return fail(refreshed.error());
        }
        if (auto saved = save_verification_cache(cache_, folder_, manifest_->files); !saved) return fail(saved.error());
        if (release_) {
            remember_release(folder_, *release_, sha256_hex(write_manifest(*manifest_)), options_.warnings);
            remember_settled_folder(folder_, *release_, *manifest_, cache_, options_.warnings);
        }
        return std::move(manifest_->version);
    }

    const UpdateRunOptions& options_;
    const fs::path& folder_;
    const std::atomic<bool>& cancel_;
    NullProgressSink no_progress_;  // before progress_, which may refer to it
    ProgressSink& progress_;

    std::vector<PublicKey> trusted_keys_;
    InstallLock lock_;
    std::optional<ClientFolder> held_;  // from lock_and_recover on
    std::optional<std::uint64_t> highest_serial_;
    std::optional<UpdateBaseUrl> base_url_;
    std::uint64_t max_rate_ = 0;
    std::unique_ptr<HttpClient> client_;
    std::optional<SourceList> sources_;
    std::uint64_t now_ = 0;

    std::optional<CheckedRelease> release_;
    std::optional<std::uint64_t> accepted_serial_;
    std::optional<InstalledRecord> installed_;
    std::optional<Manifest> manifest_;
    bool manifest_from_record_ = false;  // the installed record stands in for the release's manifest

    VerificationCache cache_;
    VisitedFolders visited_;
    std::vector<HashedFile> differing_;  // what the scan read under fetched paths
    std::vector<FileEntry> fetch_list_;

    std::uint64_t staged_bytes_ = 0;
    std::uint64_t transfer_total_ = 0;
    fs::path downloads_folder_;
    UpdateRoute route_ = UpdateRoute::per_file;
    std::optional<LocalContent> local_content_;
    LocalShare share_;
    std::vector<PendingDownload> pending_;
    ChunkRoute chunk_route_;
    SeedFiles seeds_;
    PatchRoute patch_route_;
    std::size_t eager_chunk_downloads_ = SIZE_MAX;
    std::optional<FolderHandle> downloads_;  // held from fetch_published_details on
    std::optional<StagingFolder> staging_;
    std::optional<FolderHandle> staging_files_;  // held from stage_local_copies on
    std::optional<RateLimit> rate_limit_;
};

}  // namespace

Result<std::string> run_update(const UpdateRunOptions& options) {
    UpdateRun run(options);
    return run.run();
}

}  // namespace ostmere
