#pragma once

#include <cstdint>
#include <string_view>

namespace vondrel {

// The reason phrase registered for an HTTP status code ("Not Found" for 404);
// an empty view for a code with none (unassigned, or marked unused). The
// server's own phrase is never passed on, so the page sees the same text
// whatever the server wrote and whether the answer came over HTTP/1.1 or 2.
std::string_view status_text_for(uint16_t status);

}  // namespace vondrel
