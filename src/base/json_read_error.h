#pragma once
// The errors of a JSON read: what went wrong, worded as json_reader.h lists,
// and where, as the suffix " at line L column C". This is the private half of
// json_reader.cpp: syntax errors are rebuilt from where simdjson's iterator
// stopped, since simdjson reports only an error code.
//
// Every function here only reads the input and the iterator's position, on
// the thread that reads the document. The ones that take a value or the
// document may call simdjson's getters on it to tell a malformed token from
// a mistyped one; the read is over once they are called.

#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostmere::json::detail {

// The input of one document being read.
struct Input {
    const char* base;                        // first byte of the padded copy
    std::size_t length;                      // bytes of input (the padding follows)
    simdjson::ondemand::document* document;  // its iterator locates faults
};

inline bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[nodiscard]] inline std::size_t offset_of(const Input& input, const char* p) {
    return static_cast<std::size_t>(p - input.base);
}

// The number or literal starting at `p`, up to the next white space or structural character.
[[nodiscard]] std::string_view atom_at(const Input& input, const char* p);

// `text` followed by the position suffix of `offset` (clamped to the input's end).
[[nodiscard]] Error positioned_error(const Input& input, std::size_t offset, std::string_view text);
[[nodiscard]] std::unexpected<Error> fail_at(const Input& input, std::size_t offset, std::string_view text);

// The offset of the token where the iterator stopped after a structural error
// (the offending token itself), or the input's length.
[[nodiscard]] std::size_t stop_offset(const Input& input);
// The closing '}' or ']' of a container that was just read to its end.
[[nodiscard]] std::size_t closing_offset(const Input& input);

// --- syntax --------------------------------------------------------------------------

// simdjson's own account of a failure ("simdjson 10: The input is not valid
// UTF-8"): the cause of an error that the message words in its own way.
[[nodiscard]] std::string simdjson_cause(simdjson::error_code code);
// A failed indexing pass (parser.iterate): bad UTF-8, an unclosed string, a raw
// control character, an empty input, ...; simdjson's code is its cause.
[[nodiscard]] std::unexpected<Error> indexing_error(const Input& input, simdjson::error_code code);
// A value was expected at `offset` but none starts there.
[[nodiscard]] std::unexpected<Error> value_syntax_error(const Input& input, std::size_t offset);
// The object or array being read is malformed where the iterator stopped.
[[nodiscard]] std::unexpected<Error> object_syntax_error(const Input& input);
[[nodiscard]] std::unexpected<Error> array_syntax_error(const Input& input);
// "invalid literal `…`" / "invalid number `…`" for the token at `p`.
[[nodiscard]] std::unexpected<Error> invalid_literal(const Input& input, const char* p);
[[nodiscard]] std::unexpected<Error> invalid_number(const Input& input, const char* p);

// --- types and values ----------------------------------------------------------------

// What a message says the reader wanted: prefix + name, e.g. "struct " + "FileEntry".
struct Expect {
    std::string_view prefix;
    std::string_view name = {};
    [[nodiscard]] std::string text() const { return std::string(prefix) + std::string(name); }
};

// Describes `value`, which is not of the expected type; a malformed literal or
// number is reported as such rather than as a type mismatch.
[[nodiscard]] std::unexpected<Error> type_error(const Input& input, simdjson::ondemand::value& value, Expect expected);
// The same for a root that is a scalar (simdjson reads those only through the document).
[[nodiscard]] std::unexpected<Error> root_type_error(const Input& input, Expect expected);
// Explains why reading `value` as an integer failed: not a number, malformed,
// a fraction or exponent, or out of the target's range.
[[nodiscard]] std::unexpected<Error> integer_error(const Input& input, simdjson::ondemand::value& value,
                                                   std::string_view expected);
// "invalid value: integer `…`, expected EXPECTED" for the integer at `p`.
[[nodiscard]] std::unexpected<Error> out_of_range(const Input& input, const char* p, std::string_view expected);
// "invalid length COUNT, expected EXPECTED" at `offset`.
[[nodiscard]] std::unexpected<Error> length_error(const Input& input, std::size_t offset, std::size_t count,
                                                  std::string_view expected);
// "1 element", "N elements": the end of a length error's expectation.
[[nodiscard]] std::string element_count(std::size_t count);

}  // namespace ostmere::json::detail
