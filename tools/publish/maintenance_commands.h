#pragma once
// The sub-commands that look after a server folder rather than publish into
// it: `gc` and `serve-config`. Each reads the arguments after its name, does
// its work and prints the outcome: the report on stdout, a failure as
// "ostmere-publish: <reason>" on stderr. Returns the exit status: 0 done,
// 1 failed, or what `usage_error` returns for bad usage (given the problem).

#include <span>
#include <string_view>

namespace ostmere {

using UsageError = int (*)(std::string_view problem);

[[nodiscard]] int gc_command(std::span<char* const> arguments, UsageError usage_error);
[[nodiscard]] int serve_config_command(std::span<char* const> arguments, UsageError usage_error);

}  // namespace ostmere
