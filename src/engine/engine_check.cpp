#include "engine/engine_check.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "base/blocking_channel.h"
#include "base/line_splitter.h"
#include "base/text.h"
#include "base/utf8.h"
#include "engine/exit_text.h"
#include "engine/protocol.h"
#include "json/writer.h"
#include "platform/path_text.h"

namespace brivane {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kLongestWait{250};
constexpr milliseconds kStopPoll{250};
// What the engine left in its process group ends with it.
constexpr platform::GroupOnExit kEndGroup = platform::GroupOnExit::Kill;

// What the output reader hands the checking thread: an envelope or a failure text.
using ReaderMessage = std::variant<WorkerEnvelope, std::string>;

using ReaderChannel = BlockingChannel<ReaderMessage>;

void smoke_engine_stdout_reader(platform::PipeReader output, ReaderChannel& channel) {
  LineSplitter lines(kMaxEngineLineBytes);
  bool receiver_gone = false;
  auto on_line = [&](LineSplitter::Event event, std::string_view line) {
    if (receiver_gone) return;
    ReaderMessage message;
    if (event == LineSplitter::Event::Overlong) {
      message = fmt::format(
          "the inference engine sent an invalid JSON response: a line is longer "
          "than {} bytes",
          kMaxEngineLineBytes);
    } else if (auto envelope = worker_envelope_from_json(line)) {
      message = std::move(*envelope);
    } else if (!is_valid_utf8(line)) {
      // Checked only for a refused line: the reader accepts nothing that is not UTF-8.
      message = std::string(
          "could not read the inference engine response: stream did not contain valid UTF-8");
    } else {
      message = "the inference engine sent an invalid JSON response: " + envelope.error().text();
    }
    receiver_gone = !channel.push(std::move(message));
  };
  char buffer[kEngineReadBuffer];
  for (;;) {
    auto n = output.read(buffer);
    if (!n) {
      // A failed read is reported and reading goes on, as for any other unreadable line; a
      // pipe that keeps failing ends the reader.
      receiver_gone =
          receiver_gone ||
          !channel.push("could not read the inference engine response: " + n.error().text());
      break;
    }
    if (*n == 0) break;
    lines.feed(std::string_view(buffer, *n), on_line);
    if (receiver_gone) break;
  }
  if (!receiver_gone) lines.finish(on_line);
  channel.close_sending();
}

std::string smoke_engine_stderr_reader(platform::PipeReader errors) {
  StderrExcerpt excerpt;
  char buffer[kEngineReadBuffer];
  for (;;) {
    auto n = errors.read(buffer);
    if (!n || *n == 0) break;
    excerpt.feed(std::string_view(buffer, *n));
  }
  return excerpt.excerpt();
}

std::string whole_seconds(std::chrono::seconds s) {
  return std::to_string(s.count());
}

}  // namespace

std::optional<std::string> check_engine_compatibility(const EngineInfo& info) {
  if (!protocol_range_includes_ours(info.minimum_protocol_version, info.protocol_version))
    return protocol_mismatch_text(info.minimum_protocol_version, info.protocol_version);
  if (info.engine_id != kRequiredEngineId)
    return "unexpected bundled inference engine identity: " + info.engine_id;
  return std::nullopt;
}

std::chrono::seconds engine_stop_allowance(std::chrono::seconds timeout) {
  return std::chrono::seconds(std::clamp<std::chrono::seconds::rep>(timeout.count() / 10, 15, 120));
}

std::optional<std::string> write_engine_request(platform::PipeWriter& input,
                                                const nlohmann::json& request) {
  std::string line = json::dump(request);
  line.push_back('\n');
  if (auto written = input.write_all(line); !written)
    return "could not write to the bundled inference engine: " + written.error().text();
  return std::nullopt;
}

void StderrExcerpt::feed(std::string_view bytes) {
  if (invalid_) return;
  for (char byte : bytes) {
    pending_[pending_len_++] = byte;
    const std::string_view character(pending_, pending_len_);
    const Utf8Sequence seq = utf8_sequence(character);
    if (!seq.valid) {
      if (seq.cut_short) continue;  // the rest of the character comes in later bytes
      invalid_ = true;
      return;
    }
    std::size_t pos = 0;
    const char32_t c = decode_utf8(character, pos);
    pending_len_ = 0;
    take_char(c, character);
  }
}

void StderrExcerpt::take_char(char32_t c, std::string_view bytes) {
  if (is_unicode_whitespace(c)) {
    // Leading white space is never part of the text; trailing white space only once more
    // text follows it.
    if (!started_) return;
    white_tail_.append(bytes);
    if (white_tail_.size() > 8 * max_chars_ + 64) keep_last_chars(white_tail_);
    return;
  }
  started_ = true;
  body_.append(white_tail_);
  white_tail_.clear();
  body_.append(bytes);
  if (body_.size() > 8 * max_chars_ + 64) keep_last_chars(body_);
}

