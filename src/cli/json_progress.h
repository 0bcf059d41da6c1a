#pragma once
// `--progress=json`: a run's progress, warnings and result as JSON lines on
// the error stream, for front ends and CI. One compact object per line:
//
//   {"phase":"downloading","detail":"Tessil.app/…","done":1024,"total":4096}
//       each progress message the run sends (phase as on the page: checking,
//       downloading, installing; play adds running when the client starts)
//   {"warning":"download cleanup deferred: …"}
//       a warning that does not fail the run
//   {"ok":true,"version":"1.4.2"}
//   {"ok":false,"error":"Actualización cancelada"}
//       the result, always the last line
//
// With --verbose a warning or a failure that has a technical cause carries it
// too, as "cause" after the message. Pure text functions are safe from any
// thread.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "updater/progress.h"

namespace ostmere {

// Each line ends in a line feed.
[[nodiscard]] std::string progress_json_line(const Progress& progress);
[[nodiscard]] std::string warning_json_line(const Error& warning, bool with_cause);
[[nodiscard]] std::string success_json_line(std::string_view version);
[[nodiscard]] std::string failure_json_line(const Error& error, bool with_cause);

// A progress sink that writes one line per message. `send` and `write_line`
// may come from any thread: lines are written whole, one at a time.
class JsonProgress final : public ProgressSink {
public:
    explicit JsonProgress(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
    JsonProgress(const JsonProgress&) = delete;
    JsonProgress& operator=(const JsonProgress&) = delete;

    // The run's space plan has no line of its own.
    void send(Progress progress) override {
        if (!progress.space) write_line(progress_json_line(progress));
    }
    void write_line(const std::string& line);

private:
    std::function<void(std::string_view)> write_;
    std::mutex lock_;
};

}  // namespace ostmere
