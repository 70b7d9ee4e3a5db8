/*
 * Runs the folder and file operations against a real temporary folder: removing trees, single
 * names and picked entries, making private folders, and copying into a new name. Tests that place
 * links first build files under "outside", act on a path beside them, then read those files back
 * to show that no link was followed. Refusals are compared by message text, so the wording and the
 * Linux error numbers in it are held fixed. The removal tables reuse one path, so each case has to
 * clear it before the next.
 */
#include "platform/folders.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_streams.h"
#include "platform/files.h"
#include "support/temp_folders.h"

namespace brivane::platform {
namespace {
namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

class FoldersTest : public ::testing::Test {
 protected:
  // Files outside the tree under test, reached only through links inside it.
  void make_outside() {
    // No folder is made beforehand, so these calls rely on write_bytes creating the missing
    // parents.
    write_bytes(dir_ / "outside" / "keep.txt", "outside");
    // The length is given because the text starts with a zero byte; without it the string would
    // end there and be empty.
    write_bytes(dir_ / "outside" / "deep" / "keep.bin", std::string("\0\1\2", 3));
  }
  // Compares content and not mere presence, so a file emptied through a link is caught as well.
  void expect_outside_whole() {
    EXPECT_EQ(read_bytes(dir_ / "outside" / "keep.txt"), "outside");
    EXPECT_EQ(read_bytes(dir_ / "outside" / "deep" / "keep.bin"), std::string("\0\1\2", 3));
  }
  // GoogleTest builds a new fixture for each test, so names such as "file" and "outside" can recur
  // between tests.
  testing::TempDir dir_;
};

// Whatever the tree holds, it goes and nothing that a link inside it leads to goes with it.
TEST_F(FoldersTest, RemoveTreeRemovesEverythingAndFollowsNoLink) {
  make_outside();
  const fs::path tree = dir_ / "tree";
  write_bytes(tree / "a.txt", "a");
  write_bytes(tree / "sub" / "deeper" / "b.txt", "b");
  fs::create_directories(tree / "empty");
  fs::create_symlink(dir_ / "outside", tree / "folder-link");
  // The second link sits two folders down, so the recursive part must spare links as well as the
  // top level.
  fs::create_symlink(dir_ / "outside", tree / "sub" / "deeper" / "folder-link");
  fs::create_symlink(dir_ / "outside" / "keep.txt", tree / "file-link");
  // A check that follows links sees nothing here; skipping the link on that account would leave
  // its folder non-empty and impossible to remove.
  fs::create_symlink(dir_ / "nowhere", tree / "dangling");
  // Opening a pipe for reading waits for a writer, so removal must unlink it without opening it.
  ASSERT_EQ(::mkfifo((tree / "sub" / "pipe").c_str(), 0600), 0);

  const Status removed = remove_tree(tree);
  ASSERT_TRUE(removed.has_value()) << removed.error().text();
  // symlink_status looks at the name itself; a plain exists would also be false for a dangling
  // link left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  expect_outside_whole();
  std::set<std::string> names;
  // Listing the parent shows that removal leaves no helper name beside the tree and takes no
  // sibling.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"outside"});
}

TEST_F(FoldersTest, RemoveTreeTakesAnyKindOfEntryAndNothingIsNoError) {
  make_outside();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a file", [](const fs::path& p) { write_bytes(p, "x"); }},
      {"a link to a folder", [&](const fs::path& p) { fs::create_symlink(dir_ / "outside", p); }},
      {"a link to a file",
       [&](const fs::path& p) { fs::create_symlink(dir_ / "outside" / "keep.txt", p); }},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(dir_ / "gone", p); }},
      {"an empty folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"nothing", [](const fs::path&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One path serves all cases. A leftover entry would make the next create_symlink throw.
    const fs::path entry = dir_ / "entry";
    c.make(entry);
    const Status removed = remove_tree(entry);
    ASSERT_TRUE(removed.has_value()) << removed.error().text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
    expect_outside_whole();
  }
  // A path that cannot be looked at names the call and the path.
  write_bytes(dir_ / "file", "x");
  // "file" is a regular file, so looking below it gives error 20, not error 2. Only a name that is
  // absent counts as already removed.
  const Status failed = remove_tree(dir_ / "file" / "under");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "lstat " + (dir_ / "file" / "under").string() + ": Not a directory (os error 20)");
  // The reason alone, for messages that name the path in their own words; a path holding ": "
  // does not cut it.
  write_bytes(dir_ / "a: b", "x");
  // Cutting the message at its first ": " would leave "b/under: Not a directory (os error 20)", so
  // the reason must be found in another way.
  const Status odd = remove_tree(dir_ / "a: b" / "under");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(system_reason(odd.error()), "Not a directory (os error 20)");
  // With no ": " in the text there is nothing to cut, and the whole text comes back.
  EXPECT_EQ(system_reason(AppError::io("no reason given")), "no reason given");
}

