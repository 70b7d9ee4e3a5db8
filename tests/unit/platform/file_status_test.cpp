/*
 * Checks how a path's kind, size and permissions are reported, both with links followed and with
 * links taken as themselves. Before each test a fixture builds the same small set of entries in a
 * temporary folder, and the tests look them up by name. Failed lookups are compared with their
 * exact text, which includes Linux error numbers.
 */
#include "platform/file_status.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_folders.h"

namespace brivane::platform {
namespace {
namespace fs = std::filesystem;

// A file of 5 bytes, a folder, a link to each, a link to nothing and a script that may run.
class FileStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_bytes(dir_ / "file", "12345");
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(dir_ / "file", dir_ / "file-link");
    fs::create_directory_symlink(dir_ / "folder", dir_ / "folder-link");
    // "gone" is never made, so following this link fails while the link itself still has a status.
    fs::create_symlink(dir_ / "gone", dir_ / "dangling");
    testing::write_bytes(dir_ / "script", "#!/bin/sh\n");
    fs::permissions(dir_ / "script", fs::perms::owner_all);
  }

  testing::TempDir dir_;
};

TEST_F(FileStatusTest, KindsWithAndWithoutFollowingLinks) {
  struct Case {
    const char* name;
    std::optional<FileKind> followed;  // none: stat fails
    std::optional<FileKind> itself;    // none: lstat fails
    bool regular;
    bool entry;
  };
  const Case cases[] = {
      {"file", FileKind::regular, FileKind::regular, true, true},
      {"folder", FileKind::folder, FileKind::folder, false, true},
      {"file-link", FileKind::regular, FileKind::link, true, true},
      {"folder-link", FileKind::folder, FileKind::link, false, true},
      {"dangling", std::nullopt, FileKind::link, false, true},
      {"missing", std::nullopt, std::nullopt, false, false},
      {"file/under", std::nullopt, std::nullopt, false, false},
  };
  // A failed call becomes an empty optional here, so one expectation covers both outcomes:
  // "dangling" gives none when followed but a link by itself. "file/under" fails both ways because
  // "file" is not a folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    auto followed = file_status(path);
    EXPECT_EQ(followed ? std::optional(followed->kind) : std::nullopt, c.followed);
    auto itself = link_status(path);
    EXPECT_EQ(itself ? std::optional(itself->kind) : std::nullopt, c.itself);
    EXPECT_EQ(regular_file_exists(path), c.regular);
    EXPECT_EQ(entry_exists(path), c.entry);
  }
  // The 5 is the length of "12345" in the target. The link's own size would be the length of the
  // path it holds.
  EXPECT_EQ(file_status(dir_ / "file-link")->size, 5u);
  EXPECT_GT(file_status(dir_ / "file")->modified_seconds, 0);
}

// The error says which call failed on which path.
TEST_F(FileStatusTest, ErrorsNameTheCallAndThePath) {
  const fs::path missing = dir_ / "missing";
  auto followed = file_status(missing);
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(followed.error().text(),
            "stat " + missing.string() + ": No such file or directory (os error 2)");
  auto itself = link_status(missing);
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error().text(),
            "lstat " + missing.string() + ": No such file or directory (os error 2)");
}

TEST_F(FileStatusTest, MayExecuteOnlyWhatHasTheBit) {
  EXPECT_TRUE(may_execute(dir_ / "script"));
  EXPECT_FALSE(may_execute(dir_ / "file"));
  // The answer is a plain bool, so a missing file counts as one that may not run.
  EXPECT_FALSE(may_execute(dir_ / "missing"));
}

}  // namespace
}  // namespace brivane::platform
