#pragma once

#include <string>
#include <vector>

namespace vondrel {

// The values that narrow what a granted operation may do, as configured. For
// the HTTP bridge each value is a URL pattern text (see UrlPattern): the
// allow list says which URLs it may reach, the deny list which it may never
// reach. UrlAllowList is their compiled form.
struct ScopeValues {
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  // Appends both lists of `other` to these.
  void join(const ScopeValues& other) {
    allow.insert(allow.end(), other.allow.begin(), other.allow.end());
    deny.insert(deny.end(), other.deny.begin(), other.deny.end());
  }
};

}  // namespace vondrel
