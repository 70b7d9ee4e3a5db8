#pragma once

// Helpers for tests that run the stand-in engine.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_handles.h"
#include "platform/process.h"
#include "support/scoped_env.h"

namespace brivane::testing {

// The read end of a pipe that holds `bytes` (at most a pipe buffer's worth) and then ends.
inline platform::PipeReader pipe_holding(const std::string& bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  platform::PipeWriter writer{platform::UniqueFd(fds[1])};
  if (!writer.write_all(bytes)) std::abort();
  return platform::PipeReader(platform::UniqueFd(fds[0]));
}

inline std::filesystem::path fake_engine_path() {
  return std::filesystem::path(BRIVANE_BINARY_DIR) / "bin" / "fake-engine";
}

// The folder whose engine/brivane-worker is the stand-in engine.
inline std::filesystem::path fake_engine_resource_dir() {
  return std::filesystem::path(BRIVANE_BINARY_DIR) / "bin";
}

// Engine timings short enough for tests; a test that must not be cut short by the cancel
// deadline passes a longer one.
inline EngineTimings fast_timings(
    std::chrono::milliseconds cancel_deadline = std::chrono::milliseconds(300)) {
  EngineTimings t;
  t.poll_interval = std::chrono::milliseconds(20);
  t.cancel_deadline = cancel_deadline;
  t.restart_unit = std::chrono::milliseconds(100);
  t.shutdown_grace = std::chrono::milliseconds(200);
  // The stand-in engine leaves no process behind to hold its pipes, so its output ends with it;
  // a loaded machine may still take long to handle the last lines it wrote.
  t.last_words_drain = std::chrono::seconds(30);
  t.last_words_grace = std::chrono::seconds(30);
  return t;
}

// Polls until the condition holds; generous, because a loaded CI machine may be slow, but it
// returns as soon as the condition holds.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What the stand-in engine wrote to BRIVANE_FAKE_ENGINE_LOG: its starts (monotonic time) and
// every line it received.
struct EngineLog {
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::vector<std::string> received;
};

inline EngineLog read_engine_log(const std::filesystem::path& path) {
  EngineLog log;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("started ", 0) == 0) {
      const auto ns = std::stoll(line.substr(line.rfind(' ') + 1));
      log.starts.emplace_back(std::chrono::nanoseconds(ns));
    } else {
      log.received.push_back(line);
    }
  }
  return log;
}

}  // namespace brivane::testing
