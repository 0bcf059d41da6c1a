/*
 * Pulls one JSON document through simdjson's forward-only iterator and hands its values to
 * callbacks. The entry functions pad and index the bytes, read_root_value passes the root to the
 * caller as a Value, and nested values come from two container loops that wrap each child the same
 * way. A Value only points at the shared Document and at a Node on the stack, so it must not
 * outlive its callback. Values are read in document order, and a failure has to be returned at
 * once, because error positions are worked out from where the iterator stopped.
 */
#include "base/json_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/json_read_error.h"

namespace ostmere::json {

namespace ondemand = simdjson::ondemand;

namespace {

// Nesting deeper than this is refused; it bounds the recursion of skip().
constexpr int kMaxDepth = 128;

}  // namespace

namespace detail {

// One document being read: its input and how the reading goes.
struct Document : Input {
    // Containers open at the moment; DepthGuard raises and lowers it.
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

using namespace detail;

namespace {

// The text of a raw string (key or value) whose content starts at `content`,
// when it holds no escape; nullopt when it does.
std::optional<std::string_view> unescaped_text(const Document& document, const char* content) {
    // The search ends with the input, not with the padding behind it.
    const char* end = document.base + document.length;
    const void* quote = std::memchr(content, '"', static_cast<std::size_t>(end - content));
    if (quote == nullptr) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(static_cast<const char*>(quote) - content);
    if (std::memchr(content, '\\', size) != nullptr) return std::nullopt;
    return std::string_view(content, size);
}

// The text of an object member's key: borrowed from the input when it has no
// escape, else unescaped (and so checked) by simdjson. Unescaping consumes the
// field's raw key: take its position first.
Result<std::string_view> key_text(Document& document, ondemand::field& field) {
    const char* raw = field.key().raw();
    if (auto text = unescaped_text(document, raw)) return *text;
    std::string_view text;
    if (field.unescaped_key().get(text) != simdjson::SUCCESS) {
        // raw() points just past the opening quote, so one less is the quote itself.
        return fail_at(document, offset_of(document, raw) - 1, "invalid escape in key");
    }
    return text;
}

// Bounds nesting for one container; the depth is given back when it ends.
class DepthGuard {
public:
    // Counts the new container before too_deep() is asked: the 128th level still passes and the
    // 129th is refused. The destructor also runs on early returns, which keeps the count balanced
    // after a failure.
    explicit DepthGuard(Document& document) : document_(document) { ++document_.depth; }
    ~DepthGuard() { --document_.depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    bool too_deep() const { return document_.depth > kMaxDepth; }

private:
    Document& document_;
};

// The one loop over an array: `node` must start with '['. The array is one
// level of nesting deeper; `each(Value&)` gets every element in order, must
// consume it and returns Result<void>; the first failure ends the loop.
template <class Each>
Result<void> for_each_element(Document& document, Node& node, Each&& each) {
    DepthGuard depth(document);
    if (depth.too_deep()) return fail_at(document, offset_of(document, node.start()), "recursion limit exceeded");
    ondemand::array array;
    // The caller has already seen the '[', so a failure here is one of structure and not a type
    // mismatch.
    if (node.value.get_array().get(array) != simdjson::SUCCESS) return array_syntax_error(document);
    for (auto element : array) {
        ondemand::value value;
        if (std::move(element).get(value) != simdjson::SUCCESS) return array_syntax_error(document);
        // The item refers to this child, which lasts for one turn of the loop.
        Node child{value};
        Value item = Access::make(document, child);
        auto read = each(item);
        if (!read) return read;
    }
    return {};
}

// The one loop over an object: `node` must start with '{'. As for_each_element,
// with `each(ondemand::field&, Value&)` getting every member's key and value.
template <class Each>
Result<void> for_each_member(Document& document, Node& node, Each&& each) {
    DepthGuard depth(document);
    if (depth.too_deep()) return fail_at(document, offset_of(document, node.start()), "recursion limit exceeded");
    ondemand::object object;
    if (node.value.get_object().get(object) != simdjson::SUCCESS) return object_syntax_error(document);
    for (auto member : object) {
        ondemand::field field;
        if (std::move(member).get(field) != simdjson::SUCCESS) return object_syntax_error(document);
        Node child{field.value()};
        Value item = Access::make(document, child);
        auto read = each(field, item);
        if (!read) return read;
    }
    return {};
}

// An array of `minimum` to `maximum` elements: `each(index, Value&)` reads the
// first `maximum`, any more are skipped (and so still checked). Another length
// is "invalid length N, expected " + `expected()`, at the closing bracket when
// short, at the first extra element when long.
template <class Expected, class Each>
Result<void> for_each_element_bounded(Document& document, Node& node, std::size_t minimum, std::size_t maximum,
                                      Expected&& expected, Each&& each) {
    // Counts the skipped elements too, so the message can give the real length. With 2 to 3
    // allowed and 5 present, indexes 0 to 2 are read, index 3 sets first_extra, and the error says
    // 5 at the fourth element.
    std::size_t count = 0;
    std::size_t first_extra = 0;
    auto read = for_each_element(document, node, [&](Value& item) -> Result<void> {
        std::size_t index = count++;
        if (index < maximum) return each(index, item);
        if (index == maximum) first_extra = item.offset();
        return item.skip();
    });
    // A failure inside an element wins over a wrong length, since the count is complete only after
    // the loop has reached the closing bracket. closing_offset relies on that bracket being the
    // last thing read.
    if (!read) return read;
    if (count < minimum) return length_error(document, closing_offset(document), count, expected());
    if (count > maximum) return length_error(document, first_extra, count, expected());
    return {};
}

// Consumes a value by really parsing it. Left alone, simdjson would step over an unread value by
// balancing brackets, and a bad literal or escape inside it would go unnoticed. Containers recurse
// through item.skip(), with the depth limit applied by the loops.
Result<void> skip_value(Document& document, Node& node) {
    const char* p = node.start();
    switch (*p) {
        case '{':
            return for_each_member(document, node, [&](ondemand::field& field, Value& item) -> Result<void> {
                auto key = key_text(document, field);  // checks its escapes
                if (!key) return std::unexpected(std::move(key.error()));
                return item.skip();
            });
        case '[':
            return for_each_element(document, node, [](Value& item) { return item.skip(); });
        case '"': {
            // Without a backslash there is nothing to check, and taking the raw string just moves
            // the iterator on. With one, the string is unescaped in full so that a bad escape is
            // found.
            if (unescaped_text(document, p + 1)) {
                ondemand::raw_json_string ignored;
                if (node.value.get_raw_json_string().get(ignored) == simdjson::SUCCESS) return {};
            } else {
                std::string_view ignored;
                if (node.value.get_string().get(ignored) == simdjson::SUCCESS) return {};
            }
            return fail_at(document, offset_of(document, p), "invalid escape");
        }
        case 't':
        case 'f': {
            bool ignored = false;
            if (node.value.get_bool().get(ignored) == simdjson::SUCCESS) return {};
            return invalid_literal(document, p);
        }
        case 'n': {
            bool null = false;
            // Both the error code and the result are tested, so a token that merely begins with n
            // is not taken for null.
            if (node.value.is_null().get(null) == simdjson::SUCCESS && null) return {};
            return invalid_literal(document, p);
        }
        default:
            break;
    }
    // Parsing as a double checks the whole token, not just its first character. A number beyond
    // the range of a double, such as 1e999, is refused even when skipped.
    if (*p == '-' || is_digit(*p)) {
        double ignored = 0;
        if (node.value.get_double().get(ignored) == simdjson::SUCCESS) return {};
        return invalid_number(document, p);
    }
    // Reached when no value can start with this character, for example a comma straight after a
    // '['.
    return value_syntax_error(document, offset_of(document, p));
}

// Cannot be a real index, so it marks a key that matches no field.
constexpr std::size_t kNoField = std::numeric_limits<std::size_t>::max();

// Index of the field whose key equals the raw (escape-free) key, trying `hint` first.
std::size_t match_raw_key(const ondemand::raw_json_string& key, std::span<const FieldInfo> fields, std::size_t hint) {
    // The hint is the field after the last match, so members in declared order need one comparison
    // each. After the last field it equals fields.size(), hence the bounds check. Members in
    // another order fall back to the full scan.
    if (hint < fields.size() && key.unsafe_is_equal(fields[hint].key)) return hint;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != hint && key.unsafe_is_equal(fields[i].key)) return i;
    }
    return kNoField;
}

// Compares text that is already unescaped; match_raw_key works on the bytes as they stand in the
// input.
std::size_t match_key(std::string_view key, std::span<const FieldInfo> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) return i;
    }
    return kNoField;
}

// For a struct named P this gives "struct P with 2 to 3 elements", or "struct P with 1 element"
// when both bounds are 1.
std::string length_expectation(std::string_view name, std::size_t minimum, std::size_t maximum) {
    std::string text = "struct " + std::string(name) + " with ";
    if (minimum != maximum) text += std::to_string(minimum) + " to ";
    return text + element_count(maximum);
}

}  // namespace

