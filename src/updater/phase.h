#pragma once
// The launcher's phases: what an update run reports in its progress and what
// the window and the terminal show. Code compares `Phase` values; the text is
// written only where it leaves the program (the page's state push).

#include <cstdint>
#include <string_view>

namespace ostmere {

enum class Phase : std::uint8_t {
    checking,     // comparing the client folder with the published build
    downloading,  // fetching files or the initial package
    installing,   // putting verified files in place
    ready,        // the client can be started
    error,        // the detail says what went wrong
    missing,      // a run ended well but the client is not complete
    running,      // the client is running
    paused,       // the player paused a download: its partial files wait for the next run
};

// The phase's text on the page ("checking", ...). Empty for a value outside
// the enumeration. Thread-safe.
[[nodiscard]] constexpr std::string_view phase_text(Phase phase) {
    switch (phase) {
        case Phase::checking: return "checking";
        case Phase::downloading: return "downloading";
        case Phase::installing: return "installing";
        case Phase::ready: return "ready";
        case Phase::error: return "error";
        case Phase::missing: return "missing";
        case Phase::running: return "running";
        case Phase::paused: return "paused";
    }
    return {};
}

}  // namespace ostmere
