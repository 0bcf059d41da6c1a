#include "publish.h"

#include <unicode/ustring.h>
#include <zip.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "build_rules.h"
#include "history.h"
#include "installed_layout.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/folders.h"
#include "updater/chunks/zstd_frame.h"
#include "served_serial.h"
#include "server_lock.h"
#include "signing_key.h"
#include "updater/manifest/client_path.h"
#include "updater/manifest/manifest_signature.h"
#include "updater/manifest/release.h"
#include "updater/transfer/manifest_fetch.h"
#include "updater/scan/verification_cache.h"
#include "updater/work_pool.h"
#include "updater/zip_error.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t block_size = 131072;
constexpr std::string_view package_prefix = "Ostmere/";
constexpr std::string_view partial_suffix = ".partial";

// Unix modes as zip archives record them in the external attributes.
constexpr std::uint32_t zip_regular_type = 0100000;
constexpr std::uint32_t zip_symlink_type = 0120000;
// Every entry's time: 1980-01-01 00:00:00, the first an archive can record,
// as MS-DOS date and time fields. libzip would stamp an entry with its
// source's time (an object's file, or the moment a link's buffer was made),
// so an unchanged build would give new package bytes, a new package name and
// a new manifest on each publish. The launcher never reads entry times.
constexpr zip_uint16_t zip_fixed_dos_time = 0;
constexpr zip_uint16_t zip_fixed_dos_date = (1 << 5) | 1;  // year 0 (1980), month 1, day 1

bool is_utf8(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(status);
}

fs::path partial_name(const fs::path& final_path) { return final_path.string() + std::string(partial_suffix); }

struct HashedFile {
    std::uint64_t size = 0;
    std::string sha256;
    std::uint32_t mode = 0;
};

// Hashes a file through one block buffer; when `copy` is given, writes every
// block there too.
Result<HashedFile> hash_file_at(const fs::path& path, File* copy) {
    auto file = File::open(path, OpenOptions{.follow_links = false});
    if (!file) return fail(file.error());
    auto status = file->status();
    if (!status) return fail(status.error());
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(block_size);
    Sha256 digest;
    HashedFile result;
    result.mode = status->mode;
    for (;;) {
        auto count = file->read(std::span(buffer.get(), block_size));
        if (!count) return fail(count.error());
        if (*count == 0) break;
        const auto block = std::span<const std::byte>(buffer.get(), *count);
        digest.update(block);
        result.size += *count;
        if (copy != nullptr) {
            if (auto written = copy->write_all(block); !written) return fail(written.error());
        }
    }
    result.sha256 = digest.finish_hex();
    return result;
}

struct Walk {
    std::vector<FileEntry> entries;
    std::vector<fs::path> sources;  // parallel to entries until sorted
    std::vector<std::size_t> to_hash;  // positions of the regular files, in walk order
};

Result<void> walk_folder(const fs::path& folder, const std::string& relative, Walk& walk) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return fail(error.message() + ": " + folder.string());
    for (; it != fs::directory_iterator(); it.increment(error)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        const std::string client_path = relative.empty() ? name : relative + "/" + name;
        if (!is_utf8(client_path)) return fail("file name is not valid UTF-8: " + path.string());
        auto status = status_no_follow(path);
        if (!status) return fail(status.error());
        if (!*status) continue;  // gone since it was listed
        switch ((*status)->kind) {
            case FileKind::directory:
                if (auto walked = walk_folder(path, client_path, walk); !walked) return walked;
                continue;
            case FileKind::regular:
            case FileKind::symlink:
                break;
            case FileKind::other:
                return fail("not a regular file, folder or symbolic link: " + path.string());
        }
        if (auto checked = check_client_path(client_path); !checked) return fail(checked.error());
        FileEntry entry;
        entry.path = client_path;
        if ((*status)->is_symlink()) {
            auto text = read_link_text(path);
            if (!text) return fail(text.error());
            entry.size = text->size();
            entry.sha256 = sha256_hex(*text);
            entry.link = std::move(*text);
        } else {
            walk.to_hash.push_back(walk.entries.size());  // hashed after the walk, on every core
        }
        walk.entries.push_back(std::move(entry));
        walk.sources.push_back(path);
    }
    if (error) return fail(error.message() + ": " + folder.string());
    return {};
}

