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
    // The object form's member "value" (the panel's cap text, as typed).
    std::optional<std::string> value{};
    friend bool operator==(const Msg&, const Msg&) = default;
};

// Decodes one page message: a single JSON value (whitespace around it
// allowed) that is either an object with exactly one member "cmd" holding a
// string (members of other names are skipped whatever they hold, but for
// "value", which when present must be one string, given once), or an array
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
    pause,           // while downloading: stop every transfer, keep the partial files
    resume,          // while paused: a new run continues each partial file
    set_rate_limit,  // "value": the cap in MB/s as typed, "" for none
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
    // The download's figures, while downloading (bytes also while paused);
    // empty while unknown.
    std::string bytes_text{};  // "1,2 GB de 3,4 GB"
    std::uint64_t rate = 0;    // smoothed bytes per second; 0 while unknown
    std::string rate_text{};   // "12,3 MB/s"
    std::string eta_text{};    // "quedan 4 min"
    // The run's plan before its first byte: "Descargará 1,2 GB · ocupará
    // 2,4 GB en disco", or when the disk is short "Se necesitan 2,4 GB; hay
    // 1,0 GB libres".
    std::string space_text{};
    // The cap panel.
    std::uint64_t max_rate = 0;    // bytes per second in force; 0: none
    std::string max_rate_text{};   // the same in MB/s as the panel writes it ("12,5"; "" for none)
    bool max_rate_locked = false;  // OSTMERE_MAX_RATE is set: it wins and the panel only shows it
    std::string max_rate_error{};  // "Límite de velocidad inválido" after a refused value
    friend bool operator==(const PageState&, const PageState&) = default;
};

// Compact JSON with the members phase (its page text), detail, platform,
// version, done, total, bytes_text, rate, rate_text, eta_text, space_text,
// max_rate, max_rate_text, max_rate_locked, max_rate_error in this order.
[[nodiscard]] std::string page_state_json(const PageState& state);

// "window.__setState(" + page_state_json(state) + ")".
[[nodiscard]] std::string set_state_script(const PageState& state);

inline constexpr std::string_view show_disabled_script = "window.__showDisabled()";

}  // namespace ostmere
