/*
 * Runs the gc and serve-config sub-commands. Each one walks its arguments with a CommandArguments
 * reader, fills an options struct, makes one call that does the work or builds the text, and
 * prints the result. Bad usage goes back through the caller's usage_error, whose return value
 * becomes the exit status, while a failed call goes through failed. Required arguments are checked
 * after the loop, so their order is free.
 */
#include "maintenance_commands.h"

#include <cstdio>
#include <optional>
#include <string>

#include "command_arguments.h"
#include "gc.h"
#include "serve_config.h"

namespace ostmere {
namespace {

// Returns the status 1 itself so that a command can end with `return failed(...)`.
int failed(const Error& error) {
    std::fprintf(stderr, "ostmere-publish: %s\n", error.message.c_str());
    return 1;
}

// Writes by length, so a '%' in the text is not read as a format.
void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int gc_command(std::span<char* const> arguments, UsageError usage_error) {
    GcOptions options;
    // Optional so that leaving out --keep differs from giving 0: the check after the loop asks
    // only whether a number was given.
    std::optional<std::uint64_t> keep;
    std::optional<std::string> server_folder;
    CommandArguments reader(arguments);
    while (reader.next()) {
        if (reader.names("--keep")) {
            auto value = reader.value("--keep");
            if (!value) return usage_error("--keep needs a value");
            keep = whole_number(*value);
            if (!keep) return usage_error("--keep needs a whole number, not " + *value);
        } else if (reader.names("--platform")) {
            options.platform = reader.value("--platform");
            if (!options.platform) return usage_error("--platform needs a value");
        } else if (reader.current() == "--dry-run" || reader.current() == "-n") {
            options.dry_run = true;
        } else if (reader.is_option()) {
            // Tested after the known options and before the folder, so a mistyped option is not
            // taken for SERVER_DIR.
            return usage_error("unknown option " + std::string(reader.current()));
        } else if (!server_folder) {
            server_folder = std::string(reader.current());
        } else {
            return usage_error("too many arguments");
        }
    }
    if (!keep) return usage_error("gc needs --keep N");
    if (!server_folder) return usage_error("gc needs SERVER_DIR");
    options.keep = *keep;
    options.server_folder = *server_folder;
    auto report = collect_garbage(options);
    if (!report) return failed(report.error());
    // describe_gc is told about the dry run because the report alone goes to it, without the
    // options.
    print(describe_gc(*report, options.dry_run));
    return 0;
}

int serve_config_command(std::span<char* const> arguments, UsageError usage_error) {
    NginxConfigOptions options;
    std::optional<std::string> server;
    CommandArguments reader(arguments);
    while (reader.next()) {
        if (reader.names("--root")) {
            auto value = reader.value("--root");
            if (!value) return usage_error("--root needs a value");
            options.root = *value;
        } else if (reader.names("--platform")) {
            options.platform = reader.value("--platform");
            if (!options.platform) return usage_error("--platform needs a value");
        } else if (reader.current() == "--locations-only") {
            options.locations_only = true;
        } else if (reader.is_option()) {
            return usage_error("unknown option " + std::string(reader.current()));
        } else if (!server) {
            server = std::string(reader.current());
        } else {
            return usage_error("too many arguments");
        }
    }
    if (!server) return usage_error("serve-config needs the server's name: nginx");
    // The name has to equal nginx exactly, and it is checked before any configuration is built.
    if (*server != "nginx") return usage_error("serve-config knows nginx, not " + *server);
    auto block = nginx_server_block(options);
    if (!block) return failed(block.error());
    print(*block);
    return 0;
}

}  // namespace ostmere
