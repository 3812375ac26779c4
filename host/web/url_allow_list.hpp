#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/status.hpp"
#include "web/scope.hpp"
#include "web/url.hpp"
#include "web/url_pattern.hpp"

namespace vondrel {

// The URLs an HTTP bridge call may reach, from the scope values its
// permission check gathered. A URL passes when it matches no deny pattern and
// at least one allow pattern; with no allow pattern nothing passes.
class UrlAllowList {
 public:
  // Parses every value of `scope` as a UrlPattern. On failure, a line naming
  // the first value that does not parse and why.
  static Result<UrlAllowList> from_scope(const ScopeValues& scope);

  bool allows(const ParsedUrl& url) const;

  // Parses `url` with parse_absolute_url first; a URL that does not parse is
  // refused.
  bool allows(std::string_view url) const;

 private:
  std::vector<UrlPattern> allow_;
  std::vector<UrlPattern> deny_;
};

}  // namespace vondrel
