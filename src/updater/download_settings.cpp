/*
 * Reads the download settings from the environment and turns their text into values.
 * `read_download_settings` keeps the rate and the mirrors as raw text, so a bad value surfaces
 * only when `parse_max_rate` or `parse_mirrors` is called; the seed folders are split at once, as
 * that cannot be refused. Both parsers stop at the first fault and return no partial result.
 */
#include "updater/download_settings.h"

#include <algorithm>

#include "platform/environment.h"

namespace ostmere {

namespace {

constexpr std::string_view invalid_rate_message = "Límite de velocidad inválido";
constexpr std::string_view ascii_white_space = " \t\n\v\f\r";

// Zero means "no suffix": the character then stays among the digits, where a lower-case 'k' is
// refused.
std::uint64_t suffix_factor(char suffix) {
    switch (suffix) {
        case 'K': return std::uint64_t{1} << 10;
        case 'M': return std::uint64_t{1} << 20;
        case 'G': return std::uint64_t{1} << 30;
        default: return 0;
    }
}

}  // namespace

DownloadSettings read_download_settings() {
    return DownloadSettings{
        .max_rate = environment_variable("OSTMERE_MAX_RATE"),
        .mirrors = environment_variable("OSTMERE_MIRRORS"),
        .seed_folders = split_seed_folders(environment_variable("OSTMERE_SEED_FOLDERS")),
    };
}

std::vector<std::filesystem::path> split_seed_folders(std::optional<std::string_view> text) {
    std::vector<std::filesystem::path> folders;
    if (!text) return folders;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view item = rest.substr(0, colon);
        // The path copies the characters, so the result does not depend on `text` staying alive.
        // "a::b:" gives "a" and "b".
        if (!item.empty()) folders.emplace_back(item);
        // Needed to end the loop: npos + 1 wraps to 0, and nothing would be removed from `rest`.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return folders;
}

Result<std::uint64_t> parse_max_rate(std::optional<std::string_view> text) {
    if (!text || text->empty()) return 0;
    std::string_view digits = *text;
    std::uint64_t factor = 1;
    if (const std::uint64_t suffix = suffix_factor(digits.back()); suffix != 0) {
        factor = suffix;
        digits.remove_suffix(1);
    }
    // A suffix alone, such as "K", is an error and not a rate of 0, which would lift the cap.
    if (digits.empty()) return fail(std::string(invalid_rate_message));
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return fail(std::string(invalid_rate_message));
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
            return fail(std::string(invalid_rate_message));
        }
    }
    // "2M" gives 2 * 1,048,576 = 2,097,152. The digits may fit and the product not: "17179869184G"
    // is 2^34 * 2^30 = 2^64, one too many.
    if (__builtin_mul_overflow(value, factor, &value)) return fail(std::string(invalid_rate_message));
    return value;
}

Result<std::vector<UpdateBaseUrl>> parse_mirrors(std::optional<std::string_view> text) {
    std::vector<UpdateBaseUrl> mirrors;
    std::string_view rest = text.value_or("");
    for (;;) {
        const auto start = rest.find_first_not_of(ascii_white_space);
        if (start == std::string_view::npos) return mirrors;
        rest.remove_prefix(start);
        // The last item has no white space after it, so npos is brought down to the size, which
        // `remove_prefix` requires. Leading white space is already gone, so `end` is at least 1
        // and each turn advances.
        const auto end = std::min(rest.find_first_of(ascii_white_space), rest.size());
        const std::string_view text = rest.substr(0, end);
        auto mirror = mirror_base_url(text);
        if (!mirror) {
            Error refused = std::move(mirror.error());
            // Only the cause names the mirror; the message stays as `mirror_base_url` gave it.
            refused.cause = "mirror " + std::string(text) + ": " + refused.cause;
            return fail(std::move(refused));
        }
        mirrors.push_back(std::move(*mirror));
        rest.remove_prefix(end);
    }
}

}  // namespace ostmere
