#pragma once
// Environment variables. Reading is safe from any thread as long as nothing
// in the process changes the environment (the launcher never does; tests pass
// values to the inner functions instead of calling setenv).

#include <optional>
#include <string>

namespace ostmere {

// The variable's bytes, or absent when it is unset.
[[nodiscard]] std::optional<std::string> environment_variable(const char* name);

}  // namespace ostmere
