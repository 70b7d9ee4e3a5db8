#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fakes/recording_app.h"
#include "media_test_support.h"
#include "platform/process.h"
#include "queue/media_list.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_of(const std::vector<MediaItem>& items) {
  std::vector<std::string> names;
  for (const auto& m : items) names.push_back(m.name);
  return names;
}

// A process killed outright while it replaces the list with a folder's files (here while it asks
// for their probes) leaves a store that opens, passes SQLite's own check and holds the whole new
// list, each row still to be probed, with one of them selected: the rows are added all at once.
TEST(InterruptedAddTest, AStoreKilledWhileAddingAFolderReopensConsistent) {
  testing::TempHome home;
  fs::create_directories(home.root() / "media");
  const fs::path root = fs::canonical(home.root() / "media");
  const fs::path folder = testing::image_folder(root / "many", 1200);
  testing::touch(root / "old" / "a.png");
  testing::touch(root / "old" / "b.png");
  {
    auto state = create_app_state();
    ASSERT_TRUE(state.has_value());
    testing::RecordingApp app;
    (*state)->engine_link = std::make_shared<testing::RecordingLink>();
    ASSERT_TRUE(add_media(**state, app, {(root / "old").string()}, false));
  }

  platform::SpawnOptions options;
  options.program = BRIVANE_BINARY_DIR "/tests/queue_interrupted_add_helper";
  options.args = {folder.string(), "500"};
  options.stderr_mode = platform::Stdio::Inherit;
  auto child = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(child.has_value()) << format_app_error(child.error());
  auto out = child->take_stdout();
  std::string said;
  char buffer[64];
  while (said.find('\n') == std::string::npos) {
    auto n = out->read(buffer);
    ASSERT_TRUE(n.has_value() && *n > 0) << "the helper ended before it stalled";
    said.append(buffer, *n);
  }
  ASSERT_EQ(said, "stalled\n");
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait().value().signal, 9);

  {
    auto queue = open_work_queue(home.data_dir() / "queue.sqlite3");
    ASSERT_TRUE(queue.has_value()) << format_app_error(queue.error());
    auto check = queue->db().prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.has_value() && check->step().value_or(false));
    EXPECT_EQ(check->column_text(0).value_or(""), "ok");
    auto items = list_media(*queue);
    ASSERT_TRUE(items.has_value()) << items.error().text();
    ASSERT_EQ(items->size(), 1200u);
    EXPECT_EQ(items->front().name, "img00000.jpg");
    EXPECT_EQ(items->back().name, "img01199.jpg");
    EXPECT_TRUE(std::ranges::all_of(
        *items, [](const MediaItem& m) { return m.probe_status == "pending"; }));
    int selected = 0;
    for (const auto& m : *items) selected += m.selected;
    EXPECT_EQ(selected, 1);
    EXPECT_TRUE(items->front().selected);
  }

  auto state = create_app_state();
  ASSERT_TRUE(state.has_value());
  testing::RecordingApp app;
  auto link = std::make_shared<testing::RecordingLink>();
  (*state)->engine_link = link;
  // Adding the folder again adds nothing; the engine client probes the pending rows once an
  // engine is ready.
  ASSERT_TRUE(add_media(**state, app, {folder.string()}, false));
  EXPECT_EQ(link->requests().size(), 0u);
  auto db = lock_state((*state)->database);
  const auto names = names_of(list_media(**db).value());
  ASSERT_EQ(names.size(), 1200u);
  EXPECT_EQ(names[500], "img00500.jpg");
  EXPECT_EQ(pending_probe_paths(**db).value().size(), 1200u);
}

}  // namespace
}  // namespace brivane
