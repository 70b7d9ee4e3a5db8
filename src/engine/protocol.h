#pragma once

// The engine's line protocol: one JSON envelope a line in both directions, fire-and-forget.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.h"
#include "json/record.h"

namespace brivane {

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr std::string_view kClientName = "Brivane";

// No preview or probe answer comes near this; a longer line is treated as a protocol error, so
// a misbehaving engine cannot make the reader hold an unbounded line.
inline constexpr std::size_t kMaxEngineLineBytes = std::size_t{64} << 20;
// Once an engine has ended, what is left in its pipes is read for at most this long: a process
// it left behind may hold them open without end.
inline constexpr std::chrono::milliseconds kEnginePipeDrain{2000};
// The engine check and the error drain read their pipes through buffers of this size.
inline constexpr std::size_t kEngineReadBuffer = 8 * 1024;
// The worker's output reader takes what a full pipe holds (64 KiB on Linux) in one read: when the
// engine writes faster than its lines are handled, each read is one system call and one wake-up
// of the engine instead of eight. A read still returns as soon as any bytes are there, so a line
// written alone is handled as soon as before.
inline constexpr std::size_t kEngineOutputReadBuffer = 64 * 1024;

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

// What can still be learnt from a line that worker_envelope_from_json refused: its `type` and its
// data's `job_id` and `media_path`, each empty when it cannot be read. Containers of any depth
// are passed over, so a message refused only for its nesting is still known by its type, and an
// escape of half a surrogate pair (what many writers make of a byte that is not UTF-8) reads as
// U+FFFD, so a message refused for one in another member is known too.
struct EnvelopeHead {
  std::string type;
  std::string job_id;
  std::string media_path;

  bool operator==(const EnvelopeHead&) const = default;
};
EnvelopeHead read_envelope_head(std::string_view line);

// The same facts from a line too long to be kept, shown piece by piece as it streams past: the
// envelope's `type` and its data's `job_id` and `media_path` wherever they stand in it (in the
// engine's sorted form `type` comes last, and a probe answer's preview before its path). Nothing
// but those texts is kept, however long or deep the line.
class EnvelopeHeadScanner {
 public:
  void feed(std::string_view bytes);
  // What the bytes so far held; a text cut off, longer than a path can be or not UTF-8 reads
  // empty.
  EnvelopeHead head() const;

 private:
  // One of the two outer containers (the envelope and its data).
  struct Level {
    bool object = false;
    bool expect_key = true;
    bool data = false;
    std::string key;
    uint32_t index = 0;
  };
  enum class Slot : uint8_t { None, Key, Type, JobId, MediaPath };
  void begin_string();
  void end_string();

  std::vector<Level> levels_;
  uint64_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  Slot slot_ = Slot::None;
  // The raw text (escapes as written) of the string being kept.
  std::string text_;
  bool too_long_ = false;
  std::string type_, job_id_, media_path_;
};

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
// The same payload, into `out` (emptied first), for a message whose data is already JSON text in
// the writer's own form. A reader that keeps `out` makes its events without an allocation each.
void write_envelope_text(std::string& out, std::string_view type, std::string_view data_json);
// What the page is told about a line that is not an envelope; `message` says it otherwise (when
// it also counts the lines that were not told one by one).
WorkerEnvelope invalid_response_warning();
WorkerEnvelope invalid_response_warning(std::string message);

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

}  // namespace brivane
