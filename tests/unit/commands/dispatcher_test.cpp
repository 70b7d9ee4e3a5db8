#include "commands/dispatcher.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace brivane {
namespace {

TEST(CommandTableTest, EveryCallGetsOneAnswer) {
  CommandTable table;
  table.add("echo", [](const nlohmann::json& args) -> Result<nlohmann::json> { return args; });
  table.add("refuse", [](const nlohmann::json&) -> Result<nlohmann::json> {
    return fail(validation_error("An update is being installed"));
  });
  table.add("missing_file", [](const nlohmann::json&) -> Result<nlohmann::json> {
    return fail(AppError::io_errno(ENOENT));
  });
  table.add("throws", [](const nlohmann::json&) -> Result<nlohmann::json> {
    throw std::runtime_error("library failure");
  });
  table.add("throws_other", [](const nlohmann::json&) -> Result<nlohmann::json> { throw 42; });

  struct Case {
    const char* name;
    bool ok;
    nlohmann::json value;
  };
  const Case cases[] = {
      {"echo", true, {{"a", 1}}},
      {"refuse", false, "An update is being installed"},
      {"missing_file", false, "I/O error: No such file or directory (os error 2)"},
      {"throws", false, "library failure"},
      {"throws_other", false, "command failed with an unknown error"},
      {"Echo", false, "Command Echo not found"},
      {"echo ", false, "Command echo  not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = table.dispatch(c.name, {{"a", 1}});
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.value);
  }
}

TEST(CommandTableTest, ProgramTableAnswersTheVersion) {
  auto answer = build_command_table().dispatch("get_app_version", nlohmann::json::object());
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, "0.3.0-beta");
}

}  // namespace
}  // namespace brivane