// --- Value -------------------------------------------------------------------------

std::size_t Value::offset() const { return offset_of(*document_, node_->start()); }

std::size_t Value::document_length() const { return document_->length; }

// Works after the value has been read as well, so a caller can reject a value for its content and
// still point at it.
Error Value::error(std::string_view text) const { return positioned_error(*document_, offset(), text); }

Error Value::error_at(std::size_t offset, std::string_view text) const {
    return positioned_error(*document_, offset, text);
}

Result<std::string_view> Value::read_string() {
    Document& document = *document_;
    Node& node = *node_;
    const char* p = node.start();
    if (*p != '"') return type_error(document, node.value, Expect{"a string"});
    if (auto text = unescaped_text(document, p + 1)) {
        // The text is known from the scan above; this call is made to move the iterator past the
        // token.
        ondemand::raw_json_string ignored;
        if (node.value.get_raw_json_string().get(ignored) != simdjson::SUCCESS) {
            return type_error(document, node.value, Expect{"a string"});
        }
        // Borrowed from the padded input, while the unescaped text below lives in the parser's
        // string buffer. Neither view may be used once its buffer is gone, so a caller that keeps
        // the text must copy it.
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
    // Copies the text, so `out` does not depend on the input or the parser.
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
    // read_null leaves a value that is not null unread, so it can still be read as a string here.
    // If that fails, `out` is left holding an empty string.
    return read(out.emplace());
}

Result<void> Value::read(bool& out) {
    if (node_->value.get_bool().get(out) == simdjson::SUCCESS) return {};
    return type_error(*document_, node_->value, Expect{"a boolean"});
}

Result<void> Value::read(std::uint32_t& out) {
    // Read at 64 bits first to tell a value that is too large from one that is no integer:
    // 4294967295 is stored, 4294967296 is reported as out of range for u32, and -1 goes to
    // integer_error.
    std::uint64_t wide = 0;
    if (node_->value.get_uint64().get(wide) == simdjson::SUCCESS) {
        if (wide <= std::numeric_limits<std::uint32_t>::max()) {
            out = static_cast<std::uint32_t>(wide);
            return {};
        }
        return out_of_range(*document_, node_->start(), "u32");
    }
    return integer_error(*document_, node_->value, "u32");
}

Result<void> Value::read(std::uint64_t& out) {
    if (node_->value.get_uint64().get(out) == simdjson::SUCCESS) return {};
    return integer_error(*document_, node_->value, "u64");
}

Result<void> Value::read(std::int64_t& out) {
    if (node_->value.get_int64().get(out) == simdjson::SUCCESS) return {};
    return integer_error(*document_, node_->value, "i64");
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
    // A sign, fraction or exponent rules the token out, so 1e20 is not accepted although it is a
    // whole number.
    bool digits = !token.empty() && std::all_of(token.begin(), token.end(), is_digit);
    double ignored = 0;
    // get_double checks the token against the JSON number rules and moves the iterator past it.
    // Its rounded result is discarded, and the exact value is built from the digits below.
    if (!digits || node_->value.get_double().get(ignored) != simdjson::SUCCESS) {
        return integer_error(*document_, node_->value, "u128");
    }
    constexpr u128 kMax = ~u128{0};
    u128 value = 0;
    for (char c : token) {
        auto digit = static_cast<unsigned>(c - '0');
        // Tests value * 10 + digit <= kMax without computing it, since the product could wrap.
        // With a limit of 255, value 25 and digit 5 give 250 / 10 = 25 and pass, while digit 6
        // gives 249 / 10 = 24 and is refused.
        if (value > (kMax - digit) / 10) {
            return out_of_range(*document_, p, "u128");
        }
        value = value * 10 + digit;
    }
    out = value;
    return {};
}

Result<bool> Value::read_null() {
    const char* p = node_->start();
    // Only looks at the first character: on false the value is still unread and the caller can go
    // on to read it. A token that starts with n but is not null is an error, not false.
    if (*p != 'n') return false;
    bool null = false;
    if (node_->value.is_null().get(null) != simdjson::SUCCESS || !null) {
        return invalid_literal(*document_, p);
    }
    return true;
}

Result<void> Value::skip() { return skip_value(*document_, *node_); }

// Number of elements a caller may reserve room for, or 0 for no hint. It has to be asked before
// the array is read, because counting walks ahead through the array and then returns to its start.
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
    // Caps the memory reserved on the word of the input at about four times the input's length.
    // With 1000 bytes and 40-byte elements the limit is 4000 / 40 = 100, and a count of 101 gives
    // no hint. The zero test also prevents a division by zero.
    if (element_size != 0 && count > kMaxGrowth * document.length / element_size) return 0;
    return count;
}

