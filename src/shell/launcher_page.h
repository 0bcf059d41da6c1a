#pragma once
// The launcher page, embedded into the program at build time from
// page/launcher.html.

#include <string_view>

namespace ostmere {

// The whole HTML document, UTF-8. Static storage; thread-safe.
[[nodiscard]] std::string_view launcher_page_html();

}  // namespace ostmere
