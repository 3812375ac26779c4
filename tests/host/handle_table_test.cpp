/*
 * Checks the handle table by running scripted steps and comparing, after each one, the outcome,
 * the state of both handles and the table's size. A case starts with one request added; sending it
 * and filing its answer retire the request handle and put the same payload under a new response
 * handle, while cancel, forget and take_all end a handle at various points on that path. Each case
 * gets its own table, but steps within a case build on one another. A second test checks that
 * handle numbers are never zero and never repeat.
 */
#include "http/handle_table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vondrel {
namespace {

// What a handle stands for; the table only needs the request handle member.
struct Payload {
  // add_request() writes the new handle here, which the last test checks.
  uint64_t request_handle = 0;
};

using Table = HandleTable<Payload>;

// Compared word for word with the table's error messages.
constexpr const char* kUnknownRequest =
    "unknown request handle (already answered, released or never created)";
constexpr const char* kUnknownResponse =
    "unknown response handle (read to its end, released or never answered)";

// One call on the table, aimed at the request's handle or at the handle its
// answer was filed under.
enum class Op {
  kSend,         // start_sending; "ok" or the error
  kRead,         // response; "ok" or the error
  kFile,         // file_response for the request: "filed" or "not filed"
  kCancel,       // cancel: "none", "unsent" or "sent"
  kForget,       // forget with the request's payload: "forgotten" or "none"
  kForgetOther,  // forget with another payload: likewise
  kTakeAll,      // take_all: "<payloads> taken, <sent> sent"
};
// Has no effect on kFile, which always answers the request, nor on kTakeAll, which takes no
// handle.
enum class Target { kRequest, kResponse };

using State = std::optional<HandleState>;  // nullopt: the handle is unknown
constexpr State kGone = std::nullopt;

struct Step {
  Op op;
  Target target;
  std::string outcome;
  State request_state;   // of the request handle, after the step
  // Not looked at until an answer is filed; before that, kGone just fills the place.
  State response_state;  // of the response handle (once filed), after the step
};

struct Case {
  const char* name;
  std::vector<Step> steps;  // after add_request: the request is in kRequest
};

constexpr Target R = Target::kRequest;
constexpr Target A = Target::kResponse;
// Target is a scoped enum, so its kRequest and kResponse do not clash with these constants.
constexpr HandleState kRequest = HandleState::kRequest;
constexpr HandleState kCanceled = HandleState::kCanceledRequest;
constexpr HandleState kSending = HandleState::kSending;
constexpr HandleState kResponse = HandleState::kResponse;

// Runs the steps of `c` against a fresh table; reports each mismatch.
void run(const Case& c) {
  Table table;
  // The test keeps its own reference, so the payload can still be compared after the table has let
  // go of it.
  auto payload = std::make_shared<Payload>();
  const uint64_t request = table.add_request(payload);
  // A failed ASSERT returns from this function alone, so the other cases still run.
  ASSERT_EQ(table.state(request), kRequest);
  std::optional<uint64_t> response;
  // A payload at another address, for checking that forget() wants the matching payload and not
  // just a known handle.
  const Payload other;

  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(i + 1));
    // An answer that was never filed has no handle; 0 is never one.
    const uint64_t handle = step.target == R ? request : response.value_or(0);
    std::string outcome;
    switch (step.op) {
      case Op::kSend: {
        Result<Table::Ptr> sent = table.start_sending(handle);
        outcome =
            sent ? (sent.value() == payload ? "ok" : "another payload") : sent.error().message;
        break;
      }
      case Op::kRead: {
        Result<Table::Ptr> found = table.response(handle);
        outcome =
            found ? (found.value() == payload ? "ok" : "another payload") : found.error().message;
        break;
      }
      case Op::kFile:
        // A filing that fails sets `response` back to empty, which turns off the response handle
        // checks below.
        response = table.file_response(request, payload.get());
        outcome = response ? "filed" : "not filed";
        break;
      case Op::kCancel: {
        Table::Removed removed = table.cancel(handle);
        // A null payload means there was nothing to cancel. `sent` tells a request already under
        // way from one that was only created.
        outcome = !removed.payload ? "none" : removed.sent ? "sent" : "unsent";
        if (removed.payload) EXPECT_EQ(removed.payload, payload);
        break;
      }
      case Op::kForget:
      case Op::kForgetOther: {
        // Returns the payload when both the handle and the payload match, otherwise null with the
        // entry left in place.
        Table::Ptr removed = table.forget(handle, step.op == Op::kForget ? payload.get() : &other);
        outcome = removed ? "forgotten" : "none";
        if (removed) EXPECT_EQ(removed, payload);
        break;
      }
      case Op::kTakeAll: {
        std::vector<Table::Removed> removed = table.take_all();
        int sent = 0;
        for (const Table::Removed& r : removed) {
          EXPECT_EQ(r.payload, payload);
          // Counts the payloads whose request had already gone out, whether the answer was still
          // awaited or already filed.
          sent += r.sent ? 1 : 0;
        }
        outcome = std::to_string(removed.size()) + " taken, " + std::to_string(sent) + " sent";
        break;
      }
    }
    // EXPECT lets the later steps run, so one wrong transition also shows what follows from it.
    EXPECT_EQ(outcome, step.outcome);
    EXPECT_EQ(table.state(request), step.request_state) << "request handle";
    if (response) {
      // The answer gets a number of its own; the request's is not carried over.
      EXPECT_NE(*response, request);
      EXPECT_EQ(table.state(*response), step.response_state) << "response handle";
    }
    // Each handle with a state counts as one entry, so stray entries are noticed. A request
    // canceled before its send still counts 1; after filing, the request adds 0 and the response
    // 1.
    EXPECT_EQ(table.size(),
              (step.request_state ? 1u : 0u) + (response && step.response_state ? 1u : 0u));
  }
}

