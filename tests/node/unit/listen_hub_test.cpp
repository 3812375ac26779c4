// The hub's bookkeeping: a stream of several records hears each of them as
// itself; streams and records are counted per account and freed with the
// subscription, also after a move; nothing stays registered once released.
#include "listen/listen_hub.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vondrel {
namespace {

// Keeps what the hub tells it, as it is told.
class RecordingSink final : public UpdateSink {
 public:
  void on_update(std::size_t record, std::optional<std::int64_t> version) override {
    updates.emplace_back(record, version);
  }
  void on_close() override { ++closes; }

  std::vector<std::pair<std::size_t, std::optional<std::int64_t>>> updates;
  int closes = 0;
};

RecordKey room(const std::string& id) { return record_key_for("alice", id); }

using Refusal = ListenHub::Refusal;
using Outcome = std::variant<ListenHub::Subscription, Refusal>;

bool refused(const Outcome& outcome, Refusal why) {
  const auto* refusal = std::get_if<Refusal>(&outcome);
  return refusal != nullptr && *refusal == why;
}

TEST(ListenHub, AStreamOfSeveralRecordsHearsEachAsItself) {
  ListenHub hub(10, 100);
  auto many = std::make_shared<RecordingSink>();
  auto one = std::make_shared<RecordingSink>();
  auto subscribed_many =
      hub.subscribe({room("a"), room("b"), record_key_for("alice", "keychain")}, "alice", many);
  auto subscribed_one = hub.subscribe(room("b"), "bob", one);
  ASSERT_TRUE(std::holds_alternative<ListenHub::Subscription>(subscribed_many));
  ASSERT_TRUE(std::holds_alternative<ListenHub::Subscription>(subscribed_one));

  EXPECT_EQ(hub.publish(room("b"), 7), 2u);
  EXPECT_EQ(hub.publish(room("a")), 1u);
  EXPECT_EQ(hub.publish(record_key_for("bob", "keychain"), 3), 0u);
  EXPECT_EQ(hub.publish(record_key_for("alice", "keychain"), 2), 1u);
  using Heard = std::vector<std::pair<std::size_t, std::optional<std::int64_t>>>;
  EXPECT_EQ(many->updates, (Heard{{1, 7}, {0, std::nullopt}, {2, 2}}));
  EXPECT_EQ(one->updates, (Heard{{0, 7}}));

  // After a lost notification connection: each record of each stream once.
  EXPECT_EQ(hub.publish_all(), 4u);
  EXPECT_EQ(many->updates.size(), 6u);

  // Told to close once per stream, not once per record.
  hub.close_all();
  EXPECT_EQ(many->closes, 1);
  EXPECT_EQ(one->closes, 1);
  EXPECT_TRUE(refused(hub.subscribe(room("c"), "carol", one), Refusal::closed));
}

TEST(ListenHub, CountsStreamsAndRecordsPerAccountAndFreesThemWithTheSubscription) {
  // Two streams and five records per account.
  ListenHub hub(2, 5);
  auto sink = std::make_shared<RecordingSink>();
  auto first = hub.subscribe({room("a"), room("b"), room("c")}, "alice", sink);
  ASSERT_TRUE(std::holds_alternative<ListenHub::Subscription>(first));
  EXPECT_EQ(hub.records_of("alice"), 3u);

  struct Case {
    const char* name;
    std::vector<RecordKey> keys;
    std::optional<Refusal> refusal;  // nullopt: subscribed
  };
  const Case cases[] = {
      {"three more records would make six",
       {room("d"), room("e"), room("f")},
       Refusal::record_limit},
      {"two more make five", {room("d"), room("e")}, std::nullopt},
      {"a third stream", {room("g")}, Refusal::account_limit},
  };
  std::vector<ListenHub::Subscription> kept;
  for (const Case& c : cases) {
    auto outcome = hub.subscribe(c.keys, "alice", sink);
    if (c.refusal) {
      EXPECT_TRUE(refused(outcome, *c.refusal)) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<ListenHub::Subscription>(outcome)) << c.name;
      kept.push_back(std::move(std::get<ListenHub::Subscription>(outcome)));
    }
  }
  EXPECT_EQ(hub.records_of("alice"), 5u);
  EXPECT_EQ(hub.open_streams(), 2u);
  // Refusals leave another account's allowance whole.
  auto bob = hub.subscribe({room("a"), room("b"), room("c"), room("d"), room("e")}, "bob", sink);
  ASSERT_TRUE(std::holds_alternative<ListenHub::Subscription>(bob));

  // Moved, the subscription still frees its share once, when it ends.
  ListenHub::Subscription moved = std::move(std::get<ListenHub::Subscription>(first));
  ListenHub::Subscription moved_again;
  moved_again = std::move(moved);
  moved.release();  // empty: frees nothing
  EXPECT_EQ(hub.records_of("alice"), 5u);
  moved_again.release();
  EXPECT_EQ(hub.records_of("alice"), 2u);
  EXPECT_EQ(hub.open_streams(), 2u);
  EXPECT_EQ(hub.publish(room("a")), 1u);  // bob's stream only
  EXPECT_EQ(hub.publish(room("d")), 2u);
  auto again = hub.subscribe({room("a"), room("b"), room("c")}, "alice", sink);
  EXPECT_TRUE(std::holds_alternative<ListenHub::Subscription>(again));

  std::get<ListenHub::Subscription>(bob).release();
  kept.clear();
  std::get<ListenHub::Subscription>(again).release();
  EXPECT_EQ(hub.open_streams(), 0u);
  EXPECT_EQ(hub.records_of("alice"), 0u);
  EXPECT_EQ(hub.publish_all(), 0u);
}

}  // namespace
}  // namespace vondrel