// Fills in size, hash and executable state of the walk's regular files, on
// the hashing threads; the first error in walk order wins.
Result<void> hash_walked_files(Walk& walk) {
    using Pool = WorkPool<std::size_t, Result<HashedFile>>;
    Pool pool([&walk](const std::size_t& at) { return hash_file_at(walk.sources[at], nullptr); }, hashing_threads());
    std::optional<std::pair<std::size_t, Error>> first_error;
    auto settle = [&](Pool::Done done) {
        if (!done.output) {
            if (!first_error || done.job < first_error->first) first_error.emplace(done.job, done.output.error());
            return;
        }
        FileEntry& entry = walk.entries[done.job];
        entry.size = done.output->size;
        entry.sha256 = std::move(done.output->sha256);
        entry.executable = (done.output->mode & 0111) != 0;
    };
    for (const std::size_t at : walk.to_hash) {
        if (first_error) break;
        while (pool.full()) settle(pool.take());
        pool.submit(at);
    }
    while (pool.pending() > 0) settle(pool.take());
    if (first_error) return fail(std::move(first_error->second));
    return {};
}

// Entries in byte order of their paths, each with the file it came from.
Result<std::vector<std::pair<FileEntry, fs::path>>> read_build(const fs::path& build_folder) {
    auto status = status_no_follow(build_folder);
    if (!status) return fail(status.error());
    if (!*status || !(*status)->is_directory()) return fail("not a folder: " + build_folder.string());
    Walk walk;
    if (auto walked = walk_folder(build_folder, "", walk); !walked) return fail(walked.error());
    if (auto hashed = hash_walked_files(walk); !hashed) return fail(hashed.error());
    std::vector<std::pair<FileEntry, fs::path>> build;
    build.reserve(walk.entries.size());
    for (std::size_t i = 0; i < walk.entries.size(); ++i) {
        build.emplace_back(std::move(walk.entries[i]), std::move(walk.sources[i]));
    }
    // std::string compares as unsigned bytes.
    std::sort(build.begin(), build.end(), [](const auto& a, const auto& b) { return a.first.path < b.first.path; });
    return build;
}

// Copies `source` to objects/<sha256> unless a regular file of the entry's
// size is there: that one is kept untouched, neither read nor rewritten.
// Objects are only ever written whole under their name (atomic replace), so
// a name with the right size holds the right bytes; hashing it again would
// read the whole store on every publish. Returns true when it wrote the
// object. The caller syncs the objects folder once after the last object.
Result<bool> write_object(const fs::path& objects, const FileEntry& entry, const fs::path& source) {
    const fs::path object = objects / entry.sha256;
    auto present = status_no_follow(object);
    if (!present) return fail(present.error());
    if (*present && (*present)->is_regular() && (*present)->size == entry.size) return false;

    auto copy = [&](File& file) -> Result<void> {
        auto copied = hash_file_at(source, &file);
        if (!copied) return fail(copied.error());
        if (copied->sha256 != entry.sha256 || copied->size != entry.size) {
            return fail("file changed while publishing: " + source.string());
        }
        return {};
    };
    if (auto replaced = replace_file_atomically(object, partial_name(object), copy, {.sync_folder = false});
        !replaced) {
        return fail(replaced.error());
    }
    return true;
}

