// The headless driver starts the stand-in engine as the program does and shows it ready.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/driver_process.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

TEST(DriverEngineTest, BootstrapShowsTheEngineReadyAfterTheHandshake) {
  testing::TempHome home;
  testing::DriverProcess driver;
  // The page waits for the engine's description before it asks again; the state is updated
  // before the message is passed on.
  ASSERT_TRUE(driver.wait_for(testing::worker_message("engine_info")));
  const nlohmann::json answer = driver.call("bootstrap", nlohmann::json::object());
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["runtime"]["worker"], "ready");
  EXPECT_EQ(answer["ok"]["engine"]["engine_id"], "brivane.pytorch-spandrel");
  EXPECT_EQ(answer["ok"]["capabilities"]["devices"][0]["id"], "cpu");
  EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));
}

}  // namespace
}  // namespace brivane
