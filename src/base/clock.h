#pragma once

#include <cstdint>
#include <functional>

namespace brivane {

// Milliseconds since the Unix epoch, from the system clock unless a test replaced it.
int64_t unix_millis();

// Replaces the clock for the lifetime of the object (tests only); not nestable across threads.
class ScopedClock {
 public:
  explicit ScopedClock(std::function<int64_t()> now);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::function<int64_t()> previous_;
};

}  // namespace brivane
