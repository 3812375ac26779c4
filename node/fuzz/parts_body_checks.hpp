// What must hold for any store body the node is sent, checked against an
// independent reading of the same bytes. Used by the parts-body and request
// fuzz targets.
#pragma once

#include <string_view>

namespace vondrel::fuzz {

// Runs canonical_parts_body(body) and aborts unless its answer is
// consistent: an accepted body was valid UTF-8 JSON whose `parts` held the
// same indices and data, in order, as the canonical text; the canonical text
// has exactly that shape and is its own canonical form.
void check_parts_body(std::string_view body);

}  // namespace vondrel::fuzz
