#pragma once
// Keeping an update server's store small: `ostmere-publish gc` removes the
// objects, chunks, chunk lists, packages, packed manifests and patches that
// no recent manifest needs.
//
// Which manifests count, per platform folder under v1/: the current
// manifest.json and the manifest its release.json names, always, and the
// newest `keep` entries of its history (history.h). Each needs its objects,
// its package, its own packed form manifests/<sha256>, its chunk lists, and
// the chunks those lists name, read from the lists stored on the server. A
// patch patches/<from>-<to> stays while some counted manifest has a file of
// content `to` and some counted manifest (the same or another) one of
// content `from`.
// With `platform` set, only that platform's history is trimmed and every
// other platform keeps all of its entries, since all platforms share one
// store. History entries beyond the newest `keep` go too: the builds they
// describe can no longer be served whole.
//
// A platform folder may be a symbolic link to a folder (publishing follows
// it, and so does the server): its manifest and history count as any other's,
// read and trimmed through the link. Names that lead to one folder count it
// once, and `platform` may be any of them.
//
// Only names the store gives are touched: objects/<64 hex>, chunks/<64 hex>,
// chunk-lists/<64 hex>, manifests/<64 hex>, packages/<64 hex>.zip and
// patches/<64 hex>-<64 hex>, regular files. Anything else there (a publish's leftover "*.partial", a folder, a
// link, a file of the maker's own) is left alone and reported.
//
// Invariant: every manifest left in a history folder, every current
// manifest and every manifest a release names finds all its files, even
// after a power loss in the middle: the history entries go first and their
// folders are synced before the first store file is removed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/manifest/manifest.h"

namespace ostmere {

struct GcOptions {
    std::filesystem::path server_folder;
    std::uint64_t keep = 0;                 // history entries kept per platform, newest first
    std::optional<std::string> platform{};  // only this platform's history is trimmed
    bool dry_run = false;                   // list what would go; remove nothing
};

struct GcFile {
    std::string path;  // relative to the server folder, '/'-separated
    std::uint64_t size = 0;
    friend bool operator==(const GcFile&, const GcFile&) = default;
};

struct GcReport {
    std::vector<GcFile> removed;          // (with dry_run: would be) history entries, then store files, by path
    std::vector<std::string> left_alone;  // "<path> (<why>)", by path
    std::uint64_t freed_bytes = 0;        // the sizes of `removed`
    std::uint64_t kept_files = 0;         // store files that a counted manifest needs
    std::uint64_t manifests = 0;          // distinct manifests counted: current ones and kept history entries
};

// The store files `manifest` needs that it names itself, as paths relative to
// the server folder: objects, inline chunks, chunk lists and the package
// (not its own packed form, nor the chunks its lists name).
[[nodiscard]] std::vector<std::string> store_files_needed(const Manifest& manifest);

// Takes the server folder's lock (server_lock.h) for its whole length, dry
// run or not. Reads every counted manifest, and every chunk list they name,
// before it removes anything: a manifest, release, packed manifest or list
// that cannot be read or is not what its name says fails the whole run (it
// may name files that must stay), as does a server without any counted
// manifest (it would empty the store). Errors are
// `os_error`s or name the file they are about; files removed before a
// failure stay removed, and none of them was needed.
[[nodiscard]] Result<GcReport> collect_garbage(const GcOptions& options);

// The report for the terminal: one line per file removed (or that would be)
// and per file left alone, then the total.
[[nodiscard]] std::string describe_gc(const GcReport& report, bool dry_run);

}  // namespace ostmere
