/*
 * Converts bytes to and from base64 in the standard and the URL alphabet. Both encoders go through
 * one routine that packs three bytes into a 24-bit number and cuts it into four 6-bit digits; they
 * differ just in alphabet and padding. Both decoders look digits up with one function and collect
 * them in a bit buffer that gives up a byte as soon as eight bits are there. The standard decoder
 * skips white space and takes padding at the end, while the URL decoder refuses both.
 */
#include "common/base64.hpp"

#include <cstdint>

namespace vondrel {
namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of one digit in the alphabet whose last two digits are
// `digit62` and `digit63`; -1 outside it.
int sextet(char c, char digit62, char digit63) {
  // The ranges mirror the order of the alphabets above, where a digit's index is its value; the
  // two must change together.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == digit62) return 62;
  if (c == digit63) return 63;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Appends the encoding of `bytes` in `alphabet`, with "=" padding or without.
void encode_append(std::string& out, std::string_view bytes, const char* alphabet, bool pad) {
  const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
  // Five bytes give whole = 3 and rest = 2: one full group of four digits, then a tail of three.
  const std::size_t whole = bytes.size() / 3 * 3;
  const std::size_t rest = bytes.size() - whole;
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < whole; i += 3) {
    // "Man" is 77, 97, 110; cut into sixes that is 19, 22, 5, 46, hence "TWFu".
    const std::uint32_t n = from[i] << 16 | from[i + 1] << 8 | from[i + 2];
    const char quad[4] = {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63],
                          alphabet[n & 63]};
    out.append(quad, 4);
  }
  if (rest == 0) return;
  // Missing bytes count as zero bits. "M" alone gives the digits 19 and 16, so "TQ", plus "=="
  // when padded.
  const std::uint32_t n = from[whole] << 16 | (rest == 2 ? from[whole + 1] << 8 : 0);
  out.push_back(alphabet[n >> 18]);
  out.push_back(alphabet[(n >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
  if (pad) out.append(rest == 2 ? "=" : "==");
}

}  // namespace

void base64_append(std::string& out, std::string_view bytes) {
  encode_append(out, bytes, kStandardAlphabet, /*pad=*/true);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned buffer = 0;
  int bits = 0;
  std::size_t digits = 0, padding = 0;
  for (char c : text) {
    if (is_space(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int value = sextet(c, '+', '/');
    if (value < 0 || padding > 0) return std::nullopt;
    // Older bits fall off the top, which is harmless in an unsigned type: at most the low 12 are
    // still needed.
    buffer = buffer << 6 | static_cast<unsigned>(value);
    bits += 6;
    ++digits;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // A lone last digit holds six bits, too few for a byte. Padding may be left out, but if present
  // it must complete the group: "TQ" and "TQ==" pass, "TQ=" does not.
  if (digits % 4 == 1 || padding > 2 || (padding > 0 && (digits + padding) % 4 != 0)) {
    return std::nullopt;
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  encode_append(out, bytes, kUrlAlphabet, /*pad=*/false);
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // The raw length can be tested up front because no character is skipped here.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char c : text) {
    const int value = sextet(c, '-', '_');
    if (value < 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero: otherwise two texts would decode alike.
  if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace vondrel
