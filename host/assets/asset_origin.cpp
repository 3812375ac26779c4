/*
 * Decides whether a URL lies on an origin by comparing it as a prefix and then checking the
 * character after it.
 */
#include "assets/asset_origin.hpp"

namespace vondrel {

std::optional<std::string> path_within_origin(std::string_view origin, std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (url.size() < origin.size()) return std::nullopt;
  // Scheme and host compare case-insensitively.
  for (std::size_t i = 0; i < origin.size(); ++i) {
    char a = url[i], b = origin[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return std::nullopt;
  }
  // For the bare origin this is empty, which still counts as inside, unlike nullopt.
  std::string_view rest = url.substr(origin.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;  // "vondrel://localhost.example/"
  return std::string(rest);
}

}  // namespace vondrel
