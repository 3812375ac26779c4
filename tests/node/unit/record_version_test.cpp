// The value of a store's Vondrel-If-Version and of a read's `before`: what
// is a version, and what is refused.
#include "api/record_version.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vondrel {
namespace {

TEST(RecordVersion, IfVersionIsADecimalFromZeroTo2To53) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> version;  // nullopt: refused
  };
  const Case cases[] = {
      {"0", 0},
      {"1", 1},
      {"42", 42},
      {" 7\t", 7},
      {"9007199254740992", kMaxRecordVersion},
      {"9007199254740993", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"01", std::nullopt},
      {"00", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"1,2", std::nullopt},
      {"\"3\"", std::nullopt},
      {"３", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value \"" + c.value + "\"");
    const auto parsed = parse_if_version(c.value);
    ASSERT_EQ(parsed.ok(), c.version.has_value());
    if (parsed) {
      EXPECT_EQ(parsed.value(), *c.version);
    } else {
      EXPECT_NE(parsed.error().message.find("Vondrel-If-Version"), std::string::npos);
    }
  }
}

// `before` comes from the query, already percent-decoded: no blanks around
// it, and 0 names nothing older.
TEST(RecordVersion, BeforeIsADecimalFromOneTo2To53) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> version;  // nullopt: refused
  };
  const Case cases[] = {
      {"1", 1},
      {"5", 5},
      {"9007199254740992", kMaxRecordVersion},
      {"9007199254740993", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"x", std::nullopt},
      {"1.5", std::nullopt},
      {"05", std::nullopt},
      {"1e3", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value \"" + c.value + "\"");
    const auto parsed = parse_before_version(c.value);
    ASSERT_EQ(parsed.ok(), c.version.has_value());
    if (parsed) {
      EXPECT_EQ(parsed.value(), *c.version);
    } else {
      EXPECT_NE(parsed.error().message.find("before"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vondrel
