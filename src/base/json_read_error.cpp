#include "base/json_read_error.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace ostmere::json::detail {

namespace ondemand = simdjson::ondemand;

namespace {

// Tokens quoted in messages are cut to this many bytes.
constexpr std::size_t kMaxQuoted = 48;

std::string position_suffix(const Input& input, std::size_t offset) {
    offset = std::min(offset, input.length);
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (input.base[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

std::string quoted(std::string_view token) {
    std::string out = "`";
    if (token.size() > kMaxQuoted) {
        // The input is valid UTF-8 (simdjson checks it first), and so is the
        // cut when it falls on a character boundary: messages reach the page
        // inside a JSON text that must stay valid UTF-8.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(token.data());
        std::int32_t cut = static_cast<std::int32_t>(kMaxQuoted);
        U8_SET_CP_START(bytes, 0, cut);
        out.append(token.substr(0, static_cast<std::size_t>(cut)));
        out += "...";
    } else {
        out.append(token);
    }
    out += '`';
    return out;
}

// The offset of the last non-white-space byte before `offset`, or npos.
std::size_t previous_token_end(const Input& input, std::size_t offset) {
    while (offset > 0) {
        --offset;
        if (!is_white_space(input.base[offset])) return offset;
    }
    return std::string_view::npos;
}

// True when the string whose closing quote is at `close` is an object key: the
// token before its opening quote is '{' or ','. Inside a JSON string every quote
// is escaped by an odd run of backslashes, so the first quote going backwards
// that is not escaped is the opening one.
bool string_is_key(const Input& input, std::size_t close) {
    std::size_t i = close;
    while (i > 0) {
        --i;
        if (input.base[i] != '"') continue;
        std::size_t backslashes = 0;
        while (backslashes < i && input.base[i - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) {
            std::size_t before = previous_token_end(input, i);
            return before != std::string_view::npos && (input.base[before] == '{' || input.base[before] == ',');
        }
    }
    return false;
}

// The first offset where the input is not UTF-8.
std::size_t first_invalid_utf8(const Input& input) {
    const auto* s = reinterpret_cast<const uint8_t*>(input.base);
    int32_t length = static_cast<int32_t>(std::min<std::size_t>(input.length, std::numeric_limits<int32_t>::max()));
    int32_t i = 0;
    while (i < length) {
        int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) return static_cast<std::size_t>(at);
    }
    return input.length;
}

// Where a string problem found by the indexing pass lies: for an unclosed string
// its opening quote, for a raw control character the character itself.
std::size_t string_fault_offset(const Input& input, bool want_control) {
    bool in_string = false;
    std::size_t opened = 0;
    for (std::size_t i = 0; i < input.length; ++i) {
        char c = input.base[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            } else if (want_control && static_cast<unsigned char>(c) < 0x20) {
                return i;
            }
        } else if (c == '"') {
            in_string = true;
            opened = i;
        }
    }
    return in_string ? (want_control ? input.length : opened) : input.length;
}

// The number at `p` in a type or range error: "invalid number" when it is
// malformed, a floating point type error when it has a fraction or exponent,
// else `integer_text` (a type or a range error) with the token. `scalar` is the
// number's value, or the document when the number is its root.
template <class Scalar>
std::unexpected<Error> number_error(const Input& input, Scalar& scalar, const char* p, std::string_view integer_text,
                                    std::string_view wanted) {
    std::string_view token = atom_at(input, p);
    double ignored = 0;
    if (scalar.get_double().get(ignored) != simdjson::SUCCESS) return invalid_number(input, p);
    bool integral = token.find_first_of(".eE") == std::string_view::npos;
    std::string text(integral ? integer_text : "invalid type: floating point ");
    text += quoted(token);
    text += wanted;
    return fail_at(input, offset_of(input, p), text);
}

// Describes the value starting at `p`, which is not of the expected type.
// Literals and numbers are checked first, so a malformed one is reported as
// such rather than as a type mismatch. `scalar` is the value, or the document
// when the value is its scalar root.
template <class Scalar>
std::unexpected<Error> mismatch_error(const Input& input, Scalar& scalar, const char* p, Expect expected) {
    std::size_t offset = offset_of(input, p);
    std::string wanted = ", expected " + expected.text();
    switch (*p) {
        case '"':
            return fail_at(input, offset, "invalid type: string" + wanted);
        case 't':
        case 'f': {
            bool value = false;
            if (scalar.get_bool().get(value) != simdjson::SUCCESS) return invalid_literal(input, p);
            return fail_at(input, offset,
                           std::string("invalid type: boolean `") + (value ? "true" : "false") + "`" + wanted);
        }
        case 'n': {
            bool null = false;
            if (scalar.is_null().get(null) != simdjson::SUCCESS || !null) return invalid_literal(input, p);
            return fail_at(input, offset, "invalid type: null" + wanted);
        }
        case '{':
            return fail_at(input, offset, "invalid type: map" + wanted);
        case '[':
            return fail_at(input, offset, "invalid type: sequence" + wanted);
        default:
            break;
    }
    if (*p == '-' || is_digit(*p)) return number_error(input, scalar, p, "invalid type: integer ", wanted);
    return value_syntax_error(input, offset);
}

}  // namespace

std::string_view atom_at(const Input& input, const char* p) {
    const char* end = input.base + input.length;
    const char* q = p;
    while (q < end && !is_white_space(*q) && *q != ',' && *q != ']' && *q != '}' && *q != ':') ++q;
    return {p, static_cast<std::size_t>(q - p)};
}

Error positioned_error(const Input& input, std::size_t offset, std::string_view text) {
    std::string message(text);
    message += position_suffix(input, offset);
    return Error(std::move(message));
}

std::unexpected<Error> fail_at(const Input& input, std::size_t offset, std::string_view text) {
    return std::unexpected(positioned_error(input, offset, text));
}

// After a structural error the iterator is abandoned and points back at the
// offending token.
std::size_t stop_offset(const Input& input) {
    const char* location = nullptr;
    if (input.document->current_location().get(location) != simdjson::SUCCESS || location == nullptr) {
        return input.length;
    }
    return std::min(offset_of(input, location), input.length);
}

// The last non-white-space byte before the token where the iterator now stands.
std::size_t closing_offset(const Input& input) {
    const char* location = nullptr;
    std::size_t next = input.length;
    if (input.document->current_location().get(location) == simdjson::SUCCESS && location != nullptr) {
        next = std::min(offset_of(input, location), input.length);
    }
    std::size_t close = previous_token_end(input, next);
    return close == std::string_view::npos ? 0 : close;
}

// --- syntax --------------------------------------------------------------------------

std::string simdjson_cause(simdjson::error_code code) {
    return "simdjson " + std::to_string(static_cast<int>(code)) + ": " + simdjson::error_message(code);
}

namespace {

std::unexpected<Error> indexing_message(const Input& input, simdjson::error_code code) {
    switch (code) {
        case simdjson::EMPTY:
            return fail_at(input, input.length, "EOF while parsing a value");
        case simdjson::UTF8_ERROR:
            return fail_at(input, first_invalid_utf8(input), "invalid UTF-8");
        case simdjson::UNCLOSED_STRING:
            return fail_at(input, string_fault_offset(input, false), "EOF while parsing a string");
        case simdjson::UNESCAPED_CHARS:
            return fail_at(input, string_fault_offset(input, true),
                           "control character (\\u0000-\\u001F) found while parsing a string");
        case simdjson::CAPACITY:
            return fail_at(input, 0, "document too large");
        default:
            return fail_at(input, 0, simdjson::error_message(code));
    }
}

}  // namespace

std::unexpected<Error> indexing_error(const Input& input, simdjson::error_code code) {
    std::unexpected<Error> failure = indexing_message(input, code);
    failure.error().cause = simdjson_cause(code);
    return failure;
}

std::unexpected<Error> value_syntax_error(const Input& input, std::size_t offset) {
    if (offset >= input.length) return fail_at(input, input.length, "EOF while parsing a value");
    std::size_t before = previous_token_end(input, offset);
    char c = input.base[offset];
    if (before != std::string_view::npos && input.base[before] == ',' && (c == ']' || c == '}')) {
        return fail_at(input, offset, "trailing comma");
    }
    return fail_at(input, offset, "expected value");
}

std::unexpected<Error> object_syntax_error(const Input& input) {
    std::size_t offset = stop_offset(input);
    if (offset >= input.length) return fail_at(input, input.length, "EOF while parsing an object");
    std::size_t before = previous_token_end(input, offset);
    char previous = before == std::string_view::npos ? '\0' : input.base[before];
    char c = input.base[offset];
    if (previous == ',' && c == '}') return fail_at(input, offset, "trailing comma");
    if (previous == '{' || previous == ',') return fail_at(input, offset, "key must be a string");
    if (previous == '"' && string_is_key(input, before)) return fail_at(input, offset, "expected `:`");
    return fail_at(input, offset, "expected `,` or `}`");
}

std::unexpected<Error> array_syntax_error(const Input& input) {
    std::size_t offset = stop_offset(input);
    if (offset >= input.length) return fail_at(input, input.length, "EOF while parsing a list");
    return fail_at(input, offset, "expected `,` or `]`");
}

std::unexpected<Error> invalid_literal(const Input& input, const char* p) {
    return fail_at(input, offset_of(input, p), "invalid literal " + quoted(atom_at(input, p)));
}

std::unexpected<Error> invalid_number(const Input& input, const char* p) {
    return fail_at(input, offset_of(input, p), "invalid number " + quoted(atom_at(input, p)));
}

// --- types and values ----------------------------------------------------------------

std::unexpected<Error> type_error(const Input& input, ondemand::value& value, Expect expected) {
    return mismatch_error(input, value, value.raw_json_token().data(), expected);
}

std::unexpected<Error> root_type_error(const Input& input, Expect expected) {
    std::size_t offset = 0;
    while (offset < input.length && is_white_space(input.base[offset])) ++offset;
    return mismatch_error(input, *input.document, input.base + offset, expected);
}

std::unexpected<Error> integer_error(const Input& input, ondemand::value& value, std::string_view expected) {
    const char* p = value.raw_json_token().data();
    if (*p != '-' && !is_digit(*p)) return type_error(input, value, Expect{expected});
    return number_error(input, value, p, "invalid value: integer ", ", expected " + std::string(expected));
}

std::unexpected<Error> out_of_range(const Input& input, const char* p, std::string_view expected) {
    return fail_at(input, offset_of(input, p),
                   "invalid value: integer " + quoted(atom_at(input, p)) + ", expected " + std::string(expected));
}

std::unexpected<Error> length_error(const Input& input, std::size_t offset, std::size_t count,
                                    std::string_view expected) {
    return fail_at(input, offset, "invalid length " + std::to_string(count) + ", expected " + std::string(expected));
}

std::string element_count(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element" : " elements");
}

}  // namespace ostmere::json::detail
