/*
 * Decides whether a text may name something inside the client folder, and turns a link text into
 * such a name, using nothing but string work. A path is first scanned whole for forbidden
 * characters, then cut at each `/`, and its components are judged one by one. Link resolution
 * keeps a stack of components that starts as the link's own folder, applies the link text to it,
 * and passes the joined result through the same path check. Both public functions return an owned
 * string, so a result does not depend on the lifetime of the views given.
 */
#include "updater/manifest/client_path.h"

#include <vector>

#include "base/unicode.h"

namespace ostmere {

namespace {

constexpr std::string_view invalid_path_prefix = "Ruta de actualización inválida: ";
// Compared with a lower-cased component, so this text must itself stay lower-case. It is matched
// as a prefix: ".Ostmere-old" is refused as well as ".ostmere".
constexpr std::string_view bookkeeping_prefix = ".ostmere";

// `/` is not listed because it separates components. Backslash and colon are separators or drive
// and stream marks on Windows.
bool is_forbidden_character(char c) {
    switch (c) {
        case '\\': case ':': case '<': case '>': case '"': case '|': case '?': case '*': return true;
        default: return false;
    }
}

// U+0000..U+001F, U+007F..U+009F. In UTF-8 the C1 controls are C2 80..C2 9F,
// and C2 is only ever a lead byte.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        // The bound test lets a C2 at the very end pass without reading beyond the text. U+0085
        // (C2 85) is refused, while the no-break space U+00A0 (C2 A0) is not a control and passes.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// `upper` must already be upper-case, since only `text` is folded.
bool equals_ascii_upper(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_upper(text[i]) != upper[i]) return false;
    }
    return true;
}

// Windows reserves these names whatever extension follows, so only the part before the first dot
// counts: "nul.tar.gz" has the stem "nul" and is refused. Without a dot, find gives npos and the
// stem is the whole component.
bool is_reserved_device_name(std::string_view component) {
    const std::string_view stem = component.substr(0, component.find('.'));
    if (equals_ascii_upper(stem, "CON") || equals_ascii_upper(stem, "PRN") || equals_ascii_upper(stem, "AUX") ||
        equals_ascii_upper(stem, "NUL")) {
        return true;
    }
    // The length test comes first so that stem[3] exists. "COM1" is refused; "COM0" and "COM10"
    // pass.
    return stem.size() == 4 &&
           (equals_ascii_upper(stem.substr(0, 3), "COM") || equals_ascii_upper(stem.substr(0, 3), "LPT")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

bool names_bookkeeping(std::string_view component) {
    // No character other than U+002E lower-cases to a text beginning with
    // U+002E, so only such components need the lower-case form.
    if (component.empty() || component.front() != '.') return false;
    return to_lower_full(component).starts_with(bookkeeping_prefix);
}

bool is_valid_component(std::string_view component) {
    // An empty component comes from "a//b" or from a trailing slash. Refusing it here also makes
    // the back() calls below valid.
    if (component.empty() || component == "." || component == "..") return false;
    // Windows drops a trailing dot or space, so "a." and "a" would name one file there.
    if (component.back() == '.' || component.back() == ' ') return false;
    if (has_control_character(component)) return false;
    if (is_reserved_device_name(component)) return false;
    return !names_bookkeeping(component);
}

bool is_valid_client_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    for (const char c : path) {
        if (is_forbidden_character(c)) return false;
    }
    std::size_t start = 0;
    // For "a/b" the first round judges "a" and the second "b". For "a/" the second round starts at
    // the end of the text and gets an empty component, which is refused.
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!is_valid_component(component)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::unexpected<Error> invalid_path(std::string_view path) {
    std::string message(invalid_path_prefix);
    message += path;
    return fail(std::move(message));
}

}  // namespace

Result<std::string> check_client_path(std::string_view path) {
    if (!is_valid_client_path(path)) return invalid_path(path);
    return std::string(path);
}

// Example: entry "a/b/link" with target "../c" starts from the stack [a, b], drops b, adds c, and
// gives "a/c".
Result<std::string> resolve_link_target(std::string_view entry_path, std::string_view target) {
    // A control character is refused anywhere, even in a component that a
    // later ".." drops: the disk keeps a link text only up to a NUL, so
    // "..\0/../z" would be stored as "..".
    if (target.empty() || target.front() == '/' || target.find_first_of("\\:") != std::string_view::npos ||
        has_control_character(target)) {
        return fail("Enlace inválido");
    }

    std::vector<std::string_view> components;
    const std::size_t last_slash = entry_path.rfind('/');
    // An entry without a slash lies directly in the client folder, so the stack starts empty.
    if (last_slash != std::string_view::npos) {
        const std::string_view folder = entry_path.substr(0, last_slash);
        std::size_t start = 0;
        for (;;) {
            const std::size_t slash = folder.find('/', start);
            components.push_back(
                folder.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    }

    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = target.find('/', start);
        const std::string_view component =
            target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component == "..") {
            // Judged at each step, not at the end: a text that climbs out and comes back in later
            // is still refused.
            if (components.empty()) return fail("El enlace sale de la carpeta del cliente");
            components.pop_back();
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }

    // One separator fewer than components. The empty case is kept apart because size() - 1 would
    // wrap.
    std::size_t length = components.empty() ? 0 : components.size() - 1;
    for (const std::string_view component : components) length += component.size();
    std::string resolved;
    resolved.reserve(length);
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i != 0) resolved += '/';
        resolved += components[i];
    }
    // Components that came from the target are judged only here, once joined. An empty stack gives
    // the empty path, so a link to the client folder itself fails with nothing after the prefix.
    if (!is_valid_client_path(resolved)) return invalid_path(resolved);
    return resolved;
}

}  // namespace ostmere
