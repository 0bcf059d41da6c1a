#pragma once
// The player's two download settings: a cap on the download rate
// (OSTMERE_MAX_RATE, or `--limit-rate` on the command line) and mirrors that
// serve objects and the package ahead of the update server
// (OSTMERE_MIRRORS). Both are kept as read; the update run checks them after
// the update URL and before its first request, so a bad value ends the run
// with its message and nothing is asked of any server.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "updater/settings.h"

namespace ostmere {

struct DownloadSettings {
    std::optional<std::string> max_rate{};  // absent: unset
    std::optional<std::string> mirrors{};   // absent: unset
    // Other client folders whose files a run may copy by hash, read only:
    // OSTMERE_SEED_FOLDERS (colon-separated), then each `--seed-folder`.
    std::vector<std::filesystem::path> seed_folders{};
    friend bool operator==(const DownloadSettings&, const DownloadSettings&) = default;
};

// OSTMERE_MAX_RATE and OSTMERE_MIRRORS as they are, and the folders of
// OSTMERE_SEED_FOLDERS (split by `split_seed_folders`). Reads the
// environment: call it on the main thread before workers start.
[[nodiscard]] DownloadSettings read_download_settings();

// Bytes per second: a whole decimal number, optionally followed by one of
// "K", "M" or "G" (times 1024, 1024² or 1024³). 0 means no cap, and so does
// an absent or empty text. Anything else, a value beyond 64 bits included,
// fails with "Límite de velocidad inválido". Thread-safe.
[[nodiscard]] Result<std::uint64_t> parse_max_rate(std::optional<std::string_view> text);

// Base URLs separated by ASCII white space, each made an update base URL by
// `update_base_url`'s rules; absent or blank: none. Any one that fails those
// rules fails the whole setting with its error, "URL de actualizaciones
// inválida", the cause naming that mirror. Thread-safe.
[[nodiscard]] Result<std::vector<UpdateBaseUrl>> parse_mirrors(std::optional<std::string_view> text);

// The folders of a colon-separated list, in order; empty items are skipped.
// Each is judged by the run (local_content.h: check_seed_folder). Thread-safe.
[[nodiscard]] std::vector<std::filesystem::path> split_seed_folders(std::optional<std::string_view> text);

}  // namespace ostmere
