#pragma once
// The published description of one build for one platform, and the installed
// record (the same record written back). Reading is strict; validation reports
// the first rule that fails with its fixed message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostmere {

// One piece of a regular file on the chunk route: `size` bytes of the file
// whose SHA-256 is `sha256`, stored on the server as "chunks/<sha256>", one
// zstd frame of `stored` bytes.
struct ChunkRef {
    std::string sha256;  // of the decompressed bytes, 64 lower-case hex
    std::uint64_t size = 0;
    std::uint64_t stored = 0;
    friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

// A file's chunk list stored out of line, as "chunk-lists/<sha256>": one zstd
// frame of `count` records of 40 bytes (updater/chunks/chunk_list.h) whose
// decompressed bytes have the SHA-256 `sha256`; `stored` is the frame's length.
struct ChunkListRef {
    std::string sha256;
    std::uint64_t count = 0;
    std::uint64_t stored = 0;
    friend bool operator==(const ChunkListRef&, const ChunkListRef&) = default;
};

// A patch that turns the file whose SHA-256 is `from` (`from_size` bytes)
// into the entry's content: one zstd frame of `stored` bytes, compressed with
// that whole file as its prefix, served as "patches/<from>-<entry sha256>".
struct PatchRef {
    std::string from;  // 64 lower-case hex
    std::uint64_t from_size = 0;
    std::uint64_t stored = 0;
    friend bool operator==(const PatchRef&, const PatchRef&) = default;
};

// The largest file a patch may start from: the decoder's window (log 31).
inline constexpr std::uint64_t patch_from_max_bytes = 2'147'483'648;

// The bounds both sides cut files with (see updater/chunks/chunker.h).
struct Chunking {
    std::uint64_t min = 0;
    std::uint64_t avg = 0;
    std::uint64_t max = 0;
    friend bool operator==(const Chunking&, const Chunking&) = default;
};

struct FileEntry {
    std::string path;                 // client path, '/'-separated
    std::uint64_t size = 0;           // bytes; for a link, the byte length of the link text
    std::string sha256;               // 64 lower-case hex; for a link, of the link text
    bool executable = false;          // 0755 instead of 0644
    std::optional<std::string> link;  // present: a symbolic link with exactly this target
    // The file's chunks in order, joined they are the file; empty: no list (the
    // file travels only as a whole object). Published only: the installed
    // record never holds them, and the up-to-date test does not compare them.
    std::vector<ChunkRef> chunks{};
    // The document had a "chunks" key, even an empty array: a file of size 0
    // must have none. Set by read_manifest only; never written.
    bool chunks_key = false;
    // The chunk list out of line, in place of `chunks`: published only, like
    // `chunks`. A run that fetches the entry may read the list into `chunks`.
    std::optional<ChunkListRef> chunk_list{};
    // Patches from earlier contents: published only, like `chunks`.
    std::vector<PatchRef> patches{};

    bool has_chunk_list() const { return chunks_key || !chunks.empty() || chunk_list.has_value(); }
    bool is_link() const { return link.has_value(); }
    friend bool operator==(const FileEntry& a, const FileEntry& b) {
        return a.path == b.path && a.size == b.size && a.sha256 == b.sha256 && a.executable == b.executable &&
               a.link == b.link && a.chunks == b.chunks && a.chunk_list == b.chunk_list &&
               a.patches == b.patches;
    }
};

struct Package {
    std::string path;  // "packages/<sha256>.zip", relative to the update base URL
    std::uint64_t size = 0;
    std::string sha256;
    friend bool operator==(const Package&, const Package&) = default;
};

struct Manifest {
    std::uint32_t schema_version = 0;
    std::string platform;
    std::string version;
    std::vector<FileEntry> files;
    std::optional<Package> bootstrap;
    std::optional<Chunking> chunking{};  // present whenever an entry has a chunk list
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Reads one JSON document. Errors carry the reader's text with the suffix
// " at line L column C".
[[nodiscard]] Result<Manifest> read_manifest(std::string_view json);

// Checks every rule for the given platform name; the first failure is returned.
// The chunk route's rules come last, after every rule of the plain manifest,
// so a manifest that breaks one of those reports the same message as it would
// without chunk lists: first `chunking` (avg a power of two, 64 <= min < avg <
// max <= 64 MiB), then, entry by entry in list order, its chunk list (none on
// a link, nor without `chunking`; each chunk's hash 64 lower-case hex, size
// 1..max, stored at least 1; the sizes add up to the entry's size) and its
// list out of line (not beside `chunks`; a 64 lower-case hex hash, a count
// from ceil(size / max) to size, stored at least 1); a file of size 0 has
// neither key, not even an empty `chunks`. Any of these gives "Lista de
// fragmentos inválida". Then, entry by entry, its patches: none on a link or
// an entry of size 0; `from` 64 lower-case hex and never the entry's own
// sha256, no two with the same `from`; `from_size` from 1 to
// patch_from_max_bytes; `stored` at least 1. Any of these gives "Lista de
// parches inválida".
// Paths are compared by their to_lower_key, which ignores letter case and
// Unicode normalisation as the client's volumes do; link texts are followed
// through the other link entries as the file system will (LinkChains).
// Linear in the number of entries and the lengths of their paths and link texts.
[[nodiscard]] Result<void> validate_manifest(const Manifest& manifest, std::string_view platform);

// One entry's chunk rules, as validate_manifest applies them: for a list
// fetched from out of line, once its records are in `chunks` and its
// `chunk_list` is cleared. Errors: "Lista de fragmentos inválida".
[[nodiscard]] Result<void> validate_entry_chunks(const FileEntry& entry, const Chunking& chunking);

// The compact JSON form: the installed record's exact bytes. Chunk lists and
// `chunking` are left out: they describe the server, not the installed build.
[[nodiscard]] std::string write_manifest(const Manifest& manifest);

// The compact JSON form the publisher serves: write_manifest's keys plus
// "chunks" on every entry with a chunk list, "chunk_list" on every entry with
// one out of line, "patches" on every entry with patches, and "chunking" when
// present.
[[nodiscard]] std::string write_published_manifest(const Manifest& manifest);

// How much longer write_manifest's output can be than the document a manifest
// was read from. The written form has every key of every record, so a short
// document grows: a file entry in its smallest accepted form, the array
// ["a",0,"<64 hex>"] (74 bytes and a comma before the next), is written with
// all five keys, 54 bytes more; the manifest's own keys and the package's add
// at most 81 bytes to the smallest top level, [1,"p","v",[...],[path,size,sha]].
// Nothing else gets longer: strings are written with no more escapes than the
// input needed (and a read string is valid UTF-8, so nothing is replaced),
// integers have one decimal form, and white space and unknown keys are dropped.
inline constexpr std::size_t manifest_entry_min_bytes = 75;  // with its comma
inline constexpr std::size_t manifest_entry_growth_bytes = 54;
inline constexpr std::size_t manifest_top_level_growth_bytes = 81;

// The most bytes write_manifest writes for a manifest that read_manifest and
// validate_manifest accept from a document of at most `document_bytes` bytes.
[[nodiscard]] constexpr std::size_t written_manifest_max_bytes(std::size_t document_bytes) {
    const std::size_t most_entries = (document_bytes + 1) / manifest_entry_min_bytes;
    return document_bytes + most_entries * manifest_entry_growth_bytes + manifest_top_level_growth_bytes;
}

}  // namespace ostmere
