#include "http/proxy_environment.hpp"

#include <cstdlib>
#include <initializer_list>

namespace vondrel {
namespace {

std::string first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

}  // namespace

ProxyChoice proxy_from_environment(std::string_view scheme) {
  ProxyChoice choice;
  if (scheme == "https") {
    choice.proxy = first_set({"https_proxy", "HTTPS_PROXY"});
  } else if (scheme == "http") {
    choice.proxy = first_set({"http_proxy", "HTTP_PROXY"});
  }
  if (choice.proxy.empty()) choice.proxy = first_set({"all_proxy", "ALL_PROXY"});
  choice.no_proxy = first_set({"no_proxy", "NO_PROXY"});
  return choice;
}

}  // namespace vondrel
