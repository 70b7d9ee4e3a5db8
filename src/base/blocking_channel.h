#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace brivane {

// An unbounded first-in-first-out queue between threads: one sending end, one receiver. Each
// end closes once: after the sender closes, the receiver takes what is queued and then learns
// the channel is closed; after the receiver closes, sends fail and what is queued is dropped.
template <class T>
class BlockingChannel {
 public:
  // False once the receiver has gone.
  bool push(T item) {
    std::lock_guard lock(mutex_);
    if (receiving_closed_) return false;
    queue_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }

  // Waits for the next item; none once the sending end has gone and the queue is empty.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || sending_closed_; });
    return take_locked();
  }

  // The next item if one is queued, without waiting.
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return take_locked();
  }

  enum class Wait : std::uint8_t { Item, Nothing, Closed };
  // Waits at most `timeout` for the next item.
  Wait pop_for(std::chrono::milliseconds timeout, T& out) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || sending_closed_; });
    if (auto item = take_locked()) {
      out = std::move(*item);
      return Wait::Item;
    }
    return sending_closed_ ? Wait::Closed : Wait::Nothing;
  }

  void close_sending() {
    std::lock_guard lock(mutex_);
    sending_closed_ = true;
    ready_.notify_one();
  }

  void close_receiving() {
    std::lock_guard lock(mutex_);
    receiving_closed_ = true;
    queue_.clear();
  }

 private:
  std::optional<T> take_locked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> item(std::move(queue_.front()));
    queue_.pop_front();
    return item;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool sending_closed_ = false;
  bool receiving_closed_ = false;
};

}  // namespace brivane
