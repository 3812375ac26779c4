#pragma once

#include <string_view>
#include <vector>

#include "common/status.hpp"
#include "web/scope.hpp"
#include "web/url.hpp"
#include "web/url_pattern.hpp"

namespace vondrel {

// The URLs an HTTP bridge call may reach: the scope values its permission
// check gathered, compiled. A URL passes when it matches no deny pattern and
// at least one allow pattern; with no allow pattern nothing passes (so does
// a default-constructed list).
//
// Compiled once, where the scopes are configured (the permission table is
// built from compiled lists); every request then only matches. Read-only
// after construction and join(): any thread may match concurrently.
class UrlAllowList {
 public:
  UrlAllowList() = default;

  // Parses every value of `scope` as a UrlPattern. On failure, a line naming
  // the first value that does not parse and why:
  // "URL pattern '<value>' does not parse: <reason>".
  static Result<UrlAllowList> from_scope(const ScopeValues& scope);

  // Appends both lists of `other` to these.
  void join(const UrlAllowList& other);

  bool allows(const ParsedUrl& url) const;

  // Parses `url` with parse_absolute_url first; a URL that does not parse is
  // refused.
  bool allows(std::string_view url) const;

  // The pattern texts the list was compiled from, in order.
  const ScopeValues& values() const { return values_; }

 private:
  ScopeValues values_;
  std::vector<UrlPattern> allow_;  // values_.allow, parsed
  std::vector<UrlPattern> deny_;   // values_.deny, parsed
};

}  // namespace vondrel
