#pragma once
// The command line of ostmere-launcher's headless sub-commands. Pure text
// functions; safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostmere {

enum class CliCommand {
    update,       // one normal update run (local mode: the presence test)
    repair,       // one repair run
    play,         // the update check, then the client until it ends
    status,       // what the launcher would use and finds, changing nothing
    help,         // usage on stdout ("--help" or "-h")
    version,      // the version line on stdout
    usage_error,  // anything else: usage on stderr
};

// How `update`, `repair` and `play` show their progress on stderr.
enum class ProgressFormat {
    text,  // a live bar on a terminal, one plain line per phase otherwise
    json,  // one JSON object a line, and the result last (cli/json_progress.h)
};

struct CliInvocation {
    CliCommand command = CliCommand::usage_error;
    // The value of `--limit-rate`, unchecked: it takes the place of
    // OSTMERE_MAX_RATE for this run and is judged by the same rule.
    std::optional<std::string> limit_rate{};
    // Each `--seed-folder DIR`, in order: added to OSTMERE_SEED_FOLDERS.
    std::vector<std::string> seed_folders{};
    // "--verbose": the cause of an error or warning is printed on the line
    // above it.
    bool verbose = false;
    // "--progress=json" (or "--progress json"; "text" is the default).
    ProgressFormat progress = ProgressFormat::text;
    // With `usage_error`: what is wrong, one line without its line feed
    // ("unknown option --x"); empty otherwise.
    std::string problem{};
    friend bool operator==(const CliInvocation&, const CliInvocation&) = default;
};

// `arguments` are the words after the program name: exactly one command
// word; `update`, `repair` and `play` may also have `--limit-rate RATE` (or
// `--limit-rate=RATE`), `--progress FORMAT` (or `--progress=FORMAT`, FORMAT
// `text` or `json`) and `--verbose`, each once, and `--seed-folder DIR` (or
// `--seed-folder=DIR`) any number of times, before or after the word.
// Anything else is a usage error, and the first thing found wrong is its
// problem.
[[nodiscard]] CliInvocation parse_cli_arguments(std::span<const std::string_view> arguments);

// The usage text, ending in a line feed.
[[nodiscard]] std::string_view cli_usage();

// What a usage error writes on stderr: "ostmere-launcher: " + the problem on
// a line of its own, then the usage text.
[[nodiscard]] std::string cli_usage_error_text(std::string_view problem);

// "ostmere-launcher 0.1.0"
inline constexpr std::string_view cli_version_line = "ostmere-launcher 0.1.0";

// Exit statuses of the sub-commands.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_bad_usage = 2;
inline constexpr int exit_client_missing = 3;  // the run ended well but the client is not present

}  // namespace ostmere