Result<void> Value::read_elements(FunctionRef<Result<void>(Value&)> each, std::string_view expected) {
    // for_each_element relies on the '[' being there, so another type is turned away first with a
    // message that names what was wanted.
    if (*node_->start() != '[') return type_error(*document_, node_->value, Expect{expected});
    return for_each_element(*document_, *node_, each);
}

Result<void> Value::read_elements_exactly(std::size_t count, FunctionRef<Result<void>(std::size_t, Value&)> each,
                                          std::string_view expected) {
    if (*node_->start() != '[') return type_error(*document_, node_->value, Expect{expected});
    // Both bounds are `count`, and the expectation is built only on failure. With "an array" and a
    // count of 2, three elements give "invalid length 3, expected an array of 2 elements".
    return for_each_element_bounded(
        *document_, *node_, count, count, [&] { return std::string(expected) + " of " + element_count(count); },
        each);
}

Result<void> Value::read_members(FunctionRef<Result<void>(const Key&, Value&)> each, std::string_view expected) {
    Document& document = *document_;
    if (*node_->start() != '{') return type_error(document, node_->value, Expect{expected});
    // Members are passed on as they come, repeated keys included; a caller that cares about
    // duplicates must detect them itself.
    return for_each_member(document, *node_, [&](ondemand::field& field, Value& item) -> Result<void> {
        std::size_t key_offset = offset_of(document, field.key().raw()) - 1;
        auto text = key_text(document, field);
        if (!text) return std::unexpected(std::move(text.error()));
        return each(Key{*text, key_offset}, item);
    });
}

