#pragma once
// The page's messages and the state the page is shown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updater/phase.h"

namespace ostmere {

// A decoded page message.
struct Msg {
    std::string cmd;
    friend bool operator==(const Msg&, const Msg&) = default;
};

// Decodes one page message: a single JSON value (whitespace around it
// allowed) that is either an object with exactly one member "cmd" holding a
// string (members of other names are skipped whatever they hold), or an array
// of exactly one string. Anything else, including a repeated "cmd", is absent.
// Thread-safe; no state.
[[nodiscard]] std::optional<Msg> decode_msg(std::string_view text);

// The commands the page sends, by their `cmd`.
enum class PageCommand {
    get_state,
    check_update,
    repair,
    launch,
    login,
    minimize,
    close,
    drag,
};

// The command's `cmd` text ("get_state", ...). Empty for a value outside the
// enumeration. Thread-safe.
[[nodiscard]] std::string_view page_command_text(PageCommand command);

// The command whose text is exactly `cmd` (case-sensitive); absent for any
// other text. Thread-safe.
[[nodiscard]] std::optional<PageCommand> page_command(std::string_view cmd);

// What the page shows: the launcher state without its flags and handles.
struct PageState {
    Phase phase = Phase::checking;
    std::string detail;
    std::string platform;
    std::string version;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    friend bool operator==(const PageState&, const PageState&) = default;
};

// Compact JSON with the members phase (its page text), detail, platform,
// version, done, total in this order.
[[nodiscard]] std::string page_state_json(const PageState& state);

// "window.__setState(" + page_state_json(state) + ")".
[[nodiscard]] std::string set_state_script(const PageState& state);

inline constexpr std::string_view show_disabled_script = "window.__showDisabled()";

}  // namespace ostmere
