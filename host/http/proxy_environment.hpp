#pragma once

#include <string>
#include <string_view>

namespace vondrel {

// The proxy a request should use, read from the environment.
struct ProxyChoice {
  std::string proxy;     // proxy URL; empty: connect directly
  std::string no_proxy;  // hosts reached directly whatever `proxy` says; may be empty
};

// Whether `host`, serialised as parse_absolute_url does, names this machine:
// "localhost" and names under it, any address of 127.0.0.0/8, and [::1].
bool is_loopback_host(std::string_view host);

// Reads the proxy variables for a request of `scheme` ("http" or "https") to
// `host` (serialised as parse_absolute_url does): the scheme's own variable
// (http_proxy / HTTP_PROXY, https_proxy / HTTPS_PROXY), then all_proxy /
// ALL_PROXY; of each pair the lower-case one wins, an empty value counts as
// unset. no_proxy / NO_PROXY likewise. A loopback host (is_loopback_host) is
// always reached directly: its choice has no proxy, whatever the variables say.
// Reads the environment with getenv, so it must not race a setenv.
ProxyChoice proxy_from_environment(std::string_view scheme, std::string_view host);

}  // namespace vondrel
