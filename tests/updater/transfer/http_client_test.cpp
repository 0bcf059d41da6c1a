/*
 * Runs real HTTP requests over loopback and checks both ends: the target and headers the server
 * saw, and the body, status or error the caller got. A test puts files in the served folder or
 * scripts the server's answer, sends through fetch_manifest or send_download_request, then reads
 * the server's record of requests. Downloads hand their response to a collector, while manifest
 * fetches return the body as their result. Failures are compared by message and by cause, which
 * holds the technical detail. Other tests send nothing and check the redirect rule, the failure
 * texts and the status table directly.
 */
#include "updater/transfer/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "support/transfer_fixture.h"
#include "updater/transfer/download_request.h"
#include "updater/transfer/http_status.h"
#include "updater/transfer/manifest_fetch.h"
#include "updater/transfer/send_failure.h"

namespace ostmere {
namespace {

using test::ServedFolder;
using namespace std::chrono_literals;

// Must agree with the path that fetch_manifest builds from platform_name, so these tests expect a
// build whose platform_name is macos-x86_64. The same path without its leading slash is where the
// file lies below the served folder.
constexpr std::string_view manifest_path = "/v1/macos-x86_64/manifest.json";

// Keeps the status and the body of one response.
class BodyCollector final : public ResponseReceiver {
public:
    // The status is stored before it is checked, so a test can still read it when check_status
    // turns the head into a failure.
    Result<void> on_head(const ResponseHead& head) override {
        status = head.status;
        return check_status(head.status, head.url);
    }
    // A body may come in several blocks, so each one is appended. Nothing clears the string, which
    // is why every request here gets a new collector.
    Result<void> on_body(std::span<const std::byte> block) override {
        body.append(reinterpret_cast<const char*>(block.data()), block.size());
        return {};
    }
    int status = 0;
    std::string body;
};

class HttpClientTest : public ::testing::Test {
protected:
    // Declared before the client, so it is destroyed after it: the server outlives the client that
    // holds connections to it.
    ServedFolder folder;
    std::unique_ptr<HttpClient> client = test::direct_client();

    std::string manifest_url() const { return folder.server.url(manifest_path); }
};

// The body only has to come back byte for byte; its keys mean nothing as a manifest, which shows
// that the fetch itself does not interpret them.
TEST_F(HttpClientTest, ManifestRequestAsksForFreshBytesWithoutContentCoding) {
    test::write_file(folder.served / "v1/macos-x86_64/manifest.json", "{\"any\":\"bytes\"}");

    auto body = fetch_manifest(*client, folder.base, platform_name);

    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "{\"any\":\"bytes\"}");
    const auto requests = folder.server.requests();
    // This assertion also guards the index below: an empty list ends the test here.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, manifest_path);
    EXPECT_EQ(request.header("User-Agent"), "Ostmere-Launcher/0.1");
    EXPECT_EQ(request.header("Accept"), "*/*");
    EXPECT_EQ(request.header("Cache-Control"), "no-cache");
    EXPECT_FALSE(request.header("Accept-Encoding"));
    EXPECT_FALSE(request.header("Range"));
}

// Offset 0 sends no Range header and gets 200 with all 6000 bytes. Offset 5000 sends the
// open-ended range "bytes=5000-" and gets 206 with the last 1000 bytes.
TEST_F(HttpClientTest, DownloadRequestAsksForIdentityAndARangeOnlyFromAnOffset) {
    test::write_file(folder.served / "objects/a", test::pattern_bytes(6000));
    struct Case {
        std::uint64_t offset;
        std::optional<std::string> range;
        int status;
    };
    for (const Case& c : {Case{0, std::nullopt, 200}, Case{5000, "bytes=5000-", 206}}) {
        BodyCollector collector;
        auto sent =
            send_download_request(*client, {.url = folder.server.url("/objects/a"), .offset = c.offset}, collector);
        ASSERT_TRUE(sent) << sent.error().message;
        EXPECT_EQ(collector.status, c.status);
        EXPECT_EQ(collector.body.size(), 6000 - c.offset);
        // The server's list grows over both cases, so the last entry is the request just sent.
        const auto request = folder.server.requests().back();
        EXPECT_EQ(request.header("User-Agent"), "Ostmere-Launcher/0.1");
        EXPECT_EQ(request.header("Accept"), "*/*");
        EXPECT_EQ(request.header("Accept-Encoding"), "identity");
        // Comparing with an empty optional also proves absence: in the first case the header must
        // not be sent at all, not even as "bytes=0-".
        EXPECT_EQ(request.header("Range"), c.range);
        EXPECT_FALSE(request.header("Cache-Control"));
    }
}

// The manifest path must be added below the base URL's own path. Resolving "/v1/..." as an
// absolute reference would drop "/updates" and miss the file written here.
TEST_F(HttpClientTest, BaseUrlWithAPathKeepsThatPath) {
    test::write_file(folder.served / "updates/v1/macos-x86_64/manifest.json", "below updates");
    auto base = update_base_url(folder.server.url("/updates"));
    ASSERT_TRUE(base);

    auto body = fetch_manifest(*client, *base, platform_name);

    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "below updates");
    EXPECT_EQ(folder.server.requests().at(0).target, "/updates/v1/macos-x86_64/manifest.json");
}