struct ArchiveDiscarder {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// Writes the archive at `path` with libzip, which works under a temporary
// name of its own and renames that to `path`, and hashes what it wrote. Every
// name gets the "Ostmere/" prefix. The bytes depend on `files` alone (their
// order, names, modes and content), never on when or where this runs.
Result<HashedFile> write_archive(const fs::path& path, const fs::path& objects, const std::vector<FileEntry>& files) {
    int code = 0;
    std::unique_ptr<zip_t, ArchiveDiscarder> archive(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!archive) return fail(zip_error_text(code));
    for (const FileEntry& entry : files) {
        // Link texts live in `files` until the archive is closed below.
        zip_source_t* source = entry.is_link()
                                   ? zip_source_buffer(archive.get(), entry.link->data(), entry.link->size(), 0)
                                   : zip_source_file(archive.get(), (objects / entry.sha256).c_str(), 0, -1);
        if (source == nullptr) return fail(zip_error_text(zip_get_error(archive.get())));
        const std::string name = std::string(package_prefix) + entry.path;
        const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            return fail(zip_error_text(zip_get_error(archive.get())));
        }
        const auto at = static_cast<zip_uint64_t>(index);
        const std::uint32_t mode = entry.is_link() ? zip_symlink_type | 0777
                                                   : zip_regular_type | (entry.executable ? 0755 : 0644);
        if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_external_attributes(archive.get(), at, 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
            zip_file_set_dostime(archive.get(), at, zip_fixed_dos_time, zip_fixed_dos_date, 0) != 0) {
            return fail(zip_error_text(zip_get_error(archive.get())));
        }
    }
    if (zip_close(archive.get()) != 0) return fail(zip_error_text(zip_get_error(archive.get())));
    static_cast<void>(archive.release());  // zip_close freed it
    return hash_file_at(path, nullptr);
}

// Writes the initial package from the objects (already verified content)
// and returns its record.
Result<Package> write_package(const fs::path& server, const fs::path& objects, const std::vector<FileEntry>& files) {
    const fs::path packages = server / "packages";
    if (auto created = create_folders(packages); !created) return fail(created.error());
    const fs::path partial = partial_name(packages / "package.zip");

    auto hashed = write_archive(partial, objects, files);
    if (!hashed) {
        static_cast<void>(remove_file(partial));  // libzip may have got as far as naming it
        return fail(hashed.error());
    }
    // The content name is known only now: the archive, already whole under
    // the partial name, is forced to stable storage and given it.
    Package package{.path = "packages/" + hashed->sha256 + ".zip", .size = hashed->size, .sha256 = hashed->sha256};
    auto nothing_to_write = [](File&) -> Result<void> { return {}; };
    if (auto replaced = replace_file_atomically(server / package.path, partial, nothing_to_write,
                                                {.temporary_filled = true});
        !replaced) {
        return fail(replaced.error());
    }
    return package;
}

// The key and the terms a signed publish signs with, all checked before
// anything is written.
struct Signer {
    SecretKey key;
    SignedTerms terms;
};

Result<Signer> prepare_signer(const SigningOptions& options, const fs::path& server, const std::string& platform,
                              std::uint64_t now) {
    constexpr std::uint64_t day = 86'400;
    if (options.expires_in_days == 0) return fail("a signature must stay valid for at least one day");
    if (options.expires_in_days > (max_signed_term - now) / day) {
        return fail("the expiry lies too far ahead: at most " + std::to_string((max_signed_term - now) / day) +
                    " days");
    }
    if (options.serial && *options.serial > max_signed_term) {
        return fail("the serial must be at most " + std::to_string(max_signed_term));
    }
    auto key = load_secret_key(options.secret_key_file, options.password);
    if (!key) return fail(key.error());
    auto serial = choose_serial(server, platform, options.serial, now, options.force_serial);
    if (!serial) return fail(serial.error());
    if (*serial > max_signed_term) return fail("the serial must be at most " + std::to_string(max_signed_term));
    return Signer{.key = std::move(*key),
                  .terms = SignedTerms{.serial = *serial, .expires = now + options.expires_in_days * day}};
}

