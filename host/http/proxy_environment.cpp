/*
 * Chooses the proxy settings for a request from environment variables, by scheme and host.
 * Loopback hosts get an empty choice before any variable is read; otherwise the scheme's own
 * variable wins over the general one. The no-proxy list is returned as found, not matched against
 * the host here.
 */
#include "http/proxy_environment.hpp"

#include <cstdlib>
#include <initializer_list>

#include "common/ascii.hpp"

namespace vondrel {
namespace {

std::string first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // An empty value counts as unset, so the next name is tried.
    if (value && *value) return value;
  }
  return {};
}

bool ends_with(std::string_view text, std::string_view tail) {
  // The size test must come first: the unsigned subtraction would wrap for a longer tail.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Whether `host` is an IPv4 address in dotted decimal whose first byte is 127.
bool is_ipv4_loopback(std::string_view host) {
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string name = ascii_lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();  // "localhost." is localhost
  // The dot in the tail keeps "notlocalhost" from matching.
  return name == "localhost" || ends_with(name, ".localhost") || is_ipv4_loopback(name) ||
         name == "[::1]";
}

ProxyChoice proxy_from_environment(std::string_view scheme, std::string_view host) {
  ProxyChoice choice;
  if (is_loopback_host(host)) return choice;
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