Result<void> Value::read_record_fields(std::string_view name, std::span<const FieldInfo> fields,
                                       FunctionRef<Result<void>(std::size_t, Value&)> read) {
    Document& document = *document_;
    Node& node = *node_;
    const char first = *node.start();
    // A record may be an object, matched by key, or an array, matched by position in `fields`.
    if (first != '{' && first != '[') return type_error(document, node.value, Expect{"struct ", name});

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
            // An array can leave out only trailing fields, so the minimum reaches to the last
            // required one. For required, nullable, required, nullable it is 3, and arrays of 3 or
            // 4 elements are accepted.
            if (fields[i].presence == Presence::required) minimum = i + 1;
        }
        return for_each_element_bounded(
            document, node, minimum, fields.size(), [&] { return length_expectation(name, minimum, fields.size()); },
            read_field);
    }

    // One bit per field, by index, so `fields` can hold at most 64 entries.
    std::uint64_t seen = 0;
    std::size_t hint = 0;
    auto members = for_each_member(document, node, [&](ondemand::field& field, Value& item) -> Result<void> {
        // Copied before key_text can consume the field's key, because the duplicate error below
        // still needs its position.
        ondemand::raw_json_string raw = field.key();
        std::size_t index = match_raw_key(raw, fields, hint);
        if (index == kNoField && !unescaped_text(document, raw.raw())) {
            // Escapes in the key: compare its unescaped text.
            auto text = key_text(document, field);
            if (!text) return std::unexpected(std::move(text.error()));
            index = match_key(*text, fields);
        }
        // Unknown members are ignored, though their values are still checked.
        if (index == kNoField) return item.skip();
        std::uint64_t bit = std::uint64_t{1} << index;
        // Tested before the value is read, so a repeated field never overwrites the first one.
        if ((seen & bit) != 0) {
            return fail_at(document, offset_of(document, raw.raw()) - 1,
                           "duplicate field `" + std::string(fields[index].key) + "`");
        }
        // Set even if the value turns out to be null: a nullable field given as null counts as
        // present, and a second one is a duplicate.
        seen |= bit;
        hint = index + 1;
        return read_field(index, item);
    });
    if (!members) return members;
    // Can be judged only when the whole object has been read. The first missing field in declared
    // order is reported, at the closing brace, which must still be the last token read.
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
        // simdjson does not give out a scalar root as a value, so a document such as 42 is refused
        // here and `read_root` is not called.
        if (code == simdjson::SCALAR_DOCUMENT_AS_VALUE) return root_type_error(document, Expect{root_expected});
        auto failure = value_syntax_error(document, stop_offset(document));
        failure.error().cause = simdjson_cause(code);
        return failure;
    }
    Node node{root};
    Value value = detail::Access::make(document, node);
    auto read = read_root(value);
    if (!read) return read;
    const char* location = nullptr;
    // Once every token is consumed, simdjson has no current location and returns an error, so
    // success means that something is left, like the 1 in {} 1. For the same reason `read_root`
    // must consume the whole root, or its remains are reported as trailing.
    if (doc.current_location().get(location) == simdjson::SUCCESS && location != nullptr) {
        return fail_at(document, offset_of(document, location), "trailing characters");
    }
    return {};
}

