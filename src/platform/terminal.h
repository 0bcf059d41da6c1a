#pragma once
// The terminal behind a standard stream. Thread-safe; no state.

#include <optional>

namespace ostmere {

// The process's standard streams by descriptor number.
enum class StandardStream { input = 0, output = 1, error = 2 };

// True when the stream is connected to a terminal (isatty).
[[nodiscard]] bool is_terminal(StandardStream stream);

// The terminal's width in columns; absent when the stream is not a terminal
// or the terminal does not say (a width of 0).
[[nodiscard]] std::optional<unsigned> terminal_columns(StandardStream stream);

}  // namespace ostmere
