// The store body: which shapes are taken, the exact text kept for them, and
// what each refused shape is told.
#include "api/parts_payload.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

namespace vondrel {
namespace {

// `depth` arrays nested inside a part's extra member: the document is then
// 3 + depth levels deep.
std::string nested_extra(int depth) {
  return R"({"parts":[{"i":0,"d":"a","x":)" + std::string(depth, '[') + std::string(depth, ']') +
         "}]}";
}

TEST(PartsPayload, KeepsEachPartsIndexAndDataInTheOrderSent) {
  struct Case {
    const char* name;
    std::string body;
    std::string kept;
  };
  const Case cases[] = {
      {"one part", R"({"parts":[{"i":0,"d":"x"}]})", R"({"parts":[{"i":0,"d":"x"}]})"},
      {"three parts, order kept", R"({"parts":[{"i":2,"d":"c"},{"i":0,"d":"a"},{"i":1,"d":"b"}]})",
       R"({"parts":[{"i":2,"d":"c"},{"i":0,"d":"a"},{"i":1,"d":"b"}]})"},
      {"members in another order", R"({"parts":[{"d":"x","i":1}]})",
       R"({"parts":[{"i":1,"d":"x"}]})"},
      {"white space dropped", " {\n \"parts\" : [ { \"i\" : 2 , \"d\" : \"x\" } ] }\t",
       R"({"parts":[{"i":2,"d":"x"}]})"},
      {"a part's other members dropped", R"({"parts":[{"i":0,"d":"x","ts":5,"extra":{"y":[1]}}]})",
       R"({"parts":[{"i":0,"d":"x"}]})"},
      {"escapes in the data kept", R"({"parts":[{"i":0,"d":"q\"x\\y\n"}]})",
       R"({"parts":[{"i":0,"d":"q\"x\\y\n"}]})"},
      {"non-ASCII data kept",
       "{\"parts\":[{\"i\":0,\"d\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}]}",
       "{\"parts\":[{\"i\":0,\"d\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}]}"},
      {"empty data", R"({"parts":[{"i":1,"d":""}]})", R"({"parts":[{"i":1,"d":""}]})"},
      {"eight levels deep, the limit", nested_extra(5), R"({"parts":[{"i":0,"d":"a"}]})"},
      {"escapes decoded and written again",
       R"({"parts":[{"i":0,"d":"\u0041\/\u00e9\ud83d\ude00\u0001\b\f\r\t"}]})",
       "{\"parts\":[{\"i\":0,\"d\":\"A/\xC3\xA9\xF0\x9F\x98\x80\\u0001\\b\\f\\r\\t\"}]}"},
      {"the same key in different objects",
       R"({"parts":[{"i":0,"d":"a","x":{"i":1,"d":2}},{"i":1,"d":"b","x":{"i":1}}]})",
       R"({"parts":[{"i":0,"d":"a"},{"i":1,"d":"b"}]})"},
      {"keys alike but not equal", R"({"parts":[{"i":2,"d":"a","dd":1,"D":2,"i ":3}]})",
       R"({"parts":[{"i":2,"d":"a"}]})"},
      {"extra lists and objects inside a part", R"({"parts":[{"i":1,"d":"x","e":[[{"d":1}]]}]})",
       R"({"parts":[{"i":1,"d":"x"}]})"},
  };
  for (const auto& c : cases) {
    const auto kept = canonical_parts_body(c.body);
    ASSERT_TRUE(kept.ok()) << c.name << ": " << kept.error().message;
    EXPECT_EQ(kept.value(), c.kept) << c.name;
    // What is kept is taken again unchanged.
    const auto again = canonical_parts_body(kept.value());
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_EQ(again.value(), kept.value()) << c.name;
  }
}

