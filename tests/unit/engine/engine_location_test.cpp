/*
 * Checks how the engine's executable is found: an activated engine, named by a marker file in the
 * data folder, comes before fixed places under the resource and program folders. The fixture lays
 * files in a temporary home and turns each result into one string, either the path relative to
 * that home or the error's text. The last test asks about the running test program instead.
 */
#include "engine/engine_location.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

class EngineLocationTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& relative) const { return home_.root() / relative; }
  void file(const std::string& relative) {
    // An output stream does not create missing folders, so the parents have to exist first.
    fs::create_directories(at(relative).parent_path());
    std::ofstream(at(relative)) << "engine";
  }
  // Also requires that a found engine is started without arguments, working folder or Python path.
  std::string found(const EngineSearch& search) {
    auto launch = resolve_worker_launch(at("data"), search);
    if (!launch) return launch.error().text();
    EXPECT_TRUE(launch->args.empty());
    EXPECT_FALSE(launch->working_directory.has_value());
    EXPECT_FALSE(launch->python_path.has_value());
    return fs::relative(launch->program, home_.root()).string();
  }

  testing::TempHome home_;
};

// Files are added from the last place searched to the first and none is removed, so each new one
// must win over all those before it.
TEST_F(EngineLocationTest, SearchOrder) {
  const EngineSearch both{at("res"), at("exe")};
  const char* missing = "the packaged application is missing its bundled inference engine";
  EXPECT_EQ(found(both), missing);

  file("exe/brivane-worker");
  EXPECT_EQ(found(both), "exe/brivane-worker");
  file("exe/engine/brivane-worker");
  EXPECT_EQ(found(both), "exe/engine/brivane-worker");
  file("res/brivane-worker/brivane-worker");
  EXPECT_EQ(found(both), "res/brivane-worker/brivane-worker");
  file("res/engine/brivane-worker");
  EXPECT_EQ(found(both), "res/engine/brivane-worker");
  // Folders that could not be determined are skipped.
  EXPECT_EQ(found({std::nullopt, at("exe")}), "exe/engine/brivane-worker");
  // Four engines lie on disk by now, but without either folder none of them can be reached.
  EXPECT_EQ(found({std::nullopt, std::nullopt}), missing);

  file("data/engines/v2_0-1/engine/brivane-worker");
  std::ofstream(at("data/active-engine.txt")) << "v2_0-1";
  EXPECT_EQ(found(both), "data/engines/v2_0-1/engine/brivane-worker");
}

TEST_F(EngineLocationTest, AFolderNamedLikeTheEngineIsSkipped) {
  fs::create_directories(at("res/engine/brivane-worker"));
  file("exe/engine/brivane-worker");
  EXPECT_EQ(found({at("res"), at("exe")}), "exe/engine/brivane-worker");
}

TEST_F(EngineLocationTest, ActiveEngineMarker) {
  file("data/engines/ok/engine/brivane-worker");
  // This folder's name ends in a space. It exists so that the marker "ok " is refused for its name
  // and not for a missing file. Likewise "../engines/ok" would lead to the executable laid above,
  // so its refusal comes from the characters in it.
  file("data/engines/ok /engine/brivane-worker");
  fs::create_directories(at("data/engines/folder/engine/brivane-worker"));
  struct Case {
    const char* name;
    std::string marker;
    bool found;
  };
  const Case cases[] = {
      {"valid name", "ok", true},
      {"trailing line break is part of the content", "ok\n", false},
      {"trailing space", "ok ", false},
      {"empty", "", false},
      {"path characters", "../engines/ok", false},
      {"too long", std::string(129, 'a'), false},
      {"executable missing", "other", false},
      {"executable is a folder", "folder", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Truncating replaces the previous case's marker completely, and the empty case leaves a file
    // of no bytes.
    std::ofstream(at("data/active-engine.txt"), std::ios::trunc) << c.marker;
    EXPECT_EQ(active_engine_worker_path(at("data")).has_value(), c.found);
  }
  fs::remove(at("data/active-engine.txt"));
  EXPECT_FALSE(active_engine_worker_path(at("data")).has_value());
}

TEST(EngineLocationProcessTest, TheRunningProgramIsFound) {
  auto program = running_program_path();
  ASSERT_TRUE(program.has_value());
  EXPECT_TRUE(fs::is_regular_file(*program));
  const EngineSearch search = default_engine_search(std::nullopt);
  EXPECT_EQ(search.program_dir, program->parent_path());
  // Without a resource folder of its own the search uses the program's folder for both; a given
  // folder such as /r is taken as it is.
  EXPECT_EQ(search.resource_dir, search.program_dir);
  EXPECT_EQ(default_engine_search(fs::path("/r")).resource_dir, fs::path("/r"));
  EXPECT_FALSE(current_package_full_name().has_value());
}

}  // namespace
}  // namespace brivane
