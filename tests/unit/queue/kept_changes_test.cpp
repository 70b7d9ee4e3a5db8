// Row changes a full store refuses: kept in order per row, shown by the readers as they will be
// stored, and written once the store takes writes again, never after anything newer about the row.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "queue/work_queue.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

// What refuses writes at a step: nothing, everything, or the writes a condition picks.
struct Refusal {
  std::string jobs;   // a trigger's WHEN clause on jobs updates; empty: none refused
  std::string media;  // the same for media updates and deletes
};
const Refusal kTakes{};
const Refusal kFull{"1", "1"};

// One hand-over: a change, or none to write the kept ones.
struct Step {
  Refusal refusal;
  std::optional<RowChange> change;
  // The rows as the readers show them, and as the store holds them, after the step.
  std::string shown;
  std::string stored;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

ProbeChange ready(const char* path, uint32_t width) {
  ProbeChange p{path, ProbeChange::Kind::Ready, {}, {}};
  p.result.kind = "image";
  p.result.width = width;
  return p;
}
ProbeChange pending(const char* path) {
  return {path, ProbeChange::Kind::Pending, {}, {}};
}

class KeptChangesTest : public ::testing::Test {
 protected:
  // A store of its own for each case: two media rows, each with a running job.
  void fresh(std::size_t number) {
    q_.reset();
    auto opened = open_work_queue(temp_.path() / fmt::format("{}.sqlite3", number));
    ASSERT_TRUE(opened.has_value()) << format_app_error(opened.error());
    q_.emplace(std::move(*opened));
    for (const char* name : {"a", "b"}) {
      ASSERT_TRUE(insert_media(*q_, name, fmt::format("/m/{}.png", name), name, "image"));
      const std::string job = fmt::format("j{}", name);
      ASSERT_TRUE(insert_queued_job(*q_, job, name, "{}"));
      ASSERT_TRUE(set_job_status(*q_, job, JobStatus::Running));
    }
  }

  void refuse(const Refusal& r) {
    run("DROP TRIGGER IF EXISTS full_jobs; DROP TRIGGER IF EXISTS full_media_update; DROP "
        "TRIGGER IF EXISTS full_media_delete");
    const auto trigger = [&](const char* name, const char* change, const char* table,
                             const std::string& when) {
      if (when.empty()) return;
      run(
          fmt::format("CREATE TRIGGER {} BEFORE {} ON {} WHEN {} BEGIN SELECT RAISE(ABORT, "
                      "'database or disk is full'); END",
                      name, change, table, when));
    };
    trigger("full_jobs", "UPDATE", "jobs", r.jobs);
    trigger("full_media_update", "UPDATE", "media", r.media);
    trigger("full_media_delete", "DELETE", "media", r.media);
  }

  void run(const std::string& sql) {
    const Status done = q_->db().execute(sql);
    ASSERT_TRUE(done) << sql << ": " << format_app_error(done.error());
  }

  // Jobs as "id status output", then media as "path status width", each in id order.
  std::string shown() {
    std::string text;
    auto jobs = list_jobs(*q_);
    EXPECT_TRUE(jobs.has_value());
    std::vector<Job> sorted = jobs.value_or(std::vector<Job>{});
    std::ranges::sort(sorted, {}, &Job::id);
    for (const Job& j : sorted) text += fmt::format("{} {} {}; ", j.id, j.status, j.output_path);
    auto media = list_media(*q_);
    EXPECT_TRUE(media.has_value());
    for (const MediaItem& m : media.value_or(std::vector<MediaItem>{}))
      text += fmt::format("{} {} {}; ", m.path, m.probe_status, m.width);
    return text;
  }
  std::string stored() {
    std::string text;
    const auto rows = [&](const char* sql) {
      auto stmt = q_->db().prepare(sql);
      EXPECT_TRUE(stmt.has_value());
      while (stmt && stmt->step().value_or(false)) text += stmt->column_text(0).value() + "; ";
    };
    rows("SELECT id || ' ' || status || ' ' || output_path FROM jobs ORDER BY id");
    rows("SELECT path || ' ' || probe_status || ' ' || width FROM media ORDER BY id");
    return text;
  }

