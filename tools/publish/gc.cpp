#include "gc.h"

#include <algorithm>
#include <map>
#include <span>
#include <string_view>
#include <unordered_set>

#include "base/sha256.h"
#include "history.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/folder_listing.h"
#include "platform/folders.h"
#include "server_lock.h"
#include "updater/chunks/chunk_list.h"
#include "updater/chunks/zstd_frame.h"
#include "updater/manifest/release.h"
#include "updater/transfer/manifest_fetch.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

// The store's folders and the names they hold: the content's SHA-256 and a
// fixed suffix.
struct StoreFolder {
    std::string_view name;
    std::string_view suffix;
};
constexpr StoreFolder store_folders[] = {{"objects", ""},   {"chunks", ""},       {"chunk-lists", ""},
                                         {"manifests", ""}, {"packages", ".zip"}, {"patches", ""}};

bool is_content_name(std::string_view name, std::string_view suffix) {
    return name.ends_with(suffix) && is_sha256_hex(name.substr(0, name.size() - suffix.size()));
}

// patches/<from>-<to>: two hashes.
constexpr std::string_view patches_folder = "patches";
constexpr std::size_t sha256_hex_digits = 64;

bool is_patch_name(std::string_view name) {
    return name.size() == 2 * sha256_hex_digits + 1 && name[sha256_hex_digits] == '-' &&
           is_sha256_hex(name.substr(0, sha256_hex_digits)) && is_sha256_hex(name.substr(sha256_hex_digits + 1));
}

// One platform folder under v1/ and what of its history stays.
struct PlatformPlan {
    std::string name;
    fs::path history;
    std::vector<HistoryEntry> kept{};
    std::vector<HistoryEntry> dropped{};
};

// One platform folder under v1/: a folder, or a link to one, which
// publishing follows and so does gc.
struct PlatformFolder {
    std::string name;
    FileIdentity identity;  // of the folder itself, links followed
    bool link = false;      // the name is a link
};

Result<std::vector<PlatformFolder>> platform_folders(const fs::path& v1) {
    auto names = folder_entry_names(v1);
    if (!names) return fail(names.error());
    std::vector<PlatformFolder> platforms;
    for (std::string& name : *names) {
        auto own = status_no_follow(v1 / name);
        if (!own) return fail(own.error());
        auto status = status_follow(v1 / name);
        if (!status) return fail(status.error());
        if (*own && *status && (*status)->is_directory()) {
            platforms.push_back(
                {.name = std::move(name), .identity = (*status)->identity, .link = (*own)->is_symlink()});
        }
    }
    std::sort(platforms.begin(), platforms.end(),
              [](const PlatformFolder& a, const PlatformFolder& b) { return a.name < b.name; });
    return platforms;
}

// What the counted manifests need: store paths, and the chunk lists whose
// chunks are still to be read from the server.
struct Needs {
    std::unordered_set<std::string> files;
    std::unordered_set<std::string> manifests;  // the SHA-256 of each distinct manifest counted
    std::map<std::string, std::uint64_t> lists;  // chunk list hash → record count
    // The SHA-256 of every regular file of a counted manifest: a patch stays
    // while both the content it starts from and the one it gives are counted.
    std::unordered_set<std::string> contents;
};

// Adds what the manifest `text` (read from `path`) needs.
Result<void> add_manifest_needs(std::string_view text, const fs::path& path, Needs& needs) {
    auto manifest = read_manifest(text);
    if (!manifest) return fail("not a manifest: " + path.string() + ": " + manifest.error().message);
    for (std::string& file : store_files_needed(*manifest)) needs.files.insert(std::move(file));
    for (const FileEntry& entry : manifest->files) {
        if (entry.chunk_list) needs.lists.emplace(entry.chunk_list->sha256, entry.chunk_list->count);
        if (!entry.is_link()) needs.contents.insert(entry.sha256);
    }
    const std::string sha256 = sha256_hex(text);
    needs.files.insert(packed_manifest_path(sha256));
    needs.manifests.insert(sha256);
    return {};
}

