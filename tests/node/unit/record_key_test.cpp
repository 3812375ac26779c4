// Where a record id lives, and which record ids a request may name.
#include "store/record_key.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vondrel {
namespace {

TEST(RecordKey, OnlyTheKeychainIsPrivateToTheAccount) {
  struct Case {
    std::string account;
    std::string id;
    RecordKey key;
  };
  const Case cases[] = {
      {"alice", "keychain", {"alice", "keychain"}},
      {"bob", "keychain", {"bob", "keychain"}},
      {"alice", "room-1", {"", "room-1"}},
      {"bob", "room-1", {"", "room-1"}},
      {"alice", "Keychain", {"", "Keychain"}},
      {"alice", "keychain ", {"", "keychain "}},
      {"alice", " keychain", {"", " keychain"}},
      {"alice", "keychains", {"", "keychains"}},
      {"alice", "alice", {"", "alice"}},
  };
  for (const auto& c : cases) {
    const RecordKey key = record_key_for(c.account, c.id);
    EXPECT_EQ(key, c.key) << c.account << " " << c.id << " → [" << key.space << "] " << key.id;
  }
  // Two accounts' keychains are two records; a shared room is one.
  EXPECT_NE(record_key_for("alice", "keychain"), record_key_for("bob", "keychain"));
  EXPECT_EQ(record_key_for("alice", "room-1"), record_key_for("bob", "room-1"));
  EXPECT_EQ(RecordKeyHash{}(record_key_for("alice", "room-1")),
            RecordKeyHash{}(record_key_for("bob", "room-1")));
}

TEST(RecordKey, RecordIdsAreNonEmptyBoundedUtf8WithoutNul) {
  constexpr std::size_t kMax = 8;
  struct Case {
    std::string id;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"a", nullptr},
      {"12345678", nullptr},                          // exactly the limit
      {"a b+c&/?", nullptr},                          // any text, as decoded from the query
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", nullptr},  // 4 characters, 8 bytes
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", nullptr},  // 2 characters, 8 bytes
      {"", "recordId is empty"},
      {"123456789", "recordId is longer than 8 bytes"},  // one byte over
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9x",
       "recordId is longer than 8 bytes"},          // bytes, not characters
      {"room\xC3", "recordId is not valid UTF-8"},  // cut in a character
      {"\xC3\x28", "recordId is not valid UTF-8"},
      {"\xED\xA0\x80", "recordId is not valid UTF-8"},  // a surrogate
      {"\xC0\xAF", "recordId is not valid UTF-8"},      // overlong "/"
      {std::string("a\0b", 3), "recordId contains a NUL character"},
      {std::string(1, '\0'), "recordId contains a NUL character"},
  };
  for (const auto& c : cases) {
    const Status status = check_record_id(c.id, kMax);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << c.id << ": " << status.error().message;
    } else {
      ASSERT_FALSE(status.ok()) << c.id;
      EXPECT_EQ(status.error().message, c.error) << c.id;
    }
  }
}

}  // namespace
}  // namespace vondrel
