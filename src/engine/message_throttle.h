#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol.h"

namespace brivane {

// Thins the engine's frequent progress messages before any lock is taken: each kind passes at
// most once per its interval, messages that report completion always pass, and stage iteration
// messages never do. One per reader thread; it never delays, it only passes or drops.
struct WorkerMessageThrottle {
  std::string last_job_id;
  std::optional<Instant> progress_at;
  std::optional<Instant> tile_preview_at;
  std::optional<Instant> frame_started_at;
  std::optional<Instant> frame_progress_at;
  std::optional<Instant> frame_preview_at;
  std::optional<Instant> benchmark_progress_at;
};

// Lines of the engine's output that are not messages reach the page as warnings at most once per
// interval (a flood of them would otherwise become as many events); the lines in between are
// counted, and the next warning names their number. One per reader thread.
struct InvalidLineThrottle {
  std::optional<Instant> warned_at;
  uint64_t held = 0;
};
inline constexpr std::chrono::milliseconds kInvalidLineInterval{250};
// The warning's text for a line that is not a message, read at `now`; empty when the line is
// only counted.
std::string invalid_line_warning(InvalidLineThrottle& throttle, Instant now);
// At the end of the stream: the lines still counted, as a warning's text; empty when none.
std::string held_invalid_lines_warning(InvalidLineThrottle& throttle);

// The members of a message's data that the throttle reads, as the lenient field readers would
// read them from the whole value: a text member that is absent or not text is empty, a count
// that is not a non-negative integer is absent, and a repeated member counts by its last value.
struct ThrottleFields {
  std::string job_id;
  std::string phase;
  bool has_preview = false;  // jpeg_base64 is a text that is not empty
  std::optional<uint64_t> completed_tiles;
  std::optional<uint64_t> total_tiles;
  std::optional<uint64_t> frames_processed;
  std::optional<uint64_t> total_frames;
  std::optional<uint64_t> completed_frames;

  bool operator==(const ThrottleFields&) const = default;
};

// A message as the throttle sees it.
struct WorkerMessageFacts {
  std::string type;
  ThrottleFields data;

  bool operator==(const WorkerMessageFacts&) const = default;
};

// Reads the facts from one line without building the message's value. It accepts exactly the
// lines that worker_envelope_from_json accepts, so a line that fails here is invalid.
Result<WorkerMessageFacts> scan_worker_line(std::string_view line);
// The same, and `event_data` is set to the text of the line's data when it is already written
// as envelope_text would write it (compact, every object's members in ascending byte order,
// numbers and escapes in the writer's own form; "null" when the line gives no data), so the
// event can be made from the line without reading the data into a value. Otherwise it is empty.
Result<WorkerMessageFacts> scan_worker_line(std::string_view line, std::string_view& event_data);
// The same, into `facts`, which the reader keeps from line to line so that its texts keep their
// room: every fact is set from this line alone. False for a line that is invalid (`facts` is then
// unspecified).
bool scan_worker_line(std::string_view line, WorkerMessageFacts& facts,
                      std::string_view& event_data);
// The same facts from a message already read.
WorkerMessageFacts worker_message_facts(const WorkerEnvelope& envelope);

// What letting one message through changed in the throttle, so that a message the router then
// drops (a report on work that has ended) can be taken back and holds back nothing of the work
// the engine holds.
struct ThrottleUndo {
  // The whole state, when the message changed the job it follows.
  std::optional<WorkerMessageThrottle> before;
  // Otherwise the interval it used and what that held.
  std::optional<Instant>* slot = nullptr;
  std::optional<Instant> slot_before;
};

// True to hand the message on to the router, false to drop it. `now` is the reader's monotonic
// time for this message: when the read that brought it returned.
bool should_forward_worker_message(WorkerMessageThrottle& throttle, const WorkerMessageFacts& facts,
                                   Instant now);
// The same, and `undo` is set to take back what a message that passes changed.
bool should_forward_worker_message(WorkerMessageThrottle& throttle, const WorkerMessageFacts& facts,
                                   Instant now, ThrottleUndo& undo);
// Puts the throttle back as it was before the message `undo` was set for.
void take_back(WorkerMessageThrottle& throttle, ThrottleUndo& undo);
bool should_forward_worker_message(WorkerMessageThrottle& throttle, const WorkerEnvelope& envelope,
                                   Instant now);

}  // namespace brivane

namespace brivane::json {

template <>
struct Codec<ThrottleFields> {
  static constexpr std::string_view expected = "any valid JSON value";
  static bool read(Reader& r, ThrottleFields& out);
  static bool from_value(const nlohmann::json& v, ThrottleFields& out, std::string& error);
  static void write(Writer& w, const ThrottleFields& v);
};

}  // namespace brivane::json

namespace brivane {

// The envelope's own shape (object or array form, `data` optional), with only these fields kept.
constexpr auto json_record(json::Tag<WorkerMessageFacts>) {
  return json::record<WorkerMessageFacts>(
             "WorkerEnvelope", json::field("type", &WorkerMessageFacts::type),
             json::field("data", &WorkerMessageFacts::data).defaulted())
      .with_array_form();
}

}  // namespace brivane
