#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/temp_home.h"
#include "json/reader.h"
#include "platform/process.h"

namespace brivane {
namespace {

// Runs the headless driver with the given input and answers its output lines.
std::vector<nlohmann::json> run_driver(const std::string& input, platform::ExitStatus& status) {
  platform::SpawnOptions options;
  options.program = std::string(BRIVANE_BINARY_DIR) + "/bin/brivane-driver";
  options.stderr_mode = platform::Stdio::Inherit;
  auto child = platform::ChildProcess::spawn(options);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  auto in = child->take_stdin();
  EXPECT_TRUE(in->write_all(input).has_value());
  in->close();
  auto out = child->take_stdout()->read_to_end();
  status = child->wait().value();
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  const std::string text = out.value_or("");
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    auto line = json::parse(text.substr(start, end - start));
    EXPECT_TRUE(line.has_value()) << text.substr(start, end - start);
    if (line) lines.push_back(*line);
  }
  return lines;
}

TEST(DriverTest, AnswersEachCommandAndExitsAtTheEndOfInput) {
  testing::TempHome home;
  platform::ExitStatus status;
  auto lines = run_driver(
      "{\"id\":1,\"cmd\":\"bootstrap\",\"args\":{}}\n"
      "{\"id\":2,\"cmd\":\"no_such_command\"}\n"
      "{\"id\":3,\"cmd\":\"take_launch_intents\"}\n",
      status);
  EXPECT_TRUE(status.success()) << status.describe();
  std::map<int, nlohmann::json> by_id;
  for (auto& line : lines)
    if (line.contains("id")) by_id[line["id"].get<int>()] = line;
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id[1]["ok"]["app_version"], "0.3.0-beta");
  // The engine starts beside the driver and may finish its handshake before bootstrap is read.
  EXPECT_THAT(by_id[1]["ok"]["runtime"]["worker"].get<std::string>(),
              ::testing::AnyOf("starting", "negotiating", "ready"));
  EXPECT_EQ(by_id[2]["err"], "Command no_such_command not found");
  EXPECT_EQ(by_id[3]["ok"], nlohmann::json::array());
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "queue.sqlite3"));
}

}  // namespace
}  // namespace brivane
