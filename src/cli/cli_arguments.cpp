/*
 * Turns the words after the program name into one CliInvocation in a single pass from left to
 * right, and holds the usage text. Each word is offered to the options that take a value, then to
 * --verbose, then to the command words; a word that none of them takes ends the parse with a usage
 * error. Rules that depend on the whole line, such as a missing command or an option that does not
 * go with the command, wait until after the loop, because options may stand before the command
 * word. Values are copied into the result's own strings.
 */
#include "cli/cli_arguments.h"

namespace ostmere {

namespace {

constexpr std::string_view limit_rate_option = "--limit-rate";
constexpr std::string_view verbose_option = "--verbose";
constexpr std::string_view progress_option = "--progress";
constexpr std::string_view seed_folder_option = "--seed-folder";

// The value of `option` in `arguments[i]`, as "--option VALUE" (which takes
// the next word too) or "--option=VALUE"; nothing when the word is another.
// An "--option" without its value is a usage error.
struct OptionValue {
    // True with an empty `value` means the option was the last word. False means the word is
    // something else and the caller's index has not moved.
    bool matched = false;
    std::optional<std::string_view> value;
};

// Moves `i` only for the two-word form, so that the caller's own ++i then steps past the value.
// With "--limit-rate", "2M", "play" and i = 0 it returns "2M" and leaves i at 1, and the loop goes
// on at "play". `i` must be a valid index on entry.
OptionValue option_value(std::string_view option, std::span<const std::string_view> arguments, std::size_t& i) {
    const std::string_view word = arguments[i];
    if (word == option) {
        if (i + 1 == arguments.size()) return {true, std::nullopt};
        // The next word is the value whatever it looks like: "--limit-rate --verbose" gives the
        // value "--verbose" and does not turn verbose on.
        return {true, arguments[++i]};
    }
    // The size test must come before the index, and the '=' test keeps a longer word such as
    // "--progressive" from matching. "--progress=json" is cut after 11 characters to "json";
    // "--progress=" gives an empty value, not a missing one.
    if (word.starts_with(option) && word.size() > option.size() && word[option.size()] == '=') {
        return {true, word.substr(option.size() + 1)};
    }
    return {};
}

// Exact and case-sensitive: "JSON" or an empty word gives nothing, which the parser reports as a
// usage error.
std::optional<ProgressFormat> progress_format_of(std::string_view word) {
    if (word == "text") return ProgressFormat::text;
    if (word == "json") return ProgressFormat::json;
    return std::nullopt;
}

// Gives nothing for a word that is no command; the parser then chooses the message. It does not
// return usage_error itself.
std::optional<CliCommand> command_of(std::string_view word) {
    if (word == "update") return CliCommand::update;
    if (word == "repair") return CliCommand::repair;
    if (word == "play") return CliCommand::play;
    if (word == "status") return CliCommand::status;
    if (word == "--help" || word == "-h") return CliCommand::help;
    if (word == "--version") return CliCommand::version;
    return std::nullopt;
}

// The commands that run an update check: the only ones a rate cap or a cause
// can matter to.
bool takes_run_options(CliCommand command) {
    return command == CliCommand::update || command == CliCommand::repair || command == CliCommand::play;
}

}  // namespace

// Returns at the first problem met, so "--bad status update" reports the unknown option and not
// the second command. The checks after the loop run only when every word has been accepted.
CliInvocation parse_cli_arguments(std::span<const std::string_view> arguments) {
    // Builds a fresh invocation, so options accepted before the error do not show in the result:
    // only the command and the problem are set.
    const auto usage_error = [](std::string problem) {
        return CliInvocation{.command = CliCommand::usage_error, .problem = std::move(problem)};
    };
    CliInvocation invocation;
    // The command as it was typed, for messages ("-h" stays "-h"). It also marks that a command
    // was seen.
    std::optional<std::string_view> command_word;
    // Needed because an explicit "--progress text" leaves the same value as the default; without
    // the flag a second --progress, or one beside `status`, would go unnoticed.
    bool has_progress = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view word = arguments[i];
        if (const OptionValue rate = option_value(limit_rate_option, arguments, i); rate.matched) {
            if (!rate.value) return usage_error("--limit-rate needs a value");
            // The filled optional doubles as the mark that the option was given, so an empty
            // "--limit-rate=" counts as the first one too.
            if (invocation.limit_rate) return usage_error("--limit-rate given twice");
            invocation.limit_rate = std::string(*rate.value);
            continue;
        }
        if (const OptionValue folder = option_value(seed_folder_option, arguments, i); folder.matched) {
            // An empty folder is refused here, whereas an empty rate or any other rate text is
            // passed on unchecked.
            if (!folder.value || folder.value->empty()) return usage_error("--seed-folder needs a folder");
            invocation.seed_folders.emplace_back(*folder.value);
            continue;
        }
        if (const OptionValue format = option_value(progress_option, arguments, i); format.matched) {
            if (!format.value) return usage_error("--progress needs a value: text or json");
            const std::optional<ProgressFormat> chosen = progress_format_of(*format.value);
            // Judged before the repeat, so "--progress=text --progress=xml" complains about xml
            // and not about the second option.
            if (!chosen) return usage_error("--progress takes text or json, not " + std::string(*format.value));
            if (has_progress) return usage_error("--progress given twice");
            invocation.progress = *chosen;
            has_progress = true;
            continue;
        }
        // The whole word is compared, so "--verbose=1" falls through to "unknown option".
        if (word == verbose_option) {
            if (invocation.verbose) return usage_error("--verbose given twice");
            invocation.verbose = true;
            continue;
        }
        const std::optional<CliCommand> command = command_of(word);
        if (!command) {
            // Tested first because "unknown command " followed by nothing would not tell the user
            // what is wrong.
            if (word.empty()) return usage_error("an empty argument");
            if (word.starts_with('-')) return usage_error("unknown option " + std::string(word));
            return usage_error("unknown command " + std::string(word));
        }
        // Repeating the same command is refused too: "update update" is an error.
        if (command_word) {
            return usage_error("one command at a time, not " + std::string(*command_word) + " and " +
                               std::string(word));
        }
        invocation.command = *command;
        command_word = word;
    }
    if (!command_word) return usage_error("no command: update, repair, play or status");
    // Also refuses the options beside help and version: "--help --verbose" is a usage error.
    if ((invocation.limit_rate || invocation.verbose || has_progress) && !takes_run_options(invocation.command)) {
        return usage_error("--limit-rate, --progress and --verbose go only with update, repair or play, not " +
                           std::string(*command_word));
    }
    if (!invocation.seed_folders.empty() && !takes_run_options(invocation.command)) {
        return usage_error("--seed-folder goes only with update, repair or play, not " + std::string(*command_word));
    }
    return invocation;
}

