#pragma once
// Reading a password: one line from a descriptor the caller was given, or
// from the terminal with its echo off. The text never passes through the
// command line, where other users can read it. Runs on the calling thread.

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostmere {

// At most this many bytes of a password are read, its line end aside.
inline constexpr std::size_t max_password_bytes = 1024;

// Reads descriptor `descriptor` (not closed, not owned) up to the first line
// feed or its end, one byte at a time so that nothing after the line is
// taken from it, and returns the line without its line end (a line feed and
// any carriage returns before it). Errors: "the password is longer than 1024
// bytes", and `os_error`s (EBADF for a descriptor that is not open).
[[nodiscard]] Result<std::string> read_password_line(int descriptor);

// Writes `prompt` to the process's controlling terminal (/dev/tty), reads one
// line there with the echo turned off, puts the echo back, ends the line on
// the terminal, and returns the line as read_password_line does. Errors:
// "no terminal to ask for the password on" when the process has none; the
// terminal's `os_error`s otherwise. A signal that ends the process while it
// waits leaves the echo off, as it does for other programs that ask.
[[nodiscard]] Result<std::string> ask_password_on_terminal(std::string_view prompt);

}  // namespace ostmere
