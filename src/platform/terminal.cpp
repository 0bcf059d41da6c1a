/*
 * Asks the system about a standard stream, using the StandardStream value itself as the descriptor
 * number and keeping nothing between calls.
 */
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace ostmere {

bool is_terminal(StandardStream stream) {
    return ::isatty(static_cast<int>(stream)) == 1;
}

std::optional<unsigned> terminal_columns(StandardStream stream) {
    struct winsize size{};
    if (::ioctl(static_cast<int>(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
    return size.ws_col;
}

}  // namespace ostmere
