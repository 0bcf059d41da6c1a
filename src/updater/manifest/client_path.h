#pragma once
// The rules every path inside the client folder passes before it is used:
// manifest entries, resolved link targets and package entry names.
// Pure text functions: no file system access; safe from any thread.

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostmere {

// Returns an owned copy of `path` when it is a valid client path, else
// "Ruta de actualización inválida: " followed by `path` exactly as given.
[[nodiscard]] Result<std::string> check_client_path(std::string_view path);

// Resolves the link text `target` of the link entry at `entry_path` (already
// valid) to a client path, textually. Errors: "Enlace inválido" (for a text
// that is empty, absolute, or holds a backslash, a colon or a control character),
// "El enlace sale de la carpeta del cliente", or check_client_path's error for
// the resolved path.
[[nodiscard]] Result<std::string> resolve_link_target(std::string_view entry_path,
                                                      std::string_view target);

}  // namespace ostmere
