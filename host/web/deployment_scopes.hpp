#pragma once

#include <span>
#include <string_view>

namespace vondrel {

// The HTTP bridge's URL allow-list as the deployment settings configured it:
// "<origin>/*" for each storage node's origin, in the nodes' order, then for
// the chat host's origin, each origin exactly as configured.
std::span<const std::string_view> compiled_url_allow_patterns();

}  // namespace vondrel
