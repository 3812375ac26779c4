// The node's JSON string literals, which stay valid JSON whatever the input,
// and the UTF-8 check they and record ids rely on, at each boundary of the
// encoding.
#include "base/text_encoding.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <utility>
#include <vector>

#include "common/utf8.hpp"

namespace vondrel {
namespace {

struct Utf8Case {
  std::string text;
  bool valid;
  const char* what;
};

const Utf8Case kUtf8Cases[] = {
    {"", true, "empty"},
    {"plain ASCII", true, "ASCII"},
    {std::string("a\0b", 3), true, "NUL is a character"},
    {"\x7F", true, "U+007F, the last one-byte character"},
    {"\x80", false, "a continuation byte alone"},
    {"\xBF", false, "a continuation byte alone"},
    {"\xC0\x80", false, "overlong NUL"},
    {"\xC1\xBF", false, "overlong U+007F"},
    {"\xC2\x80", true, "U+0080, the first two-byte character"},
    {"\xDF\xBF", true, "U+07FF, the last two-byte character"},
    {"\xC2", false, "two-byte character cut short"},
    {"\xC2\x41", false, "two-byte lead without continuation"},
    {"\xC2\xC0", false, "two-byte lead before a lead"},
    {"\xE0\x9F\xBF", false, "overlong U+07FF"},
    {"\xE0\xA0\x80", true, "U+0800, the first three-byte character"},
    {"\xE2\x82\xAC", true, "the euro sign"},
    {"\xE2\x82", false, "three-byte character cut short"},
    {"\xE2\x82\x41", false, "three-byte character with a bad third byte"},
    {"\xED\x9F\xBF", true, "U+D7FF, just below the surrogates"},
    {"\xED\xA0\x80", false, "U+D800, the first surrogate"},
    {"\xED\xBF\xBF", false, "U+DFFF, the last surrogate"},
    {"\xEE\x80\x80", true, "U+E000, just above the surrogates"},
    {"\xEF\xBF\xBF", true, "U+FFFF"},
    {"\xF0\x8F\xBF\xBF", false, "overlong U+FFFF"},
    {"\xF0\x90\x80\x80", true, "U+10000, the first four-byte character"},
    {"\xF0\x9F\x98\x80", true, "an emoji"},
    {"\xF4\x8F\xBF\xBF", true, "U+10FFFF, the last character"},
    {"\xF4\x90\x80\x80", false, "U+110000, beyond Unicode"},
    {"\xF5\x80\x80\x80", false, "lead byte F5"},
    {"\xF0\x9F\x98", false, "four-byte character cut short"},
    {"\xFE", false, "byte FE"},
    {"\xFF", false, "byte FF"},
    {"ok \xE2\x82\xAC then \xC3", false, "valid text then a cut character"},
};

TEST(TextEncoding, Utf8CheckAtEachBoundary) {
  for (const auto& c : kUtf8Cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.what;
}

TEST(TextEncoding, JsonStringEscapes) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x1F", R"("\u0001\u001f")"},
      {"\x7F", R"("\u007f")"},
      {" ~/", R"(" ~/")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate: three bad bytes
      {"cut \xE2\x82", R"("cut \ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    append_json_string(out, c.text);
    EXPECT_EQ(out, "prefix:" + c.literal) << c.literal;
  }
  EXPECT_EQ(json_error(R"(bad "x")"), R"({"error":"bad \"x\""})");
}

// Whatever the input, the literal parses as JSON, and for valid UTF-8 it
// gives back the input exactly.
TEST(TextEncoding, JsonStringsAlwaysParseBack) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  std::string every_ascii = every_byte.substr(0, 128);
  std::vector<std::pair<std::string, bool>> inputs = {{every_byte, false}, {every_ascii, true}};
  for (const auto& c : kUtf8Cases) inputs.emplace_back(c.text, c.valid);
  for (const auto& [text, valid] : inputs) {
    std::string literal;
    append_json_string(literal, text);
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(literal, ec);
    ASSERT_FALSE(ec) << literal;
    ASSERT_TRUE(parsed.is_string()) << literal;
    if (valid) {
      EXPECT_EQ(std::string(parsed.get_string()), text) << literal;
    }
  }
}

}  // namespace
}  // namespace vondrel
