// check_client_path on the whole input, and resolve_link_target on the input
// split at its first line feed (entry path, then link text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/manifest/client_path.h"

namespace {

// Must match the start of check_client_path's error message byte for byte, accents included, since
// sizes are compared in bytes.
constexpr std::string_view invalid_prefix = "Ruta de actualización inválida: ";

// Aborts so that libFuzzer reports the input as a crash; unlike assert, it still works under
// NDEBUG.
void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    auto checked = ostmere::check_client_path(input);
    if (checked) {
        require(*checked == input);
    } else {
        // With the size fixed, the prefix and suffix checks below leave no room for extra text
        // between them.
        require(checked.error().message.size() == invalid_prefix.size() + input.size());
        require(checked.error().message.starts_with(invalid_prefix) && checked.error().message.ends_with(input));
    }

    const std::size_t split = input.find('\n');
    if (split == std::string_view::npos) return 0;
    const std::string_view entry = input.substr(0, split);
    // Later line feeds stay in the target: "a\nb\nc" gives entry "a" and target "b\nc".
    const std::string_view target = input.substr(split + 1);
    // Links are resolved only from an entry path that passed the check; the target stays
    // arbitrary.
    if (!ostmere::check_client_path(entry)) return 0;

    auto resolved = ostmere::resolve_link_target(entry, target);
    if (resolved) {
        auto again = ostmere::check_client_path(*resolved);
        // A resolved target must itself be a valid client path, returned unchanged.
        require(again.has_value() && *again == *resolved);
        require(resolved->find("//") == std::string::npos);
    } else {
        const std::string& message = resolved.error().message;
        require(message == "Enlace inválido" || message == "El enlace sale de la carpeta del cliente" ||
                message.starts_with(invalid_prefix));
    }
    return 0;
}
