#pragma once

// The headless driver as a child process: commands go in as lines, every line it prints is
// kept, and tests wait for the lines they expect. A line that is not a JSON object fails the
// test that reads it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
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

class DriverProcess {
 public:
  using json = nlohmann::json;

  // The driver's engine is the stand-in the build copies to bin/engine.
  DriverProcess() : DriverProcess(driver_options()) {}
  // The driver with more arguments after its own (such as "--trust-ca FILE").
  explicit DriverProcess(const std::vector<std::string>& extra_args)
      : DriverProcess(driver_options(extra_args)) {}
  // Any program that answers as the driver does (the fixture's own tests use a script).
  explicit DriverProcess(const platform::SpawnOptions& options) {
    child_.emplace(std::move(platform::ChildProcess::spawn(options).value()));
    input_.emplace(std::move(*child_->take_stdin()));
    reader_ = std::thread([this, out = std::move(*child_->take_stdout())]() mutable {
      std::string pending;
      char buffer[8192];
      for (;;) {
        auto n = out.read(buffer);
        if (!n || *n == 0) return;
        pending.append(buffer, *n);
        for (size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
          // Kept raw and parsed on the test's thread, where a bad line can fail the test.
          std::lock_guard lock(mutex_);
          raw_.push_back(pending.substr(0, lf));
          changed_.notify_all();
        }
      }
    });
  }
  ~DriverProcess() {
    finish();
    if (reader_.joinable()) reader_.join();
  }
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  // Sends one command without waiting; answers its id.
  int send(const std::string& name, const json& args) {
    const int id = ++next_id_;
    EXPECT_TRUE(input_->write_all(json({{"id", id}, {"cmd", name}, {"args", args}}).dump() + "\n"));
    return id;
  }

  // Sends one command and waits for its answer line.
  json call(const std::string& name, const json& args) {
    const int id = send(name, args);
    json answer;
    wait_for([&](const json& l) {
      if (l.value("id", 0) != id) return false;
      answer = l;
      return true;
    });
    return answer;
  }

  // Waits (generously, returning as soon as it holds) for `count` matching lines.
  bool wait_for(const std::function<bool(const json&)>& match, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      parse_new_lines();
      return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), match)) >= count;
    });
  }

  // The lines read so far that are JSON objects; each other line has failed the test.
  std::vector<json> lines() {
    std::lock_guard lock(mutex_);
    parse_new_lines();
    return lines_;
  }

  // The lines as printed, for tests of the exact text.
  std::vector<std::string> raw_lines() {
    std::lock_guard lock(mutex_);
    return raw_;
  }

  // Ends the input; the driver shuts the engine down and exits. Nothing when it had to be killed.
  std::optional<platform::ExitStatus> finish() {
    if (!input_) return std::nullopt;
    input_->close();
    input_.reset();
    auto status = child_->wait_for(std::chrono::seconds(30));
    if (!status || !*status) {
      (void)child_->kill();
      return std::nullopt;
    }
    return **status;
  }

 private:
  static platform::SpawnOptions driver_options(const std::vector<std::string>& extra_args = {}) {
    const std::filesystem::path bin = std::filesystem::path(BRIVANE_BINARY_DIR) / "bin";
    platform::SpawnOptions options;
    options.program = (bin / "brivane-driver").string();
    options.args = {"--resource-dir", bin.string()};
    options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
    options.stderr_mode = platform::Stdio::Inherit;
    return options;
  }

  // Called with mutex_ held, on the test's thread.
  void parse_new_lines() {
    for (; parsed_ < raw_.size(); ++parsed_) {
      json line = json::parse(raw_[parsed_], nullptr, /*allow_exceptions=*/false);
      if (line.is_object()) {
        lines_.push_back(std::move(line));
      } else {
        ADD_FAILURE() << "the driver printed a line that is not a JSON object: " << raw_[parsed_];
      }
    }
  }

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
inline std::function<bool(const nlohmann::json&)> worker_message(const std::string& type) {
  return [type](const nlohmann::json& l) {
    return l.value("event", "") == "worker-message" && l["payload"]["type"] == type;
  };
}

}  // namespace brivane::testing
