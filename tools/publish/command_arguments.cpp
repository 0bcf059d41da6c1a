/*
 * Reads options at the cursor that next() moves, so next() must have returned true first.
 */
#include "command_arguments.h"

namespace ostmere {

bool CommandArguments::names(std::string_view name) const {
    const std::string_view argument = current();
    return argument == name ||
           (argument.size() > name.size() && argument.starts_with(name) && argument[name.size()] == '=');
}

std::optional<std::string> CommandArguments::value(std::string_view name) {
    const std::string_view argument = current();
    // Relies on names() having matched; "--name=" gives an empty string, not nullopt.
    if (argument.size() > name.size() && argument[name.size()] == '=') {
        return std::string(argument.substr(name.size() + 1));
    }
    // Taken even if it starts with "-"; moving the index makes next() skip it.
    if (index_ + 1 < arguments_.size()) return std::string(arguments_[++index_]);
    return std::nullopt;
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
    // Nineteen nines stay below 2^64, so `value` cannot overflow.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace ostmere
