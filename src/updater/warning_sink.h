#pragma once
// Warnings of an update run: failures that do not fail it, such as a clean-up
// left to the next run. The engine never writes them anywhere itself; the
// front end that started the run decides where they go (the terminal prints
// them, the window logs them).

#include "base/error.h"

namespace ostmere {

// Receives a run's warnings on the thread that runs the update. A warning's
// message is the whole line a front end shows ("update cleanup deferred: " +
// the error's text); its cause is the error's.
class WarningSink {
public:
    virtual ~WarningSink() = default;
    virtual void warn(const Error& warning) = 0;
};

}  // namespace ostmere