// Reads one manifest file and adds what it needs.
Result<void> add_needs(const fs::path& path, Needs& needs) {
    auto text = read_small_file(path, ReadFileOptions{.max_bytes = max_manifest_bytes, .follow_links = false});
    if (!text) return fail(text.error());
    if (!*text) return fail("the manifest went away while gc read it: " + path.string());
    return add_manifest_needs(**text, path, needs);
}

// Decompresses the frame stored at `path` to exactly `size` bytes with the
// SHA-256 `sha256`, handing `sink` the bytes as they come.
Result<void> read_stored_frame(const fs::path& path, std::uint64_t size, std::string_view sha256,
                               FunctionRef<Result<void>(std::span<const std::uint8_t>)> sink) {
    Sha256 digest;
    auto read = decompress_frame_file(path, size, [&](std::span<const std::uint8_t> bytes) -> Result<void> {
        digest.update(std::as_bytes(bytes));
        return sink(bytes);
    });
    if (!read) {
        const Error& error = read.error();
        return fail(path.string() + ": " + (error.cause.empty() ? error.message : error.cause));
    }
    if (digest.finish_hex() != sha256) return fail(path.string() + ": the content does not have the hash of its name");
    return {};
}

// The release of a platform folder, when there is one: it needs its packed
// manifest, and that manifest's needs count too.
Result<void> add_release_needs(const fs::path& server, const std::string& platform, Needs& needs) {
    const fs::path path = server / release_path(platform);
    auto text = read_small_file(path, ReadFileOptions{.max_bytes = max_release_bytes, .follow_links = false});
    if (!text) return fail(text.error());
    if (!*text) return {};
    auto release = read_release(**text);
    if (!release) return fail("not a release: " + path.string() + ": " + release.error().cause);
    const PackedManifestRef& packed = release->manifest;
    if (needs.manifests.contains(packed.sha256)) {
        needs.files.insert(packed_manifest_path(packed.sha256));
        return {};
    }
    const fs::path packed_path = server / packed_manifest_path(packed.sha256);
    std::string manifest;
    manifest.reserve(packed.size);
    auto read = read_stored_frame(packed_path, packed.size, packed.sha256, [&](std::span<const std::uint8_t> bytes) {
        manifest.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return Result<void>{};
    });
    if (!read) return fail("cannot read the manifest that " + path.string() + " names: " + read.error().message);
    return add_manifest_needs(manifest, packed_path, needs);
}

// Adds the chunks each needed list names, read from the list files.
Result<void> add_listed_chunks(const fs::path& server, Needs& needs) {
    for (const auto& [sha256, count] : needs.lists) {
        const fs::path path = server / std::string(chunk_lists_folder_name) / sha256;
        std::uint8_t partial[chunk_list_record_bytes];
        std::size_t held = 0;
        auto add = [&](std::span<const std::uint8_t> records) -> Result<void> {
            auto chunks = decode_chunk_list(records);
            if (!chunks) return fail(chunks.error());
            for (const ChunkRef& chunk : *chunks) needs.files.insert("chunks/" + chunk.sha256);
            return {};
        };
        auto read = read_stored_frame(
            path, count * chunk_list_record_bytes, sha256, [&](std::span<const std::uint8_t> bytes) -> Result<void> {
                // Records may straddle the pieces the decompressor hands out.
                if (held > 0) {
                    const std::size_t take = std::min(bytes.size(), chunk_list_record_bytes - held);
                    std::copy_n(bytes.begin(), take, partial + held);
                    held += take;
                    bytes = bytes.subspan(take);
                    if (held < chunk_list_record_bytes) return {};
                    if (auto added = add(std::span(partial, held)); !added) return added;
                    held = 0;
                }
                const std::size_t whole = bytes.size() - bytes.size() % chunk_list_record_bytes;
                if (auto added = add(bytes.first(whole)); !added) return added;
                held = bytes.size() - whole;
                std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(whole), held, partial);
                return {};
            });
        if (!read) return fail("cannot read the chunk list " + read.error().message + ": nothing removed");
        needs.files.insert(std::string(chunk_lists_folder_name) + "/" + sha256);
    }
    return {};
}