TEST_F(FoldersTest, RemoveFileIfPresentRemovesOneNameOnly) {
  make_outside();
  fs::create_symlink(dir_ / "outside" / "keep.txt", dir_ / "link");
  ASSERT_TRUE(remove_file_if_present(dir_ / "link").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
  EXPECT_TRUE(remove_file_if_present(dir_ / "missing").has_value());
  // The folder is not empty, yet the expected error is 21 and not "Directory not empty": it is
  // refused for being a folder, whatever it holds.
  const Status folder = remove_file_if_present(dir_ / "outside");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(),
            "remove " + (dir_ / "outside").string() + ": Is a directory (os error 21)");
  expect_outside_whole();
}

// Only the chosen entries go, each by its own kind: a chosen folder with what it holds, a chosen
// link itself and never what it leads to.
TEST_F(FoldersTest, RemoveEntriesTakesWhatIsChosenByNameAndKind) {
  make_outside();
  // Must match the names that fill creates. "other" is a folder without the prefix, so it stays on
  // its name alone.
  const std::set<std::string> all = {"p-file",      "p-folder",   "p-folder-link",
                                     "p-file-link", "p-dangling", "other"};
  const auto fill = [&](const fs::path& folder) {
    write_bytes(folder / "p-file", "x");
    write_bytes(folder / "p-folder" / "deep" / "inner.txt", "x");
    fs::create_symlink(dir_ / "outside", folder / "p-folder-link");
    fs::create_symlink(dir_ / "outside" / "keep.txt", folder / "p-file-link");
    fs::create_symlink(dir_ / "gone", folder / "p-dangling");
    fs::create_directories(folder / "other");
  };
  // Works only if the pick is handed the bare entry name; a full path would start with the parent
  // folder instead of "p-".
  const auto named = [](const fs::path& name) { return name.string().starts_with("p-"); };
  struct Case {
    const char* name;
    EntryPick pick;
    std::set<std::string> left;
  };
  const Case cases[] = {
      {"folders",
       [&](const fs::path& name, fs::file_type kind) {
         // "p-folder-link" is expected to stay, so the kind passed in must be that of the link,
         // not of the folder it leads to.
         return named(name) && kind == fs::file_type::directory;
       },
       {"p-file", "p-folder-link", "p-file-link", "p-dangling", "other"}},
      {"anything but folders",
       [&](const fs::path& name, fs::file_type kind) {
         // All three links go here, the dangling one included, since none of them has the kind
         // directory.
         return named(name) && kind != fs::file_type::directory;
       },
       {"p-folder", "other"}},
      {"nothing", [](const fs::path&, fs::file_type) { return false; }, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "folder";
    fill(folder);
    const Status removed = remove_entries(folder, c.pick);
    ASSERT_TRUE(removed.has_value()) << removed.error().text();
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
      left.insert(entry.path().filename().string());
    EXPECT_EQ(left, c.left);
    expect_outside_whole();
    // fill needs the links' names free again, so the folder is cleared before the next case.
    ASSERT_TRUE(remove_tree(folder).has_value());
  }
  // Accepts each entry it is asked about, so whatever survives below was never offered for
  // removal.
  const EntryPick any = [](const fs::path&, fs::file_type) { return true; };
  EXPECT_TRUE(remove_entries(dir_ / "missing", any).has_value());
  // A folder that cannot be listed is the result, and nothing is removed.
  write_bytes(dir_ / "file", "x");
  const Status unlisted = remove_entries(dir_ / "file", any);
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_EQ(unlisted.error().text(), "list " + (dir_ / "file").string() + ": Not a directory");
  EXPECT_TRUE(fs::exists(dir_ / "file"));
}

TEST_F(FoldersTest, PrivateFolderIsNewAndOnlyTheUsersOwn) {
  auto one = create_private_folder(dir_.path(), "installer-");
  auto two = create_private_folder(dir_.path(), "installer-");
  ASSERT_TRUE(one && two);
  // The same prefix twice must give two folders, so the name cannot depend on the prefix alone.
  EXPECT_NE(*one, *two);
  EXPECT_EQ(one->parent_path(), dir_.path());
  EXPECT_TRUE(one->filename().string().starts_with("installer-"));
  // mkdtemp replaces six X's, so the name is 10 + 6 = 16 characters long.
  EXPECT_EQ(one->filename().string().size(), std::string("installer-").size() + 6);
  // The mask drops the set-id and sticky bits; what remains must be exactly 0700.
  EXPECT_EQ(fs::status(*one).permissions() & fs::perms::all, fs::perms::owner_all);

  auto missing = create_private_folder(dir_ / "gone", "x-");
  ASSERT_FALSE(missing);
  // The message shows the template with its X's unfilled, since no folder was made.
  EXPECT_EQ(missing.error().text(), "mkdtemp " + (dir_ / "gone" / "x-XXXXXX").string() +
                                        ": No such file or directory (os error 2)");
}

// A folder of a fixed name (the user's socket folder): made private, and refused when someone
// else could have placed what is there.
TEST_F(FoldersTest, EnsuredPrivateFolderIsTakenOnlyWhenClosedToOthers) {
  const fs::path made = dir_ / "made";
  ASSERT_TRUE(ensure_private_folder(made).has_value());
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(ensure_private_folder(made).has_value()) << "again, the same folder";

  fs::create_directories(dir_ / "open");
  // Set separately because the umask trims the mode of a newly created folder.
  fs::permissions(dir_ / "open", fs::perms::all);
  fs::create_directories(dir_ / "group");
  // Mode 0710: a single group bit is enough for refusal.
  fs::permissions(dir_ / "group", fs::perms::owner_all | fs::perms::group_exec);
  // The target was accepted above, so the refusal can only come from the name being a link.
  fs::create_directory_symlink(made, dir_ / "link");
  write_bytes(dir_ / "file", "x");
  for (const char* name : {"open", "group", "link", "file"}) {
    const Status taken = ensure_private_folder(dir_ / name);
    ASSERT_FALSE(taken.has_value()) << name;
    EXPECT_EQ(taken.error().text(), "not a private folder of this user: " + (dir_ / name).string());
  }
  // Only the last level is created; a missing parent is an error.
  const Status missing = ensure_private_folder(dir_ / "none" / "below");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "mkdir " + (dir_ / "none" / "below").string() +
                                        ": No such file or directory (os error 2)");
}

