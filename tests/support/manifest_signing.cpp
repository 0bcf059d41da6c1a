/*
 * Derives a repeatable test key from one byte, signs manifest text with it, and runs shell
 * commands for tests. `sign` writes its terms as the trusted comment and leaves the rest to
 * `sign_with_comment`.
 */
#include "support/manifest_signing.h"

#include <sys/wait.h>

#include <cstdlib>

#include "updater/scan/verification_cache.h"

namespace ostmere::test {

TestSigner::TestSigner(std::uint8_t number) {
    seed_.fill(number);
    // Number 1 gives id bytes of 0xa1; the cast wraps past 0xff, so 0x60 gives 0x00.
    public_key_.id.fill(static_cast<std::uint8_t>(0xa0 + number));
    public_key_.key = ed25519_public_key(seed_);
}

std::string TestSigner::sign_with_comment(std::string_view manifest, std::string trusted_comment) const {
    return write_manifest_signature(sign_manifest(manifest, public_key_.id, seed_, "signature from a test key",
                                                  std::move(trusted_comment)));
}

std::string TestSigner::sign(std::string_view manifest, SignedTerms terms) const {
    return sign_with_comment(manifest, write_signed_terms(terms));
}

std::uint64_t tomorrow() { return unix_seconds_now() + 86'400; }

bool minisign_installed() { return std::system("command -v minisign >/dev/null 2>&1") == 0; }

int run_shell(const std::string& command, const std::filesystem::path& log) {
    // The parentheses make the redirections cover the whole of a command such as `a; b`, not just
    // its last part.
    const int raw = std::system(("(" + command + ") >" + shell_quoted(log.string()) + " 2>&1 </dev/null").c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string shell_quoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the text is closed, given an escaped
            // quote and reopened.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace ostmere::test
