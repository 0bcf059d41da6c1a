#pragma once
// The one text of a run that stopped because the user asked it to: the scan,
// the downloads, the unpacking and the run's own cancel point all end with it.

#include <string_view>

#include "base/error.h"

namespace ostmere {

inline constexpr std::string_view cancelled_message = "Actualización cancelada";

inline Error cancelled_error() { return Error(std::string(cancelled_message)); }

}  // namespace ostmere
