#pragma once
// Unicode services on ICU. Input is UTF-8; invalid sequences are treated as
// U+FFFD by the conversions.

#include <string>
#include <string_view>

namespace ostmere {

// The full Unicode lower-case form (context-dependent final sigma included),
// locale-independent (root locale).
std::string to_lower_full(std::string_view utf8);

// True when `utf8` holds at least one code point without the White_Space property.
bool has_non_white_space(std::string_view utf8);

// `utf8` with leading and trailing White_Space code points removed.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace ostmere
