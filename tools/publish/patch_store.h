#pragma once
// The patches a publish writes with `--patches-from N`, as
// "patches/<from>-<to>" (updater/patches/patch_plan.h): for each file of the
// new build whose content the same path had otherwise in one of the last N
// published builds (their manifests, read from the history, history.h), a
// patch from that content, made from the old object in objects/
// (patch_maker.h). A patch is listed on the file's entry only when it is
// smaller than the file's whole object; files (old or new) above 2 GiB get
// none. Patches are made on every core, one file per job, as many side by
// side as fit in the memory the largest patch needs alone (memory_budget.h).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/manifest/manifest.h"

namespace ostmere {

// One patch a publish may make: for manifest entry `entry`, from the content
// `from` of `from_size` bytes.
struct PatchCandidate {
    std::size_t entry = 0;
    std::string from;
    std::uint64_t from_size = 0;
    friend bool operator==(const PatchCandidate&, const PatchCandidate&) = default;
};

// The candidates from the newest `builds` entries of the history of
// `platform`, newest build first for each entry, each `from` once per entry.
// Errors: the system's; "not a manifest: <path>: <reason>" for a history
// entry that does not read as one.
[[nodiscard]] Result<std::vector<PatchCandidate>> patch_candidates(const std::filesystem::path& server_folder,
                                                                   const std::string& platform,
                                                                   const Manifest& manifest, std::uint64_t builds);

struct PatchSummary {
    std::uint64_t listed = 0;        // patches named in the manifest
    std::uint64_t new_patches = 0;   // of those, made by this publish
    std::uint64_t listed_bytes = 0;  // their stored bytes
    std::uint64_t not_smaller = 0;   // made, but not smaller than the object: not kept
    std::uint64_t no_base = 0;       // the old content is no longer in objects/
};

// Makes the candidates' patches (a patch already in patches/ is kept as it
// is: its name says what it decodes to) and lists the kept ones on
// `manifest`'s entries, in candidate order. Each new patch is written under
// a temporary name, synced and renamed; the folder is synced once after the
// last. Errors: the system's, patch_maker's.
[[nodiscard]] Result<PatchSummary> write_patches(const std::filesystem::path& server_folder, Manifest& manifest,
                                                 const std::vector<PatchCandidate>& candidates);

}  // namespace ostmere
