#pragma once
// What an update check does and how its end is shown: the one policy behind
// the window's update worker and Play and the terminal's `update`, `repair`
// and `play`. Without an update server (local mode) a check only tests that
// the client is present; with one it is an update run.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/phase.h"
#include "updater/progress.h"
#include "updater/update_run.h"
#include "updater/warning_sink.h"

namespace ostmere {

// Why a check runs.
enum class CheckKind {
    check,          // the first check, "Reintentar", `update`
    repair,         // a repair run: every file by its full hash
    before_launch,  // the last check before the client starts
};

// The detail shown while the check starts: "Buscando actualizaciones",
// "Verificando y reparando todos los archivos", "Comprobando la última versión
// antes de abrir Tessil".
[[nodiscard]] std::string_view check_opening_detail(CheckKind kind);

// The update run a check calls when an update server is configured; tests
// pass a stand-in.
using RunUpdateFunction = Result<std::string> (*)(const UpdateRunOptions&);

struct CheckOptions {
    std::filesystem::path client_folder;
    std::optional<std::string> update_url;                // absent: local mode
    const std::atomic<bool>* cancel_requested = nullptr;  // read only
    bool repair = false;
    ProgressSink* progress = nullptr;  // the run's progress; local mode sends none
    // With a server and not empty: sent first as "checking" progress, for a
    // front end that shows the start only through its progress.
    std::string_view opening_detail;
    DownloadSettings downloads{};  // passed to the run unchecked
    RateLimit* rate_limit = nullptr;  // the caller's live cap, passed to the run (update_run.h)
    WarningSink* warnings = nullptr;  // the run's warnings; null: dropped
    std::string trusted_keys{};  // the OSTMERE_TRUSTED_KEYS setting
};

// Runs one check on the calling thread. Local mode: "Local" when
// `client_present` holds for the folder, else the failure "No se encontró el
// cliente Tessil en la carpeta de instalación". With a server: `run` with the
// folder, the URL, the cancel flag, the repair flag, the progress sink, the
// download settings and the warning sink; its version or its error.
[[nodiscard]] Result<std::string> run_check(const CheckOptions& options, RunUpdateFunction run);

// How a finished check is shown.
enum class CheckOutcome {
    ready,    // the client is present: `version` is the run's text
    missing,  // the run ended well but the client is not present
    failed,   // the run's error
};

struct CheckVerdict {
    CheckOutcome outcome = CheckOutcome::failed;
    std::string detail;   // "Cliente actualizado", "El build publicado está incompleto", or the error text
    std::string version;  // ready only
    std::string cause;    // failed only: the error's cause, for logs and --verbose; never on the page
};

// Judges a check's end: a failure stays the failure with its text and cause; a success
// is ready when `client_present` holds for the folder now, else missing (the
// run's text is then dropped). Reads the folder; changes nothing.
[[nodiscard]] CheckVerdict judge_check(Result<std::string> outcome, const std::filesystem::path& client_folder);

// "ready", "missing" or "error".
[[nodiscard]] Phase verdict_phase(CheckOutcome outcome);

}  // namespace ostmere
