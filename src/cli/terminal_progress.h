#pragma once
// Update progress on the terminal's error stream: a live one-line bar when the
// stream is a terminal, one plain line per phase change otherwise.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "updater/download_speed.h"
#include "updater/progress.h"

namespace ostmere {

// The title the launcher page shows for a phase ("Buscando actualizaciones…"
// for checking, ...; "Preparando cliente…" for a value outside the
// enumeration).
[[nodiscard]] std::string_view phase_title(Phase phase);

// A byte count for people: "512 B", "1.5 KiB", "12.3 MiB", "2.0 GiB".
[[nodiscard]] std::string format_bytes(std::uint64_t bytes);

// The bar's text: the phase title; when `total` > 0 a 20-cell bar and the
// percentage min(100, done * 100 / total); in phase downloading also
// "done / total" in bytes and, when known, the rate per second and the time
// left ("quedan 4 min", base/spanish_numbers.h); then the detail. Cut with "…"
// to at most `columns` - 1 characters (code points), so the cursor never wraps.
[[nodiscard]] std::string progress_bar_text(const Progress& progress, std::optional<double> bytes_per_second,
                                            std::size_t columns, std::optional<double> seconds_left = std::nullopt);

// The line written for a phase change when the stream is not a terminal:
// the phase title, and the detail when there is one.
[[nodiscard]] std::string progress_plain_line(const Progress& progress);

struct TerminalProgressOptions {
    bool live = false;                       // a terminal: redraw one line in place
    std::function<std::size_t()> columns{};  // the terminal's width; empty: 80
    std::function<void(std::string_view)> write{};  // the error stream
    std::function<std::chrono::steady_clock::time_point()> now{};  // empty: the steady clock
};

// A progress sink that draws on the error stream. The live bar is redrawn at
// most every 100 ms, and at once on a phase change. `send` may come from any
// thread (calls are serialised); call `finish` before writing the result.
class TerminalProgress final : public ProgressSink {
public:
    explicit TerminalProgress(TerminalProgressOptions options) : options_(std::move(options)) {}
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    void send(Progress progress) override;
    // Clears the live line (nothing when none is drawn).
    void finish();

private:
    void draw(const Progress& progress);

    TerminalProgressOptions options_;
    std::mutex lock_;
    std::optional<Phase> phase_;  // the last phase seen
    // The rate and the time left, smoothed as the window's; bytes found on
    // disk at a resume are not speed.
    DownloadSpeed speed_;
    std::optional<DownloadSpeed::Clock::time_point> last_draw_;
    bool line_drawn_ = false;
};

}  // namespace ostmere
