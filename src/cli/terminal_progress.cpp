/*
 * Turns progress messages into terminal text. TerminalProgress::send takes each message under a
 * lock, notes phase changes, feeds the download speed and then either writes a plain line or
 * redraws the bar in place. The text itself comes from free functions that hold no state, so the
 * same message, rate and width give the same line. Calling finish wipes the bar, so that later
 * output starts on an empty line.
 */
#include "cli/terminal_progress.h"

#include <algorithm>
#include <cstdio>

#include "base/spanish_numbers.h"

namespace ostmere {

namespace {

constexpr std::size_t bar_cells = 20;
constexpr std::size_t default_columns = 80;
constexpr auto redraw_interval = std::chrono::milliseconds(100);

// In UTF-8 the bytes after the first of a character have the form 10xxxxxx. The ellipsis, E2 80
// A6, therefore counts once, for its first byte.
bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return !is_continuation_byte(c); }));
}

// The first `count` code points of `text`.
std::string_view first_code_points(std::string_view text, std::size_t count) {
    // The cut falls just before the first byte of the next character, so a multi-byte character is
    // never split.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation_byte(text[i])) continue;
        if (seen == count) return text.substr(0, i);
        ++seen;
    }
    return text;
}

// `total` must not be zero; progress_bar_text checks that first. The division rounds down, so 999
// of 1000 gives 99, and 100 appears only once done reaches total.
std::uint64_t percentage(const Progress& progress) {
    // done * 100 may not fit: divide first when it would not.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(progress.done) * 100 / progress.total;
    // The cap is applied before narrowing to 64 bits, and it also covers a done larger than total.
    return static_cast<std::uint64_t>(std::min<unsigned __int128>(scaled, 100));
}

}  // namespace

std::string_view phase_title(Phase phase) {
    switch (phase) {
        case Phase::checking: return "Buscando actualizaciones…";
        case Phase::downloading: return "Descargando actualización…";
        case Phase::installing: return "Instalando actualización…";
        case Phase::ready: return "Listo para jugar";
        case Phase::error: return "No se pudo actualizar";
        case Phase::running: return "Juego en ejecución";
        case Phase::missing: return "Cliente no encontrado";
        case Phase::paused: return "Descarga en pausa";
    }
    return "Preparando cliente…";
}

// Divides by 1024 until the value drops below 1024: 1536 bytes become 1.5 KiB. The loop stops at
// the last unit, so the index stays inside the table; the largest 64-bit count prints as 16.0 EiB.
std::string format_bytes(std::uint64_t bytes) {
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string progress_bar_text(const Progress& progress, std::optional<double> bytes_per_second,
                              std::size_t columns, std::optional<double> seconds_left) {
    std::string line(phase_title(progress.phase));
    if (progress.total > 0) {
        const std::uint64_t percent = percentage(progress);
        // Rounds down to whole cells: 47 percent gives 47 * 20 / 100 = 9 filled and 11 empty. A
        // percentage above 100 would make the subtraction below wrap around.
        const std::size_t filled = static_cast<std::size_t>(percent) * bar_cells / 100;
        line += "  [" + std::string(filled, '#') + std::string(bar_cells - filled, '.') + "] ";
        line += std::to_string(percent) + "%";
        if (progress.phase == Phase::downloading) {
            line += "  " + format_bytes(progress.done) + " / " + format_bytes(progress.total);
            if (bytes_per_second) {
                // Converting a negative double to an unsigned integer is undefined, hence the
                // floor at zero.
                line += "  " + format_bytes(static_cast<std::uint64_t>(std::max(0.0, *bytes_per_second))) + "/s";
            }
            if (seconds_left) line += "  " + spanish_time_left(*seconds_left);
        }
    }
    if (!progress.detail.empty()) line += "  " + progress.detail;

    // A reported width of 0 or 1 still leaves room for one character and avoids wrapping below
    // zero.
    const std::size_t room = columns > 1 ? columns - 1 : 1;
    if (code_points(line) > room) {
        // The ellipsis takes one place itself: with 80 columns the room is 79, so 78 characters
        // and the ellipsis remain. With room for one, only the ellipsis is left.
        line = std::string(first_code_points(line, room > 1 ? room - 1 : 0)) + "…";
    }
    return line;
}

std::string progress_plain_line(const Progress& progress) {
    std::string line(phase_title(progress.phase));
    // The opening detail often repeats the title ("Buscando actualizaciones"):
    // print it once.
    if (!progress.detail.empty() && !line.starts_with(progress.detail)) line += "  " + progress.detail;
    return line;
}

void TerminalProgress::send(Progress progress) {
    if (progress.space) return;  // the bar has no room for the plan
    std::lock_guard guard(lock_);
    // `phase_` is empty before the first message, so that one counts as a change and is shown at
    // once.
    const bool phase_changed = !phase_ || *phase_ != progress.phase;
    if (phase_changed) {
        phase_ = progress.phase;
        // Samples from an earlier phase must not enter the rate of the new one.
        speed_.reset();
    }
    if (!options_.live) {
        if (phase_changed && options_.write) options_.write(progress_plain_line(progress) + "\n");
        return;
    }
    const auto now = options_.now ? options_.now() : DownloadSpeed::Clock::now();
    if (progress.phase == Phase::downloading) {
        // Only bytes fetched in this run count: done 1000 with 800 found gives 200. The inner min
        // keeps the unsigned subtraction from wrapping when found exceeds done.
        speed_.add(now, progress.done - std::min(progress.found, progress.done));
    }
    // The speed sample is taken before this return, so messages too close together to be drawn
    // still count towards the rate.
    if (!phase_changed && last_draw_ && now - *last_draw_ < redraw_interval) return;
    last_draw_ = now;
    draw(progress);
}

// Runs with `lock_` already held by send, so it must not take the lock itself. The width is asked
// for on each draw, which lets a resized terminal take effect at the next one.
void TerminalProgress::draw(const Progress& progress) {
    if (!options_.write) return;
    const std::size_t columns = options_.columns ? options_.columns() : default_columns;
    const std::optional<double> rate =
        progress.phase == Phase::downloading ? speed_.bytes_per_second() : std::nullopt;
    // Carriage return, the line, then erase what a longer previous line left.
    const std::optional<double> left =
        progress.phase == Phase::downloading
            ? speed_.seconds_left(progress.total - std::min(progress.done, progress.total))
            : std::nullopt;
    options_.write("\r" + progress_bar_text(progress, rate, columns, left) + "\x1b[K");
    line_drawn_ = true;
}

// Clearing the flag makes a second call write nothing; a later send in live mode may draw the bar
// again.
void TerminalProgress::finish() {
    std::lock_guard guard(lock_);
    if (line_drawn_ && options_.write) options_.write("\r\x1b[K");
    line_drawn_ = false;
}

}  // namespace ostmere
