#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vondrel {

// The path of `url` within `origin`, query and fragment cut off; nothing for a
// URL outside the origin. `origin` is "scheme://host" in lower case without a
// trailing slash ("vondrel://localhost"); the scheme and host of `url` compare
// case-insensitively, and the origin must be followed by "/", "?", "#" or the
// end ("vondrel://localhost.example/" is outside).
std::optional<std::string> path_within_origin(std::string_view origin, std::string_view url);

// Whether `url` lies on `origin` (see path_within_origin).
inline bool is_on_origin(std::string_view origin, std::string_view url) {
  return path_within_origin(origin, url).has_value();
}

}  // namespace vondrel
