#pragma once
// Compact JSON writing (no white space between tokens) for the files the
// launcher writes and the state it pushes to the page.
//
// Strings are written as given (UTF-8 expected) with exactly these escapes:
// \" \\ \b \t \n \f \r, and \u00XX (two lower-case hex digits) for the other
// characters U+0000-U+001F. Nothing else is escaped: not '/', not U+007F, not
// non-ASCII. Integers are plain decimal. The output is always valid UTF-8:
// each maximal ill-formed subsequence of a string (a byte of a file name that
// is not UTF-8, say) is written as U+FFFD.
//
// The writer does not check the shape of what it is told to write (a key
// outside an object, an unclosed array): callers write fixed record layouts.
// One writer belongs to one thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace ostmere::json {

using u128 = unsigned __int128;

class Writer {
public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void reserve(std::size_t bytes) { out_.reserve(bytes); }

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    // A member key; the member's value is the next thing written.
    Writer& key(std::string_view name);

    Writer& string(std::string_view text);
    Writer& boolean(bool value);
    Writer& null();
    Writer& number(std::uint32_t value);
    Writer& number(std::uint64_t value);
    Writer& number(std::int64_t value);
    Writer& number(u128 value);

    // The text so far.
    const std::string& text() const { return out_; }
    // Hands over the text; the writer is empty afterwards.
    std::string take();

private:
    void separate();

    std::string out_;
    bool needs_comma_ = false;  // a value ended at this level: the next one needs ','
};

// Appends `text` as a JSON string (quotes included) with the escapes above.
void append_json_string(std::string& out, std::string_view text);

}  // namespace ostmere::json
