// The headless driver starts the stand-in engine as the program does and shows it ready.
#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_test_support.h"
#include "fakes/temp_home.h"
#include "platform/process.h"

namespace brivane {
namespace {

using testing::eventually;

// Talks to the driver in lines of JSON: a thread collects its output, the test waits for the
// engine's description, sends bootstrap with id 1 and finds the answer by that id.
TEST(DriverEngineTest, BootstrapShowsTheEngineReadyAfterTheHandshake) {
  testing::TempHome home;
  platform::SpawnOptions options;
  options.program = (std::filesystem::path(BRIVANE_BINARY_DIR) / "bin" / "brivane-driver").string();
  options.args = {"--resource-dir", testing::fake_engine_resource_dir().string()};
  options.stderr_mode = platform::Stdio::Inherit;
  auto driver = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(driver.has_value());
  auto input = driver->take_stdin();
  auto output = driver->take_stdout();

  // Guards lines, which the reader thread extends while the test thread searches it.
  std::mutex mutex;
  std::vector<nlohmann::json> lines;
  std::thread reader([&, out = std::move(*output)]() mutable {
    std::string pending;
    char buffer[4096];
    for (;;) {
      // A failed read or one of zero bytes, the end of the output, ends the thread and lets the
      // join below return.
      auto n = out.read(buffer);
      if (!n || *n == 0) return;
      pending.append(buffer, *n);
      // One read may bring part of a line or several lines. After {"id":1}\n{"ev the first object
      // is parsed and {"ev stays in pending until its line feed arrives.
      for (size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
        std::lock_guard lock(mutex);
        lines.push_back(nlohmann::json::parse(pending.substr(0, lf)));
      }
    }
  });
  auto seen = [&](const std::function<bool(const nlohmann::json&)>& match) {
    std::lock_guard lock(mutex);
    return std::any_of(lines.begin(), lines.end(), match);
  };

  // The page waits for the engine's description before it asks again.
  EXPECT_TRUE(eventually([&] {
    return seen([](const nlohmann::json& l) {
      // The event name is tested first because operator[] on a const value needs the key to exist,
      // and an answer need not have a payload.
      return l.value("event", "") == "worker-message" && l["payload"]["type"] == "engine_info";
    });
  }));
  ASSERT_TRUE(input->write_all("{\"id\":1,\"cmd\":\"bootstrap\",\"args\":{}}\n").has_value());
  EXPECT_TRUE(eventually(
      [&] { return seen([](const nlohmann::json& l) { return l.value("id", 0) == 1; }); }));
  // The end of its input tells the driver to finish, so this must come before the wait for its
  // exit.
  input->close();
  auto status = driver->wait_for(std::chrono::seconds(30));
  // Joined before the next assertion, which may leave the function while the thread still uses its
  // local variables.
  reader.join();
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ(**status, (platform::ExitStatus{0, std::nullopt}));

  std::lock_guard lock(mutex);
  auto answer = std::find_if(lines.begin(), lines.end(),
                             [](const nlohmann::json& l) { return l.value("id", 0) == 1; });
  ASSERT_NE(answer, lines.end());
  ASSERT_TRUE(answer->contains("ok")) << answer->dump();
  EXPECT_EQ((*answer)["ok"]["runtime"]["worker"], "ready");
  EXPECT_EQ((*answer)["ok"]["engine"]["engine_id"], "brivane.pytorch-spandrel");
  EXPECT_EQ((*answer)["ok"]["capabilities"]["devices"][0]["id"], "cpu");
}

}  // namespace
}  // namespace brivane
