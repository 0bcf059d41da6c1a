#pragma once
// What worker threads and the page bridge hand to the main thread. Every event
// travels through an `EventSender` into the main thread's queue and is handled
// there, one at a time, in the order of its posts.

#include <optional>
#include <string>
#include <variant>

#include "updater/progress.h"

namespace ostmere {

// One text the page posted through window.ipc.postMessage, exactly as posted.
struct PageMessage {
    std::string text;
    friend bool operator==(const PageMessage&, const PageMessage&) = default;
};

// The end of one update run, posted exactly once by its worker.
struct RunFinished {
    bool failed = false;
    std::string text;  // the installed build's version, or the error message
    friend bool operator==(const RunFinished&, const RunFinished&) = default;
};

// The end of a started client, posted once by its watcher.
struct ClientExited {
    std::optional<std::string> text;  // absent when the client exited with status 0
    friend bool operator==(const ClientExited&, const ClientExited&) = default;
};

using LauncherEvent = std::variant<PageMessage, Progress, RunFinished, ClientExited>;

}  // namespace ostmere
