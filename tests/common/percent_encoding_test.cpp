// Percent-decoding, strict (query strings and app paths on the node) and
// lenient (the desktop program's asset paths and data URLs), in one table:
// the two agree on every well-formed text and differ only on a "%" without
// two hexadecimal digits after it, and on "+".
#include "common/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace vondrel {
namespace {

TEST(PercentEncoding, DecodesStrictlyOrLeniently) {
  struct Case {
    std::string text;
    bool plus_is_space;                 // for the strict decoding
    std::optional<std::string> strict;  // percent_decode
    std::string lenient;                // percent_decode_lenient
  };
  const Case cases[] = {
      {"", true, "", ""},
      {"room-1", true, "room-1", "room-1"},
      {"%41", true, "A", "A"},
      {"%4a%4A", true, "JJ", "JJ"},
      {"%2B", true, "+", "+"},
      {"a+b", true, "a b", "a+b"},
      {"a+b", false, "a+b", "a+b"},
      {"%20+%2b", true, "  +", " ++"},
      {"%e2%82%AC", true, "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"%00", true, std::string(1, '\0'), std::string(1, '\0')},
      {"%2F", true, "/", "/"},
      {"%FF", true, "\xFF", "\xFF"},  // bytes, checked as UTF-8 by the caller
      {"100%25", true, "100%", "100%"},
      {"%2541", true, "%41", "%41"},  // decoded once only
      {"%", true, std::nullopt, "%"},
      {"a%", true, std::nullopt, "a%"},
      {"%4", true, std::nullopt, "%4"},
      {"a%4", true, std::nullopt, "a%4"},
      {"%G1", true, std::nullopt, "%G1"},
      {"%1G", true, std::nullopt, "%1G"},
      {"%%41", true, std::nullopt, "%A"},  // the second "%" starts an escape
      {"%-1", true, std::nullopt, "%-1"},
      {"% 1", true, std::nullopt, "% 1"},
      {"%+1", true, std::nullopt, "%+1"},  // "+" inside a bad escape is not a space
      {"/bad%zz/%41", true, std::nullopt, "/bad%zz/A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text, c.plus_is_space), c.strict)
        << c.text << " plus_is_space=" << c.plus_is_space;
    EXPECT_EQ(percent_decode_lenient(c.text), c.lenient) << c.text;
  }
}

// The text is a piece of a longer one (a query's parameter): an escape cut
// by its end is refused, or kept as written, never completed from what
// follows.
TEST(PercentEncoding, ReadsNothingPastTheEndOfTheView) {
  const std::string_view query = "recordId=%41";
  EXPECT_EQ(percent_decode(query.substr(9, 2), true), std::nullopt);
  EXPECT_EQ(percent_decode(query.substr(9, 1), true), std::nullopt);
  EXPECT_EQ(percent_decode(query.substr(9, 3), true), "A");
  EXPECT_EQ(percent_decode_lenient(query.substr(9, 2)), "%4");
  EXPECT_EQ(percent_decode_lenient(query.substr(9, 3)), "A");
}

}  // namespace
}  // namespace vondrel
