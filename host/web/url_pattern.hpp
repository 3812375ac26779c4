#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/status.hpp"
#include "web/url.hpp"

namespace vondrel {

// A URL pattern written as a constructor string with an origin and literal
// text and wildcards after it:
//
//   scheme "://" host [":" port] ["/" path-pattern] ["?" search-pattern] ["#" hash-pattern]
//
// Scheme, host and port are literal: the scheme one parse_absolute_url
// accepts, the host a domain, IPv4 or bracketed IPv6 address (normalised the
// same way a URL's host is), and a missing port means the scheme's default
// port, as does writing the default port out. In the path, search and hash
// patterns "*" matches any run of characters ("/" included) and "\" makes the
// next character literal; the literal text is percent-encoded like the same
// component of a URL. An absent or empty search or hash pattern, and an
// absent or empty path pattern or one that is just "/", match anything. User
// name and password are not part of the pattern: any match.
//
// Everything else the full pattern syntax offers is refused when parsing:
// named groups (":id"), regular-expression groups ("(...)"), "{...}" groups,
// modifiers ("*?", "*+"), wildcards in the scheme, host or port, user info,
// "." or ".." path segments, relative patterns.
class UrlPattern {
 public:
  // Parses `text`; on failure, a one-line reason.
  static Result<UrlPattern> parse(std::string_view text);

  // Whether `url` matches: scheme, host and port equal after normalisation,
  // path, query (empty when absent) and fragment (likewise) matching their
  // patterns, case-sensitively.
  bool matches(const ParsedUrl& url) const;

  // Parses `url` with parse_absolute_url and matches it; false when it does
  // not parse.
  bool matches(std::string_view url) const;

  // The components as pattern texts after normalisation: the wildcard is "*",
  // literal "*" and "\" are escaped with "\".
  const std::string& protocol() const { return protocol_; }
  const std::string& hostname() const { return hostname_; }
  const std::string& port() const { return port_; }  // empty: the default port
  std::string pathname() const { return pathname_.text(); }
  std::string search() const { return search_.text(); }
  std::string hash() const { return hash_.text(); }

 private:
  UrlPattern() = default;  // only parse() makes one

  // Literal pieces with a wildcard between each two: {"/api/", ""} is "/api/*",
  // {"", ""} is "*", {"/x"} is exactly "/x".
  struct Glob {
    std::vector<std::string> pieces;
    bool matches(std::string_view text) const;
    std::string text() const;
  };

  std::string protocol_;  // lower case
  std::string hostname_;  // serialised as in ParsedUrl::host
  std::string port_;      // decimal; empty for the default port
  Glob pathname_, search_, hash_;
};

}  // namespace vondrel
