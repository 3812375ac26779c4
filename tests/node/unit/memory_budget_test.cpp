// The bound on bytes held for clients: reservations up to the limit, given
// back when they end, from many threads at once.
#include "limits/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vondrel {
namespace {

TEST(MemoryBudget, ReservesUpToTheLimitAndNoFurther) {
  MemoryBudget budget(100);
  auto first = budget.try_reserve(60);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(budget.try_reserve(41).has_value());  // 101: over
  auto second = budget.try_reserve(40);              // 100: exactly at the limit
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(budget.held(), 100u);
  EXPECT_FALSE(budget.try_reserve(1).has_value());
  EXPECT_TRUE(budget.try_reserve(0).has_value());
  EXPECT_FALSE(MemoryBudget(100).try_reserve(101).has_value());
  EXPECT_FALSE(budget.try_reserve(static_cast<std::size_t>(-1)).has_value());
}

TEST(MemoryBudget, GivesBytesBackOnceWhenAReservationEndsOrMoves) {
  MemoryBudget budget(100);
  {
    auto held = budget.try_reserve(70);
    ASSERT_TRUE(held.has_value());
    MemoryBudget::Reservation moved = std::move(*held);
    EXPECT_EQ(budget.held(), 70u);
    MemoryBudget::Reservation other;
    other = std::move(moved);
    EXPECT_EQ(other.bytes(), 70u);
    other.release();
    EXPECT_EQ(budget.held(), 0u);
    other.release();
    auto again = budget.try_reserve(30);
    other = std::move(*again);
    EXPECT_EQ(budget.held(), 30u);
  }
  EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudget, NeverHoldsMoreThanTheLimitAcrossThreads) {
  MemoryBudget budget(1000);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < 20000; ++n) {
        auto held = budget.try_reserve(300);
        if (budget.held() > budget.limit()) over = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace vondrel
