#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brivane {

// Splits a byte stream into lines at LF, removing one CR before it. A line longer than the cap,
// counted without its ending (LF or CR LF), is reported once as over-long and its bytes are
// dropped up to its line feed.
class LineSplitter {
 public:
  enum class Event : uint8_t { Line, Overlong };

  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // Shown every byte of a line from the moment it is over the cap up to its line feed (a CR
  // before it included), in order, so that what the line was can be learnt without keeping it.
  void watch_overlong(std::function<void(std::string_view)> watcher) {
    watcher_ = std::move(watcher);
  }
  // Text since the last line feed: at the end of the stream, a line that was cut short.
  bool holds_partial_line() const { return overflow_ || !partial_.empty(); }

  // Calls on_line(Event, line) for every line the chunk completes, in order.
  template <class OnLine>
  void feed(std::string_view chunk, OnLine&& on_line) {
    std::size_t pos = 0;
    while (pos < chunk.size()) {
      const std::size_t lf = chunk.find('\n', pos);
      const std::string_view piece =
          chunk.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
      if (lf != std::string_view::npos && partial_.empty() && !overflow_ &&
          strip_cr(piece).size() <= max_line_) {
        // The whole line lies in this chunk: no copy.
        on_line(Event::Line, strip_cr(piece));
      } else {
        take(piece);
        if (lf == std::string_view::npos) break;
        complete(on_line);
      }
      pos = lf + 1;
    }
  }

  // At the end of the stream: a last line without a line feed still counts.
  template <class OnLine>
  void finish(OnLine&& on_line) {
    // Without a line feed a last CR is part of the line.
    if (overflow_ || partial_.size() > max_line_) {
      if (!overflow_) watch(partial_);
      overflow_ = false;
      std::string().swap(partial_);
      on_line(Event::Overlong, std::string_view());
    } else if (!partial_.empty()) {
      std::string last = std::move(partial_);
      partial_.clear();
      on_line(Event::Line, std::string_view(last));
    }
  }

 private:
  static std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  void watch(std::string_view bytes) {
    if (watcher_ && !bytes.empty()) watcher_(bytes);
  }
  void take(std::string_view piece) {
    if (overflow_) return watch(piece);
    // One byte more than the cap may still be the CR of the line's ending.
    if (partial_.size() + piece.size() > max_line_ + 1) {
      overflow_ = true;
      watch(partial_);
      watch(piece);
      std::string().swap(partial_);
      return;
    }
    partial_.append(piece);
  }
  template <class OnLine>
  void complete(OnLine& on_line) {
    if (overflow_ || strip_cr(partial_).size() > max_line_) {
      if (!overflow_) watch(partial_);
      overflow_ = false;
      std::string().swap(partial_);
      on_line(Event::Overlong, std::string_view());
      return;
    }
    on_line(Event::Line, strip_cr(partial_));
    partial_.clear();
  }

  std::size_t max_line_;
  std::string partial_;
  bool overflow_ = false;
  std::function<void(std::string_view)> watcher_;
};

}  // namespace brivane
