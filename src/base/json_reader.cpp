#include "base/json_reader.h"

#include <unicode/utf8.h>

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace ostmere::json {

namespace ondemand = simdjson::ondemand;

namespace {

// Nesting deeper than this is refused; it bounds the recursion of skip().
constexpr int kMaxDepth = 128;
// Tokens quoted in messages are cut to this many bytes.
constexpr std::size_t kMaxQuoted = 48;

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace detail {

// One document being read: the padded copy of the input and simdjson's document.
struct Document {
    const char* base;     // first byte of the padded copy
    std::size_t length;   // bytes of input (the padding follows)
    ondemand::document* document;
    int depth = 0;
    bool count_ahead = false;   // lists of records may be counted before reading
    bool count_failed = false;  // counting found the document malformed
};

struct Node {
    ondemand::value value;
    // Where the value's first character is. Tokens are immutable, so this is
    // valid before and after the value is consumed.
    const char* start() { return value.raw_json_token().data(); }
};

struct Access {
    static Value make(Document& document, Node& node) { return Value(document, node); }
};

}  // namespace detail

namespace {

using detail::Document;
using detail::Node;

std::string position_suffix(const Document& document, std::size_t offset) {
    offset = std::min(offset, document.length);
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (document.base[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

Error positioned_error(const Document& document, std::size_t offset, std::string_view text) {
    std::string message(text);
    message += position_suffix(document, offset);
    return Error(std::move(message));
}

std::unexpected<Error> fail_at(const Document& document, std::size_t offset, std::string_view text) {
    return std::unexpected(positioned_error(document, offset, text));
}

std::size_t offset_of(const Document& document, const char* p) { return static_cast<std::size_t>(p - document.base); }

// What a message says the reader wanted: prefix + name, e.g. "struct " + "FileEntry".
struct Expect {
    std::string_view prefix;
    std::string_view name = {};
    std::string text() const { return std::string(prefix) + std::string(name); }
};

// The number or literal starting at p, up to the next white space or structural character.
std::string_view atom_at(const Document& document, const char* p) {
    const char* end = document.base + document.length;
    const char* q = p;
    while (q < end && !is_white_space(*q) && *q != ',' && *q != ']' && *q != '}' && *q != ':') ++q;
    return {p, static_cast<std::size_t>(q - p)};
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
std::size_t previous_token_end(const Document& document, std::size_t offset) {
    while (offset > 0) {
        --offset;
        if (!is_white_space(document.base[offset])) return offset;
    }
    return std::string_view::npos;
}

// True when the string whose closing quote is at `close` is an object key: the
// token before its opening quote is '{' or ','. Inside a JSON string every quote
// is escaped by an odd run of backslashes, so the first quote going backwards
// that is not escaped is the opening one.
bool string_is_key(const Document& document, std::size_t close) {
    std::size_t i = close;
    while (i > 0) {
        --i;
        if (document.base[i] != '"') continue;
        std::size_t backslashes = 0;
        while (backslashes < i && document.base[i - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) {
            std::size_t before = previous_token_end(document, i);
            return before != std::string_view::npos && (document.base[before] == '{' || document.base[before] == ',');
        }
    }
    return false;
}

// The offset of the token where simdjson stopped after a structural error: the
// offending token itself (the iterator is abandoned and points back at it), or
// the end of the input.
std::size_t stop_offset(const Document& document) {
    const char* location = nullptr;
    if (document.document->current_location().get(location) != simdjson::SUCCESS || location == nullptr) {
        return document.length;
    }
    return std::min(offset_of(document, location), document.length);
}

// A value was expected at `offset` but none starts there.
std::unexpected<Error> value_syntax_error(const Document& document, std::size_t offset) {
    if (offset >= document.length) return fail_at(document, document.length, "EOF while parsing a value");
    std::size_t before = previous_token_end(document, offset);
    char c = document.base[offset];
    if (before != std::string_view::npos && document.base[before] == ',' && (c == ']' || c == '}')) {
        return fail_at(document, offset, "trailing comma");
    }
    return fail_at(document, offset, "expected value");
}

std::unexpected<Error> object_syntax_error(const Document& document) {
    std::size_t offset = stop_offset(document);
    if (offset >= document.length) return fail_at(document, document.length, "EOF while parsing an object");
    std::size_t before = previous_token_end(document, offset);
    char previous = before == std::string_view::npos ? '\0' : document.base[before];
    char c = document.base[offset];
    if (previous == ',' && c == '}') return fail_at(document, offset, "trailing comma");
    if (previous == '{' || previous == ',') return fail_at(document, offset, "key must be a string");
    if (previous == '"' && string_is_key(document, before)) return fail_at(document, offset, "expected `:`");
    return fail_at(document, offset, "expected `,` or `}`");
}

std::unexpected<Error> array_syntax_error(const Document& document) {
    std::size_t offset = stop_offset(document);
    if (offset >= document.length) return fail_at(document, document.length, "EOF while parsing a list");
    return fail_at(document, offset, "expected `,` or `]`");
}

// The closing '}' or ']' of a container that was just read to its end: the last
// non-white-space byte before the token where the iterator now stands.
std::size_t closing_offset(const Document& document) {
    const char* location = nullptr;
    std::size_t next = document.length;
    if (document.document->current_location().get(location) == simdjson::SUCCESS && location != nullptr) {
        next = std::min(offset_of(document, location), document.length);
    }
    std::size_t close = previous_token_end(document, next);
    return close == std::string_view::npos ? 0 : close;
}

// Describes a value of the wrong type. Literals and numbers are checked first,
// so a malformed one is reported as such rather than as a type mismatch.
std::unexpected<Error> type_error(Document& document, Node& node, Expect expected) {
    const char* p = node.start();
    std::size_t offset = offset_of(document, p);
    std::string wanted = ", expected " + expected.text();
    switch (*p) {
        case '"':
            return fail_at(document, offset, "invalid type: string" + wanted);
        case 't':
        case 'f': {
            bool value = false;
            if (node.value.get_bool().get(value) != simdjson::SUCCESS) {
                return fail_at(document, offset, "invalid literal " + quoted(atom_at(document, p)));
            }
            return fail_at(document, offset,
                           std::string("invalid type: boolean `") + (value ? "true" : "false") + "`" + wanted);
        }
        case 'n': {
            bool null = false;
            if (node.value.is_null().get(null) != simdjson::SUCCESS || !null) {
                return fail_at(document, offset, "invalid literal " + quoted(atom_at(document, p)));
            }
            return fail_at(document, offset, "invalid type: null" + wanted);
        }
        case '{':
            return fail_at(document, offset, "invalid type: map" + wanted);
        case '[':
            return fail_at(document, offset, "invalid type: sequence" + wanted);
        default:
            break;
    }
    if (*p == '-' || is_digit(*p)) {
        std::string_view token = atom_at(document, p);
        double ignored = 0;
        if (node.value.get_double().get(ignored) != simdjson::SUCCESS) {
            return fail_at(document, offset, "invalid number " + quoted(token));
        }
        bool integral = token.find_first_of(".eE") == std::string_view::npos;
        return fail_at(document, offset,
                       std::string(integral ? "invalid type: integer " : "invalid type: floating point ") +
                           quoted(token) + wanted);
    }
    return value_syntax_error(document, offset);
}

// Explains why an integer read failed: not a number, malformed, a fraction or
// exponent, or out of the target's range.
std::unexpected<Error> integer_error(Document& document, Node& node, std::string_view expected) {
    const char* p = node.start();
    if (*p != '-' && !is_digit(*p)) return type_error(document, node, Expect{expected});
    std::size_t offset = offset_of(document, p);
    std::string_view token = atom_at(document, p);
    double ignored = 0;
    if (node.value.get_double().get(ignored) != simdjson::SUCCESS) {
        return fail_at(document, offset, "invalid number " + quoted(token));
    }
    std::string wanted = ", expected " + std::string(expected);
    if (token.find_first_of(".eE") != std::string_view::npos) {
        return fail_at(document, offset, "invalid type: floating point " + quoted(token) + wanted);
    }
    return fail_at(document, offset, "invalid value: integer " + quoted(token) + wanted);
}

// The text of a raw string (key or value) whose content starts at `content`,
// when it holds no escape; nullopt when it does.
std::optional<std::string_view> unescaped_text(const Document& document, const char* content) {
    const char* end = document.base + document.length;
    const void* quote = std::memchr(content, '"', static_cast<std::size_t>(end - content));
    if (quote == nullptr) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(static_cast<const char*>(quote) - content);
    if (std::memchr(content, '\\', size) != nullptr) return std::nullopt;
    return std::string_view(content, size);
}

// The first offset where the input is not UTF-8.
std::size_t first_invalid_utf8(const Document& document) {
    const auto* s = reinterpret_cast<const uint8_t*>(document.base);
    int32_t length = static_cast<int32_t>(std::min<std::size_t>(document.length, std::numeric_limits<int32_t>::max()));
    int32_t i = 0;
    while (i < length) {
        int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) return static_cast<std::size_t>(at);
    }
    return document.length;
}

// Where a string problem found by the indexing pass lies: for an unclosed string
// its opening quote, for a raw control character the character itself.
std::size_t string_fault_offset(const Document& document, bool want_control) {
    bool in_string = false;
    std::size_t opened = 0;
    for (std::size_t i = 0; i < document.length; ++i) {
        char c = document.base[i];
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
    return in_string ? (want_control ? document.length : opened) : document.length;
}

// simdjson's own account of a failure that the message words in its own way.
std::string simdjson_cause(simdjson::error_code code) {
    return "simdjson " + std::to_string(static_cast<int>(code)) + ": " + simdjson::error_message(code);
}

std::unexpected<Error> indexing_message(const Document& document, simdjson::error_code code) {
    switch (code) {
        case simdjson::EMPTY:
            return fail_at(document, document.length, "EOF while parsing a value");
        case simdjson::UTF8_ERROR:
            return fail_at(document, first_invalid_utf8(document), "invalid UTF-8");
        case simdjson::UNCLOSED_STRING:
            return fail_at(document, string_fault_offset(document, false), "EOF while parsing a string");
        case simdjson::UNESCAPED_CHARS:
            return fail_at(document, string_fault_offset(document, true),
                           "control character (\\u0000-\\u001F) found while parsing a string");
        case simdjson::CAPACITY:
            return fail_at(document, 0, "document too large");
        default:
            return fail_at(document, 0, simdjson::error_message(code));
    }
}

std::unexpected<Error> indexing_error(const Document& document, simdjson::error_code code) {
    std::unexpected<Error> failure = indexing_message(document, code);
    failure.error().cause = simdjson_cause(code);
    return failure;
}

std::unexpected<Error> root_scalar_error(Document& document, std::string_view expected) {
    std::size_t offset = 0;
    while (offset < document.length && is_white_space(document.base[offset])) ++offset;
    const char* p = document.base + offset;
    std::string wanted = ", expected " + std::string(expected);
    ondemand::document& doc = *document.document;
    switch (*p) {
        case '"': {
            std::string_view ignored;
            if (doc.get_string().get(ignored) != simdjson::SUCCESS) return fail_at(document, offset, "invalid string");
            return fail_at(document, offset, "invalid type: string" + wanted);
        }
        case 't':
        case 'f': {
            bool value = false;
            if (doc.get_bool().get(value) != simdjson::SUCCESS) {
                return fail_at(document, offset, "invalid literal " + quoted(atom_at(document, p)));
            }
            return fail_at(document, offset,
                           std::string("invalid type: boolean `") + (value ? "true" : "false") + "`" + wanted);
        }
        case 'n': {
            bool null = false;
            if (doc.is_null().get(null) != simdjson::SUCCESS || !null) {
                return fail_at(document, offset, "invalid literal " + quoted(atom_at(document, p)));
            }
            return fail_at(document, offset, "invalid type: null" + wanted);
        }
        default:
            break;
    }
    if (*p == '-' || is_digit(*p)) {
        std::string_view token = atom_at(document, p);
        double ignored = 0;
        if (doc.get_double().get(ignored) != simdjson::SUCCESS) {
            return fail_at(document, offset, "invalid number " + quoted(token));
        }
        bool integral = token.find_first_of(".eE") == std::string_view::npos;
        return fail_at(document, offset,
                       std::string(integral ? "invalid type: integer " : "invalid type: floating point ") +
                           quoted(token) + wanted);
    }
    return value_syntax_error(document, offset);
}

// Bounds nesting for one container; the depth is given back when it ends.
class DepthGuard {
public:
    explicit DepthGuard(Document& document) : document_(document) { ++document_.depth; }
    ~DepthGuard() { --document_.depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    bool too_deep() const { return document_.depth > kMaxDepth; }

private:
    Document& document_;
};

Result<void> skip_value(Document& document, Node& node);

// The text of an object member's key: borrowed from the input when it has no
// escape, else unescaped (and so checked) by simdjson.
Result<std::string_view> key_text(Document& document, ondemand::field& field) {
    const char* raw = field.key().raw();
    if (auto text = unescaped_text(document, raw)) return *text;
    std::string_view text;
    if (field.unescaped_key().get(text) != simdjson::SUCCESS) {
        return fail_at(document, offset_of(document, raw) - 1, "invalid escape in key");
    }
    return text;
}

Result<void> skip_object(Document& document, Node& node) {
    DepthGuard depth(document);
    if (depth.too_deep()) return fail_at(document, offset_of(document, node.start()), "recursion limit exceeded");
    ondemand::object object;
    if (node.value.get_object().get(object) != simdjson::SUCCESS) return object_syntax_error(document);
    for (auto member : object) {
        ondemand::field field;
        if (std::move(member).get(field) != simdjson::SUCCESS) return object_syntax_error(document);
        auto key = key_text(document, field);
        if (!key) return std::unexpected(std::move(key.error()));
        Node child{field.value()};
        auto skipped = skip_value(document, child);
        if (!skipped) return skipped;
    }
    return {};
}

Result<void> skip_array(Document& document, Node& node) {
    DepthGuard depth(document);
    if (depth.too_deep()) return fail_at(document, offset_of(document, node.start()), "recursion limit exceeded");
    ondemand::array array;
    if (node.value.get_array().get(array) != simdjson::SUCCESS) return array_syntax_error(document);
    for (auto element : array) {
        ondemand::value value;
        if (std::move(element).get(value) != simdjson::SUCCESS) return array_syntax_error(document);
        Node child{value};
        auto skipped = skip_value(document, child);
        if (!skipped) return skipped;
    }
    return {};
}

Result<void> skip_value(Document& document, Node& node) {
    const char* p = node.start();
    std::size_t offset = offset_of(document, p);
    switch (*p) {
        case '{':
            return skip_object(document, node);
        case '[':
            return skip_array(document, node);
        case '"': {
            if (unescaped_text(document, p + 1)) {
                ondemand::raw_json_string ignored;
                if (node.value.get_raw_json_string().get(ignored) == simdjson::SUCCESS) return {};
            } else {
                std::string_view ignored;
                if (node.value.get_string().get(ignored) == simdjson::SUCCESS) return {};
            }
            return fail_at(document, offset, "invalid escape");
        }
        case 't':
        case 'f': {
            bool ignored = false;
            if (node.value.get_bool().get(ignored) == simdjson::SUCCESS) return {};
            return fail_at(document, offset, "invalid literal " + quoted(atom_at(document, p)));
        }
        case 'n': {
            bool null = false;
            if (node.value.is_null().get(null) == simdjson::SUCCESS && null) return {};
            return fail_at(document, offset, "invalid literal " + quoted(atom_at(document, p)));
        }
        default:
            break;
    }
    if (*p == '-' || is_digit(*p)) {
        double ignored = 0;
        if (node.value.get_double().get(ignored) == simdjson::SUCCESS) return {};
        return fail_at(document, offset, "invalid number " + quoted(atom_at(document, p)));
    }
    return value_syntax_error(document, offset);
}

constexpr std::size_t kNoField = std::numeric_limits<std::size_t>::max();

// Index of the field whose key equals the raw (escape-free) key, trying `hint` first.
std::size_t match_raw_key(const ondemand::raw_json_string& key, std::span<const FieldInfo> fields, std::size_t hint) {
    if (hint < fields.size() && key.unsafe_is_equal(fields[hint].key)) return hint;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != hint && key.unsafe_is_equal(fields[i].key)) return i;
    }
    return kNoField;
}

std::size_t match_key(std::string_view key, std::span<const FieldInfo> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) return i;
    }
    return kNoField;
}

std::string length_expectation(std::string_view name, std::size_t minimum, std::size_t maximum) {
    std::string text = "struct " + std::string(name) + " with ";
    if (minimum != maximum) text += std::to_string(minimum) + " to ";
    text += std::to_string(maximum) + (maximum == 1 ? " element" : " elements");
    return text;
}

}  // namespace

// --- Value -------------------------------------------------------------------------

std::size_t Value::offset() const { return offset_of(*document_, node_->start()); }

Error Value::error(std::string_view text) const { return positioned_error(*document_, offset(), text); }

Error Value::error_at(std::size_t offset, std::string_view text) const {
    return positioned_error(*document_, offset, text);
}

Result<std::string_view> Value::read_string() {
    Document& document = *document_;
    Node& node = *node_;
    const char* p = node.start();
    if (*p != '"') return type_error(document, node, Expect{"a string"});
    if (auto text = unescaped_text(document, p + 1)) {
        ondemand::raw_json_string ignored;
        if (node.value.get_raw_json_string().get(ignored) != simdjson::SUCCESS) {
            return type_error(document, node, Expect{"a string"});
        }
        return *text;
    }
    std::string_view text;
    if (node.value.get_string().get(text) != simdjson::SUCCESS) {
        return fail_at(document, offset_of(document, p), "invalid escape");
    }
    return text;
}

Result<void> Value::read(std::string& out) {
    auto text = read_string();
    if (!text) return std::unexpected(std::move(text.error()));
    out.assign(text->data(), text->size());
    return {};
}

Result<void> Value::read(std::optional<std::string>& out) {
    auto null = read_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
        out.reset();
        return {};
    }
    return read(out.emplace());
}

Result<void> Value::read(bool& out) {
    if (node_->value.get_bool().get(out) == simdjson::SUCCESS) return {};
    return type_error(*document_, *node_, Expect{"a boolean"});
}

Result<void> Value::read(std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (node_->value.get_uint64().get(wide) == simdjson::SUCCESS) {
        if (wide <= std::numeric_limits<std::uint32_t>::max()) {
            out = static_cast<std::uint32_t>(wide);
            return {};
        }
        return fail_at(*document_, offset(),
                       "invalid value: integer " + quoted(atom_at(*document_, node_->start())) + ", expected u32");
    }
    return integer_error(*document_, *node_, "u32");
}

Result<void> Value::read(std::uint64_t& out) {
    if (node_->value.get_uint64().get(out) == simdjson::SUCCESS) return {};
    return integer_error(*document_, *node_, "u64");
}

Result<void> Value::read(std::int64_t& out) {
    if (node_->value.get_int64().get(out) == simdjson::SUCCESS) return {};
    return integer_error(*document_, *node_, "i64");
}

Result<void> Value::read(u128& out) {
    std::uint64_t narrow = 0;
    if (node_->value.get_uint64().get(narrow) == simdjson::SUCCESS) {
        out = narrow;
        return {};
    }
    // Wider than 64 bits: once simdjson has accepted the token as a JSON number,
    // a plain run of digits is converted here.
    const char* p = node_->start();
    std::string_view token = atom_at(*document_, p);
    bool digits = !token.empty() && std::all_of(token.begin(), token.end(), is_digit);
    double ignored = 0;
    if (!digits || node_->value.get_double().get(ignored) != simdjson::SUCCESS) {
        return integer_error(*document_, *node_, "u128");
    }
    constexpr u128 kMax = ~u128{0};
    u128 value = 0;
    for (char c : token) {
        auto digit = static_cast<unsigned>(c - '0');
        if (value > (kMax - digit) / 10) {
            return fail_at(*document_, offset(), "invalid value: integer " + quoted(token) + ", expected u128");
        }
        value = value * 10 + digit;
    }
    out = value;
    return {};
}

Result<bool> Value::read_null() {
    const char* p = node_->start();
    if (*p != 'n') return false;
    bool null = false;
    if (node_->value.is_null().get(null) != simdjson::SUCCESS || !null) {
        return fail_at(*document_, offset(), "invalid literal " + quoted(atom_at(*document_, p)));
    }
    return true;
}

Result<void> Value::skip() { return skip_value(*document_, *node_); }

std::size_t Value::element_count_hint(std::size_t element_size) {
    Document& document = *document_;
    if (!document.count_ahead || *node_->start() != '[') return 0;
    std::size_t count = 0;
    if (node_->value.count_elements().get(count) != simdjson::SUCCESS) {
        // The iterator is now unusable; the caller's read fails and the whole
        // document is read again without counting.
        document.count_failed = true;
        return 0;
    }
    constexpr std::size_t kMaxGrowth = 4;
    if (element_size != 0 && count > kMaxGrowth * document.length / element_size) return 0;
    return count;
}

Result<void> Value::read_elements(FunctionRef<Result<void>(Value&)> each, std::string_view expected) {
    Document& document = *document_;
    if (*node_->start() != '[') return type_error(document, *node_, Expect{expected});
    DepthGuard depth(document);
    if (depth.too_deep()) return fail_at(document, offset(), "recursion limit exceeded");
    ondemand::array array;
    if (node_->value.get_array().get(array) != simdjson::SUCCESS) return array_syntax_error(document);
    for (auto element : array) {
        ondemand::value value;
        if (std::move(element).get(value) != simdjson::SUCCESS) return array_syntax_error(document);
        Node child{value};
        Value item(document, child);
        auto read = each(item);
        if (!read) return read;
    }
    return {};
}

Result<void> Value::read_elements_exactly(std::size_t count, FunctionRef<Result<void>(std::size_t, Value&)> each,
                                          std::string_view expected) {
    Document& document = *document_;
    std::size_t index = 0;
    std::size_t first_extra = 0;
    auto read = read_elements(
        [&](Value& item) -> Result<void> {
            if (index < count) return each(index++, item);
            if (index++ == count) first_extra = item.offset();
            return item.skip();
        },
        expected);
    if (!read) return read;
    if (index != count) {
        std::string text = "invalid length " + std::to_string(index) + ", expected " + std::string(expected) +
                           " of " + std::to_string(count) + (count == 1 ? " element" : " elements");
        return fail_at(document, index < count ? closing_offset(document) : first_extra, text);
    }
    return {};
}

Result<void> Value::read_members(FunctionRef<Result<void>(const Key&, Value&)> each, std::string_view expected) {
    Document& document = *document_;
    if (*node_->start() != '{') return type_error(document, *node_, Expect{expected});
    DepthGuard depth(document);
    if (depth.too_deep()) return fail_at(document, offset(), "recursion limit exceeded");
    ondemand::object object;
    if (node_->value.get_object().get(object) != simdjson::SUCCESS) return object_syntax_error(document);
    for (auto member : object) {
        ondemand::field field;
        if (std::move(member).get(field) != simdjson::SUCCESS) return object_syntax_error(document);
        std::size_t key_offset = offset_of(document, field.key().raw()) - 1;
        auto text = key_text(document, field);
        if (!text) return std::unexpected(std::move(text.error()));
        Node child{field.value()};
        Value item(document, child);
        auto read = each(Key{*text, key_offset}, item);
        if (!read) return read;
    }
    return {};
}

Result<void> Value::read_record_fields(std::string_view name, std::span<const FieldInfo> fields,
                                       FunctionRef<Result<void>(std::size_t, Value&)> read) {
    Document& document = *document_;
    Node& node = *node_;
    const char first = *node.start();
    if (first != '{' && first != '[') return type_error(document, node, Expect{"struct ", name});
    DepthGuard depth(document);
    if (depth.too_deep()) return fail_at(document, offset(), "recursion limit exceeded");

    // A nullable field given as null keeps its default; anything else is read.
    auto read_field = [&](std::size_t index, Value& item) -> Result<void> {
        if (fields[index].presence == Presence::nullable) {
            auto null = item.read_null();
            if (!null) return std::unexpected(std::move(null.error()));
            if (*null) return {};
        }
        return read(index, item);
    };

    if (first == '[') {
        std::size_t minimum = 0;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].presence == Presence::required) minimum = i + 1;
        }
        ondemand::array array;
        if (node.value.get_array().get(array) != simdjson::SUCCESS) return array_syntax_error(document);
        std::size_t index = 0;
        std::size_t first_extra = 0;
        for (auto element : array) {
            ondemand::value value;
            if (std::move(element).get(value) != simdjson::SUCCESS) return array_syntax_error(document);
            Node child{value};
            Value item(document, child);
            Result<void> result;
            if (index < fields.size()) {
                result = read_field(index, item);
            } else {
                if (index == fields.size()) first_extra = item.offset();
                result = item.skip();
            }
            if (!result) return result;
            ++index;
        }
        if (index < minimum) {
            return fail_at(document, closing_offset(document),
                           "invalid length " + std::to_string(index) + ", expected " +
                               length_expectation(name, minimum, fields.size()));
        }
        if (index > fields.size()) {
            return fail_at(document, first_extra,
                           "invalid length " + std::to_string(index) + ", expected " +
                               length_expectation(name, minimum, fields.size()));
        }
        return {};
    }

    ondemand::object object;
    if (node.value.get_object().get(object) != simdjson::SUCCESS) return object_syntax_error(document);
    std::uint64_t seen = 0;
    std::size_t hint = 0;
    for (auto member : object) {
        ondemand::field field;
        if (std::move(member).get(field) != simdjson::SUCCESS) return object_syntax_error(document);
        ondemand::raw_json_string raw = field.key();
        std::size_t index = match_raw_key(raw, fields, hint);
        std::string_view key_name = index == kNoField ? std::string_view{} : fields[index].key;
        if (index == kNoField && !unescaped_text(document, raw.raw())) {
            // Escapes in the key: compare its unescaped text.
            auto text = key_text(document, field);
            if (!text) return std::unexpected(std::move(text.error()));
            index = match_key(*text, fields);
            if (index != kNoField) key_name = fields[index].key;
        }
        Node child{field.value()};
        Value item(document, child);
        if (index == kNoField) {
            auto skipped = item.skip();
            if (!skipped) return skipped;
            continue;
        }
        std::uint64_t bit = std::uint64_t{1} << index;
        if ((seen & bit) != 0) {
            return fail_at(document, offset_of(document, raw.raw()) - 1,
                           "duplicate field `" + std::string(key_name) + "`");
        }
        seen |= bit;
        hint = index + 1;
        auto result = read_field(index, item);
        if (!result) return result;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].presence == Presence::required && (seen & (std::uint64_t{1} << i)) == 0) {
            return fail_at(document, closing_offset(document), "missing field `" + std::string(fields[i].key) + "`");
        }
    }
    return {};
}

