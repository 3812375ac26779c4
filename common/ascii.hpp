// ASCII-only text helpers for protocol tokens (header names, schemes, media
// types, hexadecimal digits): locale-independent, and leaving every
// non-ASCII byte as it is.
#pragma once

#include <string>
#include <string_view>

namespace vondrel {

inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of a hexadecimal digit (0–9, a–f, A–F); -1 for any other
// character.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with A–Z turned into a–z.
std::string ascii_lower(std::string_view text);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// `text` without leading and trailing spaces and tabs (and a trailing CR).
std::string_view trim_blanks(std::string_view text);

}  // namespace vondrel