// The manifest's length with every reference still to be made at its
// longest: the chunk lists that --chunks will give, every patch that
// --patches-from may list, and the package.
std::size_t longest_manifest_bytes(const Manifest& manifest, const PublishOptions& options,
                                   const std::vector<PatchCandidate>& patches) {
    Manifest longest = manifest;
    for (const PatchCandidate& patch : patches) {
        longest.files[patch.entry].patches.push_back(PatchRef{.from = patch.from,
                                                              .from_size = patch.from_size,
                                                              .stored = std::numeric_limits<std::uint64_t>::max()});
    }
    if (options.chunks) {
        const Chunking chunking = chunking_for_avg(options.chunks->avg);
        longest.chunking = chunking;
        for (FileEntry& entry : longest.files) {
            if (!entry.is_link() && entry.size >= chunk_list_threshold(chunking)) {
                entry.chunk_list = longest_chunk_list_ref(entry.size);
            }
        }
    }
    if (options.package) {
        const std::string hash(64, '0');
        longest.bootstrap = Package{.path = "packages/" + hash + ".zip",
                                    .size = std::numeric_limits<std::uint64_t>::max(),
                                    .sha256 = hash};
    }
    return write_published_manifest(longest).size();
}

Result<void> check_manifest_size(std::size_t bytes) {
    if (bytes <= max_manifest_bytes) return {};
    return fail("manifest of " + std::to_string(bytes) + " bytes is above the 32 MiB a launcher reads");
}

// Writes `content` under `temporary` and forces it to stable storage; the
// caller renames it. On a failure the temporary is removed.
Result<void> write_synced(const fs::path& temporary, std::string_view content) {
    auto written = [&]() -> Result<void> {
        auto file = File::open(temporary, OpenOptions{.access = OpenOptions::Access::write,
                                                      .create = true,
                                                      .truncate = true,
                                                      .follow_links = false});
        if (!file) return fail(file.error());
        if (auto done = file->write_all(content); !done) return done;
        if (auto done = file->sync(); !done) return done;
        return file->close();
    }();
    if (!written) static_cast<void>(remove_file(temporary));
    return written;
}

// manifests/<sha256>: the manifest's JSON as one zstd frame. One already
// there with the frame's length is kept.
Result<PackedManifestRef> write_packed_manifest(const fs::path& server, std::string_view text, int level) {
    auto frame = compress_chunk(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), level);
    if (!frame) return fail(frame.error());
    PackedManifestRef packed{.sha256 = sha256_hex(text), .size = text.size(), .stored = frame->size()};
    const fs::path folder = server / std::string(manifests_folder_name);
    if (auto created = create_folders(folder); !created) return fail(created.error());
    const fs::path path = folder / packed.sha256;
    auto present = status_no_follow(path);
    if (!present) return fail(present.error());
    if (*present && (*present)->is_regular() && (*present)->size == frame->size()) return packed;
    if (auto replaced = replace_file_atomically(path, partial_name(path),
                                                [&](File& file) { return file.write_all(*frame); });
        !replaced) {
        return fail(replaced.error());
    }
    return packed;
}

