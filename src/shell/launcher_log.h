#pragma once
// The window's log: its standard error stream. The page shows an error's
// message alone; what the components said underneath (its cause) and the
// warnings of update runs go here. Safe from any thread: each call writes its
// lines in one piece.

#include "base/error.h"
#include "updater/warning_sink.h"

namespace ostmere {

// When `error` has a cause: "cause: " + the cause, then the message, each on
// its own line. Nothing otherwise: the page already shows the message.
void log_error_cause(const Error& error);

// The warning's message line, with its cause on the line above when it has one.
void log_warning(const Error& warning);

// The window's sink for a run's warnings: `log_warning`.
class LoggedWarnings final : public WarningSink {
public:
    void warn(const Error& warning) override { log_warning(warning); }
};

}  // namespace ostmere
