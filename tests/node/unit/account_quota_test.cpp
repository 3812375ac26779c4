// An account's stores and bytes per minute: the window, its boundaries,
// refunds, and one account's use never touching another's.
#include "limits/account_quota.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vondrel {
namespace {

using namespace std::chrono_literals;
using Clock = AccountQuota::Clock;

TEST(AccountQuota, ChargesUpToEachAllowanceWithinTheWindow) {
  struct Step {
    std::chrono::milliseconds at;  // since the first store
    std::string account;
    std::uint64_t bytes;
    bool allowed;
    std::int64_t retry_after;  // seconds, when refused
  };
  struct Case {
    std::string name;
    std::uint64_t stores_per_minute;
    std::uint64_t bytes_per_minute;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the last store allowed is the limit's",
       3,
       1000,
       {{0ms, "a", 1, true, 0},
        {1ms, "a", 1, true, 0},
        {2ms, "a", 1, true, 0},
        {3ms, "a", 1, false, 60}}},
      {"bytes: exactly the allowance passes, one byte more does not",
       100,
       1000,
       {{0ms, "a", 600, true, 0},
        {0ms, "a", 401, false, 60},
        {0ms, "a", 400, true, 0},
        {0ms, "a", 1, false, 60}}},
      {"Retry-After counts down to the window's end, at least 1",
       1,
       1000,
       {{0ms, "a", 1, true, 0}, {20500ms, "a", 1, false, 40}, {59999ms, "a", 1, false, 1}}},
      {"a new window opens a minute after the first store",
       1,
       1000,
       {{0ms, "a", 1, true, 0},
        {59999ms, "a", 1, false, 1},
        {60000ms, "a", 1, true, 0},
        {60001ms, "a", 1, false, 60}}},
      {"accounts are charged apart",
       1,
       1000,
       {{0ms, "a", 1, true, 0},
        {0ms, "b", 1, true, 0},
        {1ms, "a", 1, false, 60},
        {1ms, "b", 1, false, 60}}},
  };
  for (const auto& c : cases) {
    AccountQuota quota(c.stores_per_minute, c.bytes_per_minute);
    const Clock::time_point start{1h};
    int n = 0;
    for (const auto& step : c.steps) {
      const auto charge = quota.charge(step.account, step.bytes, start + step.at);
      EXPECT_EQ(charge.allowed, step.allowed) << c.name << ", step " << n;
      if (!step.allowed)
        EXPECT_EQ(charge.retry_after.count(), step.retry_after) << c.name << ", step " << n;
      ++n;
    }
  }
}

TEST(AccountQuota, ARefundGivesBackOnlyWithinItsWindow) {
  AccountQuota quota(1, 1000);
  const Clock::time_point start{1h};
  const auto first = quota.charge("a", 500, start);
  ASSERT_TRUE(first.allowed);
  quota.refund("a", 500, first);
  const auto second = quota.charge("a", 1000, start + 1s);  // the whole allowance is back
  ASSERT_TRUE(second.allowed);
  EXPECT_FALSE(quota.charge("a", 1, start + 2s).allowed);

  // A refund for a closed window changes nothing in the new one.
  const auto next = quota.charge("a", 1000, start + 61s);
  ASSERT_TRUE(next.allowed);
  quota.refund("a", 1000, second);
  EXPECT_FALSE(quota.charge("a", 1, start + 62s).allowed);
}

TEST(AccountQuota, AStoreRefusedForItsVersionGetsItsBytesBackButStaysCounted) {
  AccountQuota quota(2, 1000);
  const Clock::time_point start{1h};
  const auto refused = quota.charge("a", 800, start);
  ASSERT_TRUE(refused.allowed);
  quota.refund_bytes("a", 800, refused);
  ASSERT_TRUE(quota.charge("a", 1000, start + 1s).allowed);  // every byte is back
  EXPECT_FALSE(quota.charge("a", 0, start + 2s).allowed);    // both stores are used
}

}  // namespace
}  // namespace vondrel
