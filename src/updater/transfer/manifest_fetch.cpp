/*
 * Downloads the small text files an update run needs into memory, each with a byte ceiling and a
 * time limit on the whole exchange. The four public functions choose a path, a ceiling and the
 * error for an oversized body, then hand over to `fetch_small`, which resolves the URL, runs the
 * GET and returns the collected text. A `BoundedReceiver` made for that one request checks the
 * status before any body arrives and stops the transfer once the ceiling is passed. Nothing here
 * parses the text or checks a signature; callers get the bytes as received.
 */
#include "updater/transfer/manifest_fetch.h"

#include <chrono>

#include "updater/manifest/manifest_signature.h"
#include "updater/manifest/release.h"
#include "updater/transfer/http_status.h"

namespace ostmere {

namespace {

// Keeps the body up to `limit` bytes; one byte more ends the exchange with
// `too_large`.
class BoundedReceiver final : public ResponseReceiver {
public:
    BoundedReceiver(std::size_t limit, Error too_large) : limit_(limit), too_large_(std::move(too_large)) {}

    // Failing here ends the exchange before the body, so the text of an error page is never
    // collected. The error keeps its status code, which the callers below test for 404.
    Result<void> on_head(const ResponseHead& head) override { return check_status(head.status, head.url); }

    Result<void> on_body(std::span<const std::byte> block) override {
        // One byte of room beyond the limit is what tells a full body from an oversized one. With
        // a limit of 10 and 8 bytes held, a block of 5 adds 3, and the resulting 11 fails; a block
        // of 2 gives exactly 10 and passes. The subtraction cannot wrap, since a body over the
        // limit has already ended the exchange.
        const std::size_t room = limit_ + 1 - body_.size();
        const std::size_t taken = std::min(room, block.size());
        body_.append(reinterpret_cast<const char*>(block.data()), taken);
        if (body_.size() > limit_) return fail(too_large_);
        return {};
    }

    // Leaves the receiver without its text, so call it once, after `get` has succeeded.
    std::string take_body() { return std::move(body_); }

private:
    std::size_t limit_;
    Error too_large_;
    std::string body_;
};

// The manifest and its signature are asked for alike, so that a cache
// between the launcher and the server treats them alike.
Result<std::string> fetch_small(const HttpClient& client, const UpdateBaseUrl& base, const std::string& relative,
                                std::size_t limit, Error too_large, bool revalidate = true,
                                std::chrono::seconds total_limit = std::chrono::seconds(30)) {
    auto url = base.resolve(relative);
    if (!url) return std::unexpected(std::move(url.error()));
    HttpRequest request;
    request.url = std::move(*url);
    if (revalidate) request.headers = {{"Cache-Control", "no-cache"}};
    request.total_limit = total_limit;
    BoundedReceiver receiver(limit, std::move(too_large));
    if (auto done = client.get(request, receiver); !done) return std::unexpected(std::move(done.error()));
    return receiver.take_body();
}

std::string manifest_path(std::string_view platform) { return "v1/" + std::string(platform) + "/manifest.json"; }

}  // namespace

Result<std::string> fetch_manifest(const HttpClient& client, const UpdateBaseUrl& base, std::string_view platform) {
    return fetch_small(client, base, manifest_path(platform), max_manifest_bytes,
                       Error("Manifiesto demasiado grande"));
}

Result<std::optional<std::string>> fetch_release(const HttpClient& client, const UpdateBaseUrl& base,
                                                 std::string_view platform) {
    auto text = fetch_small(client, base, release_path(platform), max_release_bytes,
                            Error::with_cause(std::string(invalid_release_message),
                                              "the release holds more than " + std::to_string(max_release_bytes) +
                                                  " bytes"));
    if (!text) {
        // A 404 is a successful answer with no release in it; other statuses and connection
        // failures stay errors.
        if (text.error().http_status == 404) return std::optional<std::string>();
        return std::unexpected(std::move(text.error()));
    }
    return std::optional<std::string>(std::move(*text));
}

Result<std::string> fetch_content_file(const HttpClient& client, const UpdateBaseUrl& base,
                                       const std::string& relative, std::size_t limit, Error too_large) {
    // A packed manifest or list may hold megabytes: 30 seconds, and one more
    // for every 64 KiB it may hold, so that a slow line still gets it.
    const auto total_limit = std::chrono::seconds(30 + limit / (64 * 1024));
    // The division rounds down: a limit under 64 KiB keeps the plain 30 seconds, and 1 MiB gives
    // 46.
    return fetch_small(client, base, relative, limit, std::move(too_large), false, total_limit);
}

Result<std::string> fetch_manifest_signature(const HttpClient& client, const UpdateBaseUrl& base,
                                             std::string_view platform) {
    auto text = fetch_small(client, base, manifest_path(platform) + ".minisig", max_signature_file_bytes,
                            Error::with_cause(std::string(invalid_signature_message),
                                              "the signature file holds more than " +
                                                  std::to_string(max_signature_file_bytes) + " bytes"));
    // The status error names the URL asked for: kept as the cause.
    if (!text && text.error().http_status == 404) {
        return fail(Error::with_cause("Firma del manifiesto ausente", text.error().message));
    }
    // Other failures, an oversized signature included, pass through unchanged.
    return text;
}

}  // namespace ostmere
