#include "web/url_pattern.hpp"

#include <algorithm>
#include <optional>

#include "common/utf8.hpp"

namespace vondrel {
namespace {

// Characters with a meaning in a pattern that this matcher does not offer;
// they are accepted only when escaped with "\".
constexpr std::string_view kUnsupportedSyntax = ":(){}+?";

// Characters that text() escapes so that the text parses back to the same
// pattern.
constexpr std::string_view kEscapedInText = "*\\:(){}+?#";

// Where the component that begins at `start` ends: the first unescaped
// character of `stops`, or the end of `text`.
std::size_t component_end(std::string_view text, std::size_t start, std::string_view stops) {
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (stops.find(text[i]) != std::string_view::npos) {
      return i;
    }
  }
  return text.size();
}

}  // namespace

bool UrlPattern::Glob::matches(std::string_view text) const {
  if (pieces.size() == 1) return text == pieces.front();
  const std::string& first = pieces.front();
  const std::string& last = pieces.back();
  if (text.size() < first.size() + last.size()) return false;
  if (text.substr(0, first.size()) != first) return false;
  const std::size_t end = text.size() - last.size();
  if (text.substr(end) != last) return false;
  // Each middle piece at its leftmost place leaves the most room for the rest.
  std::size_t pos = first.size();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    std::size_t found = text.find(pieces[i], pos);
    if (found == std::string_view::npos || found + pieces[i].size() > end) return false;
    pos = found + pieces[i].size();
  }
  return true;
}

std::string UrlPattern::Glob::text() const {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '*';
    for (char c : pieces[i]) {
      if (kEscapedInText.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

namespace {

// Parses the pattern text of one component into literal pieces around its
// wildcards; `encoding` says how the literal text is percent-encoded.
Status parse_glob(std::string_view text, UrlComponent encoding, std::string_view name,
                  std::vector<std::string>& pieces) {
  pieces.assign(1, {});
  std::string literal;
  auto flush = [&] {
    append_percent_encoded(pieces.back(), literal, encoding);
    literal.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size()) {
        return Error{std::string(name) + " pattern ends with an unfinished escape"};
      }
      literal += text[++i];
    } else if (c == '*') {
      if (i + 1 < text.size() && (text[i + 1] == '?' || text[i + 1] == '+')) {
        return Error{std::string(name) + " pattern: modifiers are not supported"};
      }
      flush();
      pieces.emplace_back();
    } else if (kUnsupportedSyntax.find(c) != std::string_view::npos) {
      return Error{std::string(name) + " pattern: '" + c +
                   "' starts pattern syntax this matcher does not support; "
                   "escape it with \\ to mean the character"};
    } else {
      literal += c;
    }
  }
  flush();
  return Status::success();
}

}  // namespace

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) {
      return Error{"a pattern may not contain white space or control characters"};
    }
  }
  if (!is_valid_utf8(text)) {
    return Error{"the pattern is not UTF-8"};
  }

  UrlPattern pattern;
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) {
    return Error{"the pattern has no \"scheme://\": relative patterns are not supported"};
  }
  for (char c : text.substr(0, separator)) {
    pattern.protocol_ += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (!is_supported_url_scheme(pattern.protocol_)) {
    return Error{"scheme '" + std::string(text.substr(0, separator)) + "' is not supported"};
  }

  // Component boundaries: the authority ends at "/", "?" or "#"; a "?" right
  // after a "*" is a modifier in the full syntax, never the search's start.
  const std::size_t authority_start = separator + 3;
  const std::size_t authority_end = text.find_first_of("/?#", authority_start);
  const std::string_view authority = text.substr(authority_start, authority_end - authority_start);
  const std::size_t path_start = std::min(authority_end, text.size());
  const std::size_t path_end = component_end(text, path_start, "?#");
  if (path_end < text.size() && text[path_end] == '?' && path_end > path_start &&
      text[path_end - 1] == '*') {
    return Error{"pathname pattern: modifiers are not supported"};
  }
  const std::string_view path = text.substr(path_start, path_end - path_start);
  std::string_view search, hash;
  std::size_t hash_start = path_end;
  if (path_end < text.size() && text[path_end] == '?') {
    hash_start = component_end(text, path_end + 1, "#");
    search = text.substr(path_end + 1, hash_start - path_end - 1);
  }
  if (hash_start < text.size()) hash = text.substr(hash_start + 1);

  // Origin: host [":" port], all literal.
  if (authority.find('@') != std::string_view::npos) {
    return Error{"user name and password are not part of a pattern"};
  }
  std::string_view host = authority, port;
  std::size_t port_colon = authority.starts_with('[') ? authority.find(']') : 0;
  if (port_colon != std::string_view::npos) port_colon = authority.find(':', port_colon);
  if (port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  std::optional<std::string> parsed_host = parse_url_host(host);
  if (!parsed_host) {
    return Error{"host '" + std::string(host) + "' is not a domain or an IP address"};
  }
  pattern.hostname_ = std::move(*parsed_host);
  std::optional<std::string> parsed_port = parse_url_port(port, pattern.protocol_);
  if (!parsed_port) {
    return Error{"port '" + std::string(port) + "' is not a number from 0 to 65535"};
  }
  pattern.port_ = std::move(*parsed_port);

  // Path: "", "/" and absent match any path.
  std::string_view rest = path.empty() ? path : path.substr(1);
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = std::min(rest.find('/', start), rest.size());
    if (is_dot_segment(rest.substr(start, end - start))) {
      return Error{"pathname pattern: \".\" and \"..\" segments are not supported"};
    }
    start = end + 1;
  }
  const std::string_view any = "*";
  Status glob = parse_glob(path.empty() || path == "/" ? any : path, UrlComponent::kPath,
                           "pathname", pattern.pathname_.pieces);
  if (glob)
    glob = parse_glob(search.empty() ? any : search, UrlComponent::kQuery, "search",
                      pattern.search_.pieces);
  if (glob)
    glob = parse_glob(hash.empty() ? any : hash, UrlComponent::kFragment, "hash",
                      pattern.hash_.pieces);
  if (!glob) return glob.error();
  return pattern;
}

bool UrlPattern::matches(const ParsedUrl& url) const {
  return url.scheme == protocol_ && url.host == hostname_ && url.port == port_ &&
         pathname_.matches(url.path) && search_.matches(url.query.value_or("")) &&
         hash_.matches(url.fragment.value_or(""));
}

bool UrlPattern::matches(std::string_view url) const {
  std::optional<ParsedUrl> parsed = parse_absolute_url(url);
  return parsed && matches(*parsed);
}

}  // namespace vondrel
