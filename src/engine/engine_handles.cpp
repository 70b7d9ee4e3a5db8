/*
 * Feeds request lines to one engine process and counts the client's threads; one mutex and one
 * condition variable serve both the wait for zero threads and the interruptible sleeps.
 */
#include "engine/engine_handles.h"

namespace brivane {

Status EngineInput::send(std::string text) {
  if (!channel_->push(std::move(text)))
    return fail(AppError::worker("the inference engine connection closed"));
  return {};
}

void WorkerThreads::add() {
  std::lock_guard lock(mutex_);
  ++live_;
}

void WorkerThreads::done() {
  std::lock_guard lock(mutex_);
  --live_;
  changed_.notify_all();
}

bool WorkerThreads::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return live_ == 0; });
}

bool WorkerThreads::sleep_unless(std::chrono::milliseconds duration,
                                 const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, duration, [&] { return stop.load(); });
}

void WorkerThreads::wake_all() {
  // A flag set before this call cannot slip between a sleeper's check and its wait, since the
  // check runs under this mutex.
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

}  // namespace brivane