TEST(HandleTable, Transitions) {
  // Cancel before the send leaves the handle in kCanceled, so that the next send can say "Request
  // canceled"; that send uses the mark up, and another finds the handle unknown. Cancel during the
  // send removes the handle at once, and the late answer is then "not filed". take_all() clears a
  // canceled mark too but does not count it, hence "0 taken".
  const Case cases[] = {
      {"sent once, answered, read to its end",
       {{Op::kRead, R, kUnknownResponse, kRequest, kGone},
        {Op::kFile, R, "not filed", kRequest, kGone},  // only a request being sent is answered
        {Op::kSend, R, "ok", kSending, kGone},
        {Op::kSend, R, "the request was already sent", kSending, kGone},
        {Op::kRead, R, kUnknownResponse, kSending, kGone},
        {Op::kFile, R, "filed", kGone, kResponse},
        {Op::kSend, R, kUnknownRequest, kGone, kResponse},
        {Op::kSend, A, "not a request handle", kGone, kResponse},
        {Op::kRead, A, "ok", kGone, kResponse},
        {Op::kRead, A, "ok", kGone, kResponse},
        {Op::kForgetOther, A, "none", kGone, kResponse},
        {Op::kForget, A, "forgotten", kGone, kGone},
        {Op::kRead, A, kUnknownResponse, kGone, kGone},
        {Op::kCancel, A, "none", kGone, kGone}}},
      {"canceled before it was sent",
       {{Op::kCancel, R, "unsent", kCanceled, kGone},
        {Op::kCancel, R, "none", kCanceled, kGone},
        {Op::kRead, R, kUnknownResponse, kCanceled, kGone},
        {Op::kForget, R, "none", kCanceled, kGone},
        {Op::kSend, R, "Request canceled", kGone, kGone},
        {Op::kSend, R, kUnknownRequest, kGone, kGone}}},
      {"canceled while sending: the head finds no request to answer",
       {{Op::kSend, R, "ok", kSending, kGone},
        {Op::kCancel, R, "sent", kGone, kGone},
        {Op::kFile, R, "not filed", kGone, kGone},
        {Op::kSend, R, kUnknownRequest, kGone, kGone}}},
      {"the answer canceled before its body was read",
       {{Op::kSend, R, "ok", kSending, kGone},
        {Op::kFile, R, "filed", kGone, kResponse},
        {Op::kCancel, R, "none", kGone, kResponse},
        {Op::kCancel, A, "sent", kGone, kGone},
        {Op::kRead, A, kUnknownResponse, kGone, kGone},
        {Op::kCancel, A, "none", kGone, kGone}}},
      {"a send that failed forgets its request",
       {{Op::kSend, R, "ok", kSending, kGone},
        {Op::kForgetOther, R, "none", kSending, kGone},
        {Op::kForget, R, "forgotten", kGone, kGone},
        {Op::kFile, R, "not filed", kGone, kGone},
        {Op::kSend, R, kUnknownRequest, kGone, kGone}}},
      {"everything taken before the send",
       {{Op::kTakeAll, R, "1 taken, 0 sent", kGone, kGone},
        {Op::kSend, R, kUnknownRequest, kGone, kGone},
        {Op::kTakeAll, R, "0 taken, 0 sent", kGone, kGone}}},
      {"everything taken after a cancel",
       {{Op::kCancel, R, "unsent", kCanceled, kGone},
        {Op::kTakeAll, R, "0 taken, 0 sent", kGone, kGone},
        {Op::kSend, R, kUnknownRequest, kGone, kGone}}},
      {"everything taken while sending",
       {{Op::kSend, R, "ok", kSending, kGone},
        {Op::kTakeAll, R, "1 taken, 1 sent", kGone, kGone},
        {Op::kFile, R, "not filed", kGone, kGone}}},
      {"everything taken while the body is read",
       {{Op::kSend, R, "ok", kSending, kGone},
        {Op::kFile, R, "filed", kGone, kResponse},
        {Op::kTakeAll, A, "1 taken, 1 sent", kGone, kGone},
        {Op::kRead, A, kUnknownResponse, kGone, kGone}}},
  };
  for (const Case& c : cases) run(c);
}