TEST_F(HttpClientTest, ErrorStatusesNameTheCodeTheReasonAndTheUrl) {
    struct Case {
        int status;
        std::string expected_start;
    };
    // The reason phrase is left out of the parentheses for a code without a standard one: 503
    // gives "(503 Service Unavailable)" but 599 just "(599)". The class of the code picks the
    // wording, client error for 4xx and server error for 5xx.
    const std::vector<Case> cases{
        {404, "HTTP status client error (404 Not Found) for url ("},
        {416, "HTTP status client error (416 Range Not Satisfiable) for url ("},
        {500, "HTTP status server error (500 Internal Server Error) for url ("},
        {503, "HTTP status server error (503 Service Unavailable) for url ("},
        {599, "HTTP status server error (599) for url ("},
        {499, "HTTP status client error (499) for url ("},
    };
    for (const auto& c : cases) {
        folder.server.script(std::string(manifest_path), test::Script{.status = c.status, .body = "nope"});
        auto body = fetch_manifest(*client, folder.base, platform_name);
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().message, c.expected_start + manifest_url() + ")");
        // The number also travels apart from the text, so callers can act on the status without
        // parsing the message.
        EXPECT_EQ(body.error().http_status, c.status);
    }
}

// No file is written and no script set, so the 404 is the server's own answer for a path it lacks.
TEST_F(HttpClientTest, MissingManifestFailsWithTheNotFoundStatus) {
    auto body = fetch_manifest(*client, folder.base, platform_name);

    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, "HTTP status client error (404 Not Found) for url (" + manifest_url() + ")");
    EXPECT_EQ(body.error().http_status, 404);
}

// The limit is inclusive: a body of exactly max_manifest_bytes passes and one byte more fails the
// whole fetch, rather than returning a shortened body.
TEST_F(HttpClientTest, AcceptsAManifestOfExactlyThirtyTwoMebibytesAndNoMore) {
    for (const std::size_t size : {max_manifest_bytes, max_manifest_bytes + 1}) {
        test::write_file(folder.served / "v1/macos-x86_64/manifest.json", std::string(size, 'x'));
        auto body = fetch_manifest(*client, folder.base, platform_name);
        if (size == max_manifest_bytes) {
            ASSERT_TRUE(body) << body.error().message;
            // Pins the constant itself, 32 * 1024 * 1024 = 33,554,432. The loop follows the
            // constant, so without this line a changed limit would go unnoticed.
            EXPECT_EQ(body->size(), 33'554'432u);
        } else {
            ASSERT_FALSE(body);
            EXPECT_EQ(body.error().message, "Manifiesto demasiado grande");
        }
    }
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
    test::write_file(folder.served / "v1/macos-x86_64/manifest.json", "arrived");
    folder.server.script(std::string(manifest_path), test::Script{.redirects = 10});
    auto followed = fetch_manifest(*client, folder.base, platform_name);
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(*followed, "arrived");
    // Ten redirect answers plus the final one that carries the body make eleven requests.
    EXPECT_EQ(folder.server.requests().size(), 11u);

    folder.server.script(std::string(manifest_path), test::Script{.redirects = 11});
    auto refused = fetch_manifest(*client, folder.base, platform_name);
    ASSERT_FALSE(refused);
    // The message names the URL first asked for, not the hop where the chain was given up; the
    // reason stands in the cause.
    EXPECT_EQ(refused.error().message, "error following redirect for url (" + manifest_url() + ")");
    EXPECT_TRUE(refused.error().cause.starts_with("more than 10 redirects")) << refused.error().cause;
}