  testing::TempDir temp_{"brivane-kept-"};
  std::optional<WorkQueue> q_;
};

constexpr const char* kUntouched =
    "ja running ; jb running ; /m/a.png pending 0; /m/b.png pending 0; ";

TEST_F(KeptChangesTest, RefusedChangesAreKeptShownAndWrittenInOrderPerRow) {
  const JobOutcome done{"ja", JobStatus::Completed, "/o/a.png", "", 2.5};
  const JobOutcome failed = ended_without_output("jb", JobStatus::Failed, "x");
  const Case cases[] = {
      {"refused, then accepted",
       {{kFull, done,
         "ja completed /o/a.png; jb running ; /m/a.png pending 0; /m/b.png pending 0; ",
         kUntouched},
        {kTakes, std::nullopt,
         "ja completed /o/a.png; jb running ; /m/a.png pending 0; /m/b.png pending 0; ",
         "ja completed /o/a.png; jb running ; /m/a.png pending 0; /m/b.png pending 0; "}}},
      {"a job's end takes the place of its kept start",
       {{kFull, JobStatusChange{"ja", JobStatus::Cancelling},
         "ja cancelling ; jb running ; /m/a.png pending 0; /m/b.png pending 0; ", kUntouched},
        {kFull, ended_without_output("ja", JobStatus::Cancelled, "Cancelled by the user."),
         "ja cancelled ; jb running ; /m/a.png pending 0; /m/b.png pending 0; ", kUntouched},
        {kTakes, std::nullopt,
         "ja cancelled ; jb running ; /m/a.png pending 0; /m/b.png pending 0; ",
         "ja cancelled ; jb running ; /m/a.png pending 0; /m/b.png pending 0; "}}},
      // The store would take the newer change, but the older one of its row goes first: written
      // the other way round the row would end ready.
      {"a newer change of a row waits behind its kept one",
       {{{"", "NEW.probe_status = 'ready'"},
         ready("/m/a.png", 640),
         "ja running ; jb running ; /m/a.png ready 640; /m/b.png pending 0; ",
         kUntouched},
        {{"", "NEW.probe_status = 'ready'"},
         pending("/m/a.png"),
         "ja running ; jb running ; /m/a.png pending 640; /m/b.png pending 0; ",
         kUntouched},
        {kTakes, std::nullopt,
         "ja running ; jb running ; /m/a.png pending 640; /m/b.png pending 0; ",
         "ja running ; jb running ; /m/a.png pending 640; /m/b.png pending 0; "}}},
      {"a row still refused does not hold up another row",
       {{kFull, done,
         "ja completed /o/a.png; jb running ; /m/a.png pending 0; /m/b.png pending 0; ",
         kUntouched},
        {kFull, failed,
         "ja completed /o/a.png; jb failed ; /m/a.png pending 0; /m/b.png pending 0; ", kUntouched},
        {{"OLD.id = 'ja'", ""},
         std::nullopt,
         "ja completed /o/a.png; jb failed ; /m/a.png pending 0; /m/b.png pending 0; ",
         "ja running ; jb failed ; /m/a.png pending 0; /m/b.png pending 0; "},
        {kTakes, std::nullopt,
         "ja completed /o/a.png; jb failed ; /m/a.png pending 0; /m/b.png pending 0; ",
         "ja completed /o/a.png; jb failed ; /m/a.png pending 0; /m/b.png pending 0; "}}},
      {"a refused removal ends the kept changes of its row and hides its jobs",
       {{kFull, ready("/m/a.png", 640),
         "ja running ; jb running ; /m/a.png ready 640; /m/b.png pending 0; ", kUntouched},
        {kFull, MediaRemoval{"a", "/m/a.png"}, "jb running ; /m/b.png pending 0; ", kUntouched},
        {kTakes, std::nullopt, "jb running ; /m/b.png pending 0; ",
         "jb running ; /m/b.png pending 0; "}}},
      {"a removal the store takes while its row has kept changes",
       {{kFull, ready("/m/a.png", 640),
         "ja running ; jb running ; /m/a.png ready 640; /m/b.png pending 0; ", kUntouched},
        {kTakes, MediaRemoval{"a", "/m/a.png"}, "jb running ; /m/b.png pending 0; ",
         "jb running ; /m/b.png pending 0; "}}},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    fresh(n);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(fmt::format("step {}", i + 1));
      const Step& step = c.steps[i];
      refuse(step.refusal);
      const Status handed =
          step.change ? store_row_change(*q_, *step.change) : store_kept_changes(*q_);
      const bool refusing = !step.refusal.jobs.empty() || !step.refusal.media.empty();
      EXPECT_EQ(handed.has_value(), !refusing);
      if (!handed) {
        EXPECT_NE(format_app_error(handed.error()).find("database"), std::string::npos)
            << format_app_error(handed.error());
      }
      EXPECT_EQ(shown(), step.shown);
      EXPECT_EQ(stored(), step.stored);
    }
    EXPECT_TRUE(q_->kept().empty());
  }
}

}  // namespace
}  // namespace brivane
