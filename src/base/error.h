#pragma once
// The one error type of the launcher. An error carries the text the user sees
// (a fixed Spanish sentence, or a platform component's own text), when it
// comes from an HTTP status, that status code, and, when a component reported
// it, its cause: the technical origin that the page never shows.

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace ostmere {

struct Error {
    std::string message;
    std::optional<int> http_status;  // set only for HTTP status failures
    // The component's own account, e.g. "curl 28: Operation timed out after
    // 30001 milliseconds with 0 bytes received", "errno 13: Permission denied",
    // "libzip 19: Not a zip archive". For logs and the terminal's --verbose;
    // empty when there is none. Whoever rewords or prefixes the message keeps it.
    std::string cause;

    Error() = default;
    explicit Error(std::string text, std::optional<int> status = std::nullopt)
        : message(std::move(text)), http_status(status) {}

    [[nodiscard]] static Error with_cause(std::string text, std::string cause) {
        Error error(std::move(text));
        error.cause = std::move(cause);
        return error;
    }

    // Two errors are the same when the user is told the same: the cause is a
    // diagnostic, and one failure may have several (an errno, a retry's curl code).
    friend bool operator==(const Error& a, const Error& b) {
        return a.message == b.message && a.http_status == b.http_status;
    }
};

template <class T>
using Result = std::expected<T, Error>;

// How a log, or the terminal asked to be verbose, writes an error: "cause: " +
// the cause on a line of its own (when there is one), then the message line.
[[nodiscard]] inline std::string error_lines_with_cause(const Error& error) {
    std::string lines;
    if (!error.cause.empty()) lines = "cause: " + error.cause + "\n";
    lines += error.message;
    lines += '\n';
    return lines;
}

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
    return std::unexpected(std::move(error));
}

}  // namespace ostmere
