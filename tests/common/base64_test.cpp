// base64 in both alphabets: the standard vectors, every byte value, and the
// rules each decoder keeps (the lenient standard one, the strict base64url
// one that accepts exactly one spelling of each byte string).
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vondrel {
namespace {

std::string every_byte() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

// A text and what it decodes to; nullopt when it is refused.
struct DecodeCase {
  const char* text;
  std::optional<std::string> bytes;
};

TEST(Base64, EncodesTheStandardVectorsInBothAlphabets) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8=", "-_8"},  // the two digits where the alphabets differ
      {"\xFF\xFF\xFF", "////", "____"},
      {std::string(3, '\0'), "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    std::string appended = "x";
    base64_append(appended, c.bytes);
    EXPECT_EQ(appended, std::string("x") + c.standard);
  }
}

TEST(Base64, EveryByteStringOfEveryLengthRoundTrips) {
  const std::string bytes = every_byte() + every_byte().substr(0, 7);
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    for (std::size_t start : {std::size_t{0}, bytes.size() - length}) {
      const std::string piece = bytes.substr(start, length);
      EXPECT_EQ(base64_decode(base64_encode(piece)), piece) << length;
      EXPECT_EQ(base64url_decode(base64url_encode(piece)), piece) << length;
    }
  }
}

TEST(Base64, StandardDecoderTakesSpacesAndOptionalPaddingOnly) {
  const DecodeCase cases[] = {
      {"", ""},
      {"Zm9vYmFy", "foobar"},
      {"Zg==", "f"},
      {"Zg", "f"},  // padding is optional
      {"Zm8", "fo"},
      {"Zm 9v\r\nYm\tFy\f", "foobar"},  // white space anywhere
      {"Zg= =", "f"},
      {"+/8=", "\xFB\xFF"},
      {"Z", std::nullopt},  // a length no encoding has
      {"Zm9vY", std::nullopt},
      {"Zg=", std::nullopt},  // half the padding
      {"Zg===", std::nullopt},
      {"Zm8==", std::nullopt},
      {"Zm9v====", std::nullopt},  // a whole quad of padding
      {"====", std::nullopt},
      {"=Zg=", std::nullopt},  // padding before digits
      {"Zg==Zg==", std::nullopt},
      {"-_8", std::nullopt},  // the other alphabet
      {"Zm9v!", std::nullopt},
      {"Zm9v\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

TEST(Base64, UrlDecoderTakesExactlyTheCanonicalSpelling) {
  const DecodeCase cases[] = {
      {"", ""},
      {"Zm9vYmFy", "foobar"},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"-_8", "\xFB\xFF"},
      {"Zh", std::nullopt},    // "f" with a non-zero unused bit
      {"Zm9", std::nullopt},   // "fo" with non-zero unused bits
      {"Zg==", std::nullopt},  // padding
      {"Z", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"+/8", std::nullopt},  // the standard alphabet
      {"Zm 9v", std::nullopt},
      {"Zm9v\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
}

// Exhaustively for every text of 2 and 3 digits: a text decodes exactly when
// it is the encoding of what it decodes to, so no two texts name the same
// bytes.
TEST(Base64, UrlDecoderAcceptsOneSpellingPerByteString) {
  const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::size_t accepted[4] = {};
  for (std::size_t length : {2, 3}) {
    std::string text(length, 'A');
    const std::size_t count = length == 2 ? 64 * 64 : 64 * 64 * 64;
    for (std::size_t n = 0; n < count; ++n) {
      for (std::size_t k = 0, rest = n; k < length; ++k, rest /= 64) text[k] = digits[rest % 64];
      const auto bytes = base64url_decode(text);
      if (!bytes) continue;
      ++accepted[length];
      ASSERT_EQ(base64url_encode(*bytes), text);
    }
  }
  EXPECT_EQ(accepted[2], 256u);         // every single byte, once
  EXPECT_EQ(accepted[3], 256u * 256u);  // every pair of bytes, once
}

}  // namespace
}  // namespace vondrel
