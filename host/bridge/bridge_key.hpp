#pragma once

#include <optional>
#include <string>

namespace vondrel {

// A new bridge key: 32 bytes from the system's random source, as 64
// lower-case hex digits. nullopt when the random source fails.
std::optional<std::string> create_bridge_key();

}  // namespace vondrel
