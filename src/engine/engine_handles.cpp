#include "engine/engine_handles.h"

namespace brivane {

bool RequestChannel::push(std::string text) {
  std::lock_guard lock(mutex_);
  if (receiving_closed_) return false;
  queue_.push_back(std::move(text));
  ready_.notify_one();
  return true;
}

std::optional<std::string> RequestChannel::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !queue_.empty() || sending_closed_; });
  if (queue_.empty()) return std::nullopt;
  std::string text = std::move(queue_.front());
  queue_.pop_front();
  return text;
}

std::optional<std::string> RequestChannel::try_pop() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  std::string text = std::move(queue_.front());
  queue_.pop_front();
  return text;
}

void RequestChannel::close_sending() {
  std::lock_guard lock(mutex_);
  sending_closed_ = true;
  ready_.notify_one();
}

void RequestChannel::close_receiving() {
  std::lock_guard lock(mutex_);
  receiving_closed_ = true;
  queue_.clear();
}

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
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

}  // namespace brivane