// Removes `files` and then forces the removals in `folders` to stable storage.
Result<void> remove_and_sync(const fs::path& server, std::span<const GcFile> files,
                             const std::vector<fs::path>& folders) {
    for (const GcFile& file : files) {
        if (auto removed = remove_file(server / file.path); !removed) return removed;
    }
    for (const fs::path& folder : folders) {
        if (auto synced = sync_folder(folder); !synced) return synced;
    }
    return {};
}

std::string relative_text(const fs::path& path, const fs::path& base) {
    return path.lexically_relative(base).generic_string();
}

// Reads the manifests of one platform folder that count (the current one, the
// one its release names, and the newest `keep` history entries; every entry
// when `keep` is absent) into `needs`, and reports the names in its history that are not
// entries.
Result<PlatformPlan> plan_platform(const fs::path& server, const std::string& platform,
                                   std::optional<std::uint64_t> keep, Needs& needs, GcReport& report) {
    PlatformPlan plan{.name = platform, .history = history_folder(server, platform)};
    auto listing = list_history(plan.history);
    if (!listing) return fail(listing.error());
    for (const std::string& name : listing->unknown) {
        report.left_alone.push_back(relative_text(plan.history / name, server) + " (not a history entry)");
    }
    const std::size_t kept = keep ? static_cast<std::size_t>(std::min<std::uint64_t>(*keep, listing->entries.size()))
                                  : listing->entries.size();
    const auto first_kept = listing->entries.end() - static_cast<std::ptrdiff_t>(kept);
    plan.dropped.assign(listing->entries.begin(), first_kept);
    plan.kept.assign(first_kept, listing->entries.end());

    const fs::path current = server / "v1" / platform / "manifest.json";
    auto current_status = status_no_follow(current);
    if (!current_status) return fail(current_status.error());
    if (*current_status) {
        if (auto added = add_needs(current, needs); !added) return fail(added.error());
    }
    for (const HistoryEntry& entry : plan.kept) {
        if (auto added = add_needs(plan.history / entry.name, needs); !added) return fail(added.error());
    }
    if (auto added = add_release_needs(server, platform, needs); !added) return fail(added.error());
    return plan;
}

// Sorts the names of one store folder into kept, removed and left alone, in
// `report`; true when something is to be removed there.
Result<bool> scan_store_folder(const fs::path& server, const StoreFolder& folder, const Needs& needs,
                               GcReport& report) {
    const bool patches = folder.name == patches_folder;
    const fs::path path = server / folder.name;
    auto status = status_no_follow(path);
    if (!status) return fail(status.error());
    if (!*status) return false;
    auto names = folder_entry_names(path);
    if (!names) return fail(names.error());
    std::sort(names->begin(), names->end());
    bool touched = false;
    for (const std::string& name : *names) {
        const std::string relative = std::string(folder.name) + "/" + name;
        auto file = status_no_follow(path / name);
        if (!file) return fail(file.error());
        if (!*file) continue;
        const bool needed = patches ? is_patch_name(name) &&
                                          needs.contents.contains(name.substr(0, sha256_hex_digits)) &&
                                          needs.contents.contains(name.substr(sha256_hex_digits + 1))
                                    : needs.files.contains(relative);
        if (!(patches ? is_patch_name(name) : is_content_name(name, folder.suffix))) {
            report.left_alone.push_back(relative + " (not a content name)");
        } else if (!(*file)->is_regular()) {
            report.left_alone.push_back(relative + " (not a regular file)");
        } else if (needed) {
            ++report.kept_files;
        } else {
            report.removed.push_back({.path = relative, .size = (*file)->size});
            touched = true;
        }
    }
    return touched;
}

}  // namespace

std::vector<std::string> store_files_needed(const Manifest& manifest) {
    std::vector<std::string> files;
    for (const FileEntry& entry : manifest.files) {
        if (!entry.is_link()) files.push_back("objects/" + entry.sha256);
        for (const ChunkRef& chunk : entry.chunks) files.push_back("chunks/" + chunk.sha256);
        if (entry.chunk_list) files.push_back(std::string(chunk_lists_folder_name) + "/" + entry.chunk_list->sha256);
    }
    if (manifest.bootstrap) files.push_back(manifest.bootstrap->path);
    return files;
}

