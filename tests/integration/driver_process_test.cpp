// The driver-process fixture itself: what it does with output that is not what the driver prints.
#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/driver_process.h"

namespace brivane {
namespace {

using nlohmann::json;

// A stand-in driver that prints the given lines and then waits for the end of its input.
platform::SpawnOptions printing(const std::string& lines) {
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "printf '%s' \"$0\"; cat >/dev/null", lines};
  return options;
}

TEST(DriverProcessTest, ALineThatIsNotAJsonObjectFailsTheTestAndTheRestIsStillRead) {
  struct Case {
    const char* name;
    const char* line;
  };
  const Case cases[] = {
      {"not JSON", "Segmentation fault (core dumped)"},
      {"cut short", "{\"id\":2,\"ok\":"},
      {"not an object", "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DriverProcess driver(
        printing(fmt::format("{{\"id\":1,\"ok\":null}}\n{}\n{{\"event\":\"after\"}}\n", c.line)));
    EXPECT_NONFATAL_FAILURE(
        EXPECT_TRUE(driver.wait_for([](const json& l) { return l.value("event", "") == "after"; })),
        c.line);
    EXPECT_EQ(driver.lines(),
              (std::vector<json>{{{"id", 1}, {"ok", nullptr}}, {{"event", "after"}}}));
    const auto status = driver.finish();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->describe();
  }
}

}  // namespace
}  // namespace brivane
