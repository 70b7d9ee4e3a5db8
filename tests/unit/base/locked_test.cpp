/*
 * Checks a value that can be reached only through a lock guard. lock_state returns a Result, so
 * callers dereference twice: once for the guard and once for the value. An exception that unwinds
 * through a held guard poisons that lock for good, while a guard both taken and released during
 * unwinding leaves it usable.
 */
#include "base/locked.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brivane {
namespace {

TEST(LockedTest, GuardGivesAccessAndReleases) {
  Locked<std::vector<int>> part;
  {
    auto guard = lock_state(part);
    ASSERT_TRUE(guard.has_value());
    (*guard)->push_back(7);
  }
  auto again = lock_state(part);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((**again).size(), 1u);
}

TEST(LockedTest, GuardReleasedDuringUnwindingPoisonsTheLock) {
  Locked<int> part(1);
  Locked<int> other(2);
  EXPECT_THROW(
      {
        auto guard = lock_state(part);
        **guard = 5;
        throw std::runtime_error("body failed half-way");
      },
      std::runtime_error);

  // The second attempt shows that a refused lock does not clear the poison.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto guard = lock_state(part);
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error(), AppError::config("internal state lock was poisoned"));
  }
  // Other parts keep working.
  EXPECT_TRUE(lock_state(other).has_value());
}

TEST(LockedTest, GuardTakenWhileAnExceptionIsInFlightDoesNotPoison) {
  // A destructor that locks during unwinding (a clean-up step) must not poison anything.
  Locked<int> part(0);
  // The destructor runs after the throw, so its guard is taken and dropped with the exception
  // still in flight. The 9 read at the end proves that the write took place.
  struct Cleanup {
    Locked<int>& part;
    ~Cleanup() {
      auto guard = lock_state(part);
      if (guard) **guard = 9;
    }
  };
  EXPECT_THROW(
      {
        Cleanup cleanup{part};
        throw std::runtime_error("x");
      },
      std::runtime_error);
  auto guard = lock_state(part);
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, 9);
}

TEST(LockedTest, ExcludesConcurrentWriters) {
  Locked<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto guard = lock_state(counter);
        ++**guard;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 10000 increments; a lost update would leave less. The joins come first so that
  // the count is final.
  EXPECT_EQ(**lock_state(counter), 40000);
}

}  // namespace
}  // namespace brivane