// The Location is well formed but leaves http, so the redirect is refused before anything is
// fetched from it. The cause names both ends of the refused hop.
TEST_F(HttpClientTest, RefusesARedirectToAnotherScheme) {
    folder.server.script(std::string(manifest_path),
                         test::Script{.status = 302, .extra_headers = {{"Location", "ftp://127.0.0.1/manifest"}}});

    auto body = fetch_manifest(*client, folder.base, platform_name);

    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, "error following redirect for url (" + manifest_url() + ")");
    EXPECT_EQ(body.error().cause, "redirect from " + manifest_url() + " to ftp://127.0.0.1/manifest refused");
}

TEST(HttpRedirect, NeverGoesFromHttpsDownToHttpNorToAnotherScheme) {
    struct Case {
        std::string from, to;
        bool followed;
    };
    const std::vector<Case> cases{
        {"http://a.example/m", "http://b.example/m", true},
        {"http://a.example/m", "https://b.example/m", true},
        {"https://a.example/m", "https://b.example/m", true},
        {"https://a.example/m", "http://a.example/m", false},
        {"HTTPS://a.example/m", "http://a.example/m", false},
        {"https://a.example/m", "HTTP://a.example/m", false},
        {"http://a.example/m", "ftp://a.example/m", false},
        {"https://a.example/m", "file:///etc/hostname", false},
        {"http://a.example/m", "not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(redirect_allowed(c.from, c.to), c.followed) << c.from << " -> " << c.to;
}

// Waits out the real limit, so this test alone takes about half a minute.
TEST_F(HttpClientTest, ManifestRequestWithoutAnswerFailsSlowlyAfterThirtySeconds) {
    folder.server.script(std::string(manifest_path), test::Script{.silent = true});
    const auto start = std::chrono::steady_clock::now();

    auto body = fetch_manifest(*client, folder.base, platform_name);

    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, "El servidor de actualizaciones no respondió a tiempo");
    // 28 is CURLE_OPERATION_TIMEDOUT. libcurl appends the exact elapsed time, which varies from
    // run to run, so only the start and the end of the cause are compared.
    EXPECT_TRUE(body.error().cause.starts_with("curl 28: Operation timed out after ")) << body.error().cause;
    EXPECT_TRUE(body.error().cause.ends_with(" (url " + manifest_url() + ")")) << body.error().cause;
    // The request's own limit, not the client-wide one, ended the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 29s);
}

TEST_F(HttpClientTest, NoServerListeningFailsTheSend) {
    // A port that was just free: nothing listens there.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes bind pick a free one; getsockname then reads back which port it was,
    // in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/objects/a";

    BodyCollector collector;
    auto sent = send_download_request(*client, {.url = url}, collector);

    ASSERT_FALSE(sent);
    // The message stays general, while the address and port appear only in the cause.
    EXPECT_EQ(sent.error().message, "No se pudo conectar con el servidor de actualizaciones");
    // libcurl's code and its own detail, which names the address, then the URL asked.
    EXPECT_TRUE(sent.error().cause.starts_with("curl 7: Failed to connect to 127.0.0.1 port ")) << sent.error().cause;
    EXPECT_TRUE(sent.error().cause.ends_with(" (url " + url + ")")) << sent.error().cause;
}

TEST(HttpClientTls, AFailedHandshakeSaysTheSecureConnectionFailed) {
    // A loopback server that answers every connection in plain HTTP at once,
    // before any TLS hello could be read: the handshake gets no TLS record.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // Closes the listener on every way out, including the early returns of the assertions below.
    // The thread is declared later and therefore joined first, so the descriptor stays open for as
    // long as the thread may use it.
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{listener};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Listening starts before the thread does, so a connection made before accept is reached waits
    // in the queue instead of being refused.
    ASSERT_EQ(::listen(listener, 1), 0);
    // Serves a single connection and ends. The join at the end of the test relies on the request
    // below making that connection.
    std::jthread plain_server([listener] {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) return;
        constexpr std::string_view answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        static_cast<void>(::write(connection, answer.data(), answer.size()));
        ::close(connection);
    });
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/objects/a";

    BodyCollector collector;
    auto sent = send_download_request(*test::direct_client(), {.url = url}, collector);

    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "No se pudo establecer una conexión segura con el servidor de actualizaciones");
    // 35 is CURLE_SSL_CONNECT_ERROR. The detail after it comes from the TLS library, so it is not
    // compared.
    EXPECT_TRUE(sent.error().cause.starts_with("curl 35: ")) << sent.error().cause;
    EXPECT_TRUE(sent.error().cause.ends_with(" (url " + url + ")")) << sent.error().cause;
}

