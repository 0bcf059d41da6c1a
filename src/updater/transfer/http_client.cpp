#include "updater/transfer/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/environment.h"
#include "updater/cancellation.h"
#include "updater/transfer/send_failure.h"

namespace ostmere {

namespace {

constexpr const char* user_agent = "Ostmere-Launcher/0.1";
constexpr long max_redirects = 10;
constexpr long pooled_connection_max_age_seconds = 90;
constexpr long receive_buffer_bytes = 128 * 1024;

using Clock = std::chrono::steady_clock;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// The lower-case scheme of an absolute URL, as libcurl's URL parser reads it;
// empty when it does not parse.
std::string url_scheme(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed) return {};
    const std::string text(url);
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return {};
    std::string lower(scheme);
    curl_free(scheme);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// curl_global_init is not thread-safe on every build; run it once.
CURLcode curl_ready() {
    static const CURLcode ready = curl_global_init(CURL_GLOBAL_DEFAULT);
    return ready;
}

// libcurl's account of a failed transfer: its code and the detailed text it
// left in the handle's error buffer (its generic text when it left none).
std::string curl_cause(CURLcode code, const char* detail) {
    const char* text = detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code);
    return "curl " + std::to_string(static_cast<int>(code)) + ": " + text;
}

// The stall limit's count of one exchange. libcurl's own low-speed limit
// cannot serve: the download cap holds a body back by waiting inside the
// write callback, and libcurl would take that for a slow server. Here the
// time inside the receiver's calls is left out of the count.
class StallWatch {
public:
    explicit StallWatch(std::optional<StallLimit> limit) : limit_(limit) {}

    // Counts the time since the last call as waiting for the server.
    void waited(Clock::time_point now) {
        const auto wait = now - waiting_since_;
        in_window_ += wait;
        since_byte_ += wait;
        waiting_since_ = now;
    }
    void received(std::uint64_t count) {
        window_bytes_ += count;
        if (count > 0) since_byte_ = Clock::duration::zero();
    }
    // The wait for the server starts again at `now`: when the exchange
    // starts, and after each of the receiver's calls, whose time (hashing a
    // resumed prefix, waiting for the cap) is not the server's.
    void start_waiting(Clock::time_point now) { waiting_since_ = now; }

    // Whether the server fell below the limit; a window that brought
    // enough makes room for the next one.
    [[nodiscard]] bool stalled() {
        if (!limit_) return false;
        if (since_byte_ >= limit_->window) return true;
        if (in_window_ < limit_->window) return false;
        if (window_bytes_ < limit_->least_bytes) return true;
        in_window_ = Clock::duration::zero();
        window_bytes_ = 0;
        return false;
    }

    std::string cause() const {
        return "less than " + std::to_string(limit_->least_bytes) + " bytes in " +
               std::to_string(limit_->window.count()) + " ms of waiting for the server (the stall limit)";
    }

private:
    std::optional<StallLimit> limit_;
    Clock::time_point waiting_since_ = Clock::now();
    Clock::duration in_window_{};
    Clock::duration since_byte_{};
    std::uint64_t window_bytes_ = 0;
};

// The state of one exchange, shared with libcurl's callbacks.
struct Exchange {
    Exchange(ResponseReceiver& r, std::string_view u, CURL* h, std::chrono::milliseconds idle,
             std::optional<StallLimit> stall_limit)
        : receiver(r), url(u), handle(h), idle_limit(idle), stall(stall_limit) {}

    ResponseReceiver& receiver;
    std::string_view url;  // of this hop
    CURL* handle;
    std::chrono::milliseconds idle_limit;