Result<GcReport> collect_garbage(const GcOptions& options) {
    const fs::path& server = options.server_folder;
    auto server_status = status_no_follow(server);
    if (!server_status) return fail(server_status.error());
    if (!*server_status || !(*server_status)->is_directory()) return fail("not a folder: " + server.string());
    auto lock = ServerFolderLock::take(server);
    if (!lock) return fail(lock.error());

    const fs::path v1 = server / "v1";
    auto v1_status = status_no_follow(v1);
    if (!v1_status) return fail(v1_status.error());
    if (!*v1_status || !(*v1_status)->is_directory()) {
        return fail("no manifest under " + v1.string() + ": nothing to keep by, nothing removed");
    }
    auto platforms = platform_folders(v1);
    if (!platforms) return fail(platforms.error());
    if (options.platform && std::none_of(platforms->begin(), platforms->end(), [&](const PlatformFolder& folder) {
            return folder.name == *options.platform;
        })) {
        return fail("no platform " + *options.platform + " under " + v1.string());
    }

    GcReport report;
    Needs needs;
    std::vector<PlatformPlan> plans;
    for (const PlatformFolder& folder : *platforms) {
        // Names that lead to one folder share its manifest and its history:
        // one name plans it (its own, when it is not only reached through
        // links), trimmed when any of them is the platform asked for.
        const PlatformFolder* planner = &folder;
        bool trimmed = !options.platform;
        for (const PlatformFolder& other : *platforms) {
            if (other.identity != folder.identity) continue;
            if (other.link != planner->link ? !other.link : other.name < planner->name) planner = &other;
            if (options.platform && *options.platform == other.name) trimmed = true;
        }
        if (planner != &folder) continue;
        auto plan = plan_platform(server, folder.name, trimmed ? std::optional(options.keep) : std::nullopt, needs,
                                  report);
        if (!plan) return fail(plan.error());
        plans.push_back(std::move(*plan));
    }
    report.manifests = needs.manifests.size();
    if (report.manifests == 0) {
        return fail("no manifest under " + v1.string() + ": nothing to keep by, nothing removed");
    }

    // What goes, history entries first (see the invariant in gc.h).
    std::vector<fs::path> history_folders_touched;
    for (const PlatformPlan& plan : plans) {
        for (const HistoryEntry& entry : plan.dropped) {
            const fs::path path = plan.history / entry.name;
            auto status = status_no_follow(path);
            if (!status) return fail(status.error());
            if (!*status) continue;
            report.removed.push_back({.path = relative_text(path, server), .size = (*status)->size});
        }
        if (!plan.dropped.empty()) history_folders_touched.push_back(plan.history);
    }
    if (auto listed = add_listed_chunks(server, needs); !listed) return fail(listed.error());
    const std::size_t history_removed = report.removed.size();
    std::vector<fs::path> store_folders_touched;
    for (const StoreFolder& folder : store_folders) {
        auto touched = scan_store_folder(server, folder, needs, report);
        if (!touched) return fail(touched.error());
        if (*touched) store_folders_touched.push_back(server / folder.name);
    }
    std::sort(report.left_alone.begin(), report.left_alone.end());
    for (const GcFile& file : report.removed) report.freed_bytes += file.size;
    if (options.dry_run) return report;

    const std::span<const GcFile> removed(report.removed);
    if (auto done = remove_and_sync(server, removed.first(history_removed), history_folders_touched); !done) {
        return fail(done.error());
    }
    if (auto done = remove_and_sync(server, removed.subspan(history_removed), store_folders_touched); !done) {
        return fail(done.error());
    }
    return report;
}

std::string describe_gc(const GcReport& report, bool dry_run) {
    std::string text;
    const std::string verb = dry_run ? "would remove " : "removed ";
    for (const GcFile& file : report.removed) {
        text += verb + file.path + " (" + std::to_string(file.size) + " bytes)\n";
    }
    for (const std::string& item : report.left_alone) text += "left alone: " + item + "\n";
    text += std::string(dry_run ? "would free " : "freed ") + std::to_string(report.freed_bytes) + " bytes in " +
            std::to_string(report.removed.size()) + " files; kept " + std::to_string(report.kept_files) +
            " files that " + std::to_string(report.manifests) + " manifests need\n";
    return text;
}

}  // namespace ostmere
