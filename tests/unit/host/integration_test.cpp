/*
 * Runs installing and removing the Explorer integration against a registry kept in a file and a
 * temporary home folder. An install leaves registry values, the script recipe_picker.ps1 and a
 * marker file, and the marker is what makes integration_status() answer installed. The tests put
 * FailingRegistry in front of that registry to count runs or to break one of them. They then check
 * what a failed install leaves in place and that removal takes away the keys and the folder.
 */
#include "host/integration.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

// A registry that works like the file one but fails the Nth run with the given exit code, or
// cannot be started at all.
class FailingRegistry : public platform::RegistryTool {
 public:
  FailingRegistry(platform::RegistryTool& inner, int fail_at, int code)
      : inner_(inner), fail_at_(fail_at), code_(code) {}
  // Records the arguments before deciding, so runs also holds the failing run and its size is the
  // number of the current run, counted from 1. A failing run never reaches inner_, so the registry
  // behind it stays as it was.
  Result<int> run(const std::vector<std::string>& args) override {
    runs.push_back(args);
    if (static_cast<int>(runs.size()) == fail_at_) {
      // A negative code stands for a tool that could not be started: the answer is an error, not
      // an exit code.
      if (code_ < 0) return fail(AppError::io_errno(ENOENT));
      return code_;
    }
    return inner_.run(args);
  }
  std::vector<std::vector<std::string>> runs;

 private:
  platform::RegistryTool& inner_;
  // 0 never matches, since runs already holds one entry at the first check; such an object only
  // counts.
  int fail_at_;
  int code_;
};

class IntegrationTest : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.data_dir() / "integrations"; }
  // Declared before registry_, so the home exists when system_registry() is called and is
  // destroyed after the registry.
  testing::TempHome home_;
  platform::FileRegistry registry_ = system_registry();
  // The space and the single quote test both kinds of quoting: double quotes in registry commands,
  // a doubled single quote in the script.
  const std::string program_ = "/opt/it's here/brivane-zudu";
};

TEST_F(IntegrationTest, InstallWritesTwentyValuesScriptAndMarker) {
  EXPECT_FALSE(integration_status()->installed);
  auto status = install_integrations(registry_, program_);
  ASSERT_TRUE(status.has_value()) << format_app_error(status.error());
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(json::to_json(*status),
            R"({"platform":"linux","installed":true,"summary":"Explorer Quick, Best, )"
            R"(active-settings, and recipe-picker actions are installed for this account.",)"
            R"("command_name":"brivane-next"})");
  EXPECT_EQ(platform::read_file(dir() / "installed").value(), "Brivane\n");

  auto entries = registry_.entries().value();
  size_t values = 0;
  for (auto& [key, named] : entries) values += named.size();
  EXPECT_EQ(values, 20u);
  const auto& files = entries["HKCU\\Software\\Classes\\*\\shell\\BrivaneZudu"];
  EXPECT_EQ(files.at("Icon"), "\"/opt/it's here/brivane-zudu\",0");
  EXPECT_EQ(files.at("MultiSelectModel"), "Player");
  // The first 52 characters cover one full term, the joiner and the next prefix: 22 + 4 + 4 + 22.
  EXPECT_EQ(files.at("AppliesTo").substr(0, 52),
            "System.FileExtension:=.png OR System.FileExtension:=");
  EXPECT_EQ(entries["HKCU\\Software\\Classes\\Directory\\shell\\BrivaneZudu"].count("AppliesTo"),
            0u);
  const std::string best =
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
      "CommandStore\\shell\\BrivaneZudu.Best";
  EXPECT_EQ(entries[best].at(""), "Best Quality Preset");
  EXPECT_EQ(entries[best + "\\command"].at(""),
            "\"/opt/it's here/brivane-zudu\" --preset best --auto-start \"%1\"");

  // The script carries the path with its quote doubled.
  auto script = platform::read_file(dir() / "recipe_picker.ps1").value();
  EXPECT_NE(script.find("Start-Process -FilePath '/opt/it''s here/brivane-zudu'"),
            std::string::npos);
  EXPECT_EQ(script.back(), '\n');

  // Twice in a row: the same result.
  ASSERT_TRUE(install_integrations(registry_, program_).has_value());
  EXPECT_EQ(registry_.entries().value(), entries);
}

TEST_F(IntegrationTest, FailureAtTheEighthWriteKeepsEarlierWritesAndNoMarker) {
  FailingRegistry failing(registry_, 8, 1);
  auto status = install_integrations(failing, program_);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(
      format_app_error(status.error()),
      "could not register Explorer integration key HKCU\\Software\\Classes\\*\\shell\\BrivaneZudu");
  EXPECT_EQ(failing.runs.size(), 8u);
  // Index 7 is the eighth run, and its fourth argument is the value name. The seven earlier runs
  // went through, and no ninth run tries to undo them.
  EXPECT_EQ(failing.runs[7][3], "AppliesTo");
  EXPECT_TRUE(fs::exists(dir() / "recipe_picker.ps1"));
  EXPECT_FALSE(fs::exists(dir() / "installed"));
  EXPECT_FALSE(integration_status()->installed);

  FailingRegistry cannot_start(registry_, 1, -1);
  auto io = install_integrations(cannot_start, program_);
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().kind(), ErrorKind::Io);
}

TEST_F(IntegrationTest, UninstallRemovesKeysAndFolderAndToleratesMissingKeys) {
  ASSERT_TRUE(install_integrations(registry_, program_).has_value());
  FailingRegistry counting(registry_, 0, 0);
  auto status = uninstall_integrations(counting);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->installed);
  EXPECT_EQ(status->summary, "Optional file-manager actions are not installed.");
  EXPECT_EQ(counting.runs.size(), 6u);
  EXPECT_FALSE(fs::exists(dir()));

  // Nothing installed: every delete answers 1, which is no error.
  EXPECT_TRUE(uninstall_integrations(registry_).has_value());

  // Nothing is installed now, so the first two deletes answer 1 and are passed over; the third
  // answers 5, and that stops the removal with an error.
  FailingRegistry broken(registry_, 3, 5);
  auto failed = uninstall_integrations(broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(format_app_error(failed.error()),
            "could not remove Explorer integration key HKCU\\Software\\Microsoft\\Windows\\"
            "CurrentVersion\\Explorer\\CommandStore\\shell\\BrivaneZudu.Active");
}

TEST_F(IntegrationTest, UninstallRemovesALinkNotWhatItPointsTo) {
  const fs::path outside = home_.root() / "precious";
  fs::create_directories(outside);
  ASSERT_TRUE(platform::replace_file(outside / "keep.txt", "x").has_value());
  fs::create_directories(dir().parent_path());
  fs::create_directory_symlink(outside, dir());
  ASSERT_TRUE(uninstall_integrations(registry_).has_value());
  // symlink_status looks at the link itself; a plain exists would follow it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir())));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(IntegrationTest, MarkerAloneDecidesTheStatus) {
  ASSERT_TRUE(write_integration_file(dir() / "installed", "Brivane\n").has_value());
  EXPECT_TRUE(integration_status()->installed);
  // No temporary file stays beside the marker.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"installed"});
  // A bare file name has an empty parent path, which is answered with an error.
  EXPECT_EQ(format_app_error(write_integration_file("installed", "x").error()),
            "integration path has no parent");
}

}  // namespace
}  // namespace brivane
