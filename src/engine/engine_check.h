#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine_records.h"
#include "platform/process.h"

namespace brivane {

// The only engine identity the check accepts.
inline constexpr std::string_view kRequiredEngineId = "brivane.pytorch-spandrel";
// How much of the engine's standard error a failure text quotes, in characters.
inline constexpr std::size_t kStderrExcerptChars = 2000;

// The engine's description, or one failure text.
using EngineCheckResult = std::expected<EngineInfo, std::string>;

// Starts the engine at `program` as a private child, performs the handshake, checks the
// description, asks the engine to shut down and waits for it (terminating it after the stop
// allowance). Blocks; leaves no process or thread behind.
EngineCheckResult check_engine_executable(const std::filesystem::path& program,
                                          std::chrono::seconds timeout);
// The same with the stop allowance given (tests shorten it).
EngineCheckResult check_engine_executable(const std::filesystem::path& program,
                                          std::chrono::seconds timeout,
                                          std::chrono::seconds stop_allowance);

// The failure of a check that the program's close ended.
inline constexpr std::string_view kEngineCheckStopped =
    "the bundled inference engine check was stopped: Brivane is closing";
// How long an engine whose check the close ended is given to take its shutdown request before it
// is killed.
inline constexpr std::chrono::seconds kEngineCheckCloseGrace{2};
// The same, ended by `closing` (the program's close, which waits for nothing it started): once
// it is seen, within a fraction of a second, the engine gets its shutdown request and
// kEngineCheckCloseGrace before it is killed, and the check fails with kEngineCheckStopped
// whatever the engine answered.
EngineCheckResult check_engine_executable(const std::filesystem::path& program,
                                          std::chrono::seconds timeout,
                                          const std::atomic<bool>& closing);
EngineCheckResult check_engine_executable(const std::filesystem::path& program,
                                          std::chrono::seconds timeout,
                                          std::chrono::seconds stop_allowance,
                                          const std::atomic<bool>* closing);

// The protocol range first, then the identity; the failure text, or none when both pass.
std::optional<std::string> check_engine_compatibility(const EngineInfo& info);

// How long a stopping engine is given: a tenth of the time-out, at least 15 and at most 120 s.
std::chrono::seconds engine_stop_allowance(std::chrono::seconds timeout);

// Writes the request as one compact line; "could not write to the bundled inference engine:
// ERROR" when that fails.
std::optional<std::string> write_engine_request(platform::PipeWriter& input,
                                                const nlohmann::json& request);

// Keeps, from a stream of any length, only what a failure text quotes: the last characters of
// the stream with white space around it trimmed. Output that is not UTF-8 quotes nothing.
class StderrExcerpt {
 public:
  explicit StderrExcerpt(std::size_t max_chars = kStderrExcerptChars) : max_chars_(max_chars) {}
  void feed(std::string_view bytes);
  // The trimmed text's last `max_chars` characters; empty for output that was not UTF-8.
  std::string excerpt() const;

 private:
  void take_char(char32_t c, std::string_view bytes);
  void keep_last_chars(std::string& text) const;

  std::size_t max_chars_;
  std::string body_;        // from the first non-space character to the last one seen
  std::string white_tail_;  // white space after the last non-space character
  bool started_ = false;
  bool invalid_ = false;
  // The bytes of the character being decoded.
  char pending_[4] = {};
  std::size_t pending_len_ = 0;
};

// "FAILURE. Engine stderr: EXCERPT", or the failure alone when the excerpt is empty.
std::string with_stderr_excerpt(std::string failure, std::string_view excerpt);

}  // namespace brivane
