// The rule each account's total quota follows: when a store must be looked
// at again once applied, and whether it then stands, first drops the
// account's earlier versions, or is refused.
#include "store/account_usage.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace vondrel {
namespace {

TEST(AccountUsage, AStoreIsCheckedOnlyWhenItCouldPassTheQuota) {
  struct Case {
    const char* what;
    std::uint64_t quota;
    std::int64_t before;
    std::uint64_t bytes;
    bool checked;
  };
  const Case cases[] = {
      {"no quota", 0, 1'000'000, 1'000'000, false},
      {"well within", 1000, 100, 100, false},
      {"exactly to the quota", 1000, 900, 100, false},
      {"one byte over", 1000, 900, 101, true},
      {"at the quota already", 1000, 1000, 1, true},
      {"over it already (the quota was lowered)", 1000, 1500, 0, true},
      {"larger than the quota alone", 1000, 0, 1001, true},
      {"bytes that overflow a sum", 1000, 10, UINT64_MAX, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quota_needs_check(c.quota, c.before, c.bytes), c.checked) << c.what;
}

TEST(AccountUsage, AnAppliedStoreStandsIsTrimmedForOrIsRefused) {
  using Kind = QuotaVerdict::Kind;
  struct Case {
    const char* what;
    std::uint64_t quota;
    std::int64_t before;
    AccountUsage after;
    Kind kind;
    std::int64_t excess;  // trim and refuse
  };
  const Case cases[] = {
      {"within", 1000, 900, {1000, 0}, Kind::fits, 0},
      {"no quota", 0, 900, {5000, 0}, Kind::fits, 0},
      {"over, no history", 1000, 900, {1100, 0}, Kind::refuse, 100},
      {"over, history makes room", 1000, 900, {900, 300}, Kind::trim, 200},
      {"over, history exactly enough", 1000, 900, {1000, 100}, Kind::trim, 100},
      {"over, history not enough: nothing dropped", 1000, 900, {1001, 50}, Kind::refuse, 51},
      {"over but not grown: a smaller version", 1000, 1500, {1400, 0}, Kind::fits, 0},
      {"over and unchanged", 1000, 1500, {1500, 0}, Kind::fits, 0},
      {"over and grown", 1000, 1500, {1501, 0}, Kind::refuse, 501},
  };
  for (const auto& c : cases) {
    const QuotaVerdict verdict = judge_quota(c.quota, c.before, c.after);
    EXPECT_EQ(verdict.kind, c.kind) << c.what;
    if (c.kind != Kind::fits) {
      EXPECT_EQ(verdict.excess, c.excess) << c.what;
    }
  }
}

// A batch as a writer runs it: a shared record's version moving from one
// account's current bytes to its earlier ones while another account's
// version replaces it; a store that is undone; a change that adds up to
// nothing.
TEST(AccountUsage, TheLedgerKeepsTheBatchsChangesOfTheStoresThatStand) {
  UsageLedger ledger;
  ledger.begin_batch();
  ledger.know("bob", AccountUsage{500, 100});
  EXPECT_TRUE(ledger.knows("bob"));
  EXPECT_FALSE(ledger.knows("alice"));

  ledger.begin_store();  // bob replaces alice's 300-byte version with 200 bytes
  ledger.charge("alice", -300, 300);
  ledger.charge("bob", 200, 0);
  EXPECT_EQ(ledger.usage("bob"), (AccountUsage{700, 100}));
  ledger.keep_store();

  ledger.begin_store();  // an undone store of bob's: forgotten
  ledger.charge("bob", 1000, 0);
  ledger.charge("carol", 0, -40);
  EXPECT_EQ(ledger.usage("bob"), (AccountUsage{1700, 100}));
  ledger.drop_store();
  EXPECT_EQ(ledger.usage("bob"), (AccountUsage{700, 100}));

  ledger.begin_store();  // dave's version stored and trimmed again
  ledger.charge("dave", 0, 50);
  ledger.charge("dave", 0, -50);
  ledger.keep_store();

  const auto changes = ledger.changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].first, "alice");
  EXPECT_EQ(changes[0].second, (AccountUsage{-300, 300}));
  EXPECT_EQ(changes[1].first, "bob");
  EXPECT_EQ(changes[1].second, (AccountUsage{200, 0}));

  // The next batch starts from the database again.
  ledger.begin_batch();
  EXPECT_FALSE(ledger.knows("bob"));
  EXPECT_TRUE(ledger.changes().empty());
}

TEST(AccountUsage, TheRefusalNamesTheQuota) {
  const Error error = over_quota_error(1073741824);
  EXPECT_TRUE(error.is(ErrorKind::over_quota));
  EXPECT_EQ(error.message, "this account's storage quota (1073741824 bytes) is used up");
}

}  // namespace
}  // namespace vondrel
