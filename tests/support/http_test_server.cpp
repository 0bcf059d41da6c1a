/*
 * Serves the files below a root folder over HTTP/1.1 on a loopback port, bends answers by per-path
 * scripts and records what clients asked. One thread accepts connections and starts a thread for
 * each, which reads a request head, records it and answers it before turning to the next. Scripts,
 * records, counters and stalls are shared with the test under lock_, and changed_ wakes waiters
 * when a stall is reached or released or the server stops. Destruction ends the waits, joins the
 * threads and only then closes their sockets.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ostmere::test {

namespace {

// Compares header names without regard to case. The size check comes first because std::equal
// reads as many characters of b as a has, and the casts are needed because std::tolower is
// undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips a trailing '\r' too, because serve splits the head at '\n' alone.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::abort();
}

// Gives nothing for a missing path or a folder, which answer turns into a 404. An empty file still
// counts as found: streaming its buffer sets a fail bit on `content`, but str() then returns an
// empty string.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(content).str();
}

// "bytes=N-" or "bytes=N-M" as (first, optional last).
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(std::string_view value) {
    if (!value.starts_with("bytes=")) return std::nullopt;
    value.remove_prefix(6);
    const auto dash = value.find('-');
    // A suffix range such as "bytes=-5" has its dash at 0 and counts as no range, so the whole
    // file is served.
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    const std::string first(value.substr(0, dash));
    const std::string last(value.substr(dash + 1));
    std::pair<std::uint64_t, std::optional<std::uint64_t>> range{std::stoull(first), std::nullopt};
    if (!last.empty()) range.second = std::stoull(last);
    return range;
}

std::string status_text(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 302: return "Found";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

// Aborts the test process when the socket cannot be set up, so a constructed server is already
// listening.
HttpTestServer::HttpTestServer(std::filesystem::path root) : root_(std::move(root)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) die("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, so servers can run side by side; getsockname
    // reads the choice back for url().
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
    if (::listen(listener_, 64) != 0) die("listen");
    socklen_t length = sizeof address;
    if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) die("getsockname");
    port_ = ntohs(address.sin_port);
    // Started last, since accept_loop uses listener_. Clients may connect before the thread runs,
    // because the listening socket queues them.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
    {
        // Set under the lock so that a waiter cannot test its condition, miss the change and then
        // sleep through the notification.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
    // Once the acceptor has ended, no connection can be added, so the list taken below is
    // complete.
    acceptor_.join();
    std::vector<Connection> connections;
    {
        // The list is moved out so that the joins happen without lock_, which the connection
        // threads still need to finish.
        std::lock_guard guard(lock_);
        connections.swap(connections_);
    }
    for (auto& connection : connections) ::shutdown(connection.socket, SHUT_RDWR);  // wakes recv() and send()
    // Each socket is closed only after its thread has ended; closed earlier, its descriptor number
    // could be reused while the thread still works on it.
    for (auto& connection : connections) {
        connection.thread.join();
        ::close(connection.socket);
    }
    ::close(listener_);
}

std::string HttpTestServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Replaces an earlier script for the path together with its remaining counts. A request already
// being answered keeps its own copy.
void HttpTestServer::script(const std::string& path, Script script) {
    std::lock_guard guard(lock_);
    scripts_.insert_or_assign(path, std::move(script));
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

std::vector<RecordedRequest> HttpTestServer::requests_for(std::string_view path) const {
    std::lock_guard guard(lock_);
    std::vector<RecordedRequest> matching;
    for (const auto& request : requests_) {
        if (request.path == path) matching.push_back(request);
    }
    return matching;
}

std::size_t HttpTestServer::connection_count() const {
    std::lock_guard guard(lock_);
    std::size_t count = 0;
    // Connections are numbered from 1 as they are accepted, so the highest number with a recorded
    // request is the count. A later connection that never sent a full head is not included.
    for (const auto& request : requests_) count = std::max(count, request.connection);
    return count;
}

std::size_t HttpTestServer::peak_in_flight() const {
    std::lock_guard guard(lock_);
    return peak_in_flight_;
}

std::uint64_t HttpTestServer::body_bytes_sent() const {
    std::lock_guard guard(lock_);
    return body_bytes_sent_;
}

void HttpTestServer::accept_loop() {
    std::size_t accepted = 0;
    for (;;) {
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Taken before stopping_ is read, so a connection is either listed for the destructor to
        // join or closed here. The new thread is also in the list before it can record a request.
        std::lock_guard guard(lock_);
        if (stopping_) {
            if (socket >= 0) ::close(socket);
            return;
        }
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Turns off the delay that gathers small writes, so scripted pieces leave when they are
        // sent.
        const int one = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::size_t number = ++accepted;
        connections_.push_back(Connection{socket, std::thread([this, socket, number] { serve(socket, number); })});
    }
}

// True when the full duration passed; false when the server stops or release_all was called, which
// callers take as a reason to drop the connection. After release_all, each later pause gives up at
// once.
bool HttpTestServer::pause(std::chrono::milliseconds duration) {
    std::unique_lock guard(lock_);
    return !changed_.wait_for(guard, duration, [&] { return stopping_ || all_released_; });
}

// `reached` only grows, so this counts arrivals at the stall so far, not requests held at this
// moment. False after a minute without enough of them.
bool HttpTestServer::wait_stalled(std::string_view name, std::size_t count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::minutes(1), [&] {
        const auto found = stalls_.find(name);
        return found != stalls_.end() && found->second.reached >= count;
    });
}

void HttpTestServer::release(std::string_view name) {
    {
        std::lock_guard guard(lock_);
        auto found = stalls_.find(name);
        // A stall can be released before any request reaches it: the entry made here lets later
        // arrivals straight through, as the flag is never cleared.
        if (found == stalls_.end()) found = stalls_.emplace(std::string(name), StallState{}).first;
        found->second.released = true;
    }
    changed_.notify_all();
}

void HttpTestServer::release_all() {
    {
        std::lock_guard guard(lock_);
        all_released_ = true;
    }
    changed_.notify_all();
}

bool HttpTestServer::hold(const std::string& name) {
    std::unique_lock guard(lock_);
    // This reference is used after the wait has let go of lock_, so stall entries must not be
    // erased or moved while a request is held.
    StallState& stall = stalls_[name];
    ++stall.reached;
    changed_.notify_all();
    changed_.wait(guard, [&] { return stopping_ || stall.released || all_released_; });
    // A released request goes on with its answer, also after release_all; only a stopping server
    // abandons it.
    return !stopping_;
}

bool HttpTestServer::send_all(int socket, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // hung up into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t sent = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::optional<Script> HttpTestServer::take_script(const std::string& path) {
    std::lock_guard guard(lock_);
    const auto found = scripts_.find(path);
    if (found == scripts_.end()) return std::nullopt;
    // Requests are let through unscripted first. With plain_first 2 and uses 1, requests one and
    // two are plain, the third gets the script and the fourth is plain again.
    if (found->second.plain_first > 0) {
        --found->second.plain_first;
        return std::nullopt;
    }
    // Copied before the countdown, which may erase the entry. A `uses` of 0 is never counted down,
    // so such a script stays.
    Script script = found->second;
    if (found->second.uses > 0 && --found->second.uses == 0) scripts_.erase(found);
    return script;
}

void HttpTestServer::serve(int socket, std::size_t connection) {
    // Ending the exchange closes the connection for the client; the descriptor
    // itself is closed by the destructor, after this thread is joined.
    struct ShutdownAtEnd {
        int socket;
        ~ShutdownAtEnd() { ::shutdown(socket, SHUT_RDWR); }
    } shutdown_at_end{socket};
    std::string pending;
    char buffer[16384];
    for (;;) {
        std::size_t end;
        // A head may arrive in several pieces, or already lie in `pending` behind the previous
        // one, in which case nothing is received.
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t received = ::recv(socket, buffer, sizeof buffer, 0);
            if (received < 0 && errno == EINTR) continue;
            if (received <= 0) return;
            pending.append(buffer, static_cast<std::size_t>(received));
        }
        const std::string head = pending.substr(0, end);
        // Bytes past the blank line are kept for the next round, so requests sent back to back are
        // not lost.
        pending.erase(0, end + 4);

        RecordedRequest request;
        request.connection = connection;
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        std::istringstream first(line);
        first >> request.method >> request.target;
        // The query is cut off, so "/a?hop=1" finds the script and file of "/a"; without a '?',
        // find returns npos and the whole target is the path.
        request.path = request.target.substr(0, request.target.find('?'));
        while (std::getline(lines, line)) {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            request.headers.emplace_back(std::string(trim(std::string_view(line).substr(0, colon))),
                                         std::string(trim(std::string_view(line).substr(colon + 1))));
        }
        {
            // Recorded before answering, so the test can see a request that is still stalled, and
            // stalled requests count towards the peak.
            std::lock_guard guard(lock_);
            requests_.push_back(request);
            peak_in_flight_ = std::max(peak_in_flight_, ++in_flight_);
        }
        const bool keep_open = answer(socket, request);
        {
            std::lock_guard guard(lock_);
            --in_flight_;
        }
        if (!keep_open) return;
        const auto connection_header = request.header("Connection");
        if (connection_header && same_name(*connection_header, "close")) return;
    }
}

bool HttpTestServer::answer(int socket, const RecordedRequest& request) {
    // A path without a script runs through the same steps with a default Script.
    const Script script = take_script(request.path).value_or(Script{});

    // With redirects 2, "/a" leads to "/a?hop=1", then "/a?hop=2", which is answered. Each hop is
    // a request of its own that takes the script again, so it also uses up plain_first and uses.
    if (script.redirects > 0) {
        int hop = 0;
        if (const auto at = request.target.find("?hop="); at != std::string::npos)
            hop = std::atoi(request.target.c_str() + at + 5);
        if (hop < script.redirects) {
            return send_all(socket, "HTTP/1.1 302 Found\r\nLocation: " + request.path + "?hop=" +
                                        std::to_string(hop + 1) + "\r\nContent-Length: 0\r\n\r\n");
        }
    }
    // Sends not a single byte, and the connection ends when the pause does.
    if (script.silent) {
        pause(std::chrono::hours(24));
        return false;
    }
    // The delay and a stall without after_body_bytes both come before the status line, so the
    // client sees no part of the answer meanwhile.
    if (script.delay.count() > 0 && !pause(script.delay)) return false;
    if (script.stall && !script.stall->after_body_bytes && !hold(script.stall->name)) return false;

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = script.extra_headers;
    if (script.status) {
        status = *script.status;
        body = script.body;
    } else {
        // The leading slash must go, because joining an absolute path to root_ would replace root_
        // altogether. "/" leaves nothing and gives a 404.
        auto relative = std::filesystem::path(request.path).relative_path();
        auto content = relative.empty() ? std::nullopt : read_whole_file(root_ / relative);
        if (!content) {
            status = 404;
            body = "not found";
        } else {
            body = std::move(*content);
            const auto range_header = request.header("Range");
            const auto range = range_header && !script.ignore_range ? parse_range(*range_header) : std::nullopt;
            const std::uint64_t length = body.size();
            // This also catches every range on an empty file, which keeps `length - 1` below from
            // wrapping round.
            if (range && range->first >= length) {
                status = 416;
                headers.emplace_back("Content-Range", "bytes */" + std::to_string(length));
                body.clear();
            } else if (range) {
                // For a file of 1000 bytes, "bytes=100-" and "bytes=100-5000" both end at 999 and
                // give "bytes 100-999/1000" with a body of 900 bytes.
                const std::uint64_t last = std::min(range->second.value_or(length - 1), length - 1);
                status = 206;
                headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                          std::to_string(last) + "/" + std::to_string(length));
                body = body.substr(range->first, last - range->first + 1);
            }
        }
    }
    // Overrides the computed header and any from extra_headers, so the client sees at most one; a
    // value that is set but empty leaves the header out.
    if (script.content_range) {
        std::erase_if(headers, [](const auto& header) { return same_name(header.first, "Content-Range"); });
        if (!script.content_range->empty()) headers.emplace_back("Content-Range", *script.content_range);
    }

    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
    if (script.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else {
        // Counts the whole body even if cut_after shortens it below, so the client can tell that
        // bytes are missing.
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!send_all(socket, head)) return false;
    if (request.method == "HEAD") return true;

    std::string_view rest(body);
    bool cut = false;
    // A limit at or beyond the body's end cuts nothing, and the answer ends normally.
    if (script.cut_after && *script.cut_after < rest.size()) {
        rest = rest.substr(0, *script.cut_after);
        cut = true;
    }
    // Zero only when there is nothing to send, and then the loop in send_body does not run, so it
    // cannot spin on empty pieces.
    const std::size_t piece = script.chunk_bytes > 0 ? script.chunk_bytes : rest.size();
    auto send_body = [&](std::string_view part) {
        while (!part.empty()) {
            // The delay comes before each piece, the first included: 10 bytes with chunk_bytes 4
            // go out as 4, 4 and 2 after three delays.
            if (script.chunk_delay.count() > 0 && !pause(script.chunk_delay)) return false;
            const auto sent = part.substr(0, piece);
            if (script.chunked) {
                char size[24];
                // Chunk sizes are hexadecimal: a piece of 16384 bytes is announced as "4000".
                std::snprintf(size, sizeof size, "%zx\r\n", sent.size());
                if (!send_all(socket, size) || !send_all(socket, sent) || !send_all(socket, "\r\n")) return false;
            } else if (!send_all(socket, sent)) {
                return false;
            }
            {
                // Counted once the whole piece has been handed to the system, without heads and
                // chunk framing; the client may not have read it yet.
                std::lock_guard guard(lock_);
                body_bytes_sent_ += sent.size();
            }
            part.remove_prefix(sent.size());
        }
        return true;
    };
    if (script.stall && script.stall->after_body_bytes) {
        // Clamped to what is left after a cut: with 6 bytes left and a stall after 8, all 6 are
        // sent before the hold. At 0 the client has the head but no body byte.
        const auto before = rest.substr(0, std::min<std::uint64_t>(*script.stall->after_body_bytes, rest.size()));
        if (!send_body(before) || !hold(script.stall->name)) return false;
        rest.remove_prefix(before.size());
    }
    if (!send_body(rest)) return false;
    // A cut body gets no closing chunk, so the client can tell it from a finished one.
    if (script.chunked && !cut) {
        std::string end = "0\r\n";
        for (const auto& line : script.trailers) end += line + "\r\n";
        end += "\r\n";
        if (!send_all(socket, end)) return false;
    }
    // False makes serve shut the connection down, which ends a cut body early instead of leaving
    // the client waiting for the rest.
    return !cut;
}

}  // namespace ostmere::test