// The view is of a string literal, so it stays valid for the whole run and callers need not copy
// it.
std::string_view cli_usage() {
    return "Usage: ostmere-launcher [update | repair | play] [--limit-rate RATE] [--seed-folder DIR]...\n"
           "                        [--progress=json] [--verbose]\n"
           "       ostmere-launcher [status | --help | --version]\n"
           "\n"
           "Without a command the launcher window opens. The commands run without a window:\n"
           "  update     bring the Tessil client up to date; prints its version\n"
           "  repair     verify every client file by its full hash and fetch what is wrong\n"
           "  play       check for an update, then start Tessil and wait until it ends\n"
           "  status     show the client folder and why it was chosen, the update server,\n"
           "             the installed version, the install lock, an interrupted update,\n"
           "             kept downloads and the free space; changes nothing\n"
           "  -h, --help show this text\n"
           "  --version  show the launcher's version\n"
           "  --limit-rate RATE\n"
           "             cap the download rate of this run in bytes per second, with an\n"
           "             optional K, M or G (1024, 1024², 1024³); 0: no cap. Wins over\n"
           "             OSTMERE_MAX_RATE\n"
           "  --seed-folder DIR\n"
           "             another client folder (a second install, a copy on a USB disk) whose\n"
           "             files are copied by hash instead of downloaded, each checked like a\n"
           "             download; never written. May be given more than once; added to\n"
           "             OSTMERE_SEED_FOLDERS\n"
           "  --progress=json\n"
           "             write progress to stderr as JSON, one object a line: each progress\n"
           "             message {\"phase\",\"detail\",\"done\",\"total\"} (phases checking,\n"
           "             downloading, installing; running once play starts Tessil), each\n"
           "             warning {\"warning\"}, and last the result {\"ok\":true,\"version\"} or\n"
           "             {\"ok\":false,\"error\"}. --progress=text is the default\n"
           "  --verbose  with update, repair or play: print the technical cause of an error\n"
           "             or warning (the network library's or the system's code and text)\n"
           "             on the line above it (with --progress=json: as \"cause\")\n"
           "\n"
           "Settings, from the environment, read at start:\n"
           "  OSTMERE_UPDATE_URL\n"
           "             the update server's base URL (http or https); unset: the built-in\n"
           "             server; empty or blank: local mode, no server at all\n"
           "  OSTMERE_GAME_DIR\n"
           "             the client folder; unset or empty: the launcher's own folder when it\n"
           "             holds the client, else ~/Library/Application Support/Ostmere/client\n"
           "  OSTMERE_MAX_RATE\n"
           "             a download cap, as --limit-rate\n"
           "  OSTMERE_MIRRORS\n"
           "             base URLs, separated by spaces, asked for objects and the initial\n"
           "             package before the update server; a file:// URL names a copy of\n"
           "             the server folder (a USB disk, a shared folder)\n"
           "  OSTMERE_SEED_FOLDERS\n"
           "             client folders, separated by colons, used as --seed-folder\n"
           "  OSTMERE_TRUSTED_KEYS\n"
           "             minisign public keys (the RW... texts), separated by white space,\n"
           "             trusted for manifest signatures besides the built-in ones\n"
           "  http_proxy, https_proxy, all_proxy, no_proxy (or in upper case)\n"
           "             the proxies, as usual\n"
           "Exit status: 0 done; 1 failed (the reason is the last line on stderr, the JSON\n"
           "result with --progress=json); 2 bad usage; 3 (update, repair) the update ended\n"
           "but the published build is incomplete.\n";
}

std::string cli_usage_error_text(std::string_view problem) {
    std::string text = "ostmere-launcher: ";
    text += problem;
    text += '\n';
    text += cli_usage();
    return text;
}

}  // namespace ostmere