// --- documents ----------------------------------------------------------------------

Result<void> read_document(std::string_view bytes, FunctionRef<Result<void>(Value&)> read_root) {
    return read_document(bytes, read_root, "an object or an array");
}

namespace {

// Reads the root with `read_root`, then refuses anything after it.
Result<void> read_root_value(Document& document, ondemand::document& doc, FunctionRef<Result<void>(Value&)> read_root,
                             std::string_view root_expected) {
    ondemand::value root;
    if (auto code = doc.get_value().get(root); code != simdjson::SUCCESS) {
        if (code == simdjson::SCALAR_DOCUMENT_AS_VALUE) return root_scalar_error(document, root_expected);
        auto failure = value_syntax_error(document, stop_offset(document));
        failure.error().cause = simdjson_cause(code);
        return failure;
    }
    Node node{root};
    Value value = detail::Access::make(document, node);
    auto read = read_root(value);
    if (!read) return read;
    const char* location = nullptr;
    if (doc.current_location().get(location) == simdjson::SUCCESS && location != nullptr) {
        return fail_at(document, offset_of(document, location), "trailing characters");
    }
    return {};
}

Result<void> read_padded(ondemand::parser& parser, const simdjson::padded_string& padded,
                         FunctionRef<Result<void>(Value&)> read_root, std::string_view root_expected,
                         bool count_ahead, bool& count_failed) {
    ondemand::document doc;
    Document document{padded.data(), padded.size(), &doc};
    document.count_ahead = count_ahead;
    if (auto code = parser.iterate(padded).get(doc); code != simdjson::SUCCESS) {
        return indexing_error(document, code);
    }
    auto read = read_root_value(document, doc, read_root, root_expected);
    count_failed = document.count_failed;
    return read;
}

}  // namespace

Result<void> read_document(std::string_view bytes, FunctionRef<Result<void>(Value&)> read_root,
                           std::string_view root_expected) {
    simdjson::padded_string padded(bytes);
    if (padded.size() != bytes.size()) return fail("out of memory while reading JSON");
    ondemand::parser parser;
    bool count_failed = false;
    return read_padded(parser, padded, read_root, root_expected, false, count_failed);
}

namespace detail {

Result<void> read_document_restartable(std::string_view bytes, FunctionRef<Result<void>(Value&)> read_root,
                                       std::string_view root_expected) {
    simdjson::padded_string padded(bytes);
    if (padded.size() != bytes.size()) return fail("out of memory while reading JSON");
    ondemand::parser parser;
    bool count_failed = false;
    auto read = read_padded(parser, padded, read_root, root_expected, true, count_failed);
    if (read || !count_failed) return read;
    return read_padded(parser, padded, read_root, root_expected, false, count_failed);
}

}  // namespace detail
}  // namespace ostmere::json
