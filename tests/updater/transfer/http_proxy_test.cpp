// Requests through a real proxy (tinyproxy on loopback), and which variables
// choose it.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "base/sha256.h"
#include "support/transfer_fixture.h"
#include "updater/transfer/http_client.h"
#include "updater/transfer/manifest_fetch.h"
#include "updater/transfer/resume_download.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the proxy
// inherits the test's environment.
extern char** environ;

namespace ostmere {
namespace {

using namespace std::chrono_literals;

// Binding to port 0 lets the kernel choose; the port is read back and released again before it is
// returned. Tinyproxy takes one such port to listen on, and the redirect test uses another as a
// place where nothing answers.
std::uint16_t free_loopback_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// A completed connect is the proof that someone listens. The connection is closed at once without
// sending anything.
bool accepts_connections(std::uint16_t port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return connected;
}

// tinyproxy in the foreground with a generated configuration; stopped (and
// waited for) on destruction.
class Tinyproxy {
public:
    // The port is chosen first because the configuration has to name it. The constructor reports
    // no failure itself, so tests must assert running() before they use the proxy.
    explicit Tinyproxy(const std::filesystem::path& folder) : log_(folder / "tinyproxy.log") {
        port_ = free_loopback_port();
        const auto config = folder / "tinyproxy.conf";
        test::write_file(config, "Port " + std::to_string(port_) +
                                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                                     "LogLevel Info\nLogFile \"" + log_.string() + "\"\n");
        const std::string program = "/usr/bin/tinyproxy";
        const std::string config_text = config.string();
        // posix_spawn wants pointers to non-const char and a null pointer at the end. The strings
        // behind them are locals that live past the call. With -d the proxy stays in the
        // foreground, so the spawned pid is the proxy itself and can be signalled and waited for.
        std::vector<char*> arguments{const_cast<char*>(program.c_str()), const_cast<char*>("-d"),
                                     const_cast<char*>("-c"), const_cast<char*>(config_text.c_str()), nullptr};
        // posix_spawn returns an error number and may leave the pid unspecified on failure, so it
        // is set back to -1, the mark for "not started".
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, arguments.data(), environ) != 0) pid_ = -1;
        // Polls until the port answers, for at most 100 sleeps of 50 ms, about 5 s. Without the
        // wait, a first request could arrive before the proxy listens.
        for (int waited = 0; pid_ > 0 && waited < 100 && !accepts_connections(port_); ++waited)
            std::this_thread::sleep_for(50ms);
    }
    ~Tinyproxy() {
        // This guard matters beyond skipping work: kill with -1 would signal every process the
        // user may signal, and with 0 the test's own process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // A copy would signal and wait for the same process a second time.
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    bool running() const { return pid_ > 0 && accepts_connections(port_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return test::read_file(log_); }

private:
    std::filesystem::path log_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// A download needs a reporter, but these tests look only at the finished file, so progress is
// dropped.
class NullReporter final : public DownloadReporter {
public:
    void bytes_done(std::uint64_t) override {}
};

TEST(HttpProxy, ManifestAndObjectsGoThroughTheProxyNamedByHttpProxy) {
    test::ServedFolder folder;
    // Declared after the folder, so the proxy is stopped before the folder with its configuration
    // and log goes away.
    Tinyproxy proxy(folder.temp.path());
    ASSERT_TRUE(proxy.running());
    test::write_file(folder.served / "v1/macos-x86_64/manifest.json", "{\"through\":\"proxy\"}");
    const std::string object = test::pattern_bytes(300'000);
    // The returned hash serves both as the object's name in the URL and as the checksum expected
    // of the download.
    const std::string sha = folder.publish_object(object);

    const std::map<std::string, std::string> variables{{"HTTP_PROXY", proxy.url()}};
    HttpClientOptions options;
    // The lookup is passed in, so the test supplies its own variables and the process environment,
    // whatever it holds, has no influence.
    options.proxies = ProxyEnvironment::from([&](const char* name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    });
    auto client = build_http_client(options);
    ASSERT_TRUE(client);

    auto manifest = fetch_manifest(**client, folder.base, platform_name);
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(*manifest, "{\"through\":\"proxy\"}");
    // Stays false throughout, so the download is never asked to stop. An atomic cannot be copied,
    // so it has to outlive the inputs that refer to it.
    std::atomic<bool> cancel{false};
    NullReporter reporter;
    const DownloadInputs inputs{.url = folder.server.url("/objects/" + sha),
                                .local_path = folder.local / sha,
                                .size = object.size(),
                                .expected_sha256 = sha,
                                .label = "a",
                                .stop = StopFlags{.cancel_requested = cancel},
                                .reporter = reporter};
    auto downloaded = resume_download(**client, inputs);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_EQ(test::read_file(folder.local / sha), object);

    const std::string log = proxy.log();
    // A plain http request to a proxy carries the full URL in its request line, which is why the
    // log can be searched for it.
    EXPECT_NE(log.find("GET " + folder.server.url("/v1/macos-x86_64/manifest.json")), std::string::npos) << log;
    EXPECT_NE(log.find("GET " + folder.server.url("/objects/" + sha)), std::string::npos) << log;
    for (const auto& request : folder.server.requests()) {
        // A proxy adds Via to what it forwards, so this header on the server's side proves the
        // route for each request, independently of the proxy's log.
        ASSERT_TRUE(request.header("Via")) << request.target;
        EXPECT_NE(request.header("Via")->find("tinyproxy"), std::string::npos);
        EXPECT_EQ(request.header("User-Agent"), "Ostmere-Launcher/0.1");
    }

    // NO_PROXY naming the server's host sends the same request directly.
    options.proxies.no_proxy = "127.0.0.1";
    auto direct = build_http_client(options);
    ASSERT_TRUE(direct);
    ASSERT_TRUE(fetch_manifest(**direct, folder.base, platform_name));
    // The last request is the direct one; the earlier entries in the list still carry Via.
    EXPECT_FALSE(folder.server.requests().back().header("Via"));
}

TEST(HttpProxy, EachRedirectHopGoesThroughTheProxyOfItsOwnScheme) {
    test::ServedFolder folder;
    Tinyproxy proxy(folder.temp.path());
    ASSERT_TRUE(proxy.running());
    // An http manifest URL, direct, that redirects to https, which only
    // HTTPS_PROXY serves. Nothing listens at the https port: the proxy's
    // tunnel fails, after the proxy has logged it.
    const std::string https_place = "127.0.0.1:" + std::to_string(free_loopback_port());
    const std::string manifest = "/v1/macos-x86_64/manifest.json";
    folder.server.script(manifest, test::Script{.status = 302,
                                                .extra_headers = {{"Location", "https://" + https_place + manifest}}});
    HttpClientOptions options;
    // Only the https proxy is set, so the first hop, plain http, has to go direct. A client that
    // chose its proxy once for the whole chain would never reach the proxy here.
    options.proxies = ProxyEnvironment{.https_proxy = proxy.url()};
    auto client = build_http_client(options);
    ASSERT_TRUE(client);

    auto body = fetch_manifest(**client, folder.base, platform_name);

    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, "El proxy no dejó pasar la conexión con el servidor de actualizaciones");
    // The URL is that of the second hop, where the failure happened, not the http address first
    // asked for.
    EXPECT_TRUE(body.error().cause.ends_with(" (url https://" + https_place + manifest + ")")) << body.error().cause;
    // The server saw just the first hop, and without Via, so that hop did not pass through the
    // proxy.
    ASSERT_EQ(folder.server.requests().size(), 1u);
    EXPECT_FALSE(folder.server.requests()[0].header("Via"));
    const std::string log = proxy.log();
    // For https the proxy is asked for a tunnel to host and port, so the log shows CONNECT without
    // the path.
    EXPECT_NE(log.find("CONNECT " + https_place), std::string::npos) << log;
}

TEST(HttpProxy, UpperCaseVariablesWinAndEmptyOnesCountAsUnset) {
    struct Case {
        std::map<std::string, std::string> variables;
        ProxyEnvironment expected;
    };
    // Each pair of names is settled on its own. An empty HTTP_PROXY gives way to http_proxy
    // instead of switching the proxy off. In the last case the upper-case names win for https and
    // no_proxy, while all_proxy is taken from its lower-case name because no other is set.
    const std::vector<Case> cases{
        {{}, {}},
        {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}}, {.http_proxy = "http://upper:1"}},
        {{{"http_proxy", "http://lower:1"}}, {.http_proxy = "http://lower:1"}},
        {{{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:1"}}, {.http_proxy = "http://lower:1"}},
        {{{"HTTPS_PROXY", "http://s:1"}, {"https_proxy", "http://t:1"}, {"all_proxy", "socks5://a:1"},
          {"NO_PROXY", "example.org"}, {"no_proxy", "other.org"}},
         {.https_proxy = "http://s:1", .all_proxy = "socks5://a:1", .no_proxy = "example.org"}},
    };
    for (const auto& c : cases) {
        const auto snapshot = ProxyEnvironment::from([&](const char* name) -> std::optional<std::string> {
            // The map compares names exactly, so the two spellings stay separate variables.
            const auto found = c.variables.find(name);
            if (found == c.variables.end()) return std::nullopt;
            return found->second;
        });
        // Fields are compared one by one, so a failure names the variable that came out wrong.
        EXPECT_EQ(snapshot.http_proxy, c.expected.http_proxy);
        EXPECT_EQ(snapshot.https_proxy, c.expected.https_proxy);
        EXPECT_EQ(snapshot.all_proxy, c.expected.all_proxy);
        EXPECT_EQ(snapshot.no_proxy, c.expected.no_proxy);
    }
}

}  // namespace
}  // namespace ostmere