    ResponseHead head;
    bool head_delivered = false;
    bool redirect_pending = false;  // the current response is a redirect to follow
    Clock::time_point last_activity = Clock::now();
    std::optional<Error> failure;  // why a callback ended the exchange
    bool idle_expired = false;
    StallWatch stall;
    bool stalled = false;
    // A file:// URL: libcurl gives no status, so the head is made here.
    bool local_file = false;
};

// The head of a file:// exchange: 200 for a file that reads, 404 for one
// that does not, so that a receiver treats a copy of the server folder as it
// treats the server. Any range asked for is ignored: the whole file comes.
bool deliver_local_head(Exchange& exchange, int status) {
    exchange.head.status = status;
    exchange.head.url = std::string(exchange.url);
    exchange.head_delivered = true;
    auto accepted = exchange.receiver.on_head(exchange.head);
    exchange.last_activity = Clock::now();
    exchange.stall.start_waiting(exchange.last_activity);
    if (!accepted) {
        exchange.failure = std::move(accepted.error());
        return false;
    }
    return true;
}

// Counts `count` bytes that just arrived; whether the exchange goes on.
bool keeps_pace(Exchange& exchange, std::uint64_t count) {
    exchange.stall.waited(exchange.last_activity);
    exchange.stall.received(count);
    if (exchange.stall.stalled()) exchange.stalled = true;
    return !exchange.stalled;
}

size_t on_header_line(char* data, size_t size, size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    const size_t length = size * count;
    exchange.last_activity = Clock::now();
    if (!keeps_pace(exchange, length)) return 0;  // CURLE_WRITE_ERROR
    if (exchange.local_file) return length;  // libcurl's own lines, not a server's head
    const std::string_view line(data, length);

    // After the final head only the trailers of a chunked body arrive here;
    // a blank one must not be taken for the end of another head.
    if (exchange.head_delivered) return length;
    if (line.starts_with("HTTP/")) {  // a new response: 1xx, redirect or final
        exchange.head.headers.clear();
        exchange.redirect_pending = false;
        return length;
    }
    if (trim(line).empty()) {  // end of this response's headers
        long status = 0;
        curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || exchange.redirect_pending) return length;
        exchange.head.status = static_cast<int>(status);
        const char* url = nullptr;
        curl_easy_getinfo(exchange.handle, CURLINFO_EFFECTIVE_URL, &url);
        exchange.head.url = url != nullptr ? url : std::string(exchange.url);
        exchange.head_delivered = true;
        auto accepted = exchange.receiver.on_head(exchange.head);
        // The receiver may have worked long (hashing a resumed prefix): that is not server idleness.
        exchange.last_activity = Clock::now();
        exchange.stall.start_waiting(exchange.last_activity);
        if (!accepted) {
            exchange.failure = std::move(accepted.error());
            return 0;  // CURLE_WRITE_ERROR
        }
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    // libcurl follows a 3xx answer that names a non-empty Location; that
    // answer is not the final one.
    long status = 0;
    curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400 && equal_ignoring_case(name, "Location") && !value.empty()) {
        exchange.redirect_pending = true;
    }
    exchange.head.headers.emplace_back(std::move(name), std::move(value));
    return length;
}

size_t on_body_block(char* data, size_t size, size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    const size_t length = size * count;
    exchange.last_activity = Clock::now();
    if (!keeps_pace(exchange, length)) return CURL_WRITEFUNC_ERROR;
    if (!exchange.head_delivered && exchange.local_file && !deliver_local_head(exchange, 200)) {
        return CURL_WRITEFUNC_ERROR;
    }
    if (!exchange.head_delivered) return length;  // a redirect's body, never delivered by libcurl anyway
    auto accepted = exchange.receiver.on_body(std::as_bytes(std::span(data, length)));
    // Waiting for the download cap happens in there: it is not the server's time.
    exchange.last_activity = Clock::now();
    exchange.stall.start_waiting(exchange.last_activity);
    if (!accepted) {
        exchange.failure = std::move(accepted.error());
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// Called by libcurl about once a second while it waits, and after each block.
int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& exchange = *static_cast<Exchange*>(context);
    if (exchange.receiver.stop_requested()) {
        exchange.failure = cancelled_error();
        return 1;
    }
    const Clock::time_point now = Clock::now();
    if (now - exchange.last_activity > exchange.idle_limit) {
        exchange.idle_expired = true;
        return 1;
    }
    exchange.stall.waited(now);
    if (exchange.stall.stalled()) {
        exchange.stalled = true;
        return 1;
    }
    return 0;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace

struct HttpClient::Impl {
    HttpClientOptions options;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

    std::mutex pool_lock;
    std::vector<CURL*> idle_handles;  // each keeps its own live connections

    ~Impl() {
        for (CURL* handle : idle_handles) curl_easy_cleanup(handle);
        if (share != nullptr) curl_share_cleanup(share);
    }

    static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* context) {
        static_cast<Impl*>(context)->share_locks[static_cast<size_t>(data)].lock();
    }
    static void unlock_share(CURL*, curl_lock_data data, void* context) {
        static_cast<Impl*>(context)->share_locks[static_cast<size_t>(data)].unlock();
    }

    // A pooled handle keeps its live connections and the settings that are
    // the same for every request; only a new one is configured. Resetting a
    // handle per request would free and rebuild its buffers each time, which
    // shows with thousands of small objects.
    CURL* lease() {
        {
            std::lock_guard guard(pool_lock);
            if (!idle_handles.empty()) {
                CURL* handle = idle_handles.back();
                idle_handles.pop_back();
                return handle;
            }
        }
        CURL* handle = curl_easy_init();
        if (handle != nullptr && !configure(handle)) {
            curl_easy_cleanup(handle);
            return nullptr;
        }
        return handle;
    }
    bool configure(CURL* handle) {
        bool ok = true;
        auto set = [&](CURLoption option, auto value) {
            ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK;
        };
        set(CURLOPT_HTTPGET, 1L);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_USERAGENT, user_agent);
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        set(CURLOPT_FOLLOWLOCATION, 0L);  // get() follows redirects itself
        set(CURLOPT_MAXAGE_CONN, pooled_connection_max_age_seconds);
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_limit.count()));
        set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
        set(CURLOPT_NOPROXY, options.proxies.no_proxy.value_or("").c_str());
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        set(CURLOPT_SHARE, share);
        set(CURLOPT_BUFFERSIZE, receive_buffer_bytes);
        set(CURLOPT_HEADERFUNCTION, &on_header_line);
        set(CURLOPT_WRITEFUNCTION, &on_body_block);
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &on_progress);
        return ok;
    }
    void give_back(CURL* handle) {
        std::lock_guard guard(pool_lock);
        idle_handles.push_back(handle);
    }

    // The proxy for `url`, by its scheme: "" means a direct connection.
    std::string proxy_for(std::string_view url) const {
        const auto& proxies = options.proxies;
        const bool https = url.size() >= 6 && equal_ignoring_case(url.substr(0, 6), "https:");
        const auto& specific = https ? proxies.https_proxy : proxies.http_proxy;
        if (specific) return *specific;
        if (proxies.all_proxy) return *proxies.all_proxy;
        return {};
    }
};