void StderrExcerpt::keep_last_chars(std::string& text) const {
  std::size_t count = 0;
  std::size_t pos = text.size();
  while (pos > 0 && count < max_chars_) {
    --pos;
    if (!is_utf8_continuation(static_cast<unsigned char>(text[pos]))) ++count;
  }
  text.erase(0, pos);
}

std::string StderrExcerpt::excerpt() const {
  // A character cut short at the end of the stream is not UTF-8 either.
  if (invalid_ || pending_len_ != 0) return {};
  std::string text = body_;
  keep_last_chars(text);
  return text;
}

std::string with_stderr_excerpt(std::string failure, std::string_view excerpt) {
  if (excerpt.empty()) return failure;
  return failure + ". Engine stderr: " + std::string(excerpt);
}

EngineCheckResult check_engine_executable(const std::filesystem::path& program,
                                          std::chrono::seconds timeout) {
  return check_engine_executable(program, timeout, engine_stop_allowance(timeout));
}

EngineCheckResult check_engine_executable(const std::filesystem::path& program,
                                          std::chrono::seconds timeout,
                                          std::chrono::seconds allowance) {
  return check_engine_executable(program, timeout, allowance, nullptr);
}

EngineCheckResult check_engine_executable(const std::filesystem::path& program,
                                          std::chrono::seconds timeout,
                                          const std::atomic<bool>& closing) {
  return check_engine_executable(program, timeout, engine_stop_allowance(timeout), &closing);
}

