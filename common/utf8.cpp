/*
 * Walks text one UTF-8 sequence at a time. A single function judges the bytes at a position and
 * says how far to advance; the validator stops at the first ill-formed sequence, and the replacer
 * puts a replacement character in its place and goes on.
 */
#include "common/utf8.hpp"

namespace vondrel {

Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range the second byte must be in
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};  // a continuation byte, C0, C1 or F5–FF
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) return {i, false};
    const unsigned char c = byte(pos + i);
    const bool fits = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    // The byte that does not fit is left out of the length, so the next step reads it as a
    // possible lead. ED A0 80 therefore ends after ED, and A0 and 80 each fail on their own.
    if (!fits) return {i, false};
  }
  return {length, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Sequence sequence = utf8_sequence_at(text, pos);
    if (!sequence.well_formed) return false;
    pos += sequence.length;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view text) {
  static constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Sequence sequence = utf8_sequence_at(text, pos);
    if (sequence.well_formed) {
      out.append(text.substr(pos, sequence.length));
    } else {
      out.append(kReplacementCharacter);
    }
    // The length is at least 1 even for ill-formed input, so the loop always moves on.
    pos += sequence.length;
  }
  return out;
}

}  // namespace vondrel
