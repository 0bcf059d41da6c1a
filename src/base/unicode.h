#pragma once
// Unicode services on ICU. Input is UTF-8; invalid sequences are treated as
// U+FFFD by the conversions.

#include <string>
#include <string_view>

namespace ostmere {

// The full Unicode lower-case form (context-dependent final sigma included),
// locale-independent (root locale).
std::string to_lower_full(std::string_view utf8);

// The canonical decomposition (NFD) of `utf8`.
std::string to_nfd(std::string_view utf8);

// The key under which a volume that ignores letter case and Unicode
// normalisation files a name: the canonical decomposition of the full
// lower-case form (as to_lower_full) of the canonical decomposition. Texts that
// differ only in letter case or in normalisation (U+00E9 against "e" U+0301)
// get one key. `/` maps to itself and ends every case and normalisation
// context, so the key of a path is the keys of its components joined by `/`.
std::string to_lower_key(std::string_view utf8);

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

// True when `utf8` holds at least one code point without the White_Space property.
bool has_non_white_space(std::string_view utf8);

// `utf8` with leading and trailing White_Space code points removed.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace ostmere
