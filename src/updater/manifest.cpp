/*
 * Parses, checks and writes the manifest that lists a build's files for one platform. Reading only
 * maps JSON onto the structs; the rules live in validate_manifest, so a parsed manifest must pass
 * through it before its paths and hashes are relied on. Validation puts all the entries in one key
 * tree, checks them in list order and returns at the first broken rule, so the order of the checks
 * decides which message is reported. The record tables and write_manifest spell the same keys and
 * must change together.
 */
#include "updater/manifest.h"

#include <cstdint>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "updater/client_path.h"
#include "updater/link_chains.h"
#include "updater/path_key_tree.h"

namespace ostmere {

namespace {

using json::Presence;

constexpr auto kPackage = json::record<Package>(  //
    "Package",                                  //
    json::field<&Package::path>("path"),        //
    json::field<&Package::size>("size"),        //
    json::field<&Package::sha256>("sha256"));

constexpr auto kFileEntry = json::record<FileEntry>(                   //
    "FileEntry",                                                       //
    json::field<&FileEntry::path>("path"),                             //
    json::field<&FileEntry::size>("size"),                             //
    json::field<&FileEntry::sha256>("sha256"),                         //
    json::field<&FileEntry::executable>("executable", Presence::optional),  //
    json::field<&FileEntry::link>("link", Presence::nullable));

// `files` and `bootstrap` hold nested records, so each has a function that reads into the manifest
// in place.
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
        // `emplace` creates the package first, so that the reader has an object to fill.
        return value.read_record(manifest.bootstrap.emplace(), kPackage);
    }));

constexpr std::string_view kBadPackage = "Paquete inicial inválido";
constexpr std::string_view kIncompatible = "Manifiesto incompatible o vacío";
constexpr std::string_view kBadHashOrDuplicate = "Hash inválido o ruta duplicada en el manifiesto";
constexpr std::string_view kLinkOnWindows = "Enlace no permitido en Windows";
constexpr std::string_view kBadLinkHash = "Hash de enlace inválido";
constexpr std::string_view kFileAndFolder = "Una ruta es archivo y directorio a la vez";
constexpr std::string_view kNoExecutable = "El manifiesto no contiene el ejecutable de Tessil";

// Matches by prefix, so what follows the dash plays no part for the first two; any other platform
// name gets the last path.
std::string_view client_executable_path(std::string_view platform) {
    if (platform.starts_with("windows-")) return "Tessil.exe";
    if (platform.starts_with("macos-")) return "Tessil.app/Contents/MacOS/Tessil";
    return "Tessil.x86_64";
}

bool valid_package(const Package& package) {
    if (package.size == 0 || !is_sha256_hex(package.sha256)) return false;
    constexpr std::string_view prefix = "packages/";
    constexpr std::string_view suffix = ".zip";
    std::string_view path = package.path;
    // The exact length leaves no gap or overlap between the three parts: 9 + 64 + 4 = 77 bytes.
    // Testing it first also means `substr` never starts past the end of a short path.
    return path.size() == prefix.size() + package.sha256.size() + suffix.size() && path.starts_with(prefix) &&
           path.ends_with(suffix) && path.substr(prefix.size(), package.sha256.size()) == package.sha256;
}

}  // namespace

Result<Manifest> read_manifest(std::string_view json) { return json::read_document(json, kManifest); }

