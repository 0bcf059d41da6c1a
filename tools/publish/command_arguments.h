#pragma once
// Reading a sub-command's arguments: options as "--name VALUE" or
// "--name=VALUE", anything else in order as operands.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostmere {

class CommandArguments {
public:
    // `arguments` are those after the sub-command's name; they must outlive this.
    explicit CommandArguments(std::span<char* const> arguments) : arguments_(arguments) {}

    // Moves to the next argument; false after the last.
    bool next() { return ++index_ < arguments_.size(); }
    std::string_view current() const { return arguments_[index_]; }

    // Whether the current argument is the option `name`, alone or with "=VALUE".
    bool names(std::string_view name) const;
    // The option's value: after "=", or the next argument (consumed). Absent
    // when there is none.
    std::optional<std::string> value(std::string_view name);
    // Whether the current argument looks like an option ("-" alone is an operand).
    bool is_option() const { return current().starts_with("-") && current() != "-"; }

private:
    std::span<char* const> arguments_;
    std::size_t index_ = static_cast<std::size_t>(-1);
};

// A whole decimal number of 1 to 19 digits; absent for anything else.
[[nodiscard]] std::optional<std::uint64_t> whole_number(std::string_view text);

}  // namespace ostmere
