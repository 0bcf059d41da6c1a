#include "cli/cli_arguments.h"

namespace ostmere {

namespace {

constexpr std::string_view verbose_option = "--verbose";

CliCommand command_named(std::string_view word) {
    if (word == "update") return CliCommand::update;
    if (word == "repair") return CliCommand::repair;
    if (word == "play") return CliCommand::play;
    if (word == "status") return CliCommand::status;
    if (word == "--help" || word == "-h") return CliCommand::help;
    if (word == "--version") return CliCommand::version;
    return CliCommand::usage_error;
}

bool takes_verbose(CliCommand command) {
    return command == CliCommand::update || command == CliCommand::repair || command == CliCommand::play;
}

}  // namespace

CliInvocation parse_cli_arguments(std::span<const std::string_view> arguments) {
    if (arguments.size() == 1) return CliInvocation{.command = command_named(arguments.front()), .verbose = false};
    if (arguments.size() != 2) return CliInvocation{};
    // "--verbose" on either side of the command word, once.
    const bool first = arguments[0] == verbose_option;
    const bool second = arguments[1] == verbose_option;
    if (first == second) return CliInvocation{};
    const CliCommand command = command_named(arguments[first ? 1 : 0]);
    if (!takes_verbose(command)) return CliInvocation{};
    return CliInvocation{.command = command, .verbose = true};
}

std::string_view cli_usage() {
    return "Usage: ostmere-launcher [update | repair | play] [--verbose]\n"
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
           "  --verbose  with update, repair or play: print the technical cause of an error\n"
           "             or warning (the network library's or the system's code and text)\n"
           "             on the line above it\n"
           "\n"
           "Settings: OSTMERE_UPDATE_URL (update server; blank: no server), OSTMERE_GAME_DIR (client folder).\n"
           "Exit status: 0 done; 1 failed (the reason is the last line on stderr); 2 bad usage;\n"
           "3 (update, repair) the update ended but the published build is incomplete.\n";
}

}  // namespace ostmere
