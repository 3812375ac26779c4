/*
 * Stateless checks on what a page supplies before it reaches libcurl: syntax tests for methods,
 * header names and values, and a lookup of names the page may not set. HttpBridge's create() tests
 * a name's syntax first, then drops forbidden names, and validates and trims the value last, so a
 * bad value under a forbidden name raises no error.
 */
#include "http/header_rules.hpp"

#include <algorithm>
#include <array>

#include "common/ascii.hpp"

namespace vondrel {
namespace {

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_http_token(std::string_view text) {
  // all_of holds for an empty range, so the separate empty() test is what rejects "".
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up are negative and would compare below 0x20; the cast
    // lets UTF-8 values pass.
    unsigned char c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Returns a view into the caller's buffer, which must outlive it; text made up of blanks alone
// gives an empty view.
std::string_view trim_optional_whitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_forbidden_request_header(std::string_view name) {
  static constexpr std::array<std::string_view, 19> kForbidden = {"accept-charset",
                                                                  "accept-encoding",
                                                                  "access-control-request-headers",
                                                                  "access-control-request-method",
                                                                  "connection",
                                                                  "content-length",
                                                                  "cookie",
                                                                  "dnt",
                                                                  "date",
                                                                  "expect",
                                                                  "host",
                                                                  "origin",
                                                                  "referer",
                                                                  "set-cookie",
                                                                  "te",
                                                                  "trailer",
                                                                  "transfer-encoding",
                                                                  "upgrade",
                                                                  "via"};
  // The hyphen is part of the prefix: "Sec-Fetch-Mode" is forbidden, "secret" is not.
  if (starts_with_ignoring_ascii_case(name, "proxy-") ||
      starts_with_ignoring_ascii_case(name, "sec-")) {
    return true;
  }
  // Here the whole name must match, so "Date" is forbidden but "x-date" is allowed.
  return std::any_of(kForbidden.begin(), kForbidden.end(), [name](std::string_view forbidden) {
    return equals_ignoring_ascii_case(name, forbidden);
  });
}

}  // namespace vondrel