Result<void> read_padded(ondemand::parser& parser, simdjson::padded_string_view padded,
                         FunctionRef<Result<void>(Value&)> read_root, std::string_view root_expected,
                         bool count_ahead, bool& count_failed) {
    ondemand::document doc;
    // Points at `doc` before it is filled, since an indexing error needs the input too. The length
    // leaves out the padding.
    Document document{{padded.data(), padded.size(), &doc}};
    document.count_ahead = count_ahead;
    // Indexes the whole input up front, so bad UTF-8 anywhere is found before a callback runs.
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
    // This copy and the parser end with the call, and so do the string views handed to
    // `read_root`.
    simdjson::padded_string padded(bytes);
    // A failed allocation leaves the padded string empty, which shows as a size mismatch. Empty
    // input matches with 0 and is left to the indexing step to refuse.
    if (padded.size() != bytes.size()) return fail("out of memory while reading JSON");
    ondemand::parser parser;
    bool count_failed = false;
    return read_padded(parser, padded, read_root, root_expected, false, count_failed);
}

namespace detail {

static_assert(document_padding >= simdjson::SIMDJSON_PADDING);

// May call `read_root` twice, so the callback has to start afresh each time and drop what an
// earlier call stored.
Result<void> read_document_restartable(std::string_view bytes, std::size_t readable_past_end,
                                       FunctionRef<Result<void>(Value&)> read_root, std::string_view root_expected) {
    simdjson::padded_string copy;
    simdjson::padded_string_view padded(bytes.data(), bytes.size(), bytes.size() + readable_past_end);
    // simdjson may read this many bytes beyond the end. The caller's buffer is used directly when
    // that much is readable, and copied otherwise. `copy` is declared outside the block because
    // `padded` refers to it in both passes.
    if (readable_past_end < simdjson::SIMDJSON_PADDING) {
        copy = simdjson::padded_string(bytes);
        if (copy.size() != bytes.size()) return fail("out of memory while reading JSON");
        padded = copy;
    }
    ondemand::parser parser;
    bool count_failed = false;
    auto read = read_padded(parser, padded, read_root, root_expected, true, count_failed);
    // A failed count leaves the iterator unusable, so the error of that pass may not describe the
    // real fault. The second pass reads without counting and its result is final. It reuses the
    // parser, which invalidates unescaped strings from the first pass.
    if (read || !count_failed) return read;
    return read_padded(parser, padded, read_root, root_expected, false, count_failed);
}

}  // namespace detail
}  // namespace ostmere::json
