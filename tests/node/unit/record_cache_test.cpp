// The records kept for reads: a miss's body is kept only when nothing changed
// the record since its ticket; the writer's updates, body and version as one;
// the outside-change check before every answer; the bound.
#include "store/record_cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vondrel {
namespace {

RecordCache::Body body_of(std::string text, std::int64_t version = 1) {
  return std::make_shared<const StoredRecord>(StoredRecord{version, std::move(text)});
}

const RecordKey kRoom{"", "room"};
const RecordKey kOther{"", "other"};

// What a reader finds for `key`: the text, with "@version" unless it is
// version 1; "absent" for a record the node does not hold, "miss" when
// nothing is kept.
std::string found(RecordCache& cache, const RecordKey& key) {
  auto kept = cache.find(key);
  if (!kept) return "miss";
  if (!*kept) return "absent";
  const StoredRecord& record = **kept;
  return record.version == 1 ? record.body : record.body + "@" + std::to_string(record.version);
}

TEST(RecordCache, KeepsAMissOnlyWhenNothingChangedTheRecordSinceItsTicket) {
  struct Case {
    const char* name;
    std::function<void(RecordCache&)> between;  // runs between ticket() and insert()
    bool kept;
  };
  const Case cases[] = {
      {"nothing", [](RecordCache&) {}, true},
      {"a store of the record",
       [](RecordCache& c) {
         c.writing(kRoom);
         c.written(kRoom, StoredRecord{2, "new"});
       },
       false},
      {"a commit of the record under way", [](RecordCache& c) { c.writing(kRoom); }, false},
      {"a forget", [](RecordCache& c) { c.forget(kRoom); }, false},
      {"a clear", [](RecordCache& c) { c.clear(); }, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    RecordCache cache(1 << 20, nullptr);
    const auto ticket = cache.ticket(kRoom);
    test.between(cache);
    cache.insert(kRoom, ticket, body_of("old"));
    EXPECT_EQ(found(cache, kRoom), test.kept ? "old" : "miss");
  }
}

TEST(RecordCache, TheWriterReplacesOrDropsAKeptCopyAndAddsNone) {
  RecordCache cache(1 << 20, nullptr);
  cache.insert(kRoom, cache.ticket(kRoom), body_of("v1"));
  cache.insert(kOther, cache.ticket(kOther), nullptr);  // the node holds nothing
  EXPECT_EQ(found(cache, kOther), "absent");

  cache.writing(kRoom);
  EXPECT_EQ(found(cache, kRoom), "v1");  // not acknowledged yet
  cache.written(kRoom, StoredRecord{2, "v2"});
  EXPECT_EQ(found(cache, kRoom), "v2@2");
  cache.writing(kOther);
  cache.written(kOther, StoredRecord{1, "first"});
  EXPECT_EQ(found(cache, kOther), "first");
  cache.writing(kRoom);
  cache.written(kRoom, std::nullopt);  // a restore, or a failed write
  EXPECT_EQ(found(cache, kRoom), "miss");
  const RecordKey fresh{"alice", "keychain"};
  cache.writing(fresh);
  cache.written(fresh, StoredRecord{1, "k1"});
  EXPECT_EQ(found(cache, fresh), "miss");
  // The commit is over: a read from the store is kept again.
  cache.insert(kRoom, cache.ticket(kRoom), body_of("v3", 3));
  EXPECT_EQ(found(cache, kRoom), "v3@3");
}

class ScriptedCheck final : public OutsideChangeCheck {
 public:
  Status catch_up(RecordCache& cache) override {
    ++calls;
    if (fail) return Error{"cannot tell"};
    if (outside_change) {
      outside_change = false;
      cache.clear();
    }
    return Status::success();
  }
  int calls = 0;
  bool fail = false;
  bool outside_change = false;
};

TEST(RecordCache, EveryAnswerRunsTheOutsideChangeCheckFirst) {
  ScriptedCheck check;
  RecordCache cache(1 << 20, &check);
  cache.insert(kRoom, cache.ticket(kRoom), body_of("v1"));
  EXPECT_EQ(found(cache, kRoom), "v1");
  EXPECT_EQ(check.calls, 1);
  check.outside_change = true;
  EXPECT_EQ(found(cache, kRoom), "miss");
  EXPECT_EQ(cache.bytes(), 0u);
  cache.insert(kRoom, cache.ticket(kRoom), body_of("v2"));
  check.fail = true;
  EXPECT_EQ(found(cache, kRoom), "miss");
  check.fail = false;
  EXPECT_EQ(found(cache, kRoom), "v2");
}

TEST(RecordCache, StaysWithinItsBoundAndDropsTheLeastRecentlyReadFirst) {
  const std::size_t bound = 64 * 1024;
  RecordCache cache(bound, nullptr);
  const std::string text(100, 'x');
  std::size_t peak = 0;
  for (int n = 0; n < 1000; ++n) {
    const RecordKey key{"", "r" + std::to_string(n)};
    cache.insert(key, cache.ticket(key), body_of(text));
    // r0 is read after every insert, so it is never the least recent.
    EXPECT_EQ(found(cache, RecordKey{"", "r0"}), text) << n;
    peak = std::max(peak, cache.bytes());
  }
  EXPECT_LE(peak, bound);
  EXPECT_GT(cache.bytes(), bound / 2);
  EXPECT_EQ(found(cache, RecordKey{"", "r1"}), "miss");
  EXPECT_EQ(found(cache, RecordKey{"", "r999"}), text);

  // Larger than a 128th of the bound: never kept, and a kept copy goes.
  const std::string large(bound / 128, 'y');
  cache.insert(kRoom, cache.ticket(kRoom), body_of(large));
  EXPECT_EQ(found(cache, kRoom), "miss");
  cache.insert(kRoom, cache.ticket(kRoom), body_of("small"));
  cache.writing(kRoom);
  cache.written(kRoom, StoredRecord{2, large});
  EXPECT_EQ(found(cache, kRoom), "miss");

  RecordCache off(0, nullptr);
  off.insert(kRoom, off.ticket(kRoom), body_of("v1"));
  EXPECT_EQ(found(off, kRoom), "miss");
  EXPECT_EQ(off.bytes(), 0u);
}

}  // namespace
}  // namespace vondrel
