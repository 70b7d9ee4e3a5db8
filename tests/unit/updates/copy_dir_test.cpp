/*
 * Copies a small folder tree and checks that files in the copy are hard links to the source files,
 * that a symbolic link stays a link, and that a name already taken in the destination stops the
 * copy with an error.
 */
#include "updates/copy_dir.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

TEST(CopyDirTest, FilesAreSecondNamesAndATakenNameIsAnError) {
  TempDir dir;
  write_bytes(dir / "source" / "engine.bin", "engine");
  write_bytes(dir / "source" / "models" / "model.bin", "weights");
  // The target is relative, so the same link text also resolves inside the copy, to the copy's own
  // models/model.bin.
  fs::create_symlink("models/model.bin", dir / "source" / "current");

  ASSERT_TRUE(copy_dir_recursive(dir / "source", dir / "copy").has_value());
  // True only when both paths lead to the same file, which equal contents alone would not show.
  EXPECT_TRUE(fs::equivalent(dir / "source" / "engine.bin", dir / "copy" / "engine.bin"));
  EXPECT_TRUE(fs::equivalent(dir / "source" / "models" / "model.bin",
                             dir / "copy" / "models" / "model.bin"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "copy" / "current")));
  EXPECT_EQ(read_bytes(dir / "copy" / "current"), "weights");

  // A name already there is never replaced.
  write_bytes(dir / "taken" / "engine.bin", "other");
  const Status copied = copy_dir_recursive(dir / "source", dir / "taken");
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(),
            AppError::io((dir / "taken" / "engine.bin").string() + " already exists"));
  EXPECT_EQ(read_bytes(dir / "taken" / "engine.bin"), "other");
}

}  // namespace
}  // namespace brivane
