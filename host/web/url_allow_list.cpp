#include "web/url_allow_list.hpp"

#include <algorithm>
#include <optional>

namespace vondrel {
namespace {

Status parse_all(const std::vector<std::string>& texts, std::vector<UrlPattern>& out) {
  for (const std::string& text : texts) {
    Result<UrlPattern> pattern = UrlPattern::parse(text);
    if (!pattern) {
      return Error{"URL pattern '" + text + "' does not parse: " + pattern.error().message};
    }
    out.push_back(std::move(pattern).value());
  }
  return Status::success();
}

}  // namespace

Result<UrlAllowList> UrlAllowList::from_scope(const ScopeValues& scope) {
  UrlAllowList list;
  Status parsed = parse_all(scope.allow, list.allow_);
  if (parsed) parsed = parse_all(scope.deny, list.deny_);
  if (!parsed) return parsed.error();
  list.values_ = scope;
  return list;
}

void UrlAllowList::join(const UrlAllowList& other) {
  values_.join(other.values_);
  allow_.insert(allow_.end(), other.allow_.begin(), other.allow_.end());
  deny_.insert(deny_.end(), other.deny_.begin(), other.deny_.end());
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