// Checks the mapping from failure to text by itself, with no network: codes that are hard to
// provoke are simply passed in.
TEST(SendFailure, TellsThePlayerWhatKindOfFailureStoppedTheRequest) {
    struct Case {
        SendFailure failure;
        std::string_view text;
    };
    const std::string_view not_found = "No se encontró el servidor de actualizaciones";
    const std::string_view no_connection = "No se pudo conectar con el servidor de actualizaciones";
    const std::string_view too_late = "El servidor de actualizaciones no respondió a tiempo";
    const std::string_view insecure = "No se pudo establecer una conexión segura con el servidor de actualizaciones";
    const std::string_view proxy_refused = "El proxy no dejó pasar la conexión con el servidor de actualizaciones";
    const std::string_view other = "No se pudo comunicar con el servidor de actualizaciones";
    // The curl code alone does not decide. CURLE_RECV_ERROR with proxy status 403 means that the
    // proxy refused, but with 200, or with no proxy status, the same code falls back to the
    // general text.
    const std::vector<Case> cases = {
        {{.curl_code = CURLE_COULDNT_RESOLVE_HOST}, not_found},
        {{.curl_code = CURLE_COULDNT_RESOLVE_PROXY}, "No se encontró el proxy"},
        {{.curl_code = CURLE_COULDNT_CONNECT}, no_connection},
        {{.curl_code = CURLE_OPERATION_TIMEDOUT}, too_late},
        {{.curl_code = CURLE_SSL_CONNECT_ERROR}, insecure},
        {{.curl_code = CURLE_PEER_FAILED_VERIFICATION}, insecure},
        {{.curl_code = CURLE_SSL_CACERT_BADFILE}, insecure},
        {{.curl_code = CURLE_PROXY}, proxy_refused},
        {{.curl_code = CURLE_RECV_ERROR, .proxy_status = 403}, proxy_refused},
        {{.curl_code = CURLE_RECV_ERROR, .proxy_status = 200}, other},
        {{.curl_code = CURLE_RECV_ERROR}, other},
        {{.curl_code = CURLE_GOT_NOTHING}, other},
        {{.curl_code = CURLE_WEIRD_SERVER_REPLY}, other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send_failure_text(c.failure), c.text) << c.failure.curl_code << " " << c.failure.proxy_status;
    }
}