TEST(PartsPayload, RefusesEveryOtherShapeSayingWhatIsWrong) {
  struct Case {
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"", "body is not valid JSON"},
      {R"({"parts":[{"i":0,"d":"x"}])", "body is not valid JSON"},
      {R"({"parts":[{"i":0,"d":"x"}]}x)", "body is not valid JSON"},
      {"{\"parts\":[{\"i\":0,\"d\":\"\xC3\x28\"}]}", "body is not valid JSON"},  // not UTF-8
      {nested_extra(6), "body is not valid JSON"},                               // nine levels deep
      {R"([{"i":0,"d":"x"}])", "body must be a JSON object"},
      {R"("parts")", "body must be a JSON object"},
      {"null", "body must be a JSON object"},
      {R"({"part":[{"i":0,"d":"x"}]})", "body has no `parts` member"},
      {R"({"parts":"abc"})", "`parts` must be a list"},
      {R"({"parts":null})", "`parts` must be a list"},
      {R"({"parts":{"i":0,"d":"x"}})", "`parts` must be a list"},
      {R"({"parts":[]})", "`parts` must hold 1 to 3 parts"},
      {R"({"parts":[{"i":0,"d":"a"},{"i":1,"d":"b"},{"i":2,"d":"c"},{"i":0,"d":"d"}]})",
       "`parts` must hold 1 to 3 parts"},
      {R"({"parts":[{"i":0,"d":"a"},"b"]})", "each part must be an object"},
      {R"({"parts":[[0,"a"]]})", "each part must be an object"},
      {R"({"parts":[{"d":"a"}]})", "each part needs an integer `i`"},
      {R"({"parts":[{"i":"1","d":"a"}]})", "each part needs an integer `i`"},
      {R"({"parts":[{"i":1.5,"d":"a"}]})", "each part needs an integer `i`"},
      {R"({"parts":[{"i":1.0,"d":"a"}]})", "each part needs an integer `i`"},
      {R"({"parts":[{"i":1e0,"d":"a"}]})", "each part needs an integer `i`"},
      {R"({"parts":[{"i":true,"d":"a"}]})", "each part needs an integer `i`"},
      {R"({"parts":[{"i":null,"d":"a"}]})", "each part needs an integer `i`"},
      {R"({"parts":[{"i":-1,"d":"a"}]})", "part index `i` must be 0, 1 or 2"},
      {R"({"parts":[{"i":3,"d":"a"}]})", "part index `i` must be 0, 1 or 2"},
      {R"({"parts":[{"i":9223372036854775807,"d":"a"}]})", "part index `i` must be 0, 1 or 2"},
      {R"({"parts":[{"i":18446744073709551615,"d":"a"}]})", "part index `i` must be 0, 1 or 2"},
      {R"({"parts":[{"i":-9223372036854775808,"d":"a"}]})", "part index `i` must be 0, 1 or 2"},
      {R"({"parts":[{"i":1,"d":"a"},{"i":1,"d":"b"}]})", "part index 1 appears twice"},
      {R"({"parts":[{"i":0,"d":"a"},{"i":2,"d":"b"},{"i":0,"d":"c"}]})",
       "part index 0 appears twice"},
      {R"({"parts":[{"i":0}]})", "each part needs a string `d`"},
      {R"({"parts":[{"i":0,"d":5}]})", "each part needs a string `d`"},
      {R"({"parts":[{"i":0,"d":null}]})", "each part needs a string `d`"},
      {R"({"parts":[{"i":0,"d":["x"]}]})", "each part needs a string `d`"},
      {R"({"parts":[{"i":0,"d":"ok"},{"i":9,"d":"bad"}]})", "part index `i` must be 0, 1 or 2"},
      // A wrong count wins over a bad part; the first bad part wins over later ones.
      {R"({"parts":[5,{"i":0,"d":"a"},{"i":1,"d":"b"},{"i":2,"d":"c"}]})",
       "`parts` must hold 1 to 3 parts"},
      {R"({"parts":[{"i":0},{"i":7,"d":"b"}]})", "each part needs a string `d`"},
      {R"({"parts":[{"d":"a","i":1},{"d":"b","i":1}]})", "part index 1 appears twice"},
      {R"({"parts":[{"i":0,"d":{"x":1}}]})", "each part needs a string `d`"},
      {R"({"parts":[{"i":[0],"d":"a"}]})", "each part needs an integer `i`"},
      {R"({"parts":[{"i":{},"d":"a"}]})", "each part needs an integer `i`"},
      // Only the top object's `parts`, and only a part's own `i` and `d`, count.
      {R"({"x":{"parts":[{"i":0,"d":"a"}]}})", "body has no `parts` member"},
      {R"({"parts":[{"x":{"i":0,"d":"a"}}]})", "each part needs an integer `i`"},
      {R"({"parts":[{"i":0,"x":{"d":"a"}}]})", "each part needs a string `d`"},
      // Negative zero is no index; a key twice in any object is refused.
      {R"({"parts":[{"i":-0,"d":"a"}]})", "part index `i` must be 0, 1 or 2"},
      {R"({"parts":[{"i":0,"d":"a"}],"parts":[{"i":1,"d":"b"}]})",
       "body has a key twice in one object"},
      {R"({"parts":[{"i":0,"i":1,"d":"a"}]})", "body has a key twice in one object"},
      {R"({"parts":[{"i":0,"d":"a","d":"b"}]})", "body has a key twice in one object"},
      {R"({"parts":[{"i":0,"d":"a","x":{"k":1,"y":2,"k":3}}]})",
       "body has a key twice in one object"},
      {R"({"v":1,"parts":[{"i":0,"d":"a"}],"v":2})", "body has a key twice in one object"},
      {R"({"parts":[{"i":0,"d":"a","\u0064":"b"}]})",
       "body has a key twice in one object"},  // \u0064 is d
      // Nothing beside `parts`, looked for last.
      {R"({"v":1,"parts":[{"i":0,"d":"x"}]})", "body may hold no member but `parts`"},
      {R"({"parts":[{"i":0,"d":"x"}],"part":1,"partss":2})", "body may hold no member but `parts`"},
      {R"({"a":[{"i":5}],"parts":[{"i":1,"d":"x"}],"b":{"c":[]}})",
       "body may hold no member but `parts`"},
      {R"({"v":1,"parts":[{"i":9,"d":"x"}]})", "part index `i` must be 0, 1 or 2"},
      // Not JSON wins over every other fault.
      {R"({"parts":[{"i":0,"d":"a"}],"parts":[)", "body is not valid JSON"},
      {R"([1,2)", "body is not valid JSON"},
  };
  for (const auto& c : cases) {
    const auto kept = canonical_parts_body(c.body);
    ASSERT_FALSE(kept.ok()) << c.body << " was kept as " << kept.value();
    EXPECT_EQ(kept.error().message, c.error) << c.body;
  }
}

// The data is written back escaped exactly as the JSON serializer escapes a
// string, for every byte value and for long texts that arrive in pieces.
TEST(PartsPayload, WritesTheDataEscapedAsTheJsonSerializerDoes) {
  std::vector<std::string> texts;
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) continue;  // a lone byte above ASCII is not UTF-8
    texts.push_back("<" + std::string(1, static_cast<char>(c)) + ">");
  }
  std::string long_text;
  for (int n = 0; n < 20000; ++n) long_text += "ab\"\\\n\x01\xC3\xA9/";
  texts.push_back(long_text);
  for (const auto& text : texts) {
    const std::string quoted = boost::json::serialize(boost::json::string_view(text));
    const auto kept = canonical_parts_body(R"({"parts":[{"i":1,"d":)" + quoted + "}]}");
    ASSERT_TRUE(kept.ok()) << quoted << ": " << kept.error().message;
    EXPECT_EQ(kept.value(), R"({"parts":[{"i":1,"d":)" + quoted + "}]}") << quoted;
  }
}

}  // namespace
}  // namespace vondrel
