#pragma once
// Strict, typed JSON reading on simdjson's on-demand parser.
//
// A document is read by walking it once, front to back, with typed calls on
// `Value`: every value is either read as its declared type or skipped (and
// still checked: a skipped value must be valid JSON). Records are declared as
// a list of fields (key, presence, reader); a record is read from a JSON
// object (keys in any order, unknown keys skipped, repeated keys refused) or
// from a JSON array holding its field values in key order.
//
// Every error's text ends with " at line L column C": L counts lines from 1,
// C counts bytes from 1 at the start of the line. The position is where the
// offending token or key starts; for a missing field it is the object's
// closing brace, for a short array its closing bracket. Fixed texts:
//   "duplicate field `KEY`", "missing field `KEY`", "trailing characters".
// Type errors read like "invalid type: string, expected u64"; out-of-range
// integers like "invalid value: integer `-1`, expected u32".
//
// Thread use: a `Value` belongs to the read_document call that made it; any
// number of documents may be read at once on different threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"

namespace ostmere::json {

using u128 = unsigned __int128;

enum class Presence : std::uint8_t {
    required,  // absent: "missing field `KEY`"; null is a type error
    optional,  // absent: the target keeps its default; null is a type error
    nullable,  // absent or null: the target keeps its default (null means none)
};

struct FieldInfo {
    std::string_view key;
    Presence presence = Presence::required;
};

class Value;

// Reads one field's value into the record. Called at most once per field and
// record; the record starts value-initialised, so absent optional fields keep
// the member's default.
template <class T>
using FieldReader = Result<void> (*)(Value&, T&);

template <class T>
struct Field {
    std::string_view key;
    Presence presence;
    FieldReader<T> read;
};

// The declaration of one record type: its name (for messages: "struct NAME")
// and its fields in key order (the order of the array form). At most 64 fields.
template <class T, std::size_t N>
struct Record {
    std::string_view name;
    std::array<FieldInfo, N> fields;
    std::array<FieldReader<T>, N> readers;
};

template <class T, class... Fields>
constexpr Record<T, sizeof...(Fields)> record(std::string_view name, Fields... fields) {
    static_assert(sizeof...(Fields) <= 64, "a record has at most 64 fields");
    return {name, {FieldInfo{fields.key, fields.presence}...}, {fields.read...}};
}

namespace detail {
template <class M>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
    using Class = C;
};
struct Document;
struct Node;
struct Access;
}  // namespace detail

template <auto Member>
using ClassOf = typename detail::MemberTraits<decltype(Member)>::Class;

template <auto Member>
Result<void> read_member(Value& value, ClassOf<Member>& out);

// A field read by Value::read into a data member:
//   json::field<&FileEntry::size>("size")
template <auto Member>
constexpr Field<ClassOf<Member>> field(std::string_view key, Presence presence = Presence::required) {
    return {key, presence, &read_member<Member>};
}

// A field read by a function, e.g. a captureless lambda for nested records:
//   json::field<Manifest>("bootstrap", Presence::nullable,
//       [](json::Value& v, Manifest& m) { return v.read_record(m.bootstrap.emplace(), kPackage); })
template <class T>
constexpr Field<T> field(std::string_view key, Presence presence, FieldReader<T> read) {
    return {key, presence, read};
}

// One member key of an object read as a map.
struct Key {
    std::string_view text;  // unescaped; borrowed: valid until read_document returns
    std::size_t offset;     // byte offset of the key's opening quote in the input
};

class Value {
public:
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;

    // Scalars. Integers must be plain JSON integers (no fraction, no exponent)
    // within the target's width; strings must be strings; booleans true/false.
    [[nodiscard]] Result<void> read(std::string& out);
    [[nodiscard]] Result<void> read(bool& out);
    [[nodiscard]] Result<void> read(std::uint32_t& out);
    [[nodiscard]] Result<void> read(std::uint64_t& out);
    [[nodiscard]] Result<void> read(u128& out);
    [[nodiscard]] Result<void> read(std::int64_t& out);
    // null gives nullopt, a string gives its text.
    [[nodiscard]] Result<void> read(std::optional<std::string>& out);
    // A JSON array of exactly N elements.
    template <class T, std::size_t N>
    [[nodiscard]] Result<void> read(std::array<T, N>& out);

    // The string's text without copying: a view into the input or into the
    // parser's buffer, valid until read_document returns.
    [[nodiscard]] Result<std::string_view> read_string();

    // True (and the value consumed) when the value is null; false (and nothing
    // consumed) for any other value.
    [[nodiscard]] Result<bool> read_null();

    // Checks the value as JSON and moves past it.
    [[nodiscard]] Result<void> skip();

    // A JSON array: `each` is called for every element in order and must
    // consume it (read or skip). `expected` names the type for messages.
    [[nodiscard]] Result<void> read_elements(FunctionRef<Result<void>(Value&)> each,
                                             std::string_view expected = "a sequence");
    // A JSON array of exactly `count` elements.
    [[nodiscard]] Result<void> read_elements_exactly(std::size_t count,
                                                     FunctionRef<Result<void>(std::size_t, Value&)> each,
                                                     std::string_view expected);
    // A JSON object read as a map: `each` gets every member in order (repeated
    // keys included: the caller decides) and must consume the value.
    [[nodiscard]] Result<void> read_members(FunctionRef<Result<void>(const Key&, Value&)> each,
                                            std::string_view expected = "a map");

