/*
 * Lower-cases, decomposes, trims and validates UTF-8 text with ICU. The mapping functions return
 * pure ASCII early and otherwise go through UTF-16, where ill-formed input turns into U+FFFD. The
 * white space and validity checks walk the UTF-8 bytes directly and allocate nothing. ICU failures
 * and texts too long for its 32-bit lengths surface as exceptions.
 */
#include "base/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace ostmere {

namespace {

// Guards the narrowing to ICU's signed 32-bit lengths: a larger size could turn negative, and ICU
// reads -1 as "zero-terminated", which a string_view need not be.
std::int32_t checked_length(std::size_t size) {
    if (size > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long for ICU");
    return static_cast<std::int32_t>(size);
}

// True for empty text too, so the mapping functions never hand ICU an empty input.
bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// ICU owns the returned singleton, so callers must not delete it.
const icu::Normalizer2& nfd() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    return *normalizer;
}

icu::UnicodeString from_utf8(std::string_view utf8) {
    // Ill-formed sequences become U+FFFD.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), checked_length(utf8.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

// `text` in NFD, in place.
void decompose(icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    text = nfd().normalize(text, status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
}

}  // namespace

// Keeps composed letters composed, unlike to_lower_key: U+00C9 becomes U+00E9 here, but `e`
// followed by U+0301 there.
std::string to_lower_full(std::string_view utf8) {
    // ASCII letters have no context-dependent or multi-character lower case in
    // the root locale, so pure-ASCII text (nearly every path) skips ICU.
    if (is_ascii(utf8)) {
        std::string lower(utf8);
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return lower;
    }

    const std::int32_t source_length = checked_length(utf8.size());
    UErrorCode status = U_ZERO_ERROR;
    // A UTF-16 form never has more code units than the UTF-8 form has bytes.
    std::u16string wide(utf8.size(), u'\0');
    std::int32_t wide_length = 0;
    // The capacity equals the byte count, which leaves no room for a terminator when every byte
    // gives one unit. ICU reports that as a warning, which U_FAILURE does not count, and
    // `wide_length` carries the real length.
    u_strFromUTF8WithSub(wide.data(), source_length, &wide_length, utf8.data(), source_length, 0xFFFD,
                         nullptr, &status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));

    // Lower-casing can lengthen text: U+0130 becomes `i` plus U+0307. The 16 spare units usually
    // avoid a second pass.
    std::u16string lower(static_cast<std::size_t>(wide_length) + 16, u'\0');
    for (;;) {
        // Must be reset on each pass, because ICU functions return at once when handed a failure
        // status.
        status = U_ZERO_ERROR;
        // The empty locale name selects the root locale; a null pointer would select the process
        // default, and results would then vary by machine.
        const std::int32_t lower_length = u_strToLower(lower.data(), checked_length(lower.size()), wide.data(),
                                                       wide_length, "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU still returns the full length needed, so the second pass fits.
            lower.resize(static_cast<std::size_t>(lower_length));
            continue;
        }
        if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
        lower.resize(static_cast<std::size_t>(lower_length));
        break;
    }

    // Each UTF-16 code unit becomes at most three UTF-8 bytes.
    std::string result(lower.size() * 3, '\0');
    std::int32_t result_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(result.data(), checked_length(result.size()), &result_length, lower.data(),
                checked_length(lower.size()), &status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    result.resize(static_cast<std::size_t>(result_length));
    return result;
}

std::string to_nfd(std::string_view utf8) {
    if (is_ascii(utf8)) return std::string(utf8);
    icu::UnicodeString text = from_utf8(utf8);
    decompose(text);
    return to_utf8(text);
}

// Gives one key for texts that differ in case or composition: U+00C9 and `E` followed by U+0301
// both yield `e` followed by U+0301.
std::string to_lower_key(std::string_view utf8) {
    if (is_ascii(utf8)) return to_lower_full(utf8);
    icu::UnicodeString text = from_utf8(utf8);
    // Decomposed first so that the case mapping sees each letter apart from
    // its marks, and again after it, as the mapping does not promise a
    // decomposed result.
    decompose(text);
    text.toLower(icu::Locale::getRoot());
    decompose(text);
    return to_utf8(text);
}

// False for empty text.
bool has_non_white_space(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const std::int32_t length = checked_length(utf8.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // An ill-formed sequence stands for U+FFFD, which is not white space.
        if (c < 0 || !u_isUWhiteSpace(c)) return true;
    }
    return false;
}

// The result is a view into the argument's bytes, so it lives only as long as they do. Text that
// is all white space gives an empty view, since `begin` reaches `length` and the backward loop
// never runs.
std::string_view trim_white_space(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const std::int32_t length = checked_length(utf8.size());

    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        // Stepping back stops at `begin`, so it cannot re-enter the part already trimmed.
        // `previous` is committed to `end` only once the character proves to be white space.
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool is_valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t length = text.size();
    // A size_t index lets this check take texts of any length without throwing, unlike the
    // functions that call checked_length.
    std::size_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace ostmere
