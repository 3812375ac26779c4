#pragma once

// Where a request of the HTTP bridge may go: the URL the page asks for, and
// each address a redirect answer leads to. Both pass the same gate,
// admit_url(); a redirect is followed only within the rules of
// next_redirect_hop().

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.hpp"
#include "web/url.hpp"
#include "web/url_allow_list.hpp"

namespace vondrel {

// Redirects followed in a row before the request fails.
inline constexpr int kMaxRedirects = 10;

// The scheme of `url`, lower case, or empty when it does not start with one.
std::string url_scheme(std::string_view url);

// `url` parsed and without its fragment, when it is an http or https URL
// that `allowed` admits. Otherwise the reason:
//   "scheme <scheme> not supported"                 any other scheme
//   "url not allowed on the configured scope: <url>" not admitted, or not a URL
Result<ParsedUrl> admit_url(std::string_view url, const UrlAllowList& allowed);

// Whether `status` is an answer that leads to its location header:
// 301, 302, 303, 307 and 308. Other 3xx answers are final.
bool is_redirect_status(uint16_t status);

// The next request of a chain.
struct RedirectHop {
  ParsedUrl target;  // admitted, without a fragment
  std::string method;
  bool keeps_body = false;   // the body is sent again (307 and 308, and 301/302 of a non-POST)
  bool same_origin = false;  // scheme, host and port of `target` are those of the answer's URL
};

// Where the answer `status` with location `location` to a request `method`
// of `from` (with a body when `has_body`) leads, or why it is not followed:
//   "url not allowed on the configured scope: <url>" the location does not
//       resolve against `from`, or admit_url() refuses it (<url> as resolved)
//   "scheme <scheme> not supported"                 likewise
//   "redirect from https to http not allowed: <url>"
//   "redirect of a request body to another origin not allowed: <url>"
//       a 307 or 308 would send the body to another origin
// As browsers do, 303 turns anything but GET and HEAD into a GET without a
// body, 301 and 302 turn a POST into one; 307 and 308 keep method and body.
Result<RedirectHop> next_redirect_hop(const ParsedUrl& from, uint16_t status,
                                      std::string_view location, std::string_view method,
                                      bool has_body, const UrlAllowList& allowed);

}  // namespace vondrel
