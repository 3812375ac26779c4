/*
 * Two decoders for %XX escapes that share one function for reading an escape. They part ways at a
 * broken escape: the strict one gives up, the lenient one copies it through.
 */
#include "common/percent_encoding.hpp"

#include "common/ascii.hpp"

namespace vondrel {
namespace {

// The byte the escape at text[i] (a "%") stands for; -1 when two
// hexadecimal digits do not follow within `text`.
int escaped_byte(std::string_view text, std::size_t i) {
  // Both digits must lie inside `text`, so "%4" at the end is no escape.
  if (i + 2 >= text.size()) return -1;
  const int high = hex_digit_value(text[i + 1]);
  const int low = hex_digit_value(text[i + 2]);
  // "%2F" gives 2 * 16 + 15 = 47, a slash.
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const int byte = escaped_byte(text, i);
      if (byte < 0) return std::nullopt;
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      // Only a literal "+" gets here; "%2B" took the other branch and stays a plus.
      out.push_back(c == '+' && plus_is_space ? ' ' : c);
    }
  }
  return out;
}

std::string percent_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int byte = text[i] == '%' ? escaped_byte(text, i) : -1;
    if (byte < 0) {
      // Copies just this one character; what follows is read afresh, so "%%41" becomes "%A".
      out.push_back(text[i]);
    } else {
      out.push_back(static_cast<char>(byte));
      i += 2;
    }
  }
  return out;
}

}  // namespace vondrel
