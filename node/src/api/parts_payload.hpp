// The body of a store request: {"parts":[{"i":n,"d":"…"},…]}.
#pragma once

#include <string>
#include <string_view>

#include "common/status.hpp"

namespace vondrel {

inline constexpr int kPartIndices = 3;  // a record is cut into parts 0, 1 and 2

// Checks a store request's body and returns the text the node keeps and
// later answers reads with: {"parts":[{"i":…,"d":"…"},…]} with the parts in
// the order sent, each reduced to its `i` and `d`.
//
// The body must be a JSON object (valid UTF-8) whose `parts` member is a
// list of 1 to 3 objects, each with an integer `i` in 0..2 and a string `d`,
// no index twice, and nothing beside it (what else a client must tell the
// node travels in a header). A part's members other than `i` and `d` are
// dropped. The error says what is wrong; a member beside `parts` is the
// last fault looked for.
Result<std::string> canonical_parts_body(std::string_view body);

}  // namespace vondrel
