// Errors as values: every error has exactly one kind, the one it was made
// with (other when made from a text alone), and keeps it, with its text,
// through Result and Status, copies and moves.
#include "common/status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vondrel {
namespace {

constexpr ErrorKind kAllKinds[] = {ErrorKind::other, ErrorKind::busy, ErrorKind::unavailable,
                                   ErrorKind::no_space};

struct MadeError {
  const char* how;
  Error error;
  ErrorKind kind;
  std::string message;
};

std::vector<MadeError> made_errors() {
  return {
      {"default", Error{}, ErrorKind::other, ""},
      {"text alone", Error{"cannot open the cookie store"}, ErrorKind::other,
       "cannot open the cookie store"},
      {"std::string", Error{std::string("version 7 is not kept")}, ErrorKind::other,
       "version 7 is not kept"},
      {"kind and text", Error(ErrorKind::no_space, "no room"), ErrorKind::no_space, "no room"},
      {"kind other, said", Error(ErrorKind::other, "storage failure"), ErrorKind::other,
       "storage failure"},
      {"busy()", Error::busy("too many stores waiting"), ErrorKind::busy,
       "too many stores waiting"},
      {"unavailable()", Error::unavailable("the database is unavailable"), ErrorKind::unavailable,
       "the database is unavailable"},
      {"no_space()", Error::no_space("the node's disk is full"), ErrorKind::no_space,
       "the node's disk is full"},
      // The text decides nothing: a text that reads like another kind's
      // keeps the kind it was made with.
      {"text of a full disk, no kind", Error{"the node's disk is full"}, ErrorKind::other,
       "the node's disk is full"},
      {"busy with an unrelated text", Error::busy("the database is unavailable"), ErrorKind::busy,
       "the database is unavailable"},
  };
}

TEST(Status, AnErrorIsExactlyTheKindItWasMadeWith) {
  for (const auto& c : made_errors()) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.how;
    EXPECT_EQ(c.error.message, c.message) << c.how;
    for (ErrorKind kind : kAllKinds) {
      EXPECT_EQ(c.error.is(kind), kind == c.kind)
          << c.how << ": is(" << static_cast<int>(kind) << ")";
    }
  }
}

TEST(Status, ResultAndStatusKeepTheKindAndTheText) {
  for (const auto& c : made_errors()) {
    const Result<int> result = c.error;
    ASSERT_FALSE(result.ok()) << c.how;
    EXPECT_EQ(result.error().kind(), c.kind) << c.how;
    EXPECT_EQ(result.error().message, c.message) << c.how;

    // Passed on the way callers pass errors up: from a Result to a Status
    // to another Result, by copy and by move.
    const Status status = result.error();
    ASSERT_FALSE(status.ok()) << c.how;
    EXPECT_TRUE(status.error().is(c.kind)) << c.how;
    Error copy = status.error();
    const Result<std::string> moved = std::move(copy);
    EXPECT_TRUE(moved.error().is(c.kind)) << c.how;
    EXPECT_EQ(moved.error().message, c.message) << c.how;
  }
}

TEST(Status, AnErrorAssignedOverAnotherTakesItsKind) {
  // As a store's outcome is replaced by the failure of its whole batch.
  Result<long> outcome = Error::busy("too many stores waiting");
  outcome = Error::no_space("the node's disk is full");
  EXPECT_TRUE(outcome.error().is(ErrorKind::no_space));
  outcome = Error{"storage failure"};
  EXPECT_EQ(outcome.error().kind(), ErrorKind::other);
  EXPECT_EQ(outcome.error().message, "storage failure");
}

}  // namespace
}  // namespace vondrel
