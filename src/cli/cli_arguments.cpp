#include "cli/cli_arguments.h"

namespace ostmere {

namespace {

constexpr std::string_view limit_rate_option = "--limit-rate";
constexpr std::string_view verbose_option = "--verbose";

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

CliInvocation parse_cli_arguments(std::span<const std::string_view> arguments) {
    const CliInvocation usage_error{};
    CliInvocation invocation;
    bool has_command = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view word = arguments[i];
        std::optional<std::string_view> rate;
        if (word == limit_rate_option) {
            if (i + 1 == arguments.size()) return usage_error;
            rate = arguments[++i];
        } else if (word.starts_with(limit_rate_option) && word.size() > limit_rate_option.size() &&
                   word[limit_rate_option.size()] == '=') {
            rate = word.substr(limit_rate_option.size() + 1);
        }
        if (rate) {
            if (invocation.limit_rate) return usage_error;
            invocation.limit_rate = std::string(*rate);
            continue;
        }
        if (word == verbose_option) {
            if (invocation.verbose) return usage_error;
            invocation.verbose = true;
            continue;
        }
        const std::optional<CliCommand> command = command_of(word);
        if (!command || has_command) return usage_error;
        invocation.command = *command;
        has_command = true;
    }
    if (!has_command) return usage_error;
    if ((invocation.limit_rate || invocation.verbose) && !takes_run_options(invocation.command)) return usage_error;
    return invocation;
}

std::string_view cli_usage() {
    return "Usage: ostmere-launcher [update | repair | play] [--limit-rate RATE] [--verbose]\n"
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
           "  --verbose  with update, repair or play: print the technical cause of an error\n"
           "             or warning (the network library's or the system's code and text)\n"
           "             on the line above it\n"
           "\n"
           "Settings: OSTMERE_UPDATE_URL (update server; blank: no server), OSTMERE_GAME_DIR (client folder),\n"
           "OSTMERE_MAX_RATE (download cap, as --limit-rate), OSTMERE_MIRRORS (base URLs, separated by\n"
           "spaces, asked for downloads before the update server).\n"
           "Exit status: 0 done; 1 failed (the reason is the last line on stderr); 2 bad usage;\n"
           "3 (update, repair) the update ended but the published build is incomplete.\n";
}

}  // namespace ostmere
