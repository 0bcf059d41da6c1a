// Reads arbitrary bytes as a staging journal. Whatever reads must survive a
// write/read round trip unchanged; whatever does not read must say where.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/install/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto operations = ostmere::read_journal(text);
    if (!operations) {
        if (operations.error().message.find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    const std::string written = ostmere::write_journal(*operations);
    auto again = ostmere::read_journal(written);
    if (!again || *again != *operations) std::abort();
    if (ostmere::write_journal(*again) != written) std::abort();
    return 0;
}
