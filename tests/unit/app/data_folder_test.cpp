/*
 * Tests how the application lays out its data folders, compares a stored version marker with the
 * running version, and copies its data into backup sets. The tests share one fixture that gives
 * each of them a temporary home. They let resolve_app_paths create the folders, place files by
 * hand, and then look at what reconcile_data_version or backup_data left on disk. Reconciling
 * makes a backup set itself when stored data meets a different marker, so both calls are judged by
 * the entries under backups. Failures are provoked with damaged files, missing permissions and a
 * file size limit.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/backup.h"
#include "app/data_version.h"
#include "base/uuid.h"
#include "host/app_paths.h"
#include "platform/files.h"
#include "support/file_faults.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

class DataFolderTest : public ::testing::Test {
 protected:
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    return platform::read_file(path).value_or("<missing>");
  }
  // Counts the direct entries of the backups folder, so a half-made set left there would count as
  // well. The existence check comes first because directory_iterator throws on a missing folder.
  size_t backup_count(const AppPaths& p) const {
    if (!fs::exists(p.data_dir / "backups")) return 0;
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(p.data_dir / "backups"), fs::directory_iterator()));
  }

  // Declared before root_, which is a reference taken from it; members are initialized in this
  // order.
  brivane::testing::TempHome home_;
  const fs::path& root_ = home_.root();
};

TEST_F(DataFolderTest, ResolveCreatesTheThreeFoldersAndNamesEveryFile) {
  auto paths = resolve_app_paths();
  ASSERT_TRUE(paths.has_value()) << format_app_error(paths.error());
  const fs::path product = root_ / "data" / "Brivane";
  EXPECT_EQ(paths->data_dir, product / "zudu");
  EXPECT_EQ(paths->models_dir, product / "models");
  EXPECT_EQ(paths->work_dir, product / "zudu" / "work");
  EXPECT_EQ(paths->database_path, product / "zudu" / "queue.sqlite3");
  EXPECT_EQ(paths->settings_path, product / "zudu" / "settings.json");
  EXPECT_EQ(paths->benchmark_path, product / "zudu" / "benchmark-latest.json");
  EXPECT_EQ(paths->legacy_settings_path, product / "settings.json");
  EXPECT_EQ(paths->default_output_dir, root_ / "Desktop");
  for (auto& dir : {paths->data_dir, paths->models_dir, paths->work_dir})
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  // Nothing else is written.
  EXPECT_FALSE(fs::exists(paths->settings_path));
  EXPECT_FALSE(fs::exists(root_ / "Desktop"));
}

TEST_F(DataFolderTest, ExistingModelsFolderIsReusedAndAFileInTheWayIsAnIoError) {
  const fs::path product = root_ / "data" / "Brivane";
  fs::create_directories(product / "models");
  write(product / "models" / "keep.bin", "x");
  ASSERT_TRUE(resolve_app_paths().has_value());
  EXPECT_EQ(read(product / "models" / "keep.bin"), "x");

  fs::remove_all(product / "zudu");
  write(product / "zudu", "not a folder");
  auto paths = resolve_app_paths();
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error().kind(), ErrorKind::Io);
}

// A backup is made when the marker is missing or differs from the label, and settings or a store
// exist. The marker ends up as the label, except when another version meets settings that need
// recovery: it keeps the old text, so the next start still sees another version.
TEST_F(DataFolderTest, DataVersionTruthTable) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // data-version.json before the start
    bool settings;                      // settings.json present
    bool store;                         // queue.sqlite3 present
    bool needs_recovery;
    bool backup;  // a backup set is made
    std::string marker_after;
  };
  const std::string label = "0.3.0-beta";
  // The comparison is exact: 0.3.0-beta followed by a newline is not the label 0.3.0-beta, so with
  // settings present it costs one backup and the marker is rewritten without the newline.
  const Case cases[] = {
      {"first start", {}, false, false, false, false, label},
      {"same version with data", label, true, true, false, false, label},
      {"same version, settings need recovery", label, true, false, true, false, label},
      {"marker with trailing newline", label + "\n", true, false, false, true, label},
      {"other version, only the store", "0.2.0", false, true, false, true, label},
      {"other version, no data", "0.2.0", false, false, false, false, label},
      {"missing marker with settings", {}, true, false, false, true, label},
      {"other version, settings need recovery", "0.2.0", true, false, true, true, "0.2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = resolve_app_paths().value();
    // All rows share one home, so the folder is emptied to start each row with no marker, no data
    // and a backup count of 0.
    fs::remove_all(paths.data_dir);
    fs::create_directories(paths.data_dir);
    if (c.marker) write(paths.data_dir / "data-version.json", *c.marker);
    if (c.settings) write(paths.settings_path, "{}");
    // SQLite takes a zero-byte file as an empty database, so this store can be copied into a
    // backup.
    if (c.store) write(paths.database_path, "");

    ASSERT_TRUE(reconcile_data_version(paths, label, c.needs_recovery).has_value());
    EXPECT_EQ(backup_count(paths), c.backup ? 1u : 0u);
    EXPECT_EQ(read(paths.data_dir / "data-version.json"), c.marker_after);
    EXPECT_FALSE(fs::exists(paths.data_dir / "data-version.tmp"));
  }
}

// A folder in the marker's place cannot be replaced by a file: it stays, a warning names it and
// the start goes on (the comparison repeats next time). A write the volume refuses fails the
// start. Neither leaves a temporary file.
TEST_F(DataFolderTest, AMarkerThatCannotBeReplacedLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool folder;
    bool succeeds;
  };
  const Case cases[] = {
      {"a folder in the marker's place", true, true},
      {"the volume refuses the write", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = resolve_app_paths().value();
    fs::remove_all(paths.data_dir);
    fs::create_directories(paths.data_dir);
    // Stored data only where a backup can be made; under the cap it would fail first.
    if (c.folder) {
      write(paths.settings_path, "{}");
      fs::create_directories(paths.data_dir / "data-version.json" / "inside");
    }
    ::testing::internal::CaptureStderr();
    // Declared outside the block so that the result outlives the limit, which covers just the one
    // call.
    Status reconciled;
    {
      std::optional<brivane::testing::ScopedFileSizeLimit> cap;
      if (!c.folder) cap.emplace(0);
      reconciled = reconcile_data_version(paths, "0.3.0-beta", false);
    }
    const std::string warned = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reconciled.has_value(), c.succeeds);
    if (c.folder) {
      EXPECT_NE(warned.find((paths.data_dir / "data-version.json").string()), std::string::npos)
          << warned;
      EXPECT_TRUE(fs::exists(paths.data_dir / "data-version.json" / "inside"));
    } else {
      ASSERT_FALSE(reconciled.has_value());
      // The new marker is first written under a temporary name beside the real one. The ending of
      // that name is not known here, so only the start of the message is compared.
      EXPECT_TRUE(reconciled.error().text().starts_with(
          "write " + (paths.data_dir / "data-version.json.tmp-").string()))
          << reconciled.error().text();
      EXPECT_FALSE(fs::exists(paths.data_dir / "data-version.json"));
    }
    // The folder case has settings.json and no matching marker, which gives one set; the other
    // case has no stored data and gives none.
    EXPECT_EQ(backup_count(paths), c.folder ? 1u : 0u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(paths.data_dir))
      names.push_back(entry.path().filename().string());
    for (const auto& name : names)
      EXPECT_FALSE(name.starts_with("data-version.") && name != "data-version.json") << name;
  }
}

TEST_F(DataFolderTest, SameVersionLeavesTheMarkerUntouched) {
  auto paths = resolve_app_paths().value();
  ASSERT_TRUE(reconcile_data_version(paths, "0.3.0-beta", false).has_value());
  const auto marker = paths.data_dir / "data-version.json";
  // An old timestamp shows whether the file was written again.
  fs::last_write_time(marker, fs::file_time_type::clock::now() - std::chrono::hours(24));
  // Read back instead of using the computed time, because the file system may store it with less
  // precision.
  const auto before = fs::last_write_time(marker);
  ASSERT_TRUE(reconcile_data_version(paths, "0.3.0-beta", false).has_value());
  EXPECT_EQ(fs::last_write_time(marker), before);
}

// Runs SQL on a connection that stays open, so committed rows stay in the write-ahead log.
class OpenStore {
 public:
  // Leaves three committed rows in the log: write-ahead mode is on and automatic checkpoints are
  // off, so no checkpoint of this connection moves them into the main file while it is open.
  explicit OpenStore(const fs::path& path) {
    sqlite3_open(path.c_str(), &db_);
    exec(
        "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
        "CREATE TABLE jobs(id TEXT); INSERT INTO jobs VALUES ('a'), ('b'), ('c');");
  }
  // Closing the last connection normally folds the log into the database and deletes it, so the
  // object must outlive the backup under test.
  ~OpenStore() { sqlite3_close(db_); }
  void exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Opens read-only, so a missing file is not created but yields -1, as does a missing jobs table.
// The statement and connection are released on every path; SQLite accepts null for both.
int count_rows(const fs::path& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  int count = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM jobs", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    count = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

TEST_F(DataFolderTest, BackupCopiesPresentFilesAndTheStoreWithItsLog) {
  auto paths = resolve_app_paths().value();
  write(paths.settings_path, "{\"settings\":1}");
  write(paths.data_dir / "data-version.json", "0.2.0");
  OpenStore store(paths.database_path);
  ASSERT_TRUE(fs::exists(paths.data_dir / "queue.sqlite3-wal"));

  auto set = backup_data(paths, "before-version");
  ASSERT_TRUE(set.has_value()) << format_app_error(set.error());
  const std::string name = set->filename().string();
  // The dash in the label becomes an underscore, so before-version turns into before_version and
  // the first dash separates it from a random version 4 UUID: its third group starts with 4 and
  // its fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      name,
      std::regex(
          "before_version-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << name;
  EXPECT_EQ(read(*set / "settings.json"), "{\"settings\":1}");
  EXPECT_EQ(read(*set / "data-version.json"), "0.2.0");
  // Files absent from the data folder are skipped without an error and get no empty copy.
  EXPECT_FALSE(fs::exists(*set / "benchmark-latest.json"));
  EXPECT_FALSE(fs::exists(*set / "update-channel.json"));
  // A copy of the main file alone could lack these rows, as they were committed to the log.
  EXPECT_EQ(count_rows(*set / "queue.sqlite3"), 3);

  auto second = backup_data(paths, "before-version");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *set);
}

TEST_F(DataFolderTest, BackupOfAnEmptyDataRootIsAnEmptySet) {
  auto paths = resolve_app_paths().value();
  auto set = backup_data(paths, "before-install");
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(fs::is_empty(*set));
  EXPECT_EQ(set->filename().string().substr(0, 15), "before_install-");
  // The two-byte ü, the dash and the space each become one underscore, so replacement goes by
  // character and not by byte.
  EXPECT_EQ(backup_label_text("über-x 1"), "_ber_x_1");
}

// Only regular files are copied: a folder, a pipe or a socket under a data file's name is left
// out and named in one warning, and the rest of the set is made as usual.
TEST_F(DataFolderTest, BackupLeavesOutWhatIsNotARegularFile) {
  const char* kFiles[] = {"settings.json", "benchmark-latest.json", "update-channel.json",
                          "data-version.json"};
  struct Kind {
    const char* name;
    std::function<void(const fs::path&)> place;
  };
  // Opening a pipe for reading can block until a writer appears, so a copy that opened it without
  // checking its type could hang here.
  const Kind kinds[] = {
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"socket", [](const fs::path& p) { brivane::testing::bind_socket(p); }},
  };
  for (const Kind& kind : kinds) {
    for (const char* odd : kFiles) {
      SCOPED_TRACE(std::string(kind.name) + " at " + odd);
      auto paths = resolve_app_paths().value();
      fs::remove_all(paths.data_dir);
      fs::create_directories(paths.data_dir);
      // Each file holds its own name as text, so a copy stored under the wrong name would be
      // noticed. The odd name stays free for place.
      for (const char* name : kFiles)
        if (std::string_view(name) != odd) write(paths.data_dir / name, name);
      kind.place(paths.data_dir / odd);
      OpenStore store(paths.database_path);

      ::testing::internal::CaptureStderr();
      auto set = backup_data(paths, "before-version");
      const std::string warned = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(set.has_value()) << format_app_error(set.error());
      for (const char* name : kFiles) {
        // symlink_status does not follow links, so even a dangling link left in the set would
        // count as present.
        if (std::string_view(name) == odd)
          EXPECT_FALSE(fs::exists(fs::symlink_status(*set / name))) << name;
        else
          EXPECT_EQ(read(*set / name), name);
      }
      EXPECT_EQ(count_rows(*set / "queue.sqlite3"), 3);
      EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << warned;
      EXPECT_NE(warned.find((paths.data_dir / odd).string()), std::string::npos) << warned;
    }
  }
}

// A set that fails part-way is removed whole; earlier sets stay.
TEST_F(DataFolderTest, ABackupThatFailsLeavesNoHalfSet) {
  struct Case {
    const char* name;
    // Runs after the earlier set is made, so that set is complete in both cases.
    std::function<void(const AppPaths&)> arrange;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"a damaged store", [](const AppPaths& p) { write(p.database_path, std::string(4096, 'x')); },
       ErrorKind::Database},
      {"a copy the volume refuses", [](const AppPaths&) {}, ErrorKind::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = resolve_app_paths().value();
    fs::remove_all(paths.data_dir);
    fs::create_directories(paths.data_dir);
    write(paths.settings_path, "{\"settings\":1}");
    // At 65536 bytes this file exceeds the 4096-byte limit used later, while the 14-byte
    // settings.json fits, so the copying can fail with the set partly filled.
    write(paths.benchmark_path, std::string(64 * 1024, 'b'));
    auto earlier = backup_data(paths, "before-install");
    ASSERT_TRUE(earlier.has_value());
    c.arrange(paths);

    Result<fs::path> set;
    {
      std::optional<brivane::testing::ScopedFileSizeLimit> cap;
      if (c.kind == ErrorKind::Io) cap.emplace(4096);
      set = backup_data(paths, "before-version");
    }
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().kind(), c.kind);
    std::vector<fs::path> sets;
    for (const auto& entry : fs::directory_iterator(paths.data_dir / "backups"))
      sets.push_back(entry.path());
    EXPECT_EQ(sets, std::vector<fs::path>{*earlier});
    EXPECT_EQ(read(*earlier / "settings.json"), "{\"settings\":1}");
  }
}

TEST_F(DataFolderTest, UnreadableDataFileFailsTheBackupAndLeavesNoSet) {
  // Root ignores permission bits, so mode 0 would not stop the read.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  auto paths = resolve_app_paths().value();
  write(paths.settings_path, "{}");
  write(paths.benchmark_path, "{}");
  chmod(paths.benchmark_path.c_str(), 0);
  auto set = backup_data(paths, "before-version");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind(), ErrorKind::Io);
  EXPECT_EQ(backup_count(paths), 0u);
}

TEST_F(DataFolderTest, DamagedStoreIsADatabaseError) {
  auto paths = resolve_app_paths().value();
  write(paths.database_path, std::string(4096, 'x'));
  auto set = backup_data(paths, "before-version");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind(), ErrorKind::Database);
  // The message names the store in the data folder, not the copy, and ends with SQLite's own text
  // for a file without a valid header.
  EXPECT_EQ(format_app_error(set.error()), "database error: the job store " +
                                               paths.database_path.string() +
                                               " cannot be copied: file is not a database");
}

}  // namespace
}  // namespace brivane
