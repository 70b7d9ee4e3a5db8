#pragma once

// The engine's line protocol: one JSON envelope a line in both directions, fire-and-forget.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_error.h"
#include "json/record.h"

namespace brivane {

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr std::string_view kClientName = "Brivane";

// No preview or probe answer comes near this; a longer line is treated as a protocol error, so
// a misbehaving engine cannot make the reader hold an unbounded line.
inline constexpr std::size_t kMaxEngineLineBytes = std::size_t{64} << 20;
// Both engine readers read their pipes through buffers of this size.
inline constexpr std::size_t kEngineReadBuffer = 8 * 1024;

// Every protocol line, and (as envelope_text) the payload of the "worker-message" event.
struct WorkerEnvelope {
  std::string type;
  nlohmann::json data;  // null when the line gave none

  bool operator==(const WorkerEnvelope&) const = default;
};

constexpr auto json_record(json::Tag<WorkerEnvelope>) {
  return json::record<WorkerEnvelope>("WorkerEnvelope", json::field("type", &WorkerEnvelope::type),
                                      json::field("data", &WorkerEnvelope::data).defaulted())
      .with_array_form();
}

// One line (without its line end) as an envelope: an object by member name (`type` a string,
// `data` anything, other members skipped, either of the two repeated is an error) or an array
// [type, data?]. The error's text is only for diagnostics.
Result<WorkerEnvelope> worker_envelope_from_json(std::string_view line);

// The wire form of a request: compact, every object's members in ascending byte order, no line
// end (the writer adds it). Fails with a Json error when a text in it is not UTF-8.
Result<std::string> worker_request_text(const nlohmann::json& request);

// {"type": type, "data": data} as a generic value.
nlohmann::json worker_request(std::string_view type,
                              nlohmann::json data = nlohmann::json::object());
nlohmann::json handshake_request();
// The event payload for an envelope as compact JSON text: `type` first, then `data` (whose
// objects have their members in ascending byte order).
std::string envelope_text(const WorkerEnvelope& envelope);
// What the page is told about a line that is not an envelope.
WorkerEnvelope invalid_response_warning();

// "inference protocol mismatch: app 1, engine MIN–MAX".
std::string protocol_mismatch_text(uint32_t minimum, uint32_t maximum);
bool protocol_range_includes_ours(uint32_t minimum, uint32_t maximum);

// Lenient readers of a message's data: a data that is not an object, or a member that is absent
// or of another kind, reads as 0, 0.0, empty text or false.
double read_f64_field(const nlohmann::json& data, std::string_view name);
uint64_t read_u64_field(const nlohmann::json& data, std::string_view name);
std::string read_text_field(const nlohmann::json& data, std::string_view name);
// Both members non-negative integers, `total` not 0 and `done` at least `total`.
bool counts_reached(const nlohmann::json& data, std::string_view done, std::string_view total);

using Instant = std::chrono::steady_clock::time_point;

// Passes (and remembers `now`) when the slot is empty, when at least `interval` (below one
// second) has gone by since the remembered instant, or when forced; otherwise leaves the slot.
bool pass_interval(std::optional<Instant>& slot, Instant now, bool force,
                   std::chrono::nanoseconds interval);

// Splits a byte stream into lines at LF, removing one CR before it. A line longer than the cap
// is reported once as over-long and its bytes are dropped up to its line feed.
class LineSplitter {
 public:
  enum class Event : uint8_t { Line, Overlong };

  explicit LineSplitter(std::size_t max_line = kMaxEngineLineBytes) : max_line_(max_line) {}

  // Calls on_line(Event, line) for every line the chunk completes, in order.
  template <class OnLine>
  void feed(std::string_view chunk, OnLine&& on_line) {
    std::size_t pos = 0;
    while (pos < chunk.size()) {
      const std::size_t lf = chunk.find('\n', pos);
      const std::string_view piece =
          chunk.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
      if (lf != std::string_view::npos && partial_.empty() && !overflow_ &&
          piece.size() <= max_line_) {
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
    if (overflow_) {
      overflow_ = false;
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
  void take(std::string_view piece) {
    if (overflow_) return;
    if (partial_.size() + piece.size() > max_line_) {
      overflow_ = true;
      std::string().swap(partial_);
      return;
    }
    partial_.append(piece);
  }
  template <class OnLine>
  void complete(OnLine& on_line) {
    if (overflow_) {
      overflow_ = false;
      on_line(Event::Overlong, std::string_view());
      return;
    }
    on_line(Event::Line, strip_cr(partial_));
    partial_.clear();
  }

  std::size_t max_line_;
  std::string partial_;
  bool overflow_ = false;
};

}  // namespace brivane
