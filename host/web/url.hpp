#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vondrel {

// An absolute URL with a host, normalised the way browsers serialise it: each
// component below is in its serialised form.
struct ParsedUrl {
  std::string scheme;    // lower case, without the ":"
  std::string username;  // percent-encoded; empty when none
  std::string password;  // percent-encoded; empty when none
  std::string host;      // lower-case domain, dotted-decimal IPv4, or "[...]" compressed IPv6
  std::string port;      // decimal without leading zeros; empty for none or the scheme's default
  std::string path;      // starts with "/", "." and ".." segments resolved
  std::optional<std::string> query;     // without the "?"; absent when the URL has none
  std::optional<std::string> fragment;  // without the "#"; absent when the URL has none

  // The whole URL as text. Parsing the result gives the same ParsedUrl.
  std::string serialize() const;
};

// Parses `text` as an absolute URL "scheme://[userinfo@]host[:port][/path][?query][#fragment]"
// of one of the schemes with a host and a default port: http, https, ws, wss
// and ftp. The scheme and a domain host are lower-cased, IPv4 hosts in any of
// their numeric spellings ("127.1", "0x7f.0.0.1") become dotted decimal, an
// IPv6 host in brackets is compressed, the scheme's default port is dropped,
// "." and ".." path segments are resolved, and characters that must be
// escaped in a component are percent-encoded; existing percent-encoding is
// left exactly as written.
//
// nullopt for anything else, and for what browsers would accept only after
// repairing it: white space or control characters anywhere, a backslash
// before the query, fewer or more than two slashes after the scheme, an empty
// host, a domain that is not plain ASCII letters, digits, "-", "_" and ".", a
// percent sign in the host, a port above 65535, bytes that are not UTF-8.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

// Parses a host as parse_absolute_url does (a domain, an IPv4 address or a
// bracketed IPv6 address) and returns its serialised form; nullopt when it is
// not one.
std::optional<std::string> parse_url_host(std::string_view host);

// Parses the port of a URL of `scheme`: decimal digits up to 65535, leading
// zeros allowed. Returns it without leading zeros, or empty when `port` is
// empty or the scheme's default port; nullopt when it is not a port.
std::optional<std::string> parse_url_port(std::string_view port, std::string_view scheme);

// Whether a path segment is "." or ".." in any of the spellings a URL path
// resolves ("%2e", ".%2E", ...).
bool is_dot_segment(std::string_view segment);

// The default port of a scheme parse_absolute_url accepts ("80" for "http");
// an empty view for any other scheme.
std::string_view default_port_for_scheme(std::string_view scheme);

// Whether parse_absolute_url accepts URLs of `scheme` (lower case).
inline bool is_supported_url_scheme(std::string_view scheme) {
  return !default_port_for_scheme(scheme).empty();
}

// Which characters a component percent-encodes besides controls, space and
// bytes above 0x7E.
enum class UrlComponent { kUserinfo, kPath, kQuery, kFragment };

// Appends `text` to `out`, percent-encoding (upper-case hex) the characters
// that `component` of an http(s), ws(s) or ftp URL may not hold literally; "%"
// itself is copied as written. `text` must be UTF-8.
void append_percent_encoded(std::string& out, std::string_view text, UrlComponent component);

}  // namespace vondrel
