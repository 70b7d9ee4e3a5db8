/*
 * Reads the time through one process-wide, replaceable function guarded by a mutex.
 */
#include "base/clock.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace brivane {
namespace {
std::mutex clock_mutex;
std::function<int64_t()> clock_override;
}  // namespace

int64_t unix_millis() {
  {
    std::lock_guard<std::mutex> held(clock_mutex);
    // Runs with the mutex held, so the replacement must not itself call unix_millis or create a
    // ScopedClock.
    if (clock_override) return clock_override();
  }
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

ScopedClock::ScopedClock(std::function<int64_t()> now) {
  std::lock_guard<std::mutex> held(clock_mutex);
  previous_ = std::exchange(clock_override, std::move(now));
}

ScopedClock::~ScopedClock() {
  std::lock_guard<std::mutex> held(clock_mutex);
  // Nested replacements must end in reverse order.
  clock_override = std::move(previous_);
}

}  // namespace brivane