Result<void> validate_manifest(const Manifest& manifest, std::string_view platform) {
    if (manifest.bootstrap && !valid_package(*manifest.bootstrap)) return fail(std::string(kBadPackage));

    // A version made of white space alone counts as missing. All these conditions share one
    // message.
    if (manifest.schema_version != 1 || manifest.platform != platform || !has_non_white_space(manifest.version) ||
        manifest.files.empty()) {
        return fail(std::string(kIncompatible));
    }

    const bool windows = platform.starts_with("windows-");
    // Every entry's key is in the tree before the first rule runs: a link may
    // lead through any other entry of the list.
    PathKeyTree tree;
    const std::vector<PathKeyTree::NodeId> entry_nodes =
        tree.add_paths(manifest.files.size(), [&](std::size_t i) -> std::string_view { return manifest.files[i].path; });
    for (std::uint32_t i = 0; i < manifest.files.size(); ++i) {
        PathKeyTree::Node& node = tree[entry_nodes[i]];
        // The first entry with a key owns the node. If entries 0 and 3 share a key, the node keeps
        // 0, and the rule loop fails at 3 because 0 != 3.
        if (node.entry == PathKeyTree::none) node.entry = i;
        if (manifest.files[i].link && node.link == PathKeyTree::none) node.link = i;
    }

    LinkChains links(manifest, tree, entry_nodes);
    for (std::uint32_t i = 0; i < manifest.files.size(); ++i) {
        const FileEntry& entry = manifest.files[i];
        if (auto checked = check_client_path(entry.path); !checked) return fail(std::move(checked.error()));
        if (!is_sha256_hex(entry.sha256)) return fail(std::string(kBadHashOrDuplicate));
        // An earlier entry with the same key holds the node.
        if (tree[entry_nodes[i]].entry != i) return fail(std::string(kBadHashOrDuplicate));
        if (entry.link) {
            if (windows) return fail(std::string(kLinkOnWindows));
            if (auto resolved = links.check(i); !resolved) return fail(std::move(resolved.error()));
            // A link's content is its target text: the target `lib/a.so` needs size 8 and the
            // SHA-256 of those 8 bytes.
            if (entry.size != entry.link->size() || entry.sha256 != sha256_hex(*entry.link)) {
                return fail(std::string(kBadLinkHash));
            }
        }
    }

    // Climbs from each entry's parent towards the root; a node on the way that has an entry of its
    // own is both file and folder. With `a` and `a/b`, the climb from `a/b` meets the entry of
    // `a`.
    for (const PathKeyTree::NodeId id : entry_nodes) {
        // A folder already looked at had all its own ancestors looked at too.
        for (PathKeyTree::NodeId folder = tree[id].parent; folder != PathKeyTree::root && !tree[folder].looked_at;
             folder = tree[folder].parent) {
            if (tree[folder].entry != PathKeyTree::none) return fail(std::string(kFileAndFolder));
            // Spares shared folders a second climb: once `a/b/c` has marked `a/b` and `a`, `a/b/d`
            // stops at `a/b`.
            tree[folder].looked_at = true;
        }
    }

    const std::string_view executable = client_executable_path(platform);
    for (const FileEntry& entry : manifest.files) {
        // Compared as written, not by key. A link at this path does not count as the executable.
        if (entry.path == executable && !entry.link) return {};
    }
    return fail(std::string(kNoExecutable));
}

// The installed record is this text, and its read limit is derived from how large the text can
// get. A change that lengthens the output must keep written_manifest_max_bytes in step, or a later
// run could refuse its own record.
std::string write_manifest(const Manifest& manifest) {
    json::Writer out;
    // An estimate that saves regrowth, not a limit: 1000 entries reserve 200,256 bytes.
    out.reserve(256 + manifest.files.size() * 200);
    out.begin_object();
    out.key("schema_version").number(manifest.schema_version);
    out.key("platform").string(manifest.platform);
    out.key("version").string(manifest.version);
    out.key("files").begin_array();
    for (const FileEntry& entry : manifest.files) {
        out.begin_object();
        out.key("path").string(entry.path);
        out.key("size").number(entry.size);
        out.key("sha256").string(entry.sha256);
        // `executable` and `link` are written for each entry, even when false or null, whereas an
        // absent `bootstrap` is left out altogether.
        out.key("executable").boolean(entry.executable);
        out.key("link");
        if (entry.link) {
            out.string(*entry.link);
        } else {
            out.null();
        }
        out.end_object();
    }
    out.end_array();
    if (manifest.bootstrap) {
        out.key("bootstrap").begin_object();
        out.key("path").string(manifest.bootstrap->path);
        out.key("size").number(manifest.bootstrap->size);
        out.key("sha256").string(manifest.bootstrap->sha256);
        out.end_object();
    }
    out.end_object();
    return out.take();
}

}  // namespace ostmere
