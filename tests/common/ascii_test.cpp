// ASCII-only text helpers: A–Z and nothing else changes case, blanks are
// spaces and tabs (and a trailing CR), never other bytes, and hexadecimal
// digits are 0–9, a–f and A–F alone.
#include "common/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vondrel {
namespace {

TEST(Ascii, LowerCasesOnlyAsciiLetters) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"AZaz09", "azaz09"},
      {"@[`{", "@[`{"},                            // the neighbours of A–Z and a–z
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // "ÉTÉ": only the T changes
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.text), c.lower) << c.text;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char expected = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(ascii_lower(c), expected) << b;
  }
}

TEST(Ascii, ComparesIgnoringAsciiCaseOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    bool a_starts_with_b;
  };
  const Case cases[] = {
      {"Bearer", "bearer", true, true},
      {"100-CONTINUE", "100-continue", true, true},
      {"application/JSON", "application/json", true, true},
      {"Bearer ", "Bearer", false, true},
      {"Bear", "Bearer", false, false},  // prefix longer than the text
      {"", "", true, true},
      {"x", "", false, true},
      {"@", "`", false, false},  // 0x40 and 0x60 differ by the case bit only
      {"[", "{", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},  // É and é: no Unicode folding
      {"Bearer", "Bearex", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(starts_with_ignoring_ascii_case(c.a, c.b), c.a_starts_with_b) << c.a << " / " << c.b;
  }
}

TEST(Ascii, TrimsSpacesTabsAndATrailingCarriageReturn) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"token", "token"},
      {"  \t token \t ", "token"},
      {"Bearer  abc", "Bearer  abc"},  // inner blanks stay
      {"value\r", "value"},
      {"value \r\t", "value"},
      {"\rvalue", "\rvalue"},  // a leading CR is not a blank
      {"value\n", "value\n"},  // nor is a line feed
      {"\fvalue\v", "\fvalue\v"},
      {" \t \r", ""},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break spaces are not ASCII blanks
  };
  for (const auto& c : cases) EXPECT_EQ(trim_blanks(c.text), c.trimmed) << c.text;
}

TEST(Ascii, ReadsHexadecimalDigitsOfEitherCase) {
  const std::pair<char, int> digits[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},
                                         {'A', 10}, {'F', 15}, {'c', 12}};
  for (const auto& [c, value] : digits) EXPECT_EQ(hex_digit_value(c), value) << c;
  // The neighbours of each range, look-alikes, and '0' and 'A' with the high bit set.
  const std::string others("/:@G`gx +-\0\xB0\xC1", 13);
  for (char c : others) EXPECT_EQ(hex_digit_value(c), -1) << static_cast<int>(c);
}

}  // namespace
}  // namespace vondrel
