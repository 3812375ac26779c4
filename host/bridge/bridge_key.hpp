#pragma once

#include <string>

#include "common/status.hpp"

namespace vondrel {

// A new bridge key: 32 bytes from the system's random source, as 64
// lower-case hex digits; an error naming the system's reason when the random
// source fails.
Result<std::string> create_bridge_key();

}  // namespace vondrel