TEST_F(HttpClientTest, BodyFailuresHaveTheirOwnTexts) {
    test::write_file(folder.served / "objects/a", test::pattern_bytes(300'000));
    // A limit of one second keeps the test short and lies well below the 2500 ms pause scripted
    // below.
    auto slow_client = test::direct_client(1s);
    struct Case {
        const char* name;
        test::Script script;
        std::string expected;
        std::string cause_start;
    };
    const std::string url = folder.server.url("/objects/a");
    const std::string idle = "no data for 1000 ms (the client's idle limit)";
    // The point where the transfer breaks picks the text. Cut after 100,000 of 300,000 bytes,
    // libcurl reports 18, a partial file. A pause after the first 150,000 bytes trips the idle
    // limit during the body. A silent server trips the same limit before the head, so it counts as
    // a failed send and its cause also names the URL.
    const std::vector<Case> cases{
        {"connection closed mid-body", {.cut_after = 100'000}, "request or response body error", "curl 18: "},
        {"body stalls past the idle limit",
         {.chunk_bytes = 150'000, .chunk_delay = 2500ms},
         "error decoding response body",
         idle},
        {"no headers within the idle limit", {.silent = true}, "El servidor de actualizaciones no respondió a tiempo",
         idle + " (url " + url + ")"},
    };
    for (const auto& c : cases) {
        folder.server.script("/objects/a", c.script);
        BodyCollector collector;
        auto sent = send_download_request(*slow_client, {.url = url}, collector);
        ASSERT_FALSE(sent) << c.name;
        EXPECT_EQ(sent.error().message, c.expected) << c.name;
        EXPECT_TRUE(sent.error().cause.starts_with(c.cause_start)) << c.name << ": " << sent.error().cause;
    }
}

TEST_F(HttpClientTest, AServerBelowTheStallLimitFailsTheRequestLongBeforeTheIdleLimit) {
    test::write_file(folder.served / "objects/a", test::pattern_bytes(300'000));
    const std::string url = folder.server.url("/objects/a");
    const std::string stall = "less than 1024 bytes in 1000 ms of waiting for the server (the stall limit)";
    struct Case {
        const char* name;
        test::Script script;
        std::string expected;
    };
    // The second script sends 10 bytes every 250 ms, about 40 in the one-second window against the
    // 1024 required. It is never silent for a whole second, so what fails it is the amount
    // received, not a gap. At that rate the full 300,000 bytes would take over two hours.
    const std::vector<Case> cases{
        {"no headers", {.silent = true}, "El servidor de actualizaciones no respondió a tiempo"},
        {"a body of 40 bytes a second", {.chunk_bytes = 10, .chunk_delay = 250ms}, "error decoding response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder.server.script("/objects/a", c.script);
        BodyCollector collector;
        auto sent = send_download_request(
            *client, {.url = url, .stall_limit = StallLimit{.window = 1s, .least_bytes = 1024}}, collector);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message, c.expected);
        // Before the headers, a send failure's cause also names the URL.
        EXPECT_TRUE(sent.error().cause.starts_with(stall)) << sent.error().cause;
    }
}

// The count covers the whole server, so a single extra connection for any of the three requests,
// whatever its path, would fail the test.
TEST_F(HttpClientTest, OneThreadReusesItsKeepAliveConnection) {
    test::write_file(folder.served / "objects/a", "first");
    test::write_file(folder.served / "objects/b", "second");
    for (const char* path : {"/objects/a", "/objects/b", "/objects/a"}) {
        BodyCollector collector;
        ASSERT_TRUE(send_download_request(*client, {.url = folder.server.url(path)}, collector));
    }
    EXPECT_EQ(folder.server.requests().size(), 3u);
    EXPECT_EQ(folder.server.connection_count(), 1u);
}

// Unknown codes such as 299 yield no phrase. The last three lines mark the edges of the error
// range: 399 passes, 400 fails, and 600 passes again because it lies above the 5xx class.
TEST(HttpStatus, KnowsTheStandardReasonPhrases) {
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(418), "I'm a teapot");
    EXPECT_EQ(reason_phrase(207), "Multi-Status");
    EXPECT_FALSE(reason_phrase(299));
    EXPECT_TRUE(check_status(399, "u"));
    EXPECT_FALSE(check_status(400, "u"));
    EXPECT_TRUE(check_status(600, "u"));
}

}  // namespace
}  // namespace ostmere
