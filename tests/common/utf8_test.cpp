// UTF-8 sequences at each boundary of the encoding: how long each well-formed
// sequence and each maximal ill-formed subpart is, and the replacement text
// that gives one U+FFFD for each ill-formed subpart.
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vondrel {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(Utf8, SplitsTextIntoSequencesAndIllFormedSubparts) {
  struct Case {
    std::string text;
    // The text's sequences in order: the length of each, negated when ill-formed.
    std::vector<int> sequences;
    std::string replaced;
    const char* what;
  };
  const std::string r = kFffd;
  const Case cases[] = {
      {"", {}, "", "empty"},
      {std::string("a\0b", 3), {1, 1, 1}, std::string("a\0b", 3), "NUL is a character"},
      {"\x7F\xC2\x80", {1, 2}, "\x7F\xC2\x80", "U+007F then U+0080"},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", {3, 4}, "\xE2\x82\xAC\xF0\x9F\x98\x80", "euro, emoji"},
      {"\xF4\x8F\xBF\xBF", {4}, "\xF4\x8F\xBF\xBF", "U+10FFFF, the last character"},
      {"\x80\xBF", {-1, -1}, r + r, "continuation bytes alone"},
      {"\xC0\x80", {-1, -1}, r + r, "overlong NUL: C0 begins nothing"},
      {"\xC1\xBF", {-1, -1}, r + r, "overlong U+007F"},
      {"\xE0\x9F\xBF", {-1, -1, -1}, r + r + r, "overlong U+07FF"},
      {"\xF0\x8F\xBF\xBF", {-1, -1, -1, -1}, r + r + r + r, "overlong U+FFFF"},
      {"\xED\x9F\xBF", {3}, "\xED\x9F\xBF", "U+D7FF, below the surrogates"},
      {"\xED\xA0\x80", {-1, -1, -1}, r + r + r, "U+D800, a surrogate"},
      {"\xED\xBF\xBF", {-1, -1, -1}, r + r + r, "U+DFFF, a surrogate"},
      {"\xF4\x90\x80\x80", {-1, -1, -1, -1}, r + r + r + r, "U+110000, beyond Unicode"},
      {"\xF5\xFE\xFF", {-1, -1, -1}, r + r + r, "bytes F5, FE, FF"},
      {"\xC2", {-1}, r, "two-byte character cut short"},
      {"\xE2\x82", {-2}, r, "three-byte character cut short: one subpart"},
      {"\xF0\x9F\x98", {-3}, r, "four-byte character cut short: one subpart"},
      {"\xE2\x82\x41", {-2, 1}, r + "A", "bad third byte ends the subpart"},
      {"\xC2\xC3\xA9", {-1, 2}, r + "\xC3\xA9", "a lead before a whole character"},
      {"\xF0\x9F\xE2\x82\xAC", {-2, 3}, r + "\xE2\x82\xAC", "cut four-byte, then a euro"},
      {"ok \xC3", {1, 1, 1, -1}, "ok " + r, "valid text, then a cut character"},
  };
  for (const auto& c : cases) {
    std::vector<int> sequences;
    for (std::size_t pos = 0; pos < c.text.size();) {
      const Utf8Sequence sequence = utf8_sequence_at(c.text, pos);
      ASSERT_GT(sequence.length, 0u) << c.what;
      const int length = static_cast<int>(sequence.length);
      sequences.push_back(sequence.well_formed ? length : -length);
      pos += sequence.length;
    }
    EXPECT_EQ(sequences, c.sequences) << c.what;
    bool valid = true;
    for (int length : c.sequences) valid = valid && length > 0;
    EXPECT_EQ(is_valid_utf8(c.text), valid) << c.what;
    EXPECT_EQ(replace_invalid_utf8(c.text), c.replaced) << c.what;
  }
}

// A sequence is read within the text it is given, never from what lies
// beyond the end of a view into a longer text.
TEST(Utf8, ReadsNothingPastTheEndOfTheView) {
  const std::string_view euro = "\xE2\x82\xAC";
  EXPECT_FALSE(is_valid_utf8(euro.substr(0, 2)));
  EXPECT_EQ(utf8_sequence_at(euro.substr(0, 2), 0).length, 2u);
  EXPECT_EQ(replace_invalid_utf8(euro.substr(0, 1)), kFffd);
  EXPECT_TRUE(is_valid_utf8(euro));
}

}  // namespace
}  // namespace vondrel
