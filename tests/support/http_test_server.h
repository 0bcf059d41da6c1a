#pragma once
// An HTTP/1.1 server for tests: listens on 127.0.0.1 on an ephemeral port,
// serves the files of one folder (with "Range: bytes=N-" and "bytes=N-M"),
// keeps connections alive, records every request with its headers, and can be
// told per path to misbehave. One thread per connection; the destructor stops
// and joins every thread.
//
// All public functions are thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ostmere::test {

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent, query included
    std::string path;    // the target without its query
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t connection = 0;  // which accepted connection carried it (1, 2, ...)

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// Holds an answer until the test lets it go (`HttpTestServer::release`): after
// the headers and `after_body_bytes` bytes of the body, or before the status
// line when that is absent. Answers that share a name are let go together.
struct Stall {
    std::string name;
    std::optional<std::uint64_t> after_body_bytes{};
};

// How the server answers one path. Fields combine: redirects come first, then
// the delay, then the answer, held where its stall says.
struct Script {
    std::optional<int> status{};                   // answer this status with `body` instead of the file
    std::string body{};                            // the body of a scripted status
    std::vector<std::pair<std::string, std::string>> extra_headers{};
    int redirects = 0;                           // 302 hops (to path?hop=k) before the answer
    std::chrono::milliseconds delay{0};          // wait this long before the status line
    bool silent = false;                         // read the request, never answer
    std::optional<std::uint64_t> cut_after{};      // close after this many body bytes (full length declared)
    std::optional<std::string> content_range{};    // replaces a 206's Content-Range; "" leaves it out
    bool ignore_range = false;                   // answer 200 with the whole file to a range request
    std::size_t chunk_bytes = 0;                 // with chunk_delay: send the body in pieces...
    std::chrono::milliseconds chunk_delay{0};    // ...with this pause before each piece
    bool chunked = false;                        // "Transfer-Encoding: chunked" instead of a length...
    std::vector<std::string> trailers{};         // ...and these trailer lines after the last chunk
    int uses = -1;                               // answers this many requests, then the file is served
    int plain_first = 0;                         // serves the file to this many requests before the script
    std::optional<Stall> stall{};                // hold the answer until the test lets it go
};

class HttpTestServer {
public:
    explicit HttpTestServer(std::filesystem::path root);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" + path.
    std::string url(std::string_view path = "/") const;

    // Scripts the answers for requests whose path (without query) is `path`.
    void script(const std::string& path, Script script);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_for(std::string_view path) const;
    std::size_t connection_count() const;
    // The most requests that were being answered at the same time.
    std::size_t peak_in_flight() const;
    // The body bytes sent so far over every answer (chunk framing and
    // trailers not counted): what crossed the network of the files served.
    std::uint64_t body_bytes_sent() const;

    // Waits until `count` answers have reached the stall `name` (those already
    // let go included). False after a minute without that, so that a test
    // whose client never gets there fails instead of hanging.
    [[nodiscard]] bool wait_stalled(std::string_view name, std::size_t count);
    // Lets every answer held at the stall `name` go on; later answers pass it
    // without stopping. The destructor ends every answer still held.
    void release(std::string_view name);
    // Lets every stall go, now and later, and ends every delay, trickle and
    // silence at once by closing its connection (a test that ends early
    // calls it, so that a client waiting on any of them goes on).
    void release_all();

private:
    struct Connection {
        int socket = -1;
        std::thread thread;
    };

    void accept_loop();
    void serve(int socket, std::size_t connection);
    // False when the connection must end.
    bool answer(int socket, const RecordedRequest& request);
    bool send_all(int socket, std::string_view data);
    // Waits `duration` or until the server stops or every answer is let go;
    // false then.
    bool pause(std::chrono::milliseconds duration);
    // Counts an answer at the stall `name` and holds it until it is let go;
    // false when the server stops first.
    bool hold(const std::string& name);
    std::optional<Script> take_script(const std::string& path);

    std::filesystem::path root_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex lock_;
    std::condition_variable changed_;  // stopping_ or stalls_
    bool stopping_ = false;
    std::vector<Connection> connections_;
    std::vector<RecordedRequest> requests_;
    std::size_t in_flight_ = 0;
    std::size_t peak_in_flight_ = 0;
    std::uint64_t body_bytes_sent_ = 0;
    std::map<std::string, Script, std::less<>> scripts_;
    struct StallState {
        std::size_t reached = 0;
        bool released = false;
    };
    std::map<std::string, StallState, std::less<>> stalls_;
    bool all_released_ = false;
};

}  // namespace ostmere::test
