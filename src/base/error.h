#pragma once
// The one error type of the launcher. An error carries the text the user sees
// (a fixed Spanish sentence, or a platform component's own text) and, when it
// comes from an HTTP status, that status code.

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace ostmere {

struct Error {
    std::string message;
    std::optional<int> http_status;  // set only for HTTP status failures

    Error() = default;
    explicit Error(std::string text, std::optional<int> status = std::nullopt)
        : message(std::move(text)), http_status(status) {}

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
    return std::unexpected(std::move(error));
}

}  // namespace ostmere