EngineCheckResult check_engine_executable(const std::filesystem::path& program,
                                          std::chrono::seconds timeout,
                                          std::chrono::seconds allowance,
                                          const std::atomic<bool>* closing) {
  const auto close_seen = [&] { return closing != nullptr && closing->load(); };
  // An engine that has gone must make the write fail, not end this process.
  platform::ignore_sigpipe();
  platform::SpawnOptions options;
  // A path without a folder would otherwise be looked up in PATH.
  options.program = program.has_parent_path() ? program.string() : "./" + program.string();
  options.env = {{"PYTHONUNBUFFERED", "1"}};
  options.end_with_parent = true;
  auto spawned = platform::ChildProcess::spawn(options);
  if (!spawned) {
    return std::unexpected("could not start the bundled inference engine at " +
                           platform::path_to_text(program) + ": " + spawned.error().text());
  }
  platform::ChildProcess child = std::move(*spawned);
  std::optional<platform::PipeWriter> input = child.take_stdin();
  std::optional<platform::PipeReader> output = child.take_stdout();
  std::optional<platform::PipeReader> errors = child.take_stderr();
  if (!input || !output || !errors) {
    return std::unexpected("could not start the bundled inference engine at " +
                           platform::path_to_text(program) + ": a standard stream was not piped");
  }

  // Once the engine has ended its pipes are read for a short while at most: a process it left
  // behind may hold them open.
  auto reads = std::make_shared<platform::ReadBound>();
  (void)output->keep_bound(reads);
  (void)errors->keep_bound(reads);
  ReaderChannel channel;
  std::thread stdout_thread;
  std::thread stderr_thread;
  std::string stderr_text;
  try {
    stdout_thread = std::thread(smoke_engine_stdout_reader, std::move(*output), std::ref(channel));
    stderr_thread = std::thread(
        [&stderr_text](platform::PipeReader e) {
          stderr_text = smoke_engine_stderr_reader(std::move(e));
        },
        std::move(*errors));
  } catch (const std::system_error& e) {
    // The child goes first, so a started reader reaches the end of its stream.
    (void)child.kill();
    (void)child.wait(kEndGroup);
    reads->end_reads_after(kEnginePipeDrain);
    if (stdout_thread.joinable()) stdout_thread.join();
    return std::unexpected("could not start the bundled inference engine at " +
                           platform::path_to_text(program) +
                           ": could not create a reader thread: " + e.what());
  }

  // Negotiation.
  const Clock::time_point deadline = Clock::now() + timeout;
  bool handshake_sent = false;
  std::optional<EngineCheckResult> outcome;
  while (!outcome) {
    if (close_seen()) {
      outcome = std::unexpected(std::string(kEngineCheckStopped));
      break;
    }
    auto polled = child.wait_for(milliseconds(0), kEndGroup);
    if (!polled) {
      outcome = std::unexpected("could not inspect the inference engine: " + polled.error().text());
      break;
    }
    if (*polled) {
      outcome = std::unexpected("the bundled inference engine " + exit_phrase(**polled) +
                                " before completing the handshake");
      break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      outcome = std::unexpected(
          "the bundled inference engine did not complete protocol "
          "negotiation within " +
          whole_seconds(timeout) + " seconds");
      break;
    }
    const auto remaining = std::chrono::ceil<milliseconds>(deadline - now);
    ReaderMessage message;
    switch (channel.pop_for(std::min(remaining, kLongestWait), message)) {
      case ReaderChannel::Wait::Nothing:
        continue;
      case ReaderChannel::Wait::Closed: {
        // An engine that ends closes its output a moment before its exit can be collected;
        // its exit status says more than the closed stream.
        auto ended = child.wait_for(std::min(remaining, kLongestWait), kEndGroup);
        if (ended && *ended) {
          outcome = std::unexpected("the bundled inference engine " + exit_phrase(**ended) +
                                    " before completing the handshake");
        } else {
          outcome = std::unexpected(
              std::string("the inference engine closed stdout before the handshake"));
        }
        continue;
      }
      case ReaderChannel::Wait::Item:
        break;
    }
    if (auto* failure = std::get_if<std::string>(&message)) {
      outcome = std::unexpected(std::move(*failure));
      continue;
    }
    const WorkerEnvelope& envelope = std::get<WorkerEnvelope>(message);
    if (envelope.type == "worker_ready") {
      if (handshake_sent) continue;
      if (auto failed = write_engine_request(*input, handshake_request())) {
        outcome = std::unexpected(std::move(*failed));
        continue;
      }
      handshake_sent = true;
    } else if (envelope.type == "protocol_error") {
      const nlohmann::json& data = envelope.data;
      auto text = data.is_object() ? data.find("message") : data.end();
      if (data.is_object() && text != data.end() && text->is_string()) {
        outcome = std::unexpected(text->get<std::string>());
      } else {
        outcome = std::unexpected(
            std::string("the bundled inference engine rejected the protocol handshake"));
      }
    } else if (envelope.type == "engine_info") {
      if (!handshake_sent) {
        outcome = std::unexpected(
            std::string("the inference engine answered before receiving a handshake request"));
        continue;
      }
      auto info = json::from_value<EngineInfo>(envelope.data);
      if (!info) {
        outcome = std::unexpected("the engine_info response was invalid: " + info.error().text());
      } else if (auto incompatible = check_engine_compatibility(*info)) {
        outcome = std::unexpected(std::move(*incompatible));
      } else {
        outcome = std::move(*info);
      }
    }
  }

  // Stopping, whatever the outcome: the engine always gets shutdown_request and the end of its
  // input before it is waited for.
  std::optional<std::string> shutdown_failure =
      write_engine_request(*input, worker_request("shutdown_request"));
  input->close();
  Clock::time_point stop_deadline = Clock::now() + allowance;
  std::expected<platform::ExitStatus, std::string> stopped;
  // The close waits for nothing: an engine that does not take its shutdown request at once is
  // killed.
  bool closed = false;
  for (;;) {
    if (!closed && close_seen()) {
      closed = true;
      stop_deadline = std::min(stop_deadline, Clock::now() + kEngineCheckCloseGrace);
    }
    auto polled = child.wait_for(milliseconds(0), kEndGroup);
    if (!polled) {
      stopped = std::unexpected("could not inspect the inference engine: " + polled.error().text());
      break;
    }
    if (*polled) {
      stopped = **polled;
      break;
    }
    if (Clock::now() >= stop_deadline) {
      (void)child.kill();
      (void)child.wait(kEndGroup);
      stopped = std::unexpected(closed ? std::string(kEngineCheckStopped)
                                       : "the bundled inference engine did not stop within " +
                                             whole_seconds(allowance) + " seconds");
      break;
    }
    // Sleeps the pause, or less when the engine ends meanwhile.
    (void)child.wait_for(
        std::min(kStopPoll, std::chrono::ceil<milliseconds>(stop_deadline - Clock::now())),
        kEndGroup);
  }

  // Collecting. Nothing more is looked at, so the output reader may stop at its next line
  // instead of queueing whatever a stopped engine left in its pipe.
  channel.close_receiving();
  reads->end_reads_after(kEnginePipeDrain);
  stdout_thread.join();
  stderr_thread.join();

  EngineCheckResult result = std::move(*outcome);
  // A close met while the engine was stopping ends the check all the same: nothing may go on
  // from it once the program is closing.
  if (result && closed) result = std::unexpected(std::string(kEngineCheckStopped));
  if (result) {
    if (shutdown_failure) {
      result = std::unexpected(std::move(*shutdown_failure));
    } else if (!stopped) {
      result = std::unexpected(std::move(stopped.error()));
    } else if (!stopped->success()) {
      result = std::unexpected("the bundled inference engine " + exit_phrase(*stopped) +
                               " after the handshake");
    }
  }
  if (!result) return std::unexpected(with_stderr_excerpt(std::move(result.error()), stderr_text));
  return result;
}

}  // namespace brivane
