// ostmere-publish: the command line over publish_build.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "publish.h"

namespace {

constexpr std::string_view usage =
    "usage: ostmere-publish [--package] [--platform NAME] --version TEXT BUILD_DIR SERVER_DIR\n"
    "\n"
    "Turns the build in BUILD_DIR into the update server layout in SERVER_DIR:\n"
    "objects/<sha256> for every file, v1/<platform>/manifest.json written last,\n"
    "and with --package the initial package packages/<sha256>.zip.\n"
    "\n"
    "  --package        also write the initial package and name it in the manifest\n"
    "  --platform NAME  the platform name (default macos-x86_64)\n"
    "  --version TEXT   the build's version text\n"
    "  --help, -h       this text\n"
    "\n"
    "Exit status: 0 published (with a warning on stderr when the launcher would\n"
    "find the build incomplete); 1 failed, the reason on stderr; 2 bad usage.\n";

constexpr std::string_view incomplete_warning =
    "ostmere-publish: warning: the launcher will find this build incomplete (\"El build publicado está "
    "incompleto\"): it needs the file Tessil.app/Contents/MacOS/Tessil and the folder "
    "Tessil.app/Contents/Resources/Data holding at least one file (empty folders are not published)\n";

int usage_error(std::string_view problem) {
    std::fprintf(stderr, "ostmere-publish: %.*s\n%.*s", static_cast<int>(problem.size()), problem.data(),
                 static_cast<int>(usage.size()), usage.data());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ostmere::PublishOptions options;
    std::optional<std::string> version;
    std::optional<std::string> build_folder;
    std::optional<std::string> server_folder;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // "--name VALUE" or "--name=VALUE"; absent when the value is missing.
        auto value_of = [&](std::string_view name) -> std::optional<std::string> {
            if (argument.size() > name.size() && argument.starts_with(name) && argument[name.size()] == '=') {
                return std::string(argument.substr(name.size() + 1));
            }
            if (i + 1 < argc) return std::string(argv[++i]);
            return std::nullopt;
        };
        auto names = [&](std::string_view name) {
            return argument == name || (argument.starts_with(name) && argument.size() > name.size() &&
                                        argument[name.size()] == '=');
        };
        if (argument == "--help" || argument == "-h") {
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            return 0;
        } else if (argument == "--package") {
            options.package = true;
        } else if (names("--platform")) {
            auto value = value_of("--platform");
            if (!value) return usage_error("--platform needs a value");
            options.platform = *value;
        } else if (names("--version")) {
            version = value_of("--version");
            if (!version) return usage_error("--version needs a value");
        } else if (argument.starts_with("-") && argument != "-") {
            return usage_error("unknown option " + std::string(argument));
        } else if (!build_folder) {
            build_folder = std::string(argument);
        } else if (!server_folder) {
            server_folder = std::string(argument);
        } else {
            return usage_error("too many arguments");
        }
    }
    if (!version) return usage_error("--version is required");
    if (!build_folder || !server_folder) return usage_error("BUILD_DIR and SERVER_DIR are required");
    options.version = *version;
    options.build_folder = *build_folder;
    options.server_folder = *server_folder;

    auto summary = ostmere::publish_build(options);
    if (!summary) {
        std::fprintf(stderr, "ostmere-publish: %s\n", summary.error().message.c_str());
        return 1;
    }
    const std::string text = ostmere::describe_summary(*summary);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (summary->client_incomplete) {
        std::fflush(stdout);
        std::fwrite(incomplete_warning.data(), 1, incomplete_warning.size(), stderr);
    }
    return 0;
}
