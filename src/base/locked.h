#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "base/app_error.h"

namespace brivane {

inline constexpr const char* kPoisonedLockMessage = "internal state lock was poisoned";

template <class T>
class Locked;

// Access to a Locked<T>'s value. A guard released while an exception unwinds past it poisons
// the lock, because the value may have been left half-changed.
template <class T>
class LockGuard {
 public:
  LockGuard(LockGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        lock_(std::move(other.lock_)),
        exceptions_at_entry_(other.exceptions_at_entry_) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  LockGuard& operator=(LockGuard&&) = delete;
  ~LockGuard() {
    if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
  }

  T& operator*() const { return owner_->value_; }
  T* operator->() const { return &owner_->value_; }

 private:
  friend class Locked<T>;
  LockGuard(Locked<T>* owner, std::unique_lock<std::mutex> lock)
      : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

  Locked<T>* owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

// A value reachable only through its lock. Not copyable or movable: the lock owns the data.
template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Waits for the lock; a poisoned lock is released at once and reported as a Config error.
  Result<LockGuard<T>> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_) return fail(AppError::config(kPoisonedLockMessage));
    return LockGuard<T>(this, std::move(held));
  }

  bool is_poisoned() {
    std::lock_guard<std::mutex> held(mutex_);
    return poisoned_;
  }

 private:
  friend class LockGuard<T>;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

template <class T>
Result<LockGuard<T>> lock_state(Locked<T>& part) {
  return part.lock();
}

// A lock that guards no data, only a sequence of steps.
struct Nothing {};
using PlainLock = Locked<Nothing>;

}  // namespace brivane
