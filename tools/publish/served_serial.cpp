/*
 * Finds the highest serial a platform folder serves and picks the serial for the next signed
 * publish from it. Both signature sources, the one inside the release and the separate signature
 * file, go through the same parser, and the larger serial wins. A file that is there but cannot be
 * parsed is an error, not an absence, so a publish stops rather than guess.
 */
#include "served_serial.h"

#include <algorithm>
#include <string>

#include "platform/file.h"
#include "updater/manifest/manifest_signature.h"
#include "updater/manifest/release.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

// The serial is read from the signature's trusted comment; `path` serves only to name the file in
// errors.
Result<std::uint64_t> serial_of_signature(std::string_view text, const fs::path& path) {
    auto signature = read_manifest_signature(text);
    if (!signature) return fail("not a signature file: " + path.string());
    auto terms = read_signed_terms(signature->trusted_comment);
    if (!terms) return fail("no serial and expiry in the trusted comment of " + path.string());
    return terms->serial;
}

}  // namespace

Result<std::optional<std::uint64_t>> served_serial(const fs::path& server_folder, std::string_view platform) {
    std::optional<std::uint64_t> highest;
    // `highest` stays empty until a serial is taken, so a served serial of 0 remains distinct from
    // none.
    auto take = [&](std::uint64_t serial) { highest = std::max(highest.value_or(0), serial); };

    const fs::path release_file = server_folder / release_path(platform);
    auto release_text =
        read_small_file(release_file, ReadFileOptions{.max_bytes = max_release_bytes, .follow_links = false});
    if (!release_text) return fail(release_text.error());
    // Two layers: the outer result holds a read error, the inner optional is empty when there is
    // no file to read.
    if (*release_text) {
        auto release = read_release(**release_text);
        if (!release) return fail("not a release: " + release_file.string() + ": " + release.error().cause);
        // An unsigned release adds no serial, but the signature file below is still consulted.
        if (release->signature) {
            auto serial = serial_of_signature(*release->signature, release_file);
            if (!serial) return fail(serial.error());
            take(*serial);
        }
    }

    const fs::path signature_file = server_folder / "v1" / fs::path(std::string(platform)) / "manifest.json.minisig";
    auto signature_text =
        read_small_file(signature_file, ReadFileOptions{.max_bytes = max_signature_file_bytes, .follow_links = false});
    if (!signature_text) return fail(signature_text.error());
    if (*signature_text) {
        auto serial = serial_of_signature(**signature_text, signature_file);
        if (!serial) return fail(serial.error());
        take(*serial);
    }
    return highest;
}

Result<std::uint64_t> choose_serial(const fs::path& server_folder, std::string_view platform,
                                    std::optional<std::uint64_t> requested, std::uint64_t now, bool force) {
    // Returns before any file is read, so force also works when the served files cannot be parsed.
    if (force) return requested.value_or(now);
    auto served = served_serial(server_folder, platform);
    if (!served) return fail(served.error().message + " (--force-serial publishes without comparing serials)");
    if (!*served) return requested.value_or(now);
    // With now = 1000, a served 900 gives 1000, while a served 1000 gives 1001.
    if (!requested) return std::max(now, **served + 1);
    // An equal serial is refused too: with 1000 served, the lowest accepted request is 1001.
    if (*requested <= **served) {
        const fs::path folder = server_folder / "v1" / fs::path(std::string(platform));
        return fail("the serial " + std::to_string(*requested) + " is not above the serial " +
                    std::to_string(**served) + " that " + folder.string() +
                    " serves: launchers that accepted it would refuse this build (--force-serial publishes it all "
                    "the same)");
    }
    return *requested;
}

}  // namespace ostmere
