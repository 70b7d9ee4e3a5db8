#include "engine/active_job.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

class ActiveJobTest : public ::testing::Test {
 protected:
  fs::path out() const { return home_.root() / "out"; }
  void SetUp() override { fs::create_directories(out()); }

  nlohmann::json request(const char* type, const char* member, const nlohmann::json& value) {
    nlohmann::json data = {{"job_id", "j"}, {"scratch_directory", "/work-folder"}};
    if (member) data[member] = value;
    return {{"type", type}, {"data", data}};
  }

  testing::TempHome home_;
};

// Prepared without a fault of the job's own.
bool ready(const JobPreparation& prepared) {
  return prepared.has_value() && !prepared->has_value();
}

TEST_F(ActiveJobTest, ScratchMembersByRequestType) {
  const std::string output = (out() / "a.png").string();
  struct Case {
    const char* name;
    nlohmann::json request;
    std::vector<const char*> members;  // written with the folder's path; empty: no folder
  };
  const Case cases[] = {
      {"image job",
       request("job_request", "output_path", output),
       {"scratch_directory", "output_temporary_directory"}},
      {"edit job",
       request("edit_job_request", "output_path", output),
       {"scratch_directory", "output_temporary_directory"}},
      {"video job",
       request("video_job_request", "output_video_path", output),
       {"temporary_directory"}},
      {"benchmark", request("benchmark_request", "output_path", output), {}},
      {"output not text", request("job_request", "output_path", 5), {}},
      {"output without a folder", request("job_request", "output_path", "a.png"), {}},
      {"output missing", request("job_request", nullptr, nullptr), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveJobRecord record;
    record.cancel_requested_at = std::chrono::steady_clock::now();
    record.force_stopped = true;
    record.benchmark = true;
    nlohmann::json sent = c.request;
    ASSERT_TRUE(ready(prepare_job_scratch(record, "job-1", sent)));
    EXPECT_EQ(record.job_id, "job-1");
    EXPECT_FALSE(record.cancel_requested_at.has_value());
    EXPECT_FALSE(record.force_stopped);
    // Only a benchmark run's outcome may end it, and only a job's a job.
    EXPECT_EQ(record.benchmark, c.request["type"] == "benchmark_request");
    if (c.members.empty()) {
      EXPECT_EQ(sent, c.request);
      EXPECT_FALSE(record.scratch_directory.has_value());
      continue;
    }
    ASSERT_TRUE(record.scratch_directory.has_value());
    const fs::path folder = *record.scratch_directory;
    EXPECT_EQ(folder.parent_path(), out());
    EXPECT_TRUE(folder.filename().string().starts_with(".brivane-job-"));
    EXPECT_EQ(folder.filename().string().size(), 13u + 36u);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    nlohmann::json expected = c.request;
    for (const char* member : c.members) expected["data"][member] = folder.string();
    EXPECT_EQ(sent, expected);
    ASSERT_TRUE(finish_active_job(record).has_value());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(record, ActiveJobRecord{});
  }
}

TEST_F(ActiveJobTest, EachJobGetsItsOwnFolderAndTheLastIsRemovedFirst) {
  ActiveJobRecord record;
  nlohmann::json first = request("job_request", "output_path", (out() / "a.png").string());
  ASSERT_TRUE(ready(prepare_job_scratch(record, "one", first)));
  const fs::path first_folder = *record.scratch_directory;
  std::ofstream(first_folder / "partial.png") << "x";

  nlohmann::json second = request("job_request", "output_path", (out() / "b.png").string());
  ASSERT_TRUE(ready(prepare_job_scratch(record, "two", second)));
  EXPECT_FALSE(fs::exists(first_folder));
  EXPECT_NE(*record.scratch_directory, first_folder);
  EXPECT_EQ(record.job_id, "two");
}

TEST_F(ActiveJobTest, AFolderTheEngineRemovedCountsAsRemoved) {
  ActiveJobRecord record;
  nlohmann::json job = request("job_request", "output_path", (out() / "a.png").string());
  ASSERT_TRUE(ready(prepare_job_scratch(record, "one", job)));
  fs::remove_all(*record.scratch_directory);
  ASSERT_TRUE(finish_active_job(record).has_value());
  EXPECT_EQ(record, ActiveJobRecord{});
}

// A folder that cannot be removed is given up: the error names it, the record is cleared, and
// the next job gets a folder of its own. Keeping it used to block every later job.
TEST_F(ActiveJobTest, AFolderThatCannotBeRemovedIsGivenUpAndTheNextJobStillStarts) {
  // A path through a file cannot be removed (ENOTDIR), whoever runs the test.
  std::ofstream(out() / "file") << "x";
  const fs::path stuck = out() / "file" / ".brivane-job-x";
  const std::string named = "I/O error: the temporary folder " + stuck.string() +
                            " could not be removed: Not a directory (os error 20)";

  ActiveJobRecord record{"stuck", stuck, std::chrono::steady_clock::now(), true, true};
  auto finished = finish_active_job(record);
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(format_app_error(finished.error()), named);
  EXPECT_EQ(record, ActiveJobRecord{});

  // Removal alone keeps the path, so a later call may try again.
  record = ActiveJobRecord{"stuck", stuck, std::nullopt, false, false};
  ASSERT_FALSE(remove_job_scratch(record).has_value());
  EXPECT_EQ(record.scratch_directory, stuck);

  // The next preparation gives the folder up and goes on.
  nlohmann::json next = request("job_request", "output_path", (out() / "b.png").string());
  ASSERT_TRUE(ready(prepare_job_scratch(record, "next", next)));
  EXPECT_EQ(record.job_id, "next");
  ASSERT_TRUE(record.scratch_directory.has_value());
  EXPECT_TRUE(fs::is_directory(*record.scratch_directory));
  EXPECT_EQ(next["data"]["scratch_directory"], record.scratch_directory->string());
}

// The job's own folder: the job fails, naming the folder, and the next job may still run.
TEST_F(ActiveJobTest, AFolderTheJobCannotUseIsTheJobsFaultAndTheRequestStaysUnchanged) {
  // The output's own path fits; the working folder beside it, 50 bytes longer, does not.
  fs::path long_folder = out();
  while (long_folder.native().size() < 4046) long_folder /= std::string(20, 'd');
  fs::create_directories(long_folder);
  const fs::path locked = out() / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  // With privileges that ignore permissions the folder is not read-only to us.
  const bool permissions_hold = !std::ofstream(locked / "probe").is_open();

  struct Case {
    const char* name;
    fs::path folder;
    const char* cause;
  };
  const Case cases[] = {
      {"missing", out() / "gone", "No such file or directory (os error 2)"},
      {"name too long", long_folder, "File name too long (os error 36)"},
      {"read-only", locked, "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.folder == locked && !permissions_hold) continue;
    ActiveJobRecord record;
    nlohmann::json job = request("job_request", "output_path", (c.folder / "a.png").string());
    const nlohmann::json unchanged = job;
    auto prepared = prepare_job_scratch(record, "one", job);
    ASSERT_TRUE(prepared.has_value()) << format_app_error(prepared.error());
    ASSERT_TRUE(prepared->has_value());
    EXPECT_EQ((*prepared)->text, "the output folder " + c.folder.string() +
                                     " cannot hold the job's working folder: " + c.cause);
    EXPECT_EQ(record.job_id, "one");
    EXPECT_FALSE(record.scratch_directory.has_value());
    EXPECT_EQ(job, unchanged);
  }
  fs::permissions(locked, fs::perms::owner_all);
}

}  // namespace
}  // namespace brivane