ProxyEnvironment ProxyEnvironment::from(
    const std::function<std::optional<std::string>(const char* name)>& lookup) {
    const auto variable = [&](const char* upper, const char* lower) -> std::optional<std::string> {
        for (const char* name : {upper, lower}) {
            auto value = lookup(name);
            if (value && !value->empty()) return value;
        }
        return std::nullopt;
    };
    return ProxyEnvironment{
        .http_proxy = variable("HTTP_PROXY", "http_proxy"),
        .https_proxy = variable("HTTPS_PROXY", "https_proxy"),
        .all_proxy = variable("ALL_PROXY", "all_proxy"),
        .no_proxy = variable("NO_PROXY", "no_proxy"),
    };
}

ProxyEnvironment ProxyEnvironment::from_process() {
    return from([](const char* name) { return environment_variable(name); });
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equal_ignoring_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> build_http_client(const HttpClientOptions& options) {
    const auto builder_error = [](std::string cause) {
        return fail(Error::with_cause("builder error", std::move(cause)));
    };
    if (const CURLcode ready = curl_ready(); ready != CURLE_OK) return builder_error(curl_cause(ready, nullptr));
    auto impl = std::make_unique<HttpClient::Impl>();
    impl->options = options;
    impl->share = curl_share_init();
    if (impl->share == nullptr) return builder_error("curl_share_init failed");
    void* context = impl.get();
    bool ok = curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &HttpClient::Impl::lock_share) == CURLSHE_OK &&
              curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &HttpClient::Impl::unlock_share) == CURLSHE_OK &&
              curl_share_setopt(impl->share, CURLSHOPT_USERDATA, context) == CURLSHE_OK &&
              curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) return builder_error("curl_share_setopt failed");
    return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<void> HttpClient::get(const HttpRequest& request, ResponseReceiver& receiver) const {
    // The URL of the current hop: redirects change it.
    std::string url = request.url;
    // No response head: the player gets a sentence about the server, the
    // cause keeps libcurl's account and the URL it was about.
    const auto sending_error = [&](SendFailure failure, std::string cause) {
        return fail(
            Error::with_cause(std::string(send_failure_text(failure)), std::move(cause) + " (url " + url + ")"));
    };
    const auto redirect_error = [&](std::string cause) {
        return fail(Error::with_cause("error following redirect for url (" + request.url + ")", std::move(cause)));
    };
    CURL* handle = impl_->lease();
    if (handle == nullptr) return sending_error({.curl_code = CURLE_FAILED_INIT}, "no libcurl handle could be set up");
    struct GiveBack {
        Impl& impl;
        CURL* handle;
        ~GiveBack() { impl.give_back(handle); }
    } give_back{*impl_, handle};

    const auto& options = impl_->options;
    Slist headers;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
        if (longer == nullptr) return sending_error({.curl_code = CURLE_OUT_OF_MEMORY}, "curl_slist_append failed");
        static_cast<void>(headers.release());
        headers.reset(longer);
    }
    std::optional<Clock::time_point> deadline;
    if (request.total_limit) deadline = Clock::now() + *request.total_limit;

    // Redirects are followed here, one exchange per hop, rather than by
    // libcurl: libcurl keeps the first URL's proxy for every hop and would
    // follow https down to http.
    std::array<char, CURL_ERROR_SIZE> detail{};
    const std::string idle_cause =
        "no data for " + std::to_string(options.idle_limit.count()) + " ms (the client's idle limit)";
    for (long hops = 0;; ++hops) {
        Exchange exchange(receiver, url, handle, options.idle_limit, request.stall_limit);
        // Only a mirror's base URL may be a file URL (settings.h); a
        // redirect never leads to one (redirect_allowed).
        exchange.local_file = url_scheme(url) == "file";
        long time_limit_ms = 0;  // none
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
                return sending_error({.curl_code = CURLE_OPERATION_TIMEDOUT},
                                     "the request's limit of " + std::to_string(request.total_limit->count()) +
                                         " ms passed during its redirects");
            }
            time_limit_ms = static_cast<long>(left.count());
        }
        const std::string proxy = impl_->proxy_for(url);

        // What differs between requests; the rest was set when the handle was made.
        bool ok = true;
        auto set = [&](CURLoption option, auto value) {
            ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK;
        };
        set(CURLOPT_PROTOCOLS_STR, exchange.local_file ? "file" : "http,https");
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_HTTPHEADER, headers.get());
        set(CURLOPT_TIMEOUT_MS, time_limit_ms);
        set(CURLOPT_PROXY, proxy.c_str());  // "" disables libcurl's own reading of the environment
        set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
        set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
        set(CURLOPT_XFERINFODATA, static_cast<void*>(&exchange));
        detail[0] = '\0';
        set(CURLOPT_ERRORBUFFER, detail.data());
        if (!ok) return fail(Error::with_cause("builder error", "curl_easy_setopt failed"));

        exchange.last_activity = Clock::now();
        exchange.stall.start_waiting(exchange.last_activity);
        const CURLcode code = curl_easy_perform(handle);
        // The handle must not keep pointers into this frame while it sits in the pool.
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);

        if (exchange.failure) return std::unexpected(std::move(*exchange.failure));
        if (exchange.local_file && !exchange.head_delivered &&
            (code == CURLE_OK || code == CURLE_FILE_COULDNT_READ_FILE)) {
            // An empty file, or none: the missing file answers as a server's 404 would.
            if (!deliver_local_head(exchange, code == CURLE_OK ? 200 : 404)) {
                return std::unexpected(std::move(*exchange.failure));
            }
            return {};
        }
        if (exchange.stalled) {
            if (exchange.head_delivered) {
                return fail(Error::with_cause("error decoding response body", exchange.stall.cause()));
            }
            return sending_error({.curl_code = CURLE_OPERATION_TIMEDOUT}, exchange.stall.cause());
        }
        if (exchange.idle_expired) {
            if (exchange.head_delivered) return fail(Error::with_cause("error decoding response body", idle_cause));
            return sending_error({.curl_code = CURLE_OPERATION_TIMEDOUT}, idle_cause);
        }
        if (code == CURLE_OK && exchange.redirect_pending) {
            if (hops == max_redirects) {
                return redirect_error("more than " + std::to_string(max_redirects) + " redirects (the next from " + url +
                                      ")");
            }
            // libcurl resolves the Location against this hop's URL without following it.
            const char* next = nullptr;
            curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &next);
            if (next == nullptr) return redirect_error("the redirect from " + url + " names no usable location");
            if (!redirect_allowed(url, next)) {
                return redirect_error("redirect from " + url + " to " + next + " refused");
            }
            url = next;
            continue;
        }
        if (code == CURLE_OK) {
            // Cannot happen with a well-formed answer.
            if (!exchange.head_delivered) return sending_error({.curl_code = CURLE_GOT_NOTHING}, "no final response");
            return {};
        }
        std::string cause = curl_cause(code, detail.data());
        if (!exchange.head_delivered) {
            long proxy_status = 0;
            curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
            return sending_error({.curl_code = code, .proxy_status = proxy_status}, std::move(cause));
        }
        if (code == CURLE_OPERATION_TIMEDOUT) {
            return fail(Error::with_cause("error decoding response body", std::move(cause)));
        }
        return fail(Error::with_cause("request or response body error", std::move(cause)));
    }
}

bool redirect_allowed(std::string_view from, std::string_view to) {
    const auto target = url_scheme(to);
    if (target == "https") return true;
    return target == "http" && url_scheme(from) == "http";
}

}  // namespace ostmere