    template <class T, std::size_t N>
    [[nodiscard]] Result<void> read_record(T& out, const Record<T, N>& record);
    // A JSON array of records, appended to `out` in order.
    template <class T, std::size_t N>
    [[nodiscard]] Result<void> read_records(std::vector<T>& out, const Record<T, N>& record);

    // Byte offset of this value's first character in the input.
    [[nodiscard]] std::size_t offset() const;
    // Bytes in the whole input: a bound for sizing what a map is read into.
    [[nodiscard]] std::size_t document_length() const;
    // An error with `text` and the position suffix of this value's start, or of `offset`.
    [[nodiscard]] Error error(std::string_view text) const;
    [[nodiscard]] Error error_at(std::size_t offset, std::string_view text) const;

private:
    friend struct detail::Access;
    Value(detail::Document& document, detail::Node& node) : document_(&document), node_(&node) {}

    [[nodiscard]] Result<void> read_record_fields(std::string_view name, std::span<const FieldInfo> fields,
                                                  FunctionRef<Result<void>(std::size_t, Value&)> read);
    // The number of elements when this value is an array and the document
    // allows counting ahead (see detail::read_document_restartable); else 0.
    // Also 0 when that many elements of `element_size` bytes would take more
    // than a few times the document's size (an array of tiny values).
    [[nodiscard]] std::size_t element_count_hint(std::size_t element_size);

    detail::Document* document_;
    detail::Node* node_;
};

// Reads one JSON document from `bytes` (one padded copy is made). `read_root`
// gets the root value and must consume it; then anything but white space is
// "trailing characters". Errors other than those of `read_root` are syntax
// errors ("EOF while parsing a string", "expected `,` or `}`", ...), all with
// the position suffix; those that simdjson found itself have its error code
// and text as their cause ("simdjson 10: The input is not valid UTF-8").
// `root_expected` names the wanted root in the message for a scalar root
// ("invalid type: string, expected ROOT_EXPECTED").
[[nodiscard]] Result<void> read_document(std::string_view bytes, FunctionRef<Result<void>(Value&)> read_root);
[[nodiscard]] Result<void> read_document(std::string_view bytes, FunctionRef<Result<void>(Value&)> read_root,
                                         std::string_view root_expected);

// The bytes the parser may read past a document's end. A text followed by this
// many readable bytes (of any value) is parsed where it lies; any other is
// copied first.
inline constexpr std::size_t document_padding = 64;

namespace detail {
// As read_document, but lists of records are counted before they are read so
// that their vectors are allocated once. Counting only checks the nesting of
// brackets; when it finds the document malformed, the document is read again
// without counting so that the error is the one a plain reading reports. So
// `read_root` may run twice and must start from an empty result each time.
// `readable_past_end` is how many bytes after `bytes` may be read (see
// document_padding).
[[nodiscard]] Result<void> read_document_restartable(std::string_view bytes, std::size_t readable_past_end,
                                                     FunctionRef<Result<void>(Value&)> read_root,
                                                     std::string_view root_expected);

template <class T, std::size_t N>
[[nodiscard]] Result<T> read_record_document(std::string_view bytes, std::size_t readable_past_end,
                                             const Record<T, N>& record) {
    T out{};
    auto read = read_document_restartable(
        bytes, readable_past_end,
        [&](Value& root) {
            out = T{};
            return root.read_record(out, record);
        },
        "struct " + std::string(record.name));
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
}
}  // namespace detail

// Reads a document whose root is one record.
template <class T, std::size_t N>
[[nodiscard]] Result<T> read_document(std::string_view bytes, const Record<T, N>& record) {
    return detail::read_record_document(bytes, 0, record);
}

// As read_document, without the padded copy when `readable_past_end` bytes
// after `text` may be read, at least document_padding (platform/file.h's
// readers leave them on request). Results and errors are read_document's.
template <class T, std::size_t N>
[[nodiscard]] Result<T> read_document_in_place(std::string_view text, std::size_t readable_past_end,
                                               const Record<T, N>& record) {
    return detail::read_record_document(text, readable_past_end, record);
}

// --- templates -----------------------------------------------------------------

template <auto Member>
Result<void> read_member(Value& value, ClassOf<Member>& out) {
    return value.read(out.*Member);
}

template <class T, std::size_t N>
Result<void> Value::read(std::array<T, N>& out) {
    return read_elements_exactly(
        N, [&](std::size_t index, Value& element) { return element.read(out[index]); }, "a sequence");
}

template <class T, std::size_t N>
Result<void> Value::read_record(T& out, const Record<T, N>& record) {
    return read_record_fields(record.name, record.fields,
                              [&](std::size_t index, Value& value) { return record.readers[index](value, out); });
}

template <class T, std::size_t N>
Result<void> Value::read_records(std::vector<T>& out, const Record<T, N>& record) {
    if (std::size_t count = element_count_hint(sizeof(T)); count != 0) out.reserve(out.size() + count);
    return read_elements([&](Value& element) { return element.read_record(out.emplace_back(), record); });
}

}  // namespace ostmere::json
