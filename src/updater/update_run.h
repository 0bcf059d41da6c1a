#pragma once
// One update run: brings the client folder to the build the update server
// publishes for this platform, or proves it is already there.

#include <atomic>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "updater/download_settings.h"
#include "updater/install/free_space_rule.h"
#include "updater/progress.h"
#include "updater/transfer/rate_limit.h"
#include "updater/warning_sink.h"

namespace ostmere {

struct UpdateRunOptions {
    std::filesystem::path client_folder;
    std::string update_url;                            // present: local mode never starts a run
    const std::atomic<bool>* cancel_requested = nullptr;  // read only; set by the caller to stop
    bool repair = false;                               // ignore the verification cache
    ProgressSink* progress = nullptr;                  // receives the run's progress; may drop
    FreeSpaceQuery free_space{};                       // empty: the file system's own count
    // The rate cap and the mirrors, as read; the seed folders: other client
    // folders to take content from, read only (a file there is used once its
    // hash is one the run needs, and its copy is checked like a download).
    DownloadSettings downloads{};
    // The caller's cap, which it may change while the run downloads; it
    // stands in for the settings' cap (whose text is still checked). Null:
    // the run makes its own from the settings. Not owned; outlives the run.
    RateLimit* rate_limit = nullptr;
    // Receives the run's warnings: "update cleanup deferred: " and "download
    // cleanup deferred: " + the error. Null: dropped.
    WarningSink* warnings = nullptr;
    // The OSTMERE_TRUSTED_KEYS setting, added to the built-in keys. With no
    // key at all the manifest is not checked.
    std::string trusted_keys{};
};

// Runs on the calling thread (the update worker). Returns the installed build's
// version, or the error whose text the page shows. Never throws.
//
// With a trusted key, a key text that is not a key ends the run with "Clave
// de firma inválida" before anything is touched; the manifest is refused
// unless its signature checks (signed_manifest.h), and a refused manifest
// changes nothing on disk and fetches nothing else; the serial of a run that
// ends in success, an up-to-date run included, becomes the client folder's
// signed record when it is higher than the one there.
//
// A seed folder that is missing or not a folder ends the run with "Carpeta
// de origen local inválida: " + the folder before any request.
[[nodiscard]] Result<std::string> run_update(const UpdateRunOptions& options);

}  // namespace ostmere