TEST(HandleTable, HandlesAreNeverZeroAndNeverUsedTwice) {
  Table table;
  std::set<uint64_t> seen;
  std::vector<std::shared_ptr<Payload>> payloads;
  // Of the 20 requests, the 7 with i divisible by 3 are canceled, the 6 remaining even ones (2, 4,
  // 8, 10, 14, 16) are answered, and 7 are left as added. That gives 26 distinct handles before
  // take_all().
  for (int i = 0; i < 20; ++i) {
    auto payload = std::make_shared<Payload>();
    const uint64_t request = table.add_request(payload);
    EXPECT_EQ(payload->request_handle, request);
    // insert() reports false for a number already in the set, so a repeat fails here at once.
    EXPECT_TRUE(seen.insert(request).second) << request;
    // Every other request is sent and answered, every third canceled.
    if (i % 3 == 0) {
      (void)table.cancel(request);
    } else if (i % 2 == 0) {
      // Must come first, because only a request being sent can be answered.
      ASSERT_TRUE(table.start_sending(request));
      std::optional<uint64_t> response = table.file_response(request, payload.get());
      ASSERT_TRUE(response);
      EXPECT_TRUE(seen.insert(*response).second) << *response;
    }
    // Keeps the payloads alive to the end, whatever the table has let go of.
    payloads.push_back(payload);
  }
  (void)table.take_all();
  auto late = std::make_shared<Payload>();
  // Emptying the table must not restart the numbering; this handle is the 27th distinct one.
  EXPECT_TRUE(seen.insert(table.add_request(late)).second) << "a handle was reused after take_all";
  // One check at the end is enough, since the set holds all the handles given out.
  EXPECT_EQ(seen.count(0), 0u);
}

}  // namespace
}  // namespace vondrel
