#pragma once
// The HTTP client of one update run, on libcurl. Every request carries the
// user agent "Ostmere-Launcher/0.1" and "Accept: */*", is HTTP/1.1 over pooled
// keep-alive connections, follows at most 10 redirects (to http and https
// only, and never from https to http; each hop goes through the proxy of its
// own scheme), verifies TLS certificates and host names against the system's public roots,
// adds no Accept-Encoding of its own and never decompresses a body.
//
// Thread use: one HttpClient is shared by the run's thread and its transfer
// threads; `get` may be called from several threads at once. Each call leases
// a connection-holding handle from the client's pool, so a thread that makes
// one request after another reuses its keep-alive connection. DNS answers and
// TLS sessions are shared by all handles. Dropping the client closes every
// pooled connection; no request may be in flight then.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostmere {

// A snapshot of the proxy variables. For each, the upper-case name wins over
// the lower-case one; an empty value counts as unset. Tests build one directly
// instead of changing the process environment.
struct ProxyEnvironment {
    std::optional<std::string> http_proxy{};   // HTTP_PROXY / http_proxy: for http URLs
    std::optional<std::string> https_proxy{};  // HTTPS_PROXY / https_proxy: for https URLs
    std::optional<std::string> all_proxy{};    // ALL_PROXY / all_proxy: for both, when the above is unset
    std::optional<std::string> no_proxy{};     // NO_PROXY / no_proxy: hosts reached directly

    // Reads the process environment (do not call while another thread changes it).
    [[nodiscard]] static ProxyEnvironment from_process();
    // The same rules over any variable lookup (absent: unset).
    [[nodiscard]] static ProxyEnvironment from(
        const std::function<std::optional<std::string>(const char* name)>& lookup);
};

struct HttpClientOptions {
    ProxyEnvironment proxies = ProxyEnvironment::from_process();
    // Establishing a connection (TCP and TLS).
    std::chrono::milliseconds connect_limit{std::chrono::seconds(15)};
    // The longest time without any progress: while waiting for the status line
    // and headers, and between two body reads. No limit on a whole body.
    std::chrono::milliseconds idle_limit{std::chrono::seconds(1800)};
};

// How slow a server may be before an exchange gives up on it, counted in
// the time spent waiting for the server alone: what the receiver's own calls
// take (hashing a resumed prefix, waiting for the download cap, writing) is
// left out, so a cap however low never reads as a slow server. The exchange
// fails once `window` of waiting passes without a byte, or once a `window`
// of waiting brings fewer than `least_bytes` (status line, headers and body
// alike).
struct StallLimit {
    std::chrono::milliseconds window{std::chrono::seconds(60)};
    std::uint64_t least_bytes = 1024;
};

// Status and headers of the final response (after redirects).
struct ResponseHead {
    int status = 0;
    std::string url;  // the URL that gave this response
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent

    // The first header of that name (case-insensitive), as sent, without the
    // surrounding white space.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Receives one response. Called on the thread that called `get`.
class ResponseReceiver {
public:
    virtual ~ResponseReceiver() = default;
    // Once, when the final response's headers are complete, before any body
    // block. An error ends the exchange; `get` returns it.
    [[nodiscard]] virtual Result<void> on_head(const ResponseHead& head) = 0;
    // Each body block in order, at most 128 KiB. An error ends the exchange;
    // `get` returns it.
    [[nodiscard]] virtual Result<void> on_body(std::span<const std::byte> block) = 0;
    // Polled while the exchange waits (about once a second); true ends it with
    // "Actualización cancelada".
    [[nodiscard]] virtual bool stop_requested() const { return false; }
};

struct HttpRequest {
    std::string url{};
    std::vector<std::pair<std::string, std::string>> headers{};  // extra request headers
    // A limit for the whole exchange, from connecting to the end of the body;
    // absent: only the client's connect and idle limits apply.
    std::optional<std::chrono::milliseconds> total_limit{};
    // Absent: a slow server is only held to the client's idle limit.
    std::optional<StallLimit> stall_limit{};
};

class HttpClient {
public:
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends a GET request and streams the final response to `receiver`.
    // Success means the body ended cleanly. Errors:
    //   the receiver's own error, unchanged;
    //   "Actualización cancelada" when `stop_requested` turned true;
    //   a Spanish sentence about the server (send_failure.h) when no final
    //     headers came: its name did not resolve, no connection, a refusing
    //     proxy, a TLS failure, or a limit that passed;
    //   "error following redirect for url (<url>)": more than 10 redirects,
    //     a redirect to another scheme than http or https, or one from https
    //     to http;
    //   "request or response body error": the connection failed during the body;
    //   "error decoding response body": a body read waited past the idle limit,
    //     or the server fell below the request's stall limit during the body
    //     (before the final headers, that is the timeout's sentence of
    //     send_failure.h).
    // Each of the client's own errors has a cause: libcurl's code and text
    // ("curl 7: Failed to connect to ..."), the limit that passed, or the
    // refused redirect; for a request without final headers followed by
    // " (url <the URL asked>)". A status of 400 to 599 is not an error here: receivers
    // check it. A file:// URL (a mirror on a local folder) gets the head of
    // status 200 with no header for a file that reads, whole whatever range
    // was asked, and of status 404 for one that cannot be read.
    [[nodiscard]] Result<void> get(const HttpRequest& request, ResponseReceiver& receiver) const;

    struct Impl;

private:
    friend Result<std::unique_ptr<HttpClient>> build_http_client(const HttpClientOptions& options);
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether a redirect from the absolute URL `from` to `to` is followed: to an
// https URL always, to an http URL only from an http one (never a downgrade),
// to anything else never. Thread-safe.
[[nodiscard]] bool redirect_allowed(std::string_view from, std::string_view to);

// Builds the run's client; fails with "builder error" (libcurl's code as the
// cause) when libcurl cannot be set up. Thread-safe.
[[nodiscard]] Result<std::unique_ptr<HttpClient>> build_http_client(const HttpClientOptions& options = {});

}  // namespace ostmere
