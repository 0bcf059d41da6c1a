#pragma once
// Lets GoogleTest print a `Phase` by its page text.

#include <ostream>

#include "updater/phase.h"

namespace ostmere {

inline void PrintTo(Phase phase, std::ostream* out) {
    *out << phase_text(phase);
}

}  // namespace ostmere
