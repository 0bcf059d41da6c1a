#pragma once
// One patch, as `zstd --patch-from=OLD NEW -o PATCH` makes it: one zstd frame
// of the new file compressed with the whole old file as its prefix
// (ZSTD_CCtx_refPrefix), with the content size and a checksum, so that
// `zstd -d --patch-from=OLD PATCH` and the launcher (updater/patches/
// patch_decoder.h) both decode it.
//
// Memory: both files are read through read-only mappings, the frame is
// written out as it is made, and the level and window are chosen from the
// files' sizes so that libzstd's own state stays within twice the larger
// file: with the two mappings the whole stays within four times the larger
// file. Below 32 MiB files get 64 MiB all the same, which every level fits
// in: a small file's patch costs little, and the largest file of a build
// sets what a publish needs. Thread-safe: each call has its own context.

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace ostmere {

struct PatchSettings {
    int level = 19;
    int window_log = 10;  // covers the old file and the new one, at most 31
    friend bool operator==(const PatchSettings&, const PatchSettings&) = default;
};

// The highest level from 19 down whose compression state fits the budget
// above, with a window that reaches from the end of the new file back to the
// start of the old one (at most 2 GiB).
[[nodiscard]] PatchSettings patch_settings_for(std::uint64_t old_size, std::uint64_t new_size);

// libzstd's estimate of its state for these settings, in bytes.
[[nodiscard]] std::uint64_t patch_state_bytes(const PatchSettings& settings, std::uint64_t old_size,
                                              std::uint64_t new_size);

// What making one patch holds at its peak: libzstd's state for
// patch_settings_for these sizes, and the two files' mappings.
[[nodiscard]] std::uint64_t patch_job_bytes(std::uint64_t old_size, std::uint64_t new_size);

// Writes the patch from `old_file` to `new_file` at `patch_file` (created or
// truncated) and forces it to stable storage, with patch_settings_for their sizes, and returns
// its length. Errors: the system's; "No se pudo crear el parche" with
// libzstd's error name as the cause.
[[nodiscard]] Result<std::uint64_t> make_patch_file(const std::filesystem::path& old_file,
                                                    const std::filesystem::path& new_file,
                                                    const std::filesystem::path& patch_file);

}  // namespace ostmere