// manifest.json and its signature, then release.json. The manifest and the
// signature are both whole and synced before the first rename, so their two
// renames follow each other with nothing between: a launcher that reads one
// of them across the pair sees a mismatch and asks for both again. The
// release goes last: launchers that read it switch builds with its rename.
Result<void> write_served_files(const fs::path& server, const std::string& platform, std::string_view text,
                                const Release& release) {
    const fs::path folder = server / "v1" / platform;
    if (auto created = create_folders(folder); !created) return created;
    const fs::path manifest_path = folder / "manifest.json";
    const fs::path signature_path = folder / "manifest.json.minisig";
    if (auto written = write_synced(partial_name(manifest_path), text); !written) return written;
    if (release.signature) {
        if (auto written = write_synced(partial_name(signature_path), *release.signature); !written) {
            static_cast<void>(remove_file(partial_name(manifest_path)));
            return written;
        }
        if (auto renamed = rename_path(partial_name(signature_path), signature_path); !renamed) {
            static_cast<void>(remove_file(partial_name(signature_path)));
            static_cast<void>(remove_file(partial_name(manifest_path)));
            return renamed;
        }
    }
    if (auto renamed = rename_path(partial_name(manifest_path), manifest_path); !renamed) {
        static_cast<void>(remove_file(partial_name(manifest_path)));
        return renamed;
    }
    if (auto synced = sync_folder(folder); !synced) return synced;
    const fs::path release_file = server / release_path(platform);
    const std::string release_text = write_release(release);
    return replace_file_atomically(release_file, partial_name(release_file),
                                   [&](File& file) { return file.write_all(release_text); });
}

}  // namespace

Result<PublishSummary> publish_build(const PublishOptions& options) {
    std::optional<Signer> signer;
    if (options.signing) {
        auto prepared = prepare_signer(*options.signing, options.server_folder, options.platform, unix_seconds_now());
        if (!prepared) return fail(prepared.error());
        signer = std::move(*prepared);
    }
    auto build = read_build(options.build_folder);
    if (!build) return fail(build.error());

    PublishSummary summary;
    Manifest& manifest = summary.manifest;
    manifest.schema_version = 1;
    manifest.platform = options.platform;
    manifest.version = options.version;
    for (const auto& [entry, source] : *build) {
        manifest.files.push_back(entry);
        if (entry.is_link()) {
            ++summary.links;
        } else {
            ++summary.files;
            summary.bytes += entry.size;
        }
    }
    if (auto checked = check_build_rules(manifest, options.build_folder); !checked) return fail(checked.error());
    if (auto valid = validate_manifest(manifest, options.platform); !valid) return fail(valid.error());
    // The history is only read here; the patches are made after the chunks.
    auto patch_plan = patch_candidates(options.server_folder, options.platform, manifest, options.patches_from);
    if (!patch_plan) return fail(patch_plan.error());
    if (auto fits = check_manifest_size(longest_manifest_bytes(manifest, options, *patch_plan)); !fits) {
        return fail(fits.error());
    }
    summary.client_incomplete = options.platform == platform_name && !launcher_finds_client(manifest);

    const fs::path objects = options.server_folder / "objects";
    if (auto created = create_folders(objects); !created) return fail(created.error());
    auto lock = ServerFolderLock::take(options.server_folder);
    if (!lock) return fail(lock.error());
    std::unordered_set<std::string_view> done;
    for (const auto& [entry, source] : *build) {
        if (entry.is_link() || !done.insert(entry.sha256).second) continue;
        auto written = write_object(objects, entry, source);
        if (!written) return fail(written.error());
        if (*written) {
            ++summary.new_objects;
            summary.new_object_bytes += entry.size;
        } else {
            ++summary.reused_objects;
        }
    }
    if (auto synced = sync_folder(objects); !synced) return fail(synced.error());

    if (options.chunks) {
        auto chunked = write_chunks(options.server_folder, objects, manifest, *options.chunks);
        if (!chunked) return fail(chunked.error());
        summary.chunks = *chunked;
        if (auto valid = validate_manifest(manifest, options.platform); !valid) return fail(valid.error());
    }

    if (options.patches_from > 0) {
        auto patched = write_patches(options.server_folder, manifest, *patch_plan);
        if (!patched) return fail(patched.error());
        summary.patches = *patched;
        if (auto valid = validate_manifest(manifest, options.platform); !valid) return fail(valid.error());
    }

    if (options.package) {
        auto package = write_package(options.server_folder, objects, manifest.files);
        if (!package) return fail(package.error());
        manifest.bootstrap = std::move(*package);
        if (auto valid = validate_manifest(manifest, options.platform); !valid) return fail(valid.error());
    }

    const std::string text = write_published_manifest(manifest);
    // Cannot fail after the check above, which counted every reference at its longest.
    if (auto fits = check_manifest_size(text.size()); !fits) return fail(fits.error());
    const int level = options.chunks ? options.chunks->zstd_level : default_zstd_level;
    auto packed = write_packed_manifest(options.server_folder, text, level);
    if (!packed) return fail(packed.error());
    summary.packed = *packed;

    auto recorded = record_in_history(history_folder(options.server_folder, options.platform), text,
                                      unix_seconds_now());
    if (!recorded) return fail(recorded.error());
    summary.history_entry = "v1/" + options.platform + "/history/" + *recorded;

    Release release{.schema_version = 1, .manifest = *packed};
    if (signer) {
        // The same signature serves manifest.json and the release; the
        // manifest's hash in the trusted comment ties it to the release's name.
        const std::string trusted_comment = write_signed_terms(signer->terms) + " manifest:" + packed->sha256;
        release.signature = write_manifest_signature(sign_manifest(
            text, signer->key.id, signer->key.seed,
            "signature from ostmere-publish, key " + key_id_text(signer->key.id), trusted_comment));
    }
    if (auto written = write_served_files(options.server_folder, options.platform, text, release); !written) {
        return fail(written.error());
    }
    if (signer) {
        summary.signature = SignatureSummary{.key_id = key_id_text(signer->key.id),
                                             .serial = signer->terms.serial,
                                             .expires = signer->terms.expires};
    }
    return summary;
}

