#pragma once
// The verification cache `.ostmere-verified.json`: for each client path, the
// SHA-256 last proved for the file and the file's stamp at that moment. A file
// whose stamp is unchanged and whose manifest hash is the proved one is taken
// as verified without reading it. A cache whose audit time is 24 hours old or
// more, or lies in the future, is thrown away when loaded.
//
// One VerificationCache belongs to one update run and is used by the run's
// thread only; the install lock keeps two runs from saving at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/file_status.h"
#include "updater/manifest/manifest.h"

namespace ostmere {

// A file's identity: size and three file times, all taken without following
// links.
struct Stamp {
    std::uint64_t size = 0;
    Nanoseconds128 modified = 0;           // ns since 1970
    Nanoseconds128 created = 0;            // birth time, ns since 1970; 0 when unknown or before 1970
    std::array<std::int64_t, 2> changed{};  // status-change time exactly as given: [s, ns]
    friend bool operator==(const Stamp&, const Stamp&) = default;
};

// Hashes are kept in place, not as strings: a large client has tens of
// thousands of entries, and every allocation of a load costs.
inline constexpr std::size_t sha256_hex_length = 64;

struct Verified {
    std::array<char, sha256_hex_length> sha256{};  // the hash proved for the file, as its text
    Stamp stamp;                                   // the file's stamp when it was proved

    Verified() = default;
    // `sha256_hex` must be sha256_hex_length characters long (a manifest's
    // hashes are).
    Verified(std::string_view sha256_hex, const Stamp& stamp);
    [[nodiscard]] std::string_view sha256_text() const { return {sha256.data(), sha256.size()}; }
    friend bool operator==(const Verified&, const Verified&) = default;
};

// The map of a cache: client path to Verified. The entries lie in one array
// in the order they were added (a loaded cache: the file's order, which is
// the manifest's), found through an open-addressing table of their positions;
// the path texts live in blocks that the map owns. So a load allocates no
// node per entry, and a scan in manifest order reads the entries in order.
// Views given out stay valid until the map is destroyed or assigned to, even
// across moves; pointers to entries, until the next change.
class VerifiedFiles {
public:
    struct Item {
        std::string_view path;
        Verified verified;
    };
    using const_iterator = std::vector<Item>::const_iterator;

    VerifiedFiles() = default;
    VerifiedFiles(const VerifiedFiles& other);
    VerifiedFiles& operator=(const VerifiedFiles& other);
    VerifiedFiles(VerifiedFiles&& other) noexcept;
    VerifiedFiles& operator=(VerifiedFiles&& other) noexcept;
    ~VerifiedFiles() = default;

    [[nodiscard]] std::size_t size() const { return items_.size(); }
    [[nodiscard]] bool empty() const { return items_.empty(); }
    // In the order the entries were added.
    [[nodiscard]] const_iterator begin() const { return items_.begin(); }
    [[nodiscard]] const_iterator end() const { return items_.end(); }
    [[nodiscard]] bool contains(std::string_view path) const { return find(path) != nullptr; }
    // The entry of `path`, or null.
    [[nodiscard]] const Verified* find(std::string_view path) const;

    // Room for `count` entries without moving them.
    void reserve(std::size_t count);
    // The entry of `path`, added as Verified{} when absent; true when added.
    std::pair<Verified*, bool> try_emplace(std::string_view path);
    Verified& operator[](std::string_view path) { return *try_emplace(path).first; }
    void insert_or_assign(std::string_view path, const Verified& verified) { (*this)[path] = verified; }
    // Removes the entries whose path `keep` refuses; the others keep their
    // order. The texts of removed paths stay in the blocks until the map goes.
    template <class Keep>
    void keep_if(Keep&& keep) {
        std::erase_if(items_, [&](const Item& item) { return !keep(item.path); });
        rebuild_slots(slots_.size());
    }

    // Equal entries, in any order.
    friend bool operator==(const VerifiedFiles& left, const VerifiedFiles& right);

private:
    static constexpr std::uint32_t no_item = UINT32_MAX;

    // The slot that holds `path`'s position, or the empty slot where it goes.
    [[nodiscard]] std::size_t slot_of(std::string_view path) const;
    // Makes `slot_count` slots (a power of two) and enters every item.
    void rebuild_slots(std::size_t slot_count);
    // A copy of `path` in the blocks.
    std::string_view store(std::string_view path);

    std::vector<Item> items_;
    std::vector<std::uint32_t> slots_;  // positions in items_, or no_item; at most half are used
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;  // the unused end of the last block
    std::size_t room_ = 0;  // bytes at free_
};

struct VerificationCache {
    VerifiedFiles files;        // keyed by the manifest's `path` text
    std::uint64_t audited = 0;  // seconds since 1970 of the first save of a cache that started empty
    bool changed = false;       // set by every change since loading
};

// Larger cache files are not read.
inline constexpr std::uint64_t verification_cache_max_bytes = 33'554'432;
// A cache audited this many seconds ago or earlier is expired.
inline constexpr std::uint64_t verification_cache_lifetime_seconds = 86'400;

// The current time in whole seconds since 1970 (0 for a clock before 1970).
[[nodiscard]] std::uint64_t unix_seconds_now();

// The stamp of a regular file; nothing for any other kind, or when the
// modification time lies before 1970 or has an invalid nanosecond count.
[[nodiscard]] std::optional<Stamp> stamp_of(const FileStatus& status);

// The cache to use in this run. Never fails: a repair run, a missing, non-
// regular, oversized, unreadable, malformed, expired or future-dated file
// each give the empty cache. `now` is seconds since 1970.
[[nodiscard]] VerificationCache load_verification_cache(const std::filesystem::path& client_folder, bool repair,
                                                        std::uint64_t now);
[[nodiscard]] VerificationCache load_verification_cache(const std::filesystem::path& client_folder, bool repair);

// True when the cache proved `entry.sha256` for `entry.path` and the file's
// current stamp (from `status`, taken without following links) is the stamp
// it had then.
[[nodiscard]] bool cache_trusts(const VerificationCache& cache, const FileEntry& entry, const FileStatus& status);

// Records that the file described by `status` holds `entry.sha256`. Does
// nothing for a file without a stamp or when the cache already trusts it.
void cache_record(VerificationCache& cache, const FileEntry& entry, const FileStatus& status);

// Writes the cache when it changed (a cache that was never saved gets
// `audited` = now first, which counts as a change), keeping only the paths of
// `entries`: to `.ostmere-verified.tmp`, synchronised, then renamed over
// `.ostmere-verified.json`, and the client folder synchronised
// (platform/atomic_file.h). Fails with "Caché de verificación inválida" when
// either path is a folder, a link or another non-regular file; otherwise with
// the system's error, which up to the rename leaves the old cache file as it
// was and no temporary.
[[nodiscard]] Result<void> save_verification_cache(VerificationCache& cache,
                                                   const std::filesystem::path& client_folder,
                                                   std::span<const FileEntry> entries, std::uint64_t now);
[[nodiscard]] Result<void> save_verification_cache(VerificationCache& cache,
                                                   const std::filesystem::path& client_folder,
                                                   std::span<const FileEntry> entries);

// The file format. Writing is compact JSON with the keys in the order
// audited, files; sha256, stamp; size, modified, created, changed; the files
// sorted by path here, in manifest order when saved. Reading
// also accepts the array form of every record and skips unknown keys; a
// missing or repeated key fails with the JSON reader's text. `changed` is
// false in the result.
[[nodiscard]] std::string write_verification_cache(const VerificationCache& cache);
[[nodiscard]] Result<VerificationCache> read_verification_cache(std::string_view json);

}  // namespace ostmere
