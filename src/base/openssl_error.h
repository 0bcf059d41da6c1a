#pragma once
// The text of OpenSSL's most recent error on this thread, for the rare
// failures that input cannot cause (an exhausted random generator, say).

#include <string>
#include <string_view>

namespace ostmere {

// `what` + ": " + OpenSSL's reason, or `what` alone when OpenSSL recorded
// none. Empties this thread's OpenSSL error queue.
[[nodiscard]] std::string openssl_error_text(std::string_view what);

}  // namespace ostmere
