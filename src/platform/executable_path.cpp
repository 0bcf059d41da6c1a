#include "platform/executable_path.h"

#include <unistd.h>

#include <string>

#include "platform/canonical_path.h"

namespace ostmere {

namespace {

std::optional<std::filesystem::path> find_executable_path() {
    // macOS: _NSGetExecutablePath. Here the kernel's link names the binary.
    std::string text(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", text.data(), text.size());
        if (length < 0) return std::nullopt;
        if (static_cast<std::size_t>(length) < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            break;
        }
        text.resize(text.size() * 2);
    }
    auto canonical = canonical_path(text);
    if (!canonical) return std::nullopt;
    return std::move(*canonical);
}

}  // namespace

const std::optional<std::filesystem::path>& running_executable_path() {
    // A function-local static is initialised once; concurrent callers wait.
    static const std::optional<std::filesystem::path> path = find_executable_path();
    return path;
}

}  // namespace ostmere
