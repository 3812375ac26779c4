// How a store that was not committed is answered: by the kind of the error
// the record store gave, never by its text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/record_calls.hpp"
#include "store/record_store.hpp"
#include "store/write_queue.hpp"

namespace vondrel {
namespace {

// The error a write queue gives a write it does not take: when it is full
// (nothing waits longer than the bound of 0 allows) or once it is closed.
Error queue_refusal(bool closed) {
  WriteQueue queue(closed ? 8 : 0, 8);
  if (closed) queue.close();
  Status submitted =
      queue.submit_replace(RecordKey{"", "room"}, "alice", "{}", std::nullopt, [](auto) {});
  EXPECT_FALSE(submitted.ok());
  return submitted ? Error{} : submitted.error();
}

TEST(StoreFailure, TheErrorsKindDecidesTheAnswer) {
  struct Case {
    const char* what;
    Error error;
    StoreFailureAnswer answer;
  };
  const std::string kUnavailable = "the database is unavailable; retry shortly";
  const std::string kDiskFull = "the node's disk is full; stores are refused until there is room";
  const Case cases[] = {
      {"queue full", queue_refusal(false), {503, "too many stores waiting", false, false}},
      {"queue closed", queue_refusal(true), {503, "the node is stopping", false, false}},
      {"database away", store_unavailable_error(), {503, kUnavailable, true, false}},
      {"disk full", disk_full_error(), {507, kDiskFull, false, true}},
      {"disk full, own text", Error::no_space("ENOSPC"), {507, kDiskFull, false, true}},
      {"over the quota",
       over_quota_error(1024),
       {403, "this account's storage quota (1024 bytes) is used up", false, false}},
      {"commit failed", Error{"storage failure"}, {500, "storage failure", false, false}},
      {"statement failed",
       Error{"database: disk I/O error"},
       {500, "storage failure", false, false}},
      // Texts that read like a kind's are no more than texts.
      {"disk full's text",
       Error{"the node's disk is full"},
       {500, "storage failure", false, false}},
      {"unavailable's text",
       Error{"the database is unavailable"},
       {500, "storage failure", false, false}},
      {"queue's text", Error{"too many stores waiting"}, {500, "storage failure", false, false}},
  };
  for (const auto& c : cases) {
    const StoreFailureAnswer answer = store_failure_answer(c.error);
    EXPECT_EQ(answer.status, c.answer.status) << c.what;
    EXPECT_EQ(answer.message, c.answer.message) << c.what;
    EXPECT_EQ(answer.retry_after, c.answer.retry_after) << c.what;
    EXPECT_EQ(answer.disk_full, c.answer.disk_full) << c.what;
  }
}

TEST(StoreFailure, TheStoresOwnErrorsKeepTheirTexts) {
  // Logged and printed by operator commands as they always read.
  EXPECT_EQ(disk_full_error().message, "the node's disk is full");
  EXPECT_TRUE(disk_full_error().is(ErrorKind::no_space));
  EXPECT_EQ(store_unavailable_error().message, "the database is unavailable");
  EXPECT_TRUE(store_unavailable_error().is(ErrorKind::unavailable));
}

}  // namespace
}  // namespace vondrel
