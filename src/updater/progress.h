#pragma once
// Progress of an update run, and the sink it leaves the engine through. The
// launcher forwards it to the window's event queue; the terminal prints it;
// tests record it.

#include <cstdint>
#include <optional>
#include <string>

#include "updater/phase.h"

namespace ostmere {

// What a run will cost before its first byte: the free-space rule's plan.
struct SpacePlan {
    std::uint64_t download = 0;   // bytes still to download
    std::uint64_t write = 0;      // bytes the downloads and the staged copies take on disk
    std::uint64_t needed = 0;     // what the free-space rule asks for: `write` and the margin
    std::uint64_t available = 0;  // free on the client folder's file system
    friend bool operator==(const SpacePlan&, const SpacePlan&) = default;
};

struct Progress {
    Phase phase = Phase::checking;  // a run reports checking, downloading or installing
    std::string detail;  // the line the page shows under the phase title
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    // Of `done`, the bytes this run found on disk (a resumed partial, a
    // download already whole) rather than received: a rate counts `done` less
    // these.
    std::uint64_t found = 0;
    // Present on the one message a run sends once its plan is known, before
    // the free-space rule is applied (so a refusal can say what it lacks).
    // That message is the plan alone: its other members mean nothing, and a
    // front end that does not show the plan skips it.
    std::optional<SpacePlan> space{};
    friend bool operator==(const Progress&, const Progress&) = default;
};

// Receives a run's progress. `send` must not block for long and must be safe to
// call from the thread that runs the update; a sink that cannot deliver drops
// the message (progress is advisory).
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void send(Progress progress) = 0;
};

// A sink that drops everything, for callers that do not show progress.
class NullProgressSink final : public ProgressSink {
public:
    void send(Progress) override {}
};

}  // namespace ostmere
