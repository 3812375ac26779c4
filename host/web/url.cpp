#include "web/url.hpp"
#include "common/ascii.hpp"
#include "common/utf8.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace vondrel {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_control_or_space(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7F;
}

// --- IPv4 -------------------------------------------------------------------

// One dot-separated part of an IPv4 host: decimal, "0x" hexadecimal or
// leading-zero octal. nullopt when it is none of them or exceeds 32 bits.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_digit_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Whether a domain's last label is a number, which makes the whole host an
// IPv4 address (or invalid).
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> labels = split(domain, '.');
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  std::string_view last = labels.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (hex_digit_value(c) < 0) return false;
    }
    return true;
  }
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t rest_bytes = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * rest_bytes))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// --- IPv6 -------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (p < in.size()) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && hex_digit_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {  // an embedded IPv4 address ends the host
      if (length == 0 || piece_index > 6) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      int numbers_seen = 0;
      while (p < in.size()) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        int number = -1;
        while (is_ascii_digit(at(p))) {
          int digit = at(p) - '0';
          if (number == 0) return std::nullopt;  // no leading zeros
          number = number < 0 ? digit : number * 10 + digit;
          if (number > 255) return std::nullopt;
          ++p;
        }
        pieces[piece_index] = static_cast<std::uint16_t>(pieces[piece_index] * 0x100 + number);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    pieces[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(pieces[piece_index], pieces[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return pieces;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    std::string piece;
    for (unsigned v = pieces[i]; v != 0 || piece.empty(); v >>= 4) {
      piece.insert(0, 1, kHex[v & 0xF]);
    }
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- paths --------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
         equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

// `raw` is empty or starts with "/".
std::string normalise_path(std::string_view raw) {
  std::vector<std::string> segments;
  if (!raw.empty()) raw.remove_prefix(1);
  std::vector<std::string_view> parts = split(raw, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (is_double_dot(parts[i])) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(parts[i])) {
      if (last) segments.emplace_back();
    } else {
      std::string segment;
      append_percent_encoded(segment, parts[i], UrlComponent::kPath);
      segments.push_back(std::move(segment));
    }
  }
  std::string path;
  for (const std::string& segment : segments) path += '/' + segment;
  return path.empty() ? "/" : path;
}

}  // namespace

std::string_view default_port_for_scheme(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

std::optional<std::string> parse_url_port(std::string_view port, std::string_view scheme) {
  unsigned value = 0;
  for (char c : port) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (port.empty()) return std::string();
  std::string out = std::to_string(value);
  if (out == default_port_for_scheme(scheme)) out.clear();
  return out;
}

bool is_dot_segment(std::string_view segment) {
  return is_single_dot(segment) || is_double_dot(segment);
}

void append_percent_encoded(std::string& out, std::string_view text, UrlComponent component) {
  // Printable ASCII characters each component escapes.
  std::string_view escaped;
  switch (component) {
    case UrlComponent::kFragment:
      escaped = "\"<>`";
      break;
    case UrlComponent::kQuery:
      escaped = "\"#<>'";
      break;
    case UrlComponent::kPath:
      escaped = "\"#<>?`{}";
      break;
    case UrlComponent::kUserinfo:
      escaped = "\"#<>?`{}/:;=@[\\]^|";
      break;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || escaped.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::optional<std::string> parse_url_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    auto pieces = parse_ipv6(host.substr(1, host.size() - 2));
    if (!pieces) return std::nullopt;
    return serialize_ipv6(*pieces);
  }
  std::string domain;
  for (char c : host) {
    c = ascii_lower(c);
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-' && c != '_' && c != '.') {
      return std::nullopt;
    }
    domain += c;
  }
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
  for (char c : text) {
    if (is_control_or_space(c)) return std::nullopt;
  }
  if (!is_valid_utf8(text)) return std::nullopt;

  ParsedUrl url;
  // scheme "://"
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(text[0])) {
    return std::nullopt;
  }
  for (char c : text.substr(0, colon)) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
    url.scheme += ascii_lower(c);
  }
  if (!is_supported_url_scheme(url.scheme)) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  // The fragment, then the query, come off the end first.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment.emplace();
    append_percent_encoded(*url.fragment, rest.substr(hash + 1), UrlComponent::kFragment);
    rest = rest.substr(0, hash);
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query.emplace();
    append_percent_encoded(*url.query, rest.substr(question + 1), UrlComponent::kQuery);
    rest = rest.substr(0, question);
  }
  // A backslash is a path separator to browsers and a plain character to
  // others: refused rather than guessed at.
  if (rest.find('\\') != std::string_view::npos) return std::nullopt;

  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path =
      normalise_path(slash == std::string_view::npos ? std::string_view{} : rest.substr(slash));

  // userinfo "@" host [":" port], split at the last "@".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    std::size_t separator = userinfo.find(':');
    append_percent_encoded(url.username, userinfo.substr(0, separator), UrlComponent::kUserinfo);
    if (separator != std::string_view::npos) {
      append_percent_encoded(url.password, userinfo.substr(separator + 1), UrlComponent::kUserinfo);
    }
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return std::nullopt;
  std::string_view host = authority, port;
  std::size_t port_colon = authority.front() == '[' ? authority.find(']') : 0;
  if (port_colon == std::string_view::npos) return std::nullopt;
  port_colon = authority.find(':', port_colon);
  if (port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  std::optional<std::string> parsed_host = parse_url_host(host);
  if (!parsed_host) return std::nullopt;
  url.host = std::move(*parsed_host);
  std::optional<std::string> parsed_port = parse_url_port(port, url.scheme);
  if (!parsed_port) return std::nullopt;
  url.port = std::move(*parsed_port);
  return url;
}

std::string ParsedUrl::serialize() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ':' + password;
    out += '@';
  }
  out += host;
  if (!port.empty()) out += ':' + port;
  out += path;
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

}  // namespace vondrel
