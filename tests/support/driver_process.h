#pragma once

// The headless driver as a child process: commands go in as lines, every line it prints is
// kept, and tests wait for the lines they expect. A line that is not a JSON object fails the
// test that reads it.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace brivane::testing {

// A command's answer that says it was done with nothing to give back ({"ok": null}). A refusal
// fails with the answer, rather than reading as done (a missing "ok" read through operator[] is
// null too) or aborting the test program (read from a const answer).
inline ::testing::AssertionResult done(const nlohmann::json& answer) {
  if (answer.is_object() && answer.contains("ok") && answer["ok"].is_null())
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the command was not done: " << answer.dump();
}

class DriverProcess {
 public:
  using json = nlohmann::json;

  // The driver's engine is the stand-in the build copies to bin/engine.
  DriverProcess();
  // The driver with more arguments after its own (such as "--trust-ca FILE").
  explicit DriverProcess(const std::vector<std::string>& extra_args);
  // Any program that answers as the driver does (the fixture's own tests use a script).
  explicit DriverProcess(const platform::SpawnOptions& options);
  ~DriverProcess();
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  // Sends one command without waiting; answers its id.
  int send(const std::string& name, const json& args);
  // Sends one command and waits for its answer line.
  json call(const std::string& name, const json& args);
  // Waits (generously, returning as soon as it holds) for `count` matching lines.
  bool wait_for(const std::function<bool(const json&)>& match, std::size_t count = 1);
  // The lines read so far that are JSON objects; each other line has failed the test.
  std::vector<json> lines();
  // The lines as printed, for tests of the exact text.
  std::vector<std::string> raw_lines();
  // Ends the input; the driver shuts the engine down and exits. Nothing when it had to be killed.
  std::optional<platform::ExitStatus> finish();
  // Kills the driver (SIGKILL, no chance to clean up) and waits for it.
  std::optional<platform::ExitStatus> kill();
  pid_t pid() const { return child_->pid(); }

 private:
  // Called with mutex_ held, on the test's thread.
  void parse_new_lines();

  std::optional<platform::ChildProcess> child_;
  std::optional<platform::PipeWriter> input_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> raw_;
  std::size_t parsed_ = 0;
  std::vector<json> lines_;
  int next_id_ = 0;
};

// Matches a forwarded engine message of the given type.
std::function<bool(const nlohmann::json&)> worker_message(const std::string& type);

}  // namespace brivane::testing
