/*
 * Builds compact JSON by appending to one string. Each value or key first writes a pending comma,
 * then itself, then records whether the next item needs one. A single flag is enough at any
 * nesting depth: opening a container clears it, and closing one sets it, because the closed
 * container is itself a finished value in its parent. Strings and keys share one escaping routine,
 * which also replaces ill-formed UTF-8.
 */
#include "base/json_writer.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <utility>

namespace ostmere::json {

namespace {

// Escape text per byte: 0 means unchanged, 'u' means \u00XX, else the letter after '\'.
constexpr std::array<char, 256> make_escapes() {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    return table;
}
constexpr std::array<char, 256> kEscapes = make_escapes();

// Fills the buffer from its end, since division yields the lowest digit first: 407 stores 7, then
// 0, then 4. The largest 128-bit value has 39 digits, so 40 characters suffice.
template <class Unsigned>
void append_unsigned(std::string& out, Unsigned value) {
    char digits[40];
    char* end = digits + sizeof digits;
    char* p = end;
    // Runs at least once, so zero is written as one digit and not as nothing.
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    out.append(p, end);
}

}  // namespace

// Unchanged bytes are copied in runs, not singly. For `a`, a line feed and `b`, index 1 flushes
// `a`, sets `run` to 2 and writes the escape; the append after the loop copies `b`.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU walks code points with 32-bit indexes; longer texts are never written.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (bytes[i] >= 0x80) {
            // A reader drops a whole text for one ill-formed sequence (the web
            // view drops the whole state push), so each maximal ill-formed
            // subpart becomes one U+FFFD, as the Unicode standard recommends.
            auto next = static_cast<std::int32_t>(i);
            UChar32 c = 0;
            U8_NEXT(bytes, next, length, c);
            if (c >= 0) {
                // The loop's own increment then lands on the next code point. `run` stays put, so
                // the well-formed character is copied along with its neighbours.
                i = static_cast<std::size_t>(next) - 1;
                continue;
            }
            out.append(text, run, i - run);
            out += "\xEF\xBF\xBD";
            run = static_cast<std::size_t>(next);
            i = run - 1;
            continue;
        }
        char escape = kEscapes[static_cast<unsigned char>(text[i])];
        if (escape == 0) continue;
        out.append(text, run, i - run);
        run = i + 1;
        out += '\\';
        if (escape == 'u') {
            static constexpr char kHex[] = "0123456789abcdef";
            auto byte = static_cast<unsigned char>(text[i]);
            out += "u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += escape;
        }
    }
    out.append(text, run, text.size() - run);
    out += '"';
}

void Writer::separate() {
    if (needs_comma_) out_ += ',';
}

Writer& Writer::begin_object() {
    separate();
    out_ += '{';
    needs_comma_ = false;
    return *this;
}

Writer& Writer::end_object() {
    out_ += '}';
    needs_comma_ = true;
    return *this;
}

Writer& Writer::begin_array() {
    separate();
    out_ += '[';
    needs_comma_ = false;
    return *this;
}

Writer& Writer::end_array() {
    out_ += ']';
    needs_comma_ = true;
    return *this;
}

Writer& Writer::key(std::string_view name) {
    separate();
    append_json_string(out_, name);
    out_ += ':';
    // The member's value calls separate() next, and a comma after the colon would break the JSON.
    needs_comma_ = false;
    return *this;
}

Writer& Writer::string(std::string_view text) {
    separate();
    append_json_string(out_, text);
    needs_comma_ = true;
    return *this;
}

Writer& Writer::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    needs_comma_ = true;
    return *this;
}

Writer& Writer::null() {
    separate();
    out_ += "null";
    needs_comma_ = true;
    return *this;
}

Writer& Writer::number(std::uint32_t value) { return number(static_cast<std::uint64_t>(value)); }

Writer& Writer::number(std::uint64_t value) {
    separate();
    append_unsigned(out_, value);
    needs_comma_ = true;
    return *this;
}

Writer& Writer::number(std::int64_t value) {
    separate();
    // The longest value, the minimum, takes 20 characters with its sign.
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, result.ptr);
    needs_comma_ = true;
    return *this;
}

Writer& Writer::number(u128 value) {
    separate();
    append_unsigned(out_, value);
    needs_comma_ = true;
    return *this;
}

std::string Writer::take() {
    // Without this reset the next text written would start with a comma.
    needs_comma_ = false;
    return std::exchange(out_, std::string());
}

}  // namespace ostmere::json
