#include "web/url_allow_list.hpp"

#include <algorithm>

namespace vondrel {
namespace {

bool parse_all(const std::vector<std::string>& texts, std::vector<UrlPattern>& out,
               std::string* error) {
  for (const std::string& text : texts) {
    std::string why;
    std::optional<UrlPattern> pattern = UrlPattern::parse(text, &why);
    if (!pattern) {
      if (error) *error = "URL pattern '" + text + "' does not parse: " + why;
      return false;
    }
    out.push_back(std::move(*pattern));
  }
  return true;
}

}  // namespace

std::optional<UrlAllowList> UrlAllowList::from_scope(const ScopeValues& scope,
                                                     std::string* error) {
  UrlAllowList list;
  if (!parse_all(scope.allow, list.allow_, error) || !parse_all(scope.deny, list.deny_, error)) {
    return std::nullopt;
  }
  return list;
}

bool UrlAllowList::allows(const ParsedUrl& url) const {
  auto matches = [&url](const UrlPattern& pattern) { return pattern.matches(url); };
  return std::none_of(deny_.begin(), deny_.end(), matches) &&
         std::any_of(allow_.begin(), allow_.end(), matches);
}

bool UrlAllowList::allows(std::string_view url) const {
  std::optional<ParsedUrl> parsed = parse_absolute_url(url);
  return parsed && allows(*parsed);
}

}  // namespace vondrel
