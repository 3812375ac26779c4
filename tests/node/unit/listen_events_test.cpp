// The events a listen stream writes for the stores announced to it: the
// version each names, when several go out together, in whatever order the
// announcements arrive, and with announcements of unknown version among them;
// for a stream of several records, also the record each names.
#include "listen/listen_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vondrel {
namespace {

constexpr std::optional<std::int64_t> unknown = std::nullopt;

std::string times(std::size_t count, const std::string& event) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += event;
  return text;
}

TEST(ListenEvents, NameTheNewestVersionAnnouncedAndNeverAnOlderOne) {
  const std::string plain = "data: UPDATE\n\n";
  const auto named = [](int version) {
    return "id: " + std::to_string(version) + "\ndata: UPDATE\n\n";
  };
  const std::string cleared = "id:\ndata: UPDATE\n\n";
  struct Write {
    std::vector<std::optional<std::int64_t>> announced;  // since the write before
    std::string events;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
  };
  const Case cases[] = {
      {"one store per write", {{{3}, named(3)}, {{4}, named(4)}}},
      {"stores written together name the newest", {{{3, 5, 4}, times(3, named(5))}}},
      {"an older version after a newer one", {{{5}, named(5)}, {{4}, named(5)}}},
      {"no version known yet: as plain as ever", {{{unknown}, plain}, {{unknown}, plain}}},
      {"no version after a named one clears it", {{{3}, named(3)}, {{unknown}, cleared}}},
      {"one of unknown version among them: none named",
       {{{2}, named(2)}, {{3, unknown, 4}, times(3, cleared)}}},
      {"none named before either", {{{3, unknown}, times(2, plain)}}},
      {"a version named again after none", {{{unknown}, plain}, {{6}, named(6)}}},
      {"a stale version after none names the newest seen",
       {{{7}, named(7)}, {{unknown}, cleared}, {{6}, named(7)}}},
  };
  for (const Case& c : cases) {
    boost::asio::io_context loop;
    auto state = std::make_shared<ListenStreamState>(loop.get_executor());
    std::string payload;
    for (const Write& write : c.writes) {
      for (const auto& version : write.announced) state->on_update(0, version);
      loop.restart();
      loop.run();
      EXPECT_EQ(take_update_events(*state, payload), write.announced.size()) << c.name;
      EXPECT_EQ(payload, write.events) << c.name;
    }
    EXPECT_EQ(state->pending_updates, 0u) << c.name;
  }
}

TEST(ListenEvents, APileOfStoresGoesOutAsAtMostOneWritesWorth) {
  boost::asio::io_context loop;
  auto state = std::make_shared<ListenStreamState>(loop.get_executor());
  for (int version = 1; version <= 40; ++version) state->on_update(0, version);
  loop.run();
  std::string payload;
  EXPECT_EQ(take_update_events(*state, payload), kMaxEventsPerWrite);
  EXPECT_EQ(payload, times(kMaxEventsPerWrite, "id: 40\ndata: UPDATE\n\n"));
  EXPECT_EQ(take_update_events(*state, payload), 0u);
  EXPECT_EQ(payload, "");
}

TEST(ListenEvents, SeveralRecordsAreNamedApartInTheOrderAnnounced) {
  const auto named = [](const std::string& record, std::optional<std::int64_t> version) {
    return "id:" + (version ? " " + std::to_string(*version) : std::string()) +
           "\ndata: UPDATE\ndata: " + record + "\n\n";
  };
  struct Announcement {
    std::size_t record;  // 0: "a", 1: "b", 2: "c"
    std::optional<std::int64_t> version;
  };
  struct Write {
    std::vector<Announcement> announced;  // since the write before
    std::string events;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
  };
  const Case cases[] = {
      {"one event per record, in the order announced",
       {{{{1, 4}, {0, 9}, {2, 1}}, named("b", 4) + named("a", 9) + named("c", 1)}}},
      {"stores of one record fold into its newest version, in its first place",
       {{{{0, 3}, {1, 7}, {0, 5}, {0, 4}}, named("a", 5) + named("b", 7)}}},
      {"a record's version never goes down, another's is its own",
       {{{{0, 8}}, named("a", 8)}, {{{1, 2}, {0, 6}}, named("b", 2) + named("a", 8)}}},
      {"an unknown version is an empty id, for that record only",
       {{{{0, 3}, {1, unknown}}, named("a", 3) + named("b", unknown)},
        {{{0, unknown}, {0, 4}}, named("a", unknown)},
        {{{0, 2}}, named("a", 4)}}},
      {"no version known yet is an empty id too", {{{{2, unknown}}, named("c", unknown)}}},
  };
  for (const Case& c : cases) {
    boost::asio::io_context loop;
    auto state = std::make_shared<ListenStreamState>(loop.get_executor(),
                                                     std::vector<std::string>{"a", "b", "c"});
    std::string payload;
    for (const Write& write : c.writes) {
      for (const auto& [record, version] : write.announced) state->on_update(record, version);
      loop.restart();
      loop.run();
      take_update_events(*state, payload);
      EXPECT_EQ(payload, write.events) << c.name;
    }
    EXPECT_EQ(state->pending_updates, 0u) << c.name;
  }
}

TEST(ListenEvents, RecordsBeyondOneWritesWorthWaitForTheNext) {
  boost::asio::io_context loop;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxEventsPerWrite + 4; ++i) ids.push_back("r" + std::to_string(i));
  auto state = std::make_shared<ListenStreamState>(loop.get_executor(), ids);
  for (std::size_t round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < ids.size(); ++i)
      state->on_update(i, static_cast<std::int64_t>(round * 100 + i + 1));
  }
  loop.run();
  std::string payload;
  std::string written;
  EXPECT_EQ(take_update_events(*state, payload), kMaxEventsPerWrite);
  written += payload;
  EXPECT_EQ(state->pending_updates, 4u);
  EXPECT_EQ(take_update_events(*state, payload), 4u);
  written += payload;
  EXPECT_EQ(take_update_events(*state, payload), 0u);
  std::string expected;
  for (std::size_t i = 0; i < ids.size(); ++i)
    expected += "id: " + std::to_string(200 + i + 1) + "\ndata: UPDATE\ndata: " + ids[i] + "\n\n";
  EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace vondrel
