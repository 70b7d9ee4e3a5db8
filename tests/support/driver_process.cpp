/*
 * Runs a child process and talks to it in JSON lines over its stdin and stdout. A reader thread
 * splits the output into raw lines under a mutex and signals a condition variable; the test's
 * thread parses them when it waits or asks for the lines. A call is a send followed by a wait for
 * the line with the same id. Closing the input asks the child to end, which also ends the reader.
 */
#include "support/driver_process.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

namespace brivane::testing {

namespace {

platform::SpawnOptions driver_options(const std::vector<std::string>& extra_args = {}) {
  const std::filesystem::path bin = std::filesystem::path(BRIVANE_BINARY_DIR) / "bin";
  platform::SpawnOptions options;
  options.program = (bin / "brivane-driver").string();
  options.args = {"--resource-dir", bin.string()};
  options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
  options.stderr_mode = platform::Stdio::Inherit;
  return options;
}

}  // namespace

DriverProcess::DriverProcess() : DriverProcess(driver_options()) {}

DriverProcess::DriverProcess(const std::vector<std::string>& extra_args)
    : DriverProcess(driver_options(extra_args)) {}

DriverProcess::DriverProcess(const platform::SpawnOptions& options) {
  child_.emplace(std::move(platform::ChildProcess::spawn(options).value()));
  input_.emplace(std::move(*child_->take_stdin()));
  reader_ = std::thread([this, out = std::move(*child_->take_stdout())]() mutable {
    std::string pending;
    char buffer[8192];
    for (;;) {
      auto n = out.read(buffer);
      if (!n || *n == 0) return;
      pending.append(buffer, *n);
      // One read may hold several lines or part of one: "a\nb\nc" stores a and b and keeps c for
      // the next read.
      for (size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
        // Kept raw and parsed on the test's thread, where a bad line can fail the test.
        std::lock_guard lock(mutex_);
        raw_.push_back(pending.substr(0, lf));
        changed_.notify_all();
      }
    }
  });
}

// The child must end first: that closes its stdout, the read returns nothing more and the join can
// finish.
DriverProcess::~DriverProcess() {
  finish();
  if (reader_.joinable()) reader_.join();
}

int DriverProcess::send(const std::string& name, const json& args) {
  const int id = ++next_id_;
  EXPECT_TRUE(input_->write_all(json({{"id", id}, {"cmd", name}, {"args", args}}).dump() + "\n"));
  return id;
}

DriverProcess::json DriverProcess::call(const std::string& name, const json& args) {
  const int id = send(name, args);
  json answer;
  // Ids start at 1, so a line without an id reads as 0 and matches no command. After a timeout the
  // answer stays null.
  wait_for([&](const json& l) {
    if (l.value("id", 0) != id) return false;
    answer = l;
    return true;
  });
  return answer;
}

bool DriverProcess::wait_for(const std::function<bool(const json&)>& match, std::size_t count) {
  std::unique_lock lock(mutex_);
  // Lines that came before the wait count too, so waiting for a second message of one kind needs a
  // count of 2. The match runs with the mutex held and must not call back into this object.
  return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
    parse_new_lines();
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), match)) >= count;
  });
}

std::vector<DriverProcess::json> DriverProcess::lines() {
  std::lock_guard lock(mutex_);
  parse_new_lines();
  return lines_;
}

std::vector<std::string> DriverProcess::raw_lines() {
  std::lock_guard lock(mutex_);
  return raw_;
}

std::optional<platform::ExitStatus> DriverProcess::finish() {
  // Already finished or killed, so the destructor's call does nothing.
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

std::optional<platform::ExitStatus> DriverProcess::kill() {
  EXPECT_TRUE(child_->kill().has_value());
  auto status = child_->wait();
  input_.reset();
  if (!status) return std::nullopt;
  return *status;
}

void DriverProcess::parse_new_lines() {
  for (; parsed_ < raw_.size(); ++parsed_) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object.
    json line = json::parse(raw_[parsed_], nullptr, /*allow_exceptions=*/false);
    if (line.is_object()) {
      lines_.push_back(std::move(line));
    } else {
      ADD_FAILURE() << "the driver printed a line that is not a JSON object: " << raw_[parsed_];
    }
  }
}

std::function<bool(const nlohmann::json&)> worker_message(const std::string& type) {
  return [type](const nlohmann::json& l) {
    return l.value("event", "") == "worker-message" && l["payload"]["type"] == type;
  };
}

}  // namespace brivane::testing
