#pragma once
// A maker's signing key for tests: signs manifests in minisign's format with
// a deterministic key, and runs the `minisign` tool when it is installed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/ed25519.h"
#include "updater/manifest/manifest_signature.h"
#include "updater/manifest/trusted_keys.h"

namespace ostmere::test {

class TestSigner {
public:
    // A key whose seed and id derive from `number`: the same number, the same key.
    explicit TestSigner(std::uint8_t number);

    const PublicKey& public_key() const { return public_key_; }
    // The key text a launcher trusts.
    std::string key_text() const { return write_public_key(public_key_); }

    // The signature file of `manifest` with `trusted_comment`.
    std::string sign_with_comment(std::string_view manifest, std::string trusted_comment) const;
    // The same with "serial:<serial> expires:<expires>".
    std::string sign(std::string_view manifest, SignedTerms terms) const;

private:
    Ed25519Seed seed_{};
    PublicKey public_key_{};
};

// An expiry a day after now.
[[nodiscard]] std::uint64_t tomorrow();

// True when the `minisign` program is on the PATH (dev/setup installs it).
[[nodiscard]] bool minisign_installed();

// Runs `command` with /bin/sh, its output and errors into `log`; the exit
// status, or -1 when it did not exit.
int run_shell(const std::string& command, const std::filesystem::path& log);

// `text` quoted for /bin/sh.
[[nodiscard]] std::string shell_quoted(std::string_view text);

}  // namespace ostmere::test
