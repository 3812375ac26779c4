#pragma once

#include <string>
#include <string_view>

namespace vondrel {

// The proxy a request should use, read from the environment.
struct ProxyChoice {
  std::string proxy;     // proxy URL; empty: connect directly
  std::string no_proxy;  // hosts reached directly whatever `proxy` says; may be empty
};

// Reads the proxy variables for a request of `scheme` ("http" or "https"):
// the scheme's own variable (http_proxy / HTTP_PROXY, https_proxy /
// HTTPS_PROXY), then all_proxy / ALL_PROXY; of each pair the lower-case one
// wins, an empty value counts as unset. no_proxy / NO_PROXY likewise.
// Reads the environment with getenv, so it must not race a setenv.
ProxyChoice proxy_from_environment(std::string_view scheme);

}  // namespace vondrel
