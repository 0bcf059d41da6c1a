/*
 * Reads a password line from a descriptor, or prompts for it on the controlling terminal with echo
 * turned off. ask_password_on_terminal changes the terminal mode, runs write_text and
 * read_password_line, and then restores the mode whether they worked or not.
 */
#include "platform/password_input.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace ostmere {
namespace {

// Closes a descriptor this file opened.
struct Descriptor {
    // Negative means nothing to close, which also covers a failed open.
    int number = -1;
    ~Descriptor() {
        if (number >= 0) ::close(number);
    }
};

Result<void> write_text(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(descriptor, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        // write may take only part of the text; the loop sends the rest.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

Result<std::string> read_password_line(int descriptor) {
    std::string line;
    line.reserve(max_password_bytes + 1);  // never reallocated, so never copied where it is not wiped
    for (;;) {
        char byte = 0;
        // One byte at a time, so nothing after the line feed is taken from the descriptor.
        const ssize_t count = ::read(descriptor, &byte, 1);
        if (count < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            OPENSSL_cleanse(line.data(), line.size());
            return fail(os_error(error));
        }
        // End of input finishes the line like a line feed, so the result may be empty.
        if (count == 0 || byte == '\n') break;
        // Tested after the line feed, so a line of exactly the maximum length passes. A trailing
        // carriage return still counts here, as it is stripped later.
        if (line.size() == max_password_bytes) {
            OPENSSL_cleanse(line.data(), line.size());
            return fail("the password is longer than " + std::to_string(max_password_bytes) + " bytes");
        }
        line.push_back(byte);
    }
    while (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

Result<std::string> ask_password_on_terminal(std::string_view prompt) {
    Descriptor terminal{::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (terminal.number < 0) {
        if (errno == ENXIO || errno == ENOENT || errno == ENOTTY) {
            return fail("no terminal to ask for the password on");
        }
        return fail(os_error(errno, "/dev/tty"));
    }
    struct termios before{};
    if (::tcgetattr(terminal.number, &before) != 0) return fail(os_error(errno, "/dev/tty"));
    struct termios silent = before;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    silent.c_lflag |= ECHONL | ICANON;  // the line feed still shows, and a line is read whole
    // TCSAFLUSH also discards input typed before echo went off.
    if (::tcsetattr(terminal.number, TCSAFLUSH, &silent) != 0) return fail(os_error(errno, "/dev/tty"));
    // Run as a lambda so that its early returns still reach the restore below.
    auto line = [&]() -> Result<std::string> {
        if (auto written = write_text(terminal.number, prompt); !written) return fail(written.error());
        return read_password_line(terminal.number);
    }();
    // The restore comes first in the condition, so it runs even when reading failed. In that case
    // the reading error is the one returned.
    if (::tcsetattr(terminal.number, TCSAFLUSH, &before) != 0 && line) {
        OPENSSL_cleanse(line->data(), line->size());
        return fail(os_error(errno, "/dev/tty"));
    }
    return line;
}

}  // namespace ostmere