std::string describe_summary(const PublishSummary& summary) {
    const Manifest& manifest = summary.manifest;
    std::string text = "published " + manifest.version + " for " + manifest.platform + "\n";
    text += "  files: " + std::to_string(summary.files) + " (" + std::to_string(summary.bytes) + " bytes), links: " +
            std::to_string(summary.links) + "\n";
    text += "  objects: " + std::to_string(summary.new_objects) + " new (" + std::to_string(summary.new_object_bytes) +
            " bytes), " + std::to_string(summary.reused_objects) + " reused\n";
    if (manifest.bootstrap) {
        text += "  package: " + manifest.bootstrap->path + " (" + std::to_string(manifest.bootstrap->size) +
                " bytes)\n";
    }
    if (summary.chunks) {
        text += "  chunks: " + std::to_string(summary.chunks->new_chunks) + " new (" +
                std::to_string(summary.chunks->new_chunk_bytes) + " bytes stored), " +
                std::to_string(summary.chunks->reused_chunks) + " reused\n";
        text += "  chunk lists: " + std::to_string(summary.chunks->files) + " files, " +
                std::to_string(summary.chunks->lists) + " lists, " + std::to_string(summary.chunks->new_lists) +
                " new\n";
    }
    if (summary.patches) {
        text += "  patches: " + std::to_string(summary.patches->listed) + " listed (" +
                std::to_string(summary.patches->listed_bytes) + " bytes stored), " +
                std::to_string(summary.patches->new_patches) + " new, " +
                std::to_string(summary.patches->not_smaller) + " not smaller than their object, " +
                std::to_string(summary.patches->no_base) + " without their old object\n";
    }
    if (summary.signature) {
        text += "  signature: v1/" + manifest.platform + "/manifest.json.minisig (key " + summary.signature->key_id +
                ", serial " + std::to_string(summary.signature->serial) + ", expires " +
                std::to_string(summary.signature->expires) + ")\n";
    }
    text += "  history: " + summary.history_entry + "\n";
    text += "  manifest: v1/" + manifest.platform + "/manifest.json and " +
            packed_manifest_path(summary.packed.sha256) + " (" + std::to_string(summary.packed.size) + " bytes, " +
            std::to_string(summary.packed.stored) + " stored)\n";
    text += "  release: " + release_path(manifest.platform) + "\n";
    return text;
}

}  // namespace ostmere