TEST_F(FoldersTest, CopyIntoNewFileCopiesARegularFileIntoANewNameOnly) {
  make_outside();
  // 3 MiB, so a copy loop with a buffer of up to 1 MiB needs at least three rounds.
  std::string big(3 << 20, '\0');
  // The second term shifts the pattern every 4093 bytes: byte 0 is 0 and byte 4096 is 1. Without
  // it the bytes would repeat every 256, and a swapped block could pass unnoticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 4093);
  write_bytes(dir_ / "source", big);
  ASSERT_TRUE(copy_into_new_file(dir_ / "source", dir_ / "copy", 0640).has_value());
  EXPECT_EQ(read_bytes(dir_ / "copy"), big);
  EXPECT_EQ(fs::status(dir_ / "copy").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  fs::create_symlink(dir_ / "outside" / "keep.txt", dir_ / "to-link");
  // Plain creation would go through this link and make outside/new.txt. Exclusive creation fails
  // on the link itself, even when it dangles.
  fs::create_symlink(dir_ / "outside" / "new.txt", dir_ / "to-dangling");
  // With no writer, an ordinary open for reading would hang the test, so the source must be
  // recognised as a pipe without waiting.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path from;
    fs::path to;
    std::string error;
  };
  const Case cases[] = {
      {"an existing target", dir_ / "source", dir_ / "copy",
       "create " + (dir_ / "copy").string() + ": File exists (os error 17)"},
      {"a link at the target", dir_ / "source", dir_ / "to-link",
       "create " + (dir_ / "to-link").string() + ": File exists (os error 17)"},
      {"a dangling link at the target", dir_ / "source", dir_ / "to-dangling",
       "create " + (dir_ / "to-dangling").string() + ": File exists (os error 17)"},
      {"a pipe as the source", dir_ / "pipe", dir_ / "from-pipe",
       "not a regular file: " + (dir_ / "pipe").string()},
      {"a missing source", dir_ / "missing", dir_ / "from-missing",
       "open " + (dir_ / "missing").string() + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status copied = copy_into_new_file(c.from, c.to, 0644);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().text(), c.error);
  }
  // A target truncated before the refusal would show here.
  EXPECT_EQ(read_bytes(dir_ / "copy"), big);
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "new.txt"));
  // A refused source must leave no empty target behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "from-pipe")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "from-missing")));
  expect_outside_whole();
}

}  // namespace
}  // namespace brivane::platform
