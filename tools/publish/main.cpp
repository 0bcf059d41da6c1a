// ostmere-publish: the command line over publish_build.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_arguments.h"
#include "maintenance_commands.h"
#include "publish.h"
#include "signing_key.h"

namespace {

// The help text, written whole to stdout by --help and to stderr after the problem by usage_error.
// Option names, defaults and limits are spelled out by hand, so a change to the parsing in main or
// to a default in the option structs has to be repeated here.
constexpr std::string_view usage =
    "usage: ostmere-publish [--package] [--platform NAME]\n"
    "                       [--sign-key FILE [--sign-key-password-file FILE | --sign-key-password-fd N]\n"
    "                                        [--serial N] [--force-serial] [--expires-in DAYS]]\n"
    "                       [--chunks [--chunk-size AVG] [--zstd-level N]] [--patches-from N]\n"
    "                       --version TEXT BUILD_DIR SERVER_DIR\n"
    "       ostmere-publish keygen [--force] SECRET_KEY_FILE PUBLIC_KEY_FILE\n"
    "       ostmere-publish gc --keep N [--platform NAME] [--dry-run] SERVER_DIR\n"
    "       ostmere-publish serve-config nginx [--root DIR] [--platform NAME] [--locations-only]\n"
    "\n"
    "Turns the build in BUILD_DIR into the update server layout in SERVER_DIR, in\n"
    "this order: objects/<sha256> for every file; with --chunks, chunks/<sha256>\n"
    "(every file of at least 2 x AVG bytes cut into chunks of about AVG bytes, each\n"
    "stored once as a zstd frame) and chunk-lists/<sha256> (each such file's chunk\n"
    "list, one zstd frame, named in the manifest); with --patches-from N,\n"
    "patches/<from>-<to> (one zstd frame each, over the old content); with\n"
    "--package the initial package packages/<sha256>.zip; manifests/<sha256>, the\n"
    "manifest packed as a zstd frame; v1/<platform>/manifest.json (the same bytes)\n"
    "and, with --sign-key,\n"
    "its signature v1/<platform>/manifest.json.minisig; last v1/<platform>/release.json,\n"
    "which names the packed manifest and carries the signature. A manifest above the\n"
    "32 MiB a launcher reads is refused before anything is written.\n"
    "\n"
    "  --package          also write the initial package and name it in the manifest\n"
    "  --platform NAME    the platform name (default macos-x86_64)\n"
    "  --version TEXT     the build's version text\n"
    "  --sign-key FILE    sign the manifest with this minisign secret key; one encrypted\n"
    "                     with a password (minisign -G without -W) asks for it on the\n"
    "                     terminal, without echo, unless one of these gives it:\n"
    "  --sign-key-password-file FILE\n"
    "                     the password is the first line of FILE\n"
    "  --sign-key-password-fd N\n"
    "                     the password is the first line read from descriptor N\n"
    "  --serial N         the signature's serial (default: the Unix time now, or one above\n"
    "                     the serial SERVER_DIR serves if that is higher); launchers refuse\n"
    "                     a serial below the highest they have accepted, so a serial not\n"
    "                     above the served one is refused\n"
    "  --force-serial     sign with --serial even when it is not above the served serial\n"
    "  --expires-in DAYS  launchers refuse the signature after this many days (default 30)\n"
    "  --chunks           also write chunks and chunk lists, and name the lists in the manifest\n"
    "  --chunk-size AVG   the average chunk size: a power of two from 256 to 16M, K and M\n"
    "                     allowed (default 128K); chunks are AVG/4 to 4 x AVG bytes\n"
    "  --zstd-level N     the zstd level of the chunks, lists and packed manifest, 1 to 22\n"
    "                     (default 3)\n"
    "  --patches-from N   for each file that changed since one of the last N published\n"
    "                     builds, a patch from that build's content of the same path\n"
    "                     (read from objects/), named in the manifest when it is smaller\n"
    "                     than the file; files above 2 GiB get none (default 0: none)\n"
    "  --help, -h         this text\n"
    "\n"
    "keygen writes a new minisign key pair, the secret key unencrypted (mode 0600),\n"
    "making missing folders (mode 0700), and prints the public key text that launchers\n"
    "trust; --force replaces existing files.\n"
    "\n"
    "Every publish also keeps its manifest in v1/<platform>/history/. gc removes the\n"
    "objects, chunks, chunk lists, packages, packed manifests and patches that neither the\n"
    "current manifest, nor the one the release names, nor the newest N history entries\n"
    "of each platform need (with --platform, only that platform's history is trimmed),\n"
    "and the older history entries; names it does not know stay. A platform folder\n"
    "that is a link to a folder counts as the folder it leads to. --dry-run (-n) lists\n"
    "what would go and the bytes it would free.\n"
    "\n"
    "serve-config nginx prints an nginx server block for SERVER_DIR (--root, default\n"
    "/srv/ostmere): objects, chunks, chunk lists, packages and packed manifests cached\n"
    "for a year as immutable, the releases, manifests and signatures (of --platform\n"
    "only, or of all) revalidated on every use; --locations-only prints only what goes\n"
    "inside a server block of your own.\n"
    "\n"
    "Exit status: 0 published (with a warning on stderr when the launcher would\n"
    "find the build incomplete) or key pair written; 1 failed, the reason on stderr;\n"
    "2 bad usage.\n";

// Goes to stderr after a publish that succeeded but whose summary has client_incomplete set. The
// text is fixed and names both requirements whichever one is missing; its paths are literals, so
// they must change together with the rule that sets the flag.
constexpr std::string_view incomplete_warning =
    "ostmere-publish: warning: the launcher will find this build incomplete (\"El build publicado está "
    "incompleto\"): it needs the file Tessil.app/Contents/MacOS/Tessil and the folder "
    "Tessil.app/Contents/Resources/Data holding at least one file (empty folders are not published)\n";

// Prints the problem and then the whole usage text, and returns 2, so a caller can end with
// `return usage_error(...)`. It has the signature of UsageError, which lets main hand it to
// gc_command and serve_config_command. A string_view need not end in a zero byte, hence the
// explicit lengths, which printf wants as int.
int usage_error(std::string_view problem) {
    std::fprintf(stderr, "ostmere-publish: %.*s\n%.*s", static_cast<int>(problem.size()), problem.data(),
                 static_cast<int>(usage.size()), usage.data());
    return 2;
}

// Parses the arguments of `keygen` by itself, sharing nothing with main's option loop: it takes
// one flag and exactly two paths, in any order relative to each other's flag. Returns 0 when the
// pair was written, 1 when generate_key_files failed and 2 for bad usage.
int keygen_command(int argc, char** argv) {
    ostmere::KeygenOptions options;
    std::vector<std::string> files;
    // Starts at 2 because argv[0] is the program and argv[1] the word keygen.
    for (int i = 2; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--force" || argument == "-f") {
            options.force = true;
        } else if (argument.starts_with("-") && argument != "-") {
            // A lone "-" is not an option here, so it falls through and counts as a file name.
            return usage_error("unknown option " + std::string(argument));
        } else {
            files.emplace_back(argument);
        }
    }
    // Counted only after the loop, so one check covers both too few and too many paths. The order
    // decides the roles: the first is the secret key, the second the public key.
    if (files.size() != 2) return usage_error("keygen needs SECRET_KEY_FILE and PUBLIC_KEY_FILE");
    options.secret_key_file = files[0];
    options.public_key_file = files[1];
    auto key = ostmere::generate_key_files(options);
    if (!key) {
        std::fprintf(stderr, "ostmere-publish: %s\n", key.error().message.c_str());
        return 1;
    }
    // The last line is written as an assignment that can be copied as it stands. Of the key
    // itself, the text holds the id and what write_public_key returns; the secret key appears only
    // as the path of its file.
    const std::string text = "key id " + ostmere::key_id_text(key->id) + "\n" + "secret key: " +
                             options.secret_key_file.string() + " (unencrypted: keep it secret)\n" +
                             "public key: " + options.public_key_file.string() + "\n" +
                             "launchers trust it with: OSTMERE_TRUSTED_KEYS=" + ostmere::write_public_key(*key) +
                             "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace

// Hands the sub-commands over first, then reads the publish options in one pass, checks how they
// combine, fills PublishOptions and calls publish_build once. Nothing is published until every
// check has passed, so a usage error leaves SERVER_DIR untouched by this run. Sub-command names
// count only as the first argument: in `--package gc`, gc is a folder name.
int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "keygen") return keygen_command(argc, argv);
    // The arguments after the sub-command's name. The min keeps the start within argv when there
    // is no such name: with argc 1 the span is empty, and with argc 4 it holds argv[2] and
    // argv[3].
    const std::span<char* const> after_command(argv + std::min(argc, 2), argv + argc);
    if (argc > 1 && std::string_view(argv[1]) == "gc") return ostmere::gc_command(after_command, usage_error);
    if (argc > 1 && std::string_view(argv[1]) == "serve-config") {
        return ostmere::serve_config_command(after_command, usage_error);
    }
    ostmere::PublishOptions options;
    // These stay optional until the loop is over, so that the checks below can tell an option that
    // was not given from one given with a default-looking value, whatever order the options came
    // in.
    std::optional<std::string> version;
    std::optional<std::string> sign_key;
    std::optional<std::uint64_t> serial;
    std::optional<std::uint64_t> expires_in_days;
    ostmere::KeyPasswordSource password;
    bool force_serial = false;
    std::optional<std::string> build_folder;
    bool chunks = false;
    std::optional<std::uint64_t> chunk_size;
    std::optional<int> zstd_level;
    std::optional<std::string> server_folder;
    // Options and folders may be mixed freely. An option given twice keeps its last value, and the
    // first bad argument ends the run with status 2.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // "--name VALUE" or "--name=VALUE"; absent when the value is missing.
        auto value_of = [&](std::string_view name) -> std::optional<std::string> {
            // For "--serial=7" the name is 8 characters long, argument[8] is '=' and the value is
            // "7". The size test comes first so that the index stays inside the argument.
            // "--serial=" gives an empty value, not an absent one.
            if (argument.size() > name.size() && argument.starts_with(name) && argument[name.size()] == '=') {
                return std::string(argument.substr(name.size() + 1));
            }
            // Advancing i makes the loop skip the value. The next argument is taken whatever it
            // looks like: in `--version --package` the version text is "--package" and no package
            // is asked for.
            if (i + 1 < argc) return std::string(argv[++i]);
            return std::nullopt;
        };
        // Matches the whole name or the name followed by '='. A plain prefix test would take
        // "--sign-key-password-file" for "--sign-key"; here the character after the prefix is '-',
        // so the branches below can stand in any order. Call value_of only after this has matched,
        // since it may consume the next argument.
        auto names = [&](std::string_view name) {
            return argument == name || (argument.starts_with(name) && argument.size() > name.size() &&
                                        argument[name.size()] == '=');
        };
        // Takes effect as soon as the loop reaches it, before the checks for required options, so
        // `--help` alone succeeds. A bad argument standing before it is still reported first.
        if (argument == "--help" || argument == "-h") {
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            return 0;
        } else if (argument == "--package") {
            // Flags are compared whole, so a form such as "--package=yes" matches no branch and
            // ends as an unknown option.
            options.package = true;
        } else if (argument == "--force-serial") {
            force_serial = true;
        } else if (argument == "--chunks") {
            chunks = true;
        } else if (names("--chunk-size")) {
            auto value = value_of("--chunk-size");
            if (!value) return usage_error("--chunk-size needs a value");
            auto size = ostmere::parse_chunk_size(*value);
            // A value that does not parse is bad usage, status 2, and the parser's own message
            // says why.
            if (!size) return usage_error(size.error().message);
            chunk_size = *size;
        } else if (names("--zstd-level")) {
            auto value = value_of("--zstd-level");
            if (!value) return usage_error("--zstd-level needs a value");
            auto level = ostmere::parse_zstd_level(*value);
            if (!level) return usage_error(level.error().message);
            zstd_level = *level;
        } else if (names("--patches-from")) {
            auto value = value_of("--patches-from");
            if (!value) return usage_error("--patches-from needs a value");
            auto builds = ostmere::whole_number(*value);
            if (!builds) return usage_error("--patches-from needs a whole number of builds, not " + *value);
            // Goes straight into the options, unlike the signing and chunk settings, because it
            // depends on no other option.
            options.patches_from = *builds;
        } else if (names("--platform")) {
            auto value = value_of("--platform");
            if (!value) return usage_error("--platform needs a value");
            options.platform = *value;
        } else if (names("--version")) {
            version = value_of("--version");
            if (!version) return usage_error("--version needs a value");
        } else if (names("--sign-key-password-file")) {
            auto value = value_of("--sign-key-password-file");
            if (!value) return usage_error("--sign-key-password-file needs a value");
            password.file = *value;
        } else if (names("--sign-key-password-fd")) {
            auto value = value_of("--sign-key-password-fd");
            if (!value) return usage_error("--sign-key-password-fd needs a value");
            auto number = ostmere::whole_number(*value);
            // Checked before the cast to int: a number above the largest int would not survive it,
            // so with a 32-bit int 2147483648 is refused here and 2147483647 still passes.
            if (!number || *number > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
                return usage_error("--sign-key-password-fd needs a descriptor number, not " + *value);
            }
            password.descriptor = static_cast<int>(*number);
        } else if (names("--sign-key")) {
            // Only the path is kept at this point; SigningOptions is built after the loop, when
            // the password, serial and expiry that go with it are known.
            sign_key = value_of("--sign-key");
            if (!sign_key) return usage_error("--sign-key needs a value");
        } else if (names("--serial")) {
            auto value = value_of("--serial");
            if (!value) return usage_error("--serial needs a value");
            serial = ostmere::whole_number(*value);
            if (!serial) return usage_error("--serial needs a whole number, not " + *value);
        } else if (names("--expires-in")) {
            auto value = value_of("--expires-in");
            if (!value) return usage_error("--expires-in needs a value");
            expires_in_days = ostmere::whole_number(*value);
            if (!expires_in_days) return usage_error("--expires-in needs a whole number of days, not " + *value);
        } else if (argument.starts_with("-") && argument != "-") {
            // Has to come after the known options and before the folders, or a mistyped option
            // would be taken for BUILD_DIR. "--" is refused here too, while a lone "-" passes on
            // as a folder name.
            return usage_error("unknown option " + std::string(argument));
        } else if (!build_folder) {
            // The first argument that is no option is the build, the second the server folder, and
            // a third is an error.
            build_folder = std::string(argument);
        } else if (!server_folder) {
            server_folder = std::string(argument);
        } else {
            return usage_error("too many arguments");
        }
    }
    if (!version) return usage_error("--version is required");
    // Without a key nothing is signed, so these options would have no effect; refusing them tells
    // the user that the publish would have gone out unsigned.
    if ((serial || expires_in_days || force_serial) && !sign_key) {
        return usage_error("--serial, --force-serial and --expires-in need --sign-key");
    }
    if ((password.file || password.descriptor) && !sign_key) {
        return usage_error("--sign-key-password-file and --sign-key-password-fd need --sign-key");
    }
    // The two are separate fields of KeyPasswordSource, so both can be set at once. Refusing that
    // here spares a silent choice between them.
    if (password.file && password.descriptor) {
        return usage_error("--sign-key-password-file and --sign-key-password-fd exclude each other");
    }
    if (sign_key) {
        // An absent serial is passed on as absent, which leaves the choice of a default to the
        // publishing code. Leaving options.signing unset altogether is what asks for an unsigned
        // publish.
        options.signing =
            ostmere::SigningOptions{.secret_key_file = *sign_key, .password = password, .serial = serial};
        options.signing->force_serial = force_serial;
        // Assigned only when given, so that the default in SigningOptions stays in force
        // otherwise.
        if (expires_in_days) options.signing->expires_in_days = *expires_in_days;
    }
    // Both settings live inside options.chunks, which stays unset without --chunks, so there would
    // be nowhere to put them.
    if ((chunk_size || zstd_level) && !chunks) return usage_error("--chunk-size and --zstd-level need --chunks");
    if (chunks) {
        // Starts from the defaults of ChunkOptions and replaces only what was given: `--chunks
        // --zstd-level 9` changes the level and keeps the default average size.
        options.chunks = ostmere::ChunkOptions{};
        if (chunk_size) options.chunks->avg = *chunk_size;
        if (zstd_level) options.chunks->zstd_level = *zstd_level;
    }
    // The folders fill in order, so a single one given is the build folder and the server folder
    // is what is missing.
    if (!build_folder || !server_folder) return usage_error("BUILD_DIR and SERVER_DIR are required");
    options.version = *version;
    options.build_folder = *build_folder;
    options.server_folder = *server_folder;

    // Everything from here on is a failure of the work, not of the command line: the reason goes
    // to stderr without the usage text, and the status is 1.
    auto summary = ostmere::publish_build(options);
    if (!summary) {
        std::fprintf(stderr, "ostmere-publish: %s\n", summary.error().message.c_str());
        return 1;
    }
    const std::string text = ostmere::describe_summary(*summary);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (summary->client_incomplete) {
        // stdout may be buffered while stderr is not, so without the flush the warning could
        // appear before the summary it belongs to when both go to the same place. The warning
        // leaves the exit status at 0.
        std::fflush(stdout);
        std::fwrite(incomplete_warning.data(), 1, incomplete_warning.size(), stderr);
    }
    return 0;
}
