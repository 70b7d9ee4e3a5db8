#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app_handle.h"
#include "json/reader.h"
#include "json/writer.h"

namespace brivane::testing {

// An application handle that records, as JSON lines, what the window would have done:
// {"event": NAME, "payload": VALUE}, {"menu": VALUE}, {"open": TARGET},
// {"notify": {"title": ..., "body": ...}}, {"focus": true}, {"exit": STATUS}.
class RecordingApp : public AppHandle {
 public:
  // Every record also goes to `sink`, and its text line to `line_sink` (the driver prints them),
  // when given.
  explicit RecordingApp(std::function<void(const nlohmann::json&)> sink = {},
                        std::function<void(const std::string&)> line_sink = {})
      : sink_(std::move(sink)), line_sink_(std::move(line_sink)) {}

  void emit(std::string_view name, const nlohmann::json& payload) override {
    record({{"event", name}, {"payload", payload}});
  }
  void emit_text(std::string_view name, std::string_view payload) override {
    // The line keeps the payload's text as it was written, member order included.
    auto value = json::parse(payload);
    std::string line = "{\"event\":";
    json::append_string(line, name);
    line += ",\"payload\":";
    line += payload;
    line += '}';
    record({{"event", name}, {"payload", value ? *value : nlohmann::json()}}, std::move(line));
  }
  void set_menu(const nlohmann::json& menu) override { record({{"menu", menu}}); }
  Status open(std::string_view target) override {
    record({{"open", target}});
    return {};
  }
  void notify(std::string_view title, std::string_view body) override {
    record({{"notify", {{"title", title}, {"body", body}}}});
  }
  void focus_main_window() override { record({{"focus", true}}); }
  void exit(int status) override { record({{"exit", status}}); }

  std::vector<nlohmann::json> records() const {
    std::lock_guard<std::mutex> held(mutex_);
    return records_;
  }
  // The records as the text lines the driver prints, in order.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> held(mutex_);
    return lines_;
  }
  // The names of the events emitted so far, in order.
  std::vector<std::string> events() const {
    std::vector<std::string> names;
    for (const auto& r : records())
      if (r.contains("event")) names.push_back(r["event"]);
    return names;
  }

 private:
  void record(nlohmann::json entry) {
    std::string line = json::dump(entry);
    record(std::move(entry), std::move(line));
  }
  void record(nlohmann::json entry, std::string line) {
    std::lock_guard<std::mutex> held(mutex_);
    if (sink_) sink_(entry);
    if (line_sink_) line_sink_(line);
    records_.push_back(std::move(entry));
    lines_.push_back(std::move(line));
  }

  std::function<void(const nlohmann::json&)> sink_;
  std::function<void(const std::string&)> line_sink_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> records_;
  std::vector<std::string> lines_;
};

}  // namespace brivane::testing
