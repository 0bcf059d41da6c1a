#pragma once
// Keeps every warning a run gives, in order.

#include <vector>

#include "updater/warning_sink.h"

namespace ostmere::test {

class WarningRecorder final : public WarningSink {
public:
    void warn(const Error& warning) override { warnings.push_back(warning); }
    std::vector<Error> warnings;
};

}  // namespace ostmere::test
