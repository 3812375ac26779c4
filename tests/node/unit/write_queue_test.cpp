// The stores' write queue: arrival order, batches of at most max_batch, a
// store's expected version passed on, outcomes to the right callbacks after
// the commit observer, the bound on waiting writes, and close() committing
// every write queued before it.
#include "store/write_queue.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vondrel {
namespace {

// What the writer thread saw, in order. Written on the writer thread only;
// read after close() has joined it.
struct Seen {
  std::vector<std::string> events;
};

WriteQueue::CommitBatch recording_commit(Seen& seen) {
  return [&seen](std::vector<WriteRequest>& batch) {
    std::vector<Result<WriteOutcome>> outcomes;
    std::string event = "commit";
    for (const auto& request : batch) {
      const bool replace = request.kind == WriteRequest::Kind::replace;
      event += " " + request.key.id +
               (replace ? "=" + request.body : "@" + std::to_string(request.version));
      if (request.expected_version) event += "?" + std::to_string(*request.expected_version);
      const auto version = static_cast<std::int64_t>(request.key.id.size());
      if (request.key.id == "bad") {
        outcomes.emplace_back(Error{"refused"});
      } else if (request.expected_version && *request.expected_version != version) {
        outcomes.emplace_back(WriteOutcome{version, false});
      } else {
        outcomes.emplace_back(WriteOutcome{version});
      }
    }
    seen.events.push_back(event);
    return outcomes;
  };
}

StoreCallback recording_done(Seen& seen, const std::string& id) {
  return [&seen, id](Result<WriteOutcome> outcome) {
    const std::string what =
        outcome ? (outcome->applied ? "" : "changed ") + std::to_string(outcome->version)
                : outcome.error().message;
    seen.events.push_back("done " + id + " " + what);
  };
}

TEST(WriteQueue, CommitsInArrivalOrderInBatchesOfAtMostMaxBatch) {
  struct Case {
    std::string name;
    std::size_t max_batch;
    std::vector<std::string> expected;
  };
  // Every write is queued before the writer starts, so the batches are known.
  const Case cases[] = {
      {"one batch takes all",
       8,
       {"commit a=1?7 bb@3 bad=x dddd=4?4", "observer 4", "done a changed 1", "done bb 2",
        "done bad refused", "done dddd 4"}},
      {"batches of two",
       2,
       {"commit a=1?7 bb@3", "observer 2", "done a changed 1", "done bb 2", "commit bad=x dddd=4?4",
        "observer 2", "done bad refused", "done dddd 4"}},
      {"batches of three, the last one short",
       3,
       {"commit a=1?7 bb@3 bad=x", "observer 3", "done a changed 1", "done bb 2",
        "done bad refused", "commit dddd=4?4", "observer 1", "done dddd 4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    WriteQueue queue(100, c.max_batch);
    queue.set_commit_observer([&seen](double, std::size_t stores) {
      seen.events.push_back("observer " + std::to_string(stores));
    });
    ASSERT_TRUE(
        queue.submit_replace(RecordKey{"ns", "a"}, "alice", "1", 7, recording_done(seen, "a")));
    ASSERT_TRUE(queue.submit_restore(RecordKey{"ns", "bb"}, 3, recording_done(seen, "bb")));
    ASSERT_TRUE(queue.submit_replace(RecordKey{"ns", "bad"}, "alice", "x", std::nullopt,
                                     recording_done(seen, "bad")));
    ASSERT_TRUE(queue.submit_replace(RecordKey{"ns", "dddd"}, "alice", "4", 4,
                                     recording_done(seen, "dddd")));
    EXPECT_EQ(queue.queued(), 4u);
    queue.start(recording_commit(seen));
    queue.close();
    EXPECT_EQ(queue.queued(), 0u);
    EXPECT_EQ(seen.events, c.expected);
  }
}

TEST(WriteQueue, RefusesWritesBeyondTheBoundAndAfterClose) {
  Seen seen;
  WriteQueue queue(2, 512);
  ASSERT_TRUE(queue.submit_replace(RecordKey{"ns", "a"}, "alice", "1", std::nullopt,
                                   recording_done(seen, "a")));
  ASSERT_TRUE(queue.submit_restore(RecordKey{"ns", "b"}, 1, recording_done(seen, "b")));
  Status full = queue.submit_replace(RecordKey{"ns", "c"}, "alice", "3", std::nullopt,
                                     recording_done(seen, "c"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "too many stores waiting");
  EXPECT_TRUE(full.error().is(ErrorKind::busy));

  queue.start(recording_commit(seen));
  queue.close();
  queue.close();  // idempotent
  Status closed = queue.submit_replace(RecordKey{"ns", "d"}, "alice", "4", std::nullopt,
                                       recording_done(seen, "d"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "the node is stopping");
  EXPECT_TRUE(closed.error().is(ErrorKind::busy));
  // The refused writes' callbacks never ran; the queued ones ran once each.
  EXPECT_EQ(seen.events, (std::vector<std::string>{"commit a=1 b@1", "done a 1", "done b 1"}));
}

}  // namespace
}  // namespace vondrel
