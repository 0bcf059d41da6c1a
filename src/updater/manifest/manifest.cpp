/*
 * Reads, checks and writes the JSON record of a build. Constant field tables tie JSON keys to
 * struct members and drive the reading, which leaves the meaning of the values to a separate
 * validation. Validation puts every entry's path into one key tree, then uses it to find
 * duplicates, follow links and spot a file that is also a folder, and it stops at the first broken
 * rule. Chunk and patch rules run last. Writing has a single body with a switch that adds the
 * chunk and patch keys for the published form.
 */
#include "updater/manifest/manifest.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "updater/manifest/client_path.h"
#include "updater/manifest/link_chains.h"
#include "updater/manifest/path_key_tree.h"

namespace ostmere {

namespace {

using json::Presence;

// Tables for nested records stand before the tables whose handlers pass them on, because those
// handlers name them directly.
constexpr auto kPackage = json::record<Package>(  //
    "Package",                                  //
    json::field<&Package::path>("path"),        //
    json::field<&Package::size>("size"),        //
    json::field<&Package::sha256>("sha256"));

constexpr auto kChunkRef = json::record<ChunkRef>(  //
    "ChunkRef",                                     //
    json::field<&ChunkRef::sha256>("sha256"),       //
    json::field<&ChunkRef::size>("size"),           //
    json::field<&ChunkRef::stored>("stored"));

constexpr auto kChunkListRef = json::record<ChunkListRef>(  //
    "ChunkListRef",                                         //
    json::field<&ChunkListRef::sha256>("sha256"),           //
    json::field<&ChunkListRef::count>("count"),             //
    json::field<&ChunkListRef::stored>("stored"));

constexpr auto kPatchRef = json::record<PatchRef>(  //
    "PatchRef",                                     //
    json::field<&PatchRef::from>("from"),           //
    json::field<&PatchRef::from_size>("from_size"), //
    json::field<&PatchRef::stored>("stored"));

constexpr auto kChunking = json::record<Chunking>(  //
    "Chunking",                                     //
    json::field<&Chunking::min>("min"),             //
    json::field<&Chunking::avg>("avg"),             //
    json::field<&Chunking::max>("max"));

constexpr auto kFileEntry = json::record<FileEntry>(                   //
    "FileEntry",                                                       //
    json::field<&FileEntry::path>("path"),                             //
    json::field<&FileEntry::size>("size"),                             //
    json::field<&FileEntry::sha256>("sha256"),                         //
    json::field<&FileEntry::executable>("executable", Presence::optional),  //
    json::field<&FileEntry::link>("link", Presence::nullable),              //
    json::field<FileEntry>("chunks", Presence::optional,
                           [](json::Value& value, FileEntry& entry) {
                               // Remembers that the key was present even when its array is empty,
                               // so that valid_chunk_list_ref can refuse an entry carrying both
                               // "chunks" and "chunk_list".
                               entry.chunks_key = true;
                               return value.read_records(entry.chunks, kChunkRef);
                           }),
    json::field<FileEntry>("chunk_list", Presence::optional,
                           [](json::Value& value, FileEntry& entry) {
                               // emplace creates the record first, and the reader then fills it in
                               // place.
                               return value.read_record(entry.chunk_list.emplace(), kChunkListRef);
                           }),
    json::field<FileEntry>("patches", Presence::optional, [](json::Value& value, FileEntry& entry) {
        return value.read_records(entry.patches, kPatchRef);
    }));

constexpr auto kManifest = json::record<Manifest>(                          //
    "Manifest",                                                             //
    json::field<&Manifest::schema_version>("schema_version"),               //
    json::field<&Manifest::platform>("platform"),                           //
    json::field<&Manifest::version>("version"),                             //
    json::field<Manifest>("files", Presence::required,                      //
                          [](json::Value& value, Manifest& manifest) {      //
                              return value.read_records(manifest.files, kFileEntry);
                          }),
    json::field<Manifest>("bootstrap", Presence::nullable, [](json::Value& value, Manifest& manifest) {
        return value.read_record(manifest.bootstrap.emplace(), kPackage);
    }),
    json::field<Manifest>("chunking", Presence::optional, [](json::Value& value, Manifest& manifest) {
        return value.read_record(manifest.chunking.emplace(), kChunking);
    }));

constexpr std::string_view kBadPackage = "Paquete inicial inválido";
constexpr std::string_view kIncompatible = "Manifiesto incompatible o vacío";
// Shared by two rules: a malformed file hash and a second entry with the same path key.
constexpr std::string_view kBadHashOrDuplicate = "Hash inválido o ruta duplicada en el manifiesto";
constexpr std::string_view kLinkOnWindows = "Enlace no permitido en Windows";
constexpr std::string_view kBadLinkHash = "Hash de enlace inválido";
constexpr std::string_view kFileAndFolder = "Una ruta es archivo y directorio a la vez";
constexpr std::string_view kNoExecutable = "El manifiesto no contiene el ejecutable de Tessil";
constexpr std::string_view kBadChunks = "Lista de fragmentos inválida";
constexpr std::string_view kBadPatches = "Lista de parches inválida";

// The largest `max` a publisher may choose: a chunk is held whole in memory by
// both sides, and this keeps a chunk far below what a launcher can spare.
constexpr std::uint64_t kMostChunkBytes = 64ull * 1024 * 1024;

// Chosen by prefix, so the architecture part of the name does not matter. Every name that is
// neither Windows nor macOS gets the last path.
std::string_view client_executable_path(std::string_view platform) {
    if (platform.starts_with("windows-")) return "Tessil.exe";
    if (platform.starts_with("macos-")) return "Tessil.app/Contents/MacOS/Tessil";
    return "Tessil.x86_64";
}

// The path is fully determined by the hash. With a 64-digit hash it is 9 + 64 + 4 = 77 characters,
// and the exact length test leaves no room for extra text between the parts.
bool valid_package(const Package& package) {
    if (package.size == 0 || !is_sha256_hex(package.sha256)) return false;
    constexpr std::string_view prefix = "packages/";
    constexpr std::string_view suffix = ".zip";
    std::string_view path = package.path;
    return path.size() == prefix.size() + package.sha256.size() + suffix.size() && path.starts_with(prefix) &&
           path.ends_with(suffix) && path.substr(prefix.size(), package.sha256.size()) == package.sha256;
}

bool valid_chunking(const Chunking& chunking) {
    // avg & (avg - 1) clears the lowest set bit, so it is zero for a power of two: 65536 & 65535
    // is 0. Zero would pass that test too and is excluded first.
    const bool power_of_two = chunking.avg != 0 && (chunking.avg & (chunking.avg - 1)) == 0;
    // The strict order makes 128 the smallest possible avg, since min is at least 64. It also
    // makes max nonzero, which the division in valid_chunk_list_ref relies on.
    return power_of_two && 64 <= chunking.min && chunking.min < chunking.avg && chunking.avg < chunking.max &&
           chunking.max <= kMostChunkBytes;
}

// The out-of-line list's record: its own bytes are judged when a run fetches it.
bool valid_chunk_list_ref(const FileEntry& entry, const Chunking& chunking) {
    const ChunkListRef& list = *entry.chunk_list;
    // An entry gives its chunks inline or by reference, not both; even an empty inline array
    // counts.
    if (entry.chunks_key || !is_sha256_hex(list.sha256) || list.stored == 0) return false;
    // The division rounded up, without an addition that could overflow: 100 bytes with a max of 40
    // need at least 2 + 1 = 3 chunks. The upper bound below holds because a chunk has at least one
    // byte.
    const std::uint64_t fewest = entry.size / chunking.max + (entry.size % chunking.max != 0 ? 1 : 0);
    return fewest <= list.count && list.count <= entry.size;
}

bool valid_chunk_list(const FileEntry& entry, const Chunking& chunking) {
    // Links and empty files have no content to split, so a chunk list on them is refused in either
    // form.
    if (entry.link || entry.size == 0) return false;
    if (entry.chunk_list) return valid_chunk_list_ref(entry, chunking);
    std::uint64_t total = 0;
    for (const ChunkRef& chunk : entry.chunks) {
        if (chunk.size == 0 || chunk.size > chunking.max || chunk.stored == 0 || !is_sha256_hex(chunk.sha256)) {
            return false;
        }
        // Sizes are at most 64 MiB each, so the sum cannot wrap before it passes the entry's size.
        total += chunk.size;
        // Stops at the first excess: for an entry of 100 bytes, chunks of 60 and 50 fail at the
        // second, with 110.
        if (total > entry.size) return false;
    }
    // The chunks must cover the file exactly. An empty inline list fails here, since the entry's
    // size is not zero.
    return total == entry.size;
}

Result<void> validate_chunk_lists(const Manifest& manifest) {
    // The chunking settings are judged even when no entry has a chunk list, and before any list is
    // measured against them.
    if (manifest.chunking && !valid_chunking(*manifest.chunking)) return fail(std::string(kBadChunks));
    for (const FileEntry& entry : manifest.files) {
        if (!entry.has_chunk_list()) continue;
        // A chunk list without chunking settings is refused, and the order of the test keeps the
        // empty optional from being dereferenced.
        if (!manifest.chunking || !valid_chunk_list(entry, *manifest.chunking)) return fail(std::string(kBadChunks));
    }
    return {};
}

bool valid_patches(const FileEntry& entry) {
    // Having no patches is valid for every kind of entry, links and empty files included.
    if (entry.patches.empty()) return true;
    if (entry.link || entry.size == 0) return false;
    std::vector<std::string_view> froms;
    froms.reserve(entry.patches.size());
    for (const PatchRef& patch : entry.patches) {
        // A patch must start from a different, non-empty file: a `from` equal to the entry's own
        // hash would lead from the file to itself.
        if (!is_sha256_hex(patch.from) || patch.from == entry.sha256 || patch.from_size == 0 ||
            patch.from_size > patch_from_max_bytes || patch.stored == 0) {
            return false;
        }
        // The views point into the entry's own strings, which stay unchanged while the list is in
        // use.
        froms.push_back(patch.from);
    }
    // Sorted, not compared pair by pair: a hostile list stays n log n.
    std::ranges::sort(froms);
    // Sorting brings equal hashes together: b, a, b becomes a, b, b, and the neighbouring pair is
    // found. One source hash may have only one patch.
    return std::ranges::adjacent_find(froms) == froms.end();
}

// After every other rule, so a manifest reports what it would without patches.
Result<void> validate_patches(const Manifest& manifest) {
    for (const FileEntry& entry : manifest.files) {
        if (!valid_patches(entry)) return fail(std::string(kBadPatches));
    }
    return {};
}

// Key order is part of the format, since the installed record is defined by its exact bytes. An
// entry that is not a link still gets its "link" key, with null.
void write_entry_keys(json::Writer& out, const FileEntry& entry) {
    out.key("path").string(entry.path);
    out.key("size").number(entry.size);
    out.key("sha256").string(entry.sha256);
    out.key("executable").boolean(entry.executable);
    out.key("link");
    if (entry.link) {
        out.string(*entry.link);
    } else {
        out.null();
    }
}

void write_chunk_list(json::Writer& out, const FileEntry& entry) {
    out.key("chunks").begin_array();
    for (const ChunkRef& chunk : entry.chunks) {
        out.begin_object();
        out.key("sha256").string(chunk.sha256);
        out.key("size").number(chunk.size);
        out.key("stored").number(chunk.stored);
        out.end_object();
    }
    out.end_array();
}

// Both forms share every key but the chunk route's.
std::string write_manifest_form(const Manifest& manifest, bool published) {
    json::Writer out;
    // An estimate of about 200 bytes for each entry, to save reallocations; the output does not
    // depend on it.
    out.reserve(256 + manifest.files.size() * 200);
    out.begin_object();
    out.key("schema_version").number(manifest.schema_version);
    out.key("platform").string(manifest.platform);
    out.key("version").string(manifest.version);
    out.key("files").begin_array();
    for (const FileEntry& entry : manifest.files) {
        out.begin_object();
        write_entry_keys(out, entry);
        // Here and below, the installed form leaves out chunks, chunk lists, patches and chunking,
        // so reading an installed record back does not restore them.
        if (published && !entry.chunks.empty()) write_chunk_list(out, entry);
        if (published && entry.chunk_list) {
            out.key("chunk_list").begin_object();
            out.key("sha256").string(entry.chunk_list->sha256);
            out.key("count").number(entry.chunk_list->count);
            out.key("stored").number(entry.chunk_list->stored);
            out.end_object();
        }
        if (published && !entry.patches.empty()) {
            out.key("patches").begin_array();
            for (const PatchRef& patch : entry.patches) {
                out.begin_object();
                out.key("from").string(patch.from);
                out.key("from_size").number(patch.from_size);
                out.key("stored").number(patch.stored);
                out.end_object();
            }
            out.end_array();
        }
        out.end_object();
    }
    out.end_array();
    // Written in both forms. Unlike "link", an absent package leaves out the key instead of
    // writing null.
    if (manifest.bootstrap) {
        out.key("bootstrap").begin_object();
        out.key("path").string(manifest.bootstrap->path);
        out.key("size").number(manifest.bootstrap->size);
        out.key("sha256").string(manifest.bootstrap->sha256);
        out.end_object();
    }
    if (published && manifest.chunking) {
        out.key("chunking").begin_object();
        out.key("min").number(manifest.chunking->min);
        out.key("avg").number(manifest.chunking->avg);
        out.key("max").number(manifest.chunking->max);
        out.end_object();
    }
    out.end_object();
    return out.take();
}

}  // namespace

Result<Manifest> read_manifest(std::string_view json) { return json::read_document(json, kManifest); }

// The order of the steps decides which message a manifest with several faults gets: the package,
// the header values, the entries in list order, file and folder clashes, the executable, then
// chunks and patches.
Result<void> validate_manifest(const Manifest& manifest, std::string_view platform) {
    if (manifest.bootstrap && !valid_package(*manifest.bootstrap)) return fail(std::string(kBadPackage));

    // The platform must match exactly, letter case included, and a version made only of white
    // space counts as missing.
    if (manifest.schema_version != 1 || manifest.platform != platform || !has_non_white_space(manifest.version) ||
        manifest.files.empty()) {
        return fail(std::string(kIncompatible));
    }

    const bool windows = platform.starts_with("windows-");
    // Every entry's key is in the tree before the first rule runs: a link may
    // lead through any other entry of the list.
    PathKeyTree tree;
    // The result is indexed like `files`. Paths that differ only in letter case, such as "Data/a"
    // and "data/A", receive the same node.
    const std::vector<PathKeyTree::NodeId> entry_nodes =
        tree.add_paths(manifest.files.size(), [&](std::size_t i) -> std::string_view { return manifest.files[i].path; });
    for (std::uint32_t i = 0; i < manifest.files.size(); ++i) {
        PathKeyTree::Node& node = tree[entry_nodes[i]];
        // The first entry keeps the node, which is how a later duplicate is recognised. The first
        // link is noted separately, because an ordinary file with the same key may come before it.
        if (node.entry == PathKeyTree::none) node.entry = i;
        if (manifest.files[i].link && node.link == PathKeyTree::none) node.link = i;
    }

    LinkChains links(manifest, tree, entry_nodes);
    // Link checks can add nodes to the tree, so nodes are looked up by id here and no Node
    // reference is held across the call.
    for (std::uint32_t i = 0; i < manifest.files.size(); ++i) {
        const FileEntry& entry = manifest.files[i];
        // Comes before the link check, because resolve_link_target expects this entry's own path
        // to be valid already.
        if (auto checked = check_client_path(entry.path); !checked) return fail(std::move(checked.error()));
        if (!is_sha256_hex(entry.sha256)) return fail(std::string(kBadHashOrDuplicate));
        // An earlier entry with the same key holds the node.
        if (tree[entry_nodes[i]].entry != i) return fail(std::string(kBadHashOrDuplicate));
        if (entry.link) {
            if (windows) return fail(std::string(kLinkOnWindows));
            if (auto resolved = links.check(i); !resolved) return fail(std::move(resolved.error()));
            // For a link, size and hash describe the text and not the file it leads to: "../lib"
            // must have size 6 and the hash of those six bytes.
            if (entry.size != entry.link->size() || entry.sha256 != sha256_hex(*entry.link)) {
                return fail(std::string(kBadLinkHash));
            }
        }
    }

    for (const PathKeyTree::NodeId id : entry_nodes) {
        // A folder already looked at had all its own ancestors looked at too.
        for (PathKeyTree::NodeId folder = tree[id].parent; folder != PathKeyTree::root && !tree[folder].looked_at;
             folder = tree[folder].parent) {
            if (tree[folder].entry != PathKeyTree::none) return fail(std::string(kFileAndFolder));
            tree[folder].looked_at = true;
        }
    }

    const std::string_view executable = client_executable_path(platform);
    for (const FileEntry& entry : manifest.files) {
        // The spelling must match exactly, not just by key, and a link at that path does not count
        // as the executable.
        if (entry.path == executable && !entry.link) {
            // Run only once the executable is found, so a manifest without one reports that before
            // any chunk or patch error.
            if (auto chunks = validate_chunk_lists(manifest); !chunks) return chunks;
            return validate_patches(manifest);
        }
    }
    return fail(std::string(kNoExecutable));
}

// Applies the per-entry rules alone. `chunking` is not judged here, so the caller must pass
// settings that already meet the chunking rules, above all a nonzero max.
Result<void> validate_entry_chunks(const FileEntry& entry, const Chunking& chunking) {
    if (!valid_chunk_list(entry, chunking)) return fail(std::string(kBadChunks));
    return {};
}

std::string write_manifest(const Manifest& manifest) { return write_manifest_form(manifest, false); }

// Adds the chunk and patch keys that write_manifest leaves out; the shared keys come out in the
// same order in both.
std::string write_published_manifest(const Manifest& manifest) { return write_manifest_form(manifest, true); }

}  // namespace ostmere
