/*
 * Tests the file helpers against a real file system: replacing and appending to files, reading,
 * measuring, locking, making folders and resolving paths. Most tests put something awkward under a
 * name, such as a link, a pipe, a folder or nothing, call one helper, and then check both the
 * result and what is left on disk. Saves are made to fail part way, by a content writer that gives
 * up or by a cap on file size, to show that old content survives. The last test runs one list of
 * calls against paths that hold a NUL. Expected errors carry Linux error texts and numbers.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "platform/file_status.h"
#include "platform/file_streams.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/file_faults.h"
#include "support/temp_folders.h"

namespace brivane::platform {
namespace {
namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Lists the direct entries only, by file name. A set makes the comparison independent of the order
// in which the folder is read, and a leftover temporary shows up as an extra name.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Gives a success a text of its own, so a call that should have failed shows as a readable
// mismatch and error() is not asked of a result that holds a value.
template <class T>
std::string error_text(const Result<T>& result) {
  return result ? std::string("(succeeded)") : result.error().text();
}

// The i / 251 term keeps the bytes from simply repeating every 256: byte 0 is 0, while byte 256 is
// 1792 + 1, which is 1 after the cast. A block written at the wrong offset therefore shows as a
// difference.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// Streams `total` bytes in uneven chunks and fails once `fail_after` bytes have been written.
ContentWriter writer_failing_after(std::string content, size_t fail_after) {
  // The content is moved into the lambda and the limit copied, so the writer can be run after the
  // arguments are gone.
  return [content = std::move(content), fail_after](FileSink& sink) -> Status {
    size_t written = 0;
    while (written < content.size()) {
      // Checked before each chunk, so a limit of 0 fails with nothing written. A limit the content
      // never reaches, such as SIZE_MAX, lets the writer finish normally.
      if (written >= fail_after) return fail(AppError::io("device failed"));
      // The chunk stops exactly at the limit: for 4096 the writes are four of 1000 and one of 96,
      // then the failure. Both remainders are above zero here, so a chunk is never empty and the
      // loop always advances.
      const size_t chunk = std::min({size_t{1000}, content.size() - written, fail_after - written});
      TRY(sink.write(std::string_view(content).substr(written, chunk)));
      written += chunk;
    }
    return {};
  };
}

TEST(ReplaceFileTest, AWriterFailureLeavesTheOldFileWholeAndNoSibling) {
  // The explicit length keeps the NUL inside the old content, so the check also covers bytes after
  // a NUL.
  const std::string old_content = pattern(10000) + std::string("\0end", 4);
  const std::string new_content = pattern(3 << 20);
  for (size_t fail_after : {size_t{0}, size_t{1}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(fail_after);
    TempDir dir;
    const fs::path target = dir / "settings.json";
    write_bytes(target, old_content);

    const Status status = replace_file_with(target, writer_failing_after(new_content, fail_after));

    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), AppError::io("device failed"));
    EXPECT_EQ(read_bytes(target), old_content);
    // The temporary is made beside the target, so listing this one folder is enough to show it was
    // removed.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});
  }
}

TEST(ReplaceFileTest, ReplacesOrCreatesTheTargetAndLeavesNoSibling) {
  TempDir dir;
  const fs::path existing = dir / "existing.bin";
  write_bytes(existing, std::string(50000, 'x'));
  // The length of 11 counts the NUL in the middle: 3 + 1 + 7. The new content is far shorter than
  // the 50000 bytes before it, so any old tail left behind would show.
  const std::string shorter("new\0content", 11);
  ASSERT_TRUE(replace_file(existing, shorter).has_value());
  EXPECT_EQ(read_bytes(existing), shorter);

  const fs::path fresh = dir / "fresh.bin";
  const std::string streamed = pattern(2 << 20);
  ASSERT_TRUE(replace_file_with(fresh, writer_failing_after(streamed, SIZE_MAX)).has_value());
  EXPECT_EQ(read_bytes(fresh), streamed);

  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"existing.bin", "fresh.bin"}));
}

TEST(ReplaceFileTest, FailuresOfTheFileSystemAreIoErrorsAndLeaveNoSibling) {
  TempDir dir;
  // The rename itself fails: a non-empty folder cannot be replaced by a file.
  const fs::path folder = dir / "folder";
  fs::create_directory(folder);
  write_bytes(folder / "inside", "kept");
  const Status over_folder = replace_file(folder, "data");
  ASSERT_FALSE(over_folder.has_value());
  EXPECT_EQ(over_folder.error().kind(), ErrorKind::Io);
  // The part after ".tmp-" is not fixed by the test, so the text is matched from both ends around
  // it.
  EXPECT_TRUE(over_folder.error().text().starts_with("rename " + folder.string() + ".tmp-"));
  EXPECT_TRUE(over_folder.error().text().ends_with(" to " + folder.string() +
                                                   ": Is a directory (os error 21)"))
      << over_folder.error().text();
  EXPECT_EQ(read_bytes(folder / "inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"folder"});

  const fs::path orphan = dir / "missing" / "file";
  // The missing parent is not made for the caller: the save already fails when it creates its
  // temporary, and the error shows that name.
  const Status no_parent = replace_file(orphan, "data");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_TRUE(no_parent.error().text().starts_with("create " + orphan.string() + ".tmp-"));
  EXPECT_TRUE(no_parent.error().text().ends_with(": No such file or directory (os error 2)"))
      << no_parent.error().text();
}

// A write the volume refuses (here past the process's file size cap, as on a full volume) names
// the call and the file, and leaves no temporary or half-written file behind; the old content
// stays whole.
TEST(ReplaceFileTest, AWriteTheVolumeRefusesNamesTheFileAndLeavesNoneBehind) {
  const std::string too_large = ": File too large (os error 27)";
  struct Case {
    const char* name;
    std::function<Status(const fs::path&)> save;
    // The name the failing write goes to, as the error shows it.
    std::function<bool(const std::string& text, const fs::path& target)> names;
  };
  // Each save writes 64 KiB, sixteen times the 4096-byte cap set below, so the cap is what stops
  // it. They differ in the name the error must show: replace_file writes to a temporary beside the
  // target, the other two to the target itself.
  const Case cases[] = {
      {"replace_file",
       [](const fs::path& target) { return replace_file(target, pattern(64 * 1024)); },
       [](const std::string& text, const fs::path& target) {
         return text.starts_with("write " + target.string() + ".tmp-");
       }},
      {"write_file_flushed",
       [](const fs::path& target) {
         return write_file_flushed(target,
                                   [](FileSink& sink) { return sink.write(pattern(64 * 1024)); });
       },
       [](const std::string& text, const fs::path& target) {
         return text.starts_with("write " + target.string() + ": ");
       }},
      {"OutputFile",
       [](const fs::path& target) -> Status {
         TRY_ASSIGN(OutputFile file, OutputFile::create(target));
         return file.write(pattern(64 * 1024));
       },
       [](const std::string& text, const fs::path& target) {
         return text.starts_with("write " + target.string() + ": ");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "settings.json";
    // Only replace_file promises to keep earlier content, so only its case starts with a file
    // under the name.
    const bool keeps_old = std::string_view(c.name) == "replace_file";
    if (keeps_old) write_bytes(target, "old");
    Status saved;
    {
      // The cap applies to the whole process, so it lives just for the save. The checks after this
      // block, and whatever they write, run without it, which is why the status is declared
      // outside.
      testing::ScopedFileSizeLimit cap(4096);
      saved = c.save(target);
    }
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(c.names(saved.error().text(), target)) << saved.error().text();
    EXPECT_TRUE(saved.error().text().ends_with(too_large)) << saved.error().text();
    if (keeps_old) {
      EXPECT_EQ(read_bytes(target), "old");
      EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});
    } else if (std::string_view(c.name) == "write_file_flushed") {
      // Nothing stood under the name before, so an empty folder means the half-written file was
      // removed.
      EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});
    }
  }
}

// What a partial file's name may hold when a download opens it: each is left as it was, and a
// new regular file takes the name, except a regular file of its own, which append continues.
TEST(OutputFileTest, NeverWritesThroughWhatElseHasTheName) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  const fs::path victim = outside / "victim.txt";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
    bool append;
    std::string after;  // the name's content after writing "new"
  };
  // Appending continues a file only if this is its one name. With a hard link, "new" added to the
  // shared file would also change the victim, so the name gets a fresh file instead. For the same
  // reason "oldnew" is expected in a single case.
  const Case cases[] = {
      {"symbolic link, create", [&](const fs::path& p) { fs::create_symlink(victim, p); }, false,
       "new"},
      {"symbolic link, append", [&](const fs::path& p) { fs::create_symlink(victim, p); }, true,
       "new"},
      {"dangling link, append", [&](const fs::path& p) { fs::create_symlink(outside / "none", p); },
       true, "new"},
      {"hard link, create", [&](const fs::path& p) { fs::create_hard_link(victim, p); }, false,
       "new"},
      {"hard link, append", [&](const fs::path& p) { fs::create_hard_link(victim, p); }, true,
       "new"},
      {"pipe without a reader, append",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true, "new"},
      {"own file, create", [](const fs::path& p) { write_bytes(p, "old"); }, false, "new"},
      {"own file, append", [](const fs::path& p) { write_bytes(p, "old"); }, true, "oldnew"},
      {"nothing, append", [](const fs::path&) {}, true, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the victim for each case, so a change made in one round cannot hide or cause a
    // failure in the next.
    write_bytes(victim, "victim bytes");
    const fs::path name = dir / "x.bin.part";
    // Removes the entry itself and does not follow a link, so the victim is untouched. A name that
    // does not exist is no error, which the first round relies on.
    fs::remove(name);
    c.place(name);
    auto file = c.append ? OutputFile::open_append(name) : OutputFile::create(name);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    ASSERT_TRUE(file->write("new").has_value());
    EXPECT_EQ(read_bytes(victim), "victim bytes");
    // symlink_status does not follow links, so a link still under the name would show as a link
    // and not as the file it leads to.
    EXPECT_EQ(fs::symlink_status(name).type(), fs::file_type::regular);
    EXPECT_EQ(read_bytes(name), c.after);
    // A count of 1 shows that the name is no longer a second name of the victim.
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
    // For the dangling link, a write that followed it would have made "none" in this folder.
    EXPECT_EQ(names_in(outside), std::set<std::string>{"victim.txt"});
  }
}

// A whole-file save (the settings, the benchmark result) writes a new file under its temporary
// name, whatever an attacker left there: the outside file stays as it was.
TEST(WriteFileFlushedTest, NeverWritesThroughWhatElseHasTheName) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  const fs::path victim = outside / "victim.txt";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
  };
  // The longer file catches a save that overwrites in place without cutting the file: "new" over
  // "old and longer" would leave "new and longer".
  const Case cases[] = {
      {"symbolic link", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(outside / "none", p); }},
      {"hard link", [&](const fs::path& p) { fs::create_hard_link(victim, p); }},
      {"pipe without a reader", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"own file, longer", [](const fs::path& p) { write_bytes(p, "old and longer"); }},
      {"nothing", [](const fs::path&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(victim, "victim bytes");
    const fs::path name = dir / "settings.json.tmp";
    fs::remove(name);
    c.place(name);
    const Status written =
        write_file_flushed(name, [](FileSink& sink) { return sink.write("new"); });
    ASSERT_TRUE(written.has_value()) << written.error().text();
    EXPECT_EQ(read_bytes(victim), "victim bytes");
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
    EXPECT_EQ(names_in(outside), std::set<std::string>{"victim.txt"});
    EXPECT_EQ(fs::symlink_status(name).type(), fs::file_type::regular);
    EXPECT_EQ(read_bytes(name), "new");
  }
}

// Only a regular file is read. A pipe under the name fails at once; were it opened to be read,
// the open would wait for a writer for ever (here: until the test opens one after its bound).
TEST(ReadFileTest, ReadsOnlyARegularFile) {
  TempDir dir;
  write_bytes(dir / "file", "12345");
  fs::create_symlink(dir / "file", dir / "link");
  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  // Runs on its own thread so that an open that waits does not stop the test itself.
  auto reading = std::async(std::launch::async, [&] { return read_file(pipe); });
  const bool answered = reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Opening the write end lets a waiting reader go on, and the temporary closes it at once, so
  // that reader sees the end of the pipe. This has to come before the assertion: a future from
  // std::async waits for its thread when destroyed, so returning early with the reader still stuck
  // would hang the test.
  if (!answered) UniqueFd(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(answered);
  EXPECT_EQ(error_text(reading.get()), "not a regular file: " + pipe.string());

  // Here the link is followed, and the rule applies to the file it leads to.
  EXPECT_EQ(read_file(dir / "link").value_or("?"), "12345");
  EXPECT_EQ(error_text(read_text_file(pipe)), "not a regular file: " + pipe.string());
  EXPECT_EQ(error_text(read_file(dir / "none")), "No such file or directory (os error 2)");
}

TEST(RegularFileLengthTest, OnlyARegularFileHasOne) {
  TempDir dir;
  write_bytes(dir / "file", "12345");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directories(dir / "folder");
  EXPECT_EQ(regular_file_length(dir / "file").value_or(0), 5u);
  // A second name for the same file is enough to be refused, although the file is regular and its
  // length is known.
  fs::create_hard_link(dir / "file", dir / "second name");
  EXPECT_EQ(error_text(regular_file_length(dir / "file")),
            "a file with other names: " + (dir / "file").string());
  fs::remove(dir / "second name");
  // The link leads to a regular file and is still refused, because the entry itself is judged.
  // read_file, by contrast, accepts such a link.
  EXPECT_EQ(error_text(regular_file_length(dir / "link")),
            "not a regular file: " + (dir / "link").string());
  EXPECT_EQ(error_text(regular_file_length(dir / "folder")),
            "not a regular file: " + (dir / "folder").string());
  EXPECT_EQ(error_text(regular_file_length(dir / "none")),
            "stat " + (dir / "none").string() + ": No such file or directory (os error 2)");
}

TEST(FreeSpaceTest, MeasuresTheNearestExistingAncestor) {
  TempDir dir;
  const auto existing = free_space(dir.path());
  // None of the three levels exists, so the search has to climb back to the temporary folder.
  const auto not_yet = free_space(dir / "a" / "b" / "c.bin");
  ASSERT_TRUE(existing.has_value());
  ASSERT_TRUE(not_yet.has_value());
  EXPECT_GT(*existing, 0u);
  // The same volume; others may write to it meanwhile, so allow a little drift.
  const auto drift = *existing > *not_yet ? *existing - *not_yet : *not_yet - *existing;
  // The allowance is one percent of the free space plus 64 MiB: with 100 GiB free, a little over 1
  // GiB.
  EXPECT_LT(drift, *existing / 100 + (64u << 20));

  write_bytes(dir / "file", "x");
  // The climb passes over missing names only. A regular file in the position of a folder is an
  // error, and it is reported with the path that was asked for.
  const auto under_file = free_space(dir / "file" / "child");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error(), AppError::io("statvfs " + (dir / "file" / "child").string() +
                                             ": Not a directory (os error 20)"));
}

// The limit is the file system's own; a folder not made yet has its nearest ancestor's.
TEST(FileNameLimitTest, AsksTheFolderOrItsNearestExistingAncestor) {
  TempDir dir;
  const std::size_t own = static_cast<std::size_t>(::pathconf(dir.path().c_str(), _PC_NAME_MAX));
  ASSERT_GT(own, 0u);
  EXPECT_EQ(file_name_limit(dir.path()), own);
  EXPECT_EQ(file_name_limit(dir / "updates" / "not" / "made"), own);
  // A name of exactly the reported length must be accepted by the file system, which shows that
  // the limit is not too high.
  write_bytes(dir / std::string(own, 'n'), "fits");
  EXPECT_EQ(read_bytes(dir / std::string(own, 'n')), "fits");
  // No folder can be asked about a path with a NUL in it, so the system's constant is the answer
  // instead of an error.
  EXPECT_EQ(file_name_limit(std::string("/tmp\0x", 6)), static_cast<std::size_t>(NAME_MAX));
}

TEST(CanonicalPathTest, ResolvesLinksAndDotsOrFails) {
  TempDir dir;
  // The temporary folder may itself be reached through a link, so the expected paths are built
  // from its resolved form.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directory(dir / "media");
  write_bytes(dir / "media" / "a.png", "png");
  fs::create_directory_symlink(dir / "media", dir / "link");

  // ".." applies to where the link leads: "link" becomes "media", whose parent is the temporary
  // folder, and "media" is then entered by name.
  const auto resolved = canonical_path(dir / "link" / ".." / "media" / "." / "a.png");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(*resolved, real / "media" / "a.png");
  const auto via_link = canonical_path(dir / "link" / "a.png");
  ASSERT_TRUE(via_link.has_value());
  EXPECT_EQ(*via_link, real / "media" / "a.png");

  const auto missing = canonical_path(dir / "media" / "gone.png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(format_app_error(missing.error()), "I/O error: No such file or directory (os error 2)");
}

TEST(CreateDirsTest, CreatesParentsAcceptsExistingFoldersAndRejectsFilesInTheWay) {
  TempDir dir;
  const fs::path nested = dir / "Brivane" / "zudu" / "work";
  ASSERT_TRUE(create_dirs(nested).has_value());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(create_dirs(nested).has_value());
  // Appending an empty component leaves a trailing slash, which must not count as one more folder
  // to make.
  EXPECT_TRUE(create_dirs(dir / "Brivane" / "models" / "").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "Brivane" / "models"));
}

// Whatever stands in a folder's way is named with the call: "mkdir <path>: <reason>", and left
// as it was.
TEST(CreateDirsTest, AnythingInTheWayIsNamedWithTheCall) {
  TempDir dir;
  const fs::path base = dir / "Brivane";
  ASSERT_TRUE(create_dirs(base).has_value());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
    fs::path below;  // asked for below the entry, or the entry itself when empty
    const char* reason;
    fs::file_type left;
  };
  // The kernel gives two reasons. A name that is taken by something other than a folder is "File
  // exists"; a path that goes on below a regular file is "Not a directory". In the last case two
  // levels are missing below the link, so the helper works up to the link and fails on making that
  // name.
  const Case cases[] = {
      {"a file", [](const fs::path& p) { write_bytes(p, ""); }, "", "File exists (os error 17)",
       fs::file_type::regular},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "none", p); }, "",
       "File exists (os error 17)", fs::file_type::symlink},
      {"a link to a file",
       [&](const fs::path& p) {
         write_bytes(dir / "target", "");
         fs::create_symlink(dir / "target", p);
       },
       "", "File exists (os error 17)", fs::file_type::symlink},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "",
       "File exists (os error 17)", fs::file_type::fifo},
      {"a socket", [](const fs::path& p) { testing::bind_socket(p); }, "",
       "File exists (os error 17)", fs::file_type::socket},
      {"a file as the parent", [](const fs::path& p) { write_bytes(p, ""); }, "child",
       "Not a directory (os error 20)", fs::file_type::regular},
      {"a dangling link as a parent",
       [&](const fs::path& p) { fs::create_symlink(dir / "none", p); },
       fs::path("child") / "grandchild", "File exists (os error 17)", fs::file_type::symlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path entry = base / "work";
    // The entry of the round before must go first, or the next one could not be placed. Only the
    // entry is removed, not what a link leads to.
    fs::remove(entry);
    c.place(entry);
    const fs::path asked = c.below.empty() ? entry : entry / c.below;
    const Status made = create_dirs(asked);
    ASSERT_FALSE(made.has_value());
    // A missing parent is made first, so the error names the entry in the way.
    const fs::path named =
        std::string_view(c.name) == "a dangling link as a parent" ? entry : asked;
    EXPECT_EQ(made.error(), AppError::io("mkdir " + named.string() + ": " + c.reason));
    // Looks at the entry without following it, so a link that was replaced by a folder would be
    // noticed.
    EXPECT_EQ(fs::symlink_status(entry).type(), c.left);
  }
}

TEST(ReadFileTest, BytesAndTextWithTheirErrors) {
  TempDir dir;
  const std::string binary = pattern(200000);
  write_bytes(dir / "data.bin", binary);
  write_bytes(dir / "text.txt", "caf\xC3\xA9\n");

  EXPECT_EQ(read_file(dir / "data.bin"), binary);
  EXPECT_EQ(read_text_file(dir / "text.txt"), "caf\xC3\xA9\n");
  EXPECT_EQ(read_file(dir / "absent"), fail(AppError::io_errno(ENOENT)));
  // A folder keeps the system's own error, unlike the pipe, which is described as not a regular
  // file.
  EXPECT_EQ(read_file(dir.path()), fail(AppError::io_errno(EISDIR)));

  // The pattern is not valid UTF-8: byte 19 is 19 * 7 = 133, a continuation byte, and it follows
  // the plain ASCII byte 126.
  const auto not_text = read_text_file(dir / "data.bin");
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error().kind(), ErrorKind::Io);
}

TEST(PathExistsTest, FollowsLinksAndNeverFails) {
  TempDir dir;
  write_bytes(dir / "file", "");
  fs::create_symlink(dir / "file", dir / "good-link");
  fs::create_symlink(dir / "gone", dir / "dangling-link");
  EXPECT_TRUE(path_exists(dir / "file"));
  EXPECT_TRUE(path_exists(dir.path()));
  EXPECT_TRUE(path_exists(dir / "good-link"));
  // The link exists but its target does not, and it is the target that counts.
  EXPECT_FALSE(path_exists(dir / "dangling-link"));
  EXPECT_FALSE(path_exists(dir / "file" / "child"));
  EXPECT_FALSE(path_exists(""));
}

TEST(FileLockTest, OneHolderAtATimeAndFailuresNameTheCallAndThePath) {
  TempDir dir;
  const fs::path path = dir / "owner.lock";
  // There are two layers: the outer result says whether the lock could be tried at all, the inner
  // optional whether it was obtained. A lock held elsewhere is thus a success with an empty
  // optional, not an error.
  auto first = FileLock::try_lock(path);
  ASSERT_TRUE(first.has_value() && first->has_value());
  // Another open of the file is refused while the first holds it, in this process as in others.
  auto second = FileLock::try_lock(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  // Destroying the held lock releases it, and the third attempt depends on that.
  first->reset();
  auto third = FileLock::try_lock(path);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());

  const fs::path missing = dir / "absent" / "owner.lock";
  auto failed = FileLock::try_lock(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            AppError::io("open " + missing.string() + ": No such file or directory (os error 2)"));

  // A link under the name would make or lock a file elsewhere.
  const fs::path linked = dir / "linked.lock";
  fs::create_symlink(dir / "elsewhere", linked);
  auto through = FileLock::try_lock(linked);
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error(), AppError::io("open " + linked.string() +
                                          ": Too many levels of symbolic links (os error 40)"));
  // Opening through the link would have created this file, so its absence shows that nothing was
  // followed.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// A C call reads a path up to its first NUL. Every helper refuses such a path itself, so that
// the shorter name it would be cut to (here an existing file, or a name that would be made) is
// never read, written, created or removed.
TEST(CreateFolderTest, MakesOneFolderAndNothingElse) {
  TempDir dir;
  // A usual umask of 022 takes nothing away from 0750, so the exact mode can be expected.
  ASSERT_TRUE(create_folder(dir / "one", 0750).has_value());
  EXPECT_EQ(fs::status(dir / "one").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  struct Case {
    const char* name;
    fs::path path;
    const char* reason;
  };
  write_bytes(dir / "file", "");
  // Unlike create_dirs, an existing folder is an error here and a missing parent is not made.
  const Case cases[] = {
      {"an existing folder", dir / "one", "File exists (os error 17)"},
      {"a file", dir / "file", "File exists (os error 17)"},
      {"a missing parent", dir / "gone" / "child", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status made = create_folder(c.path, 0755);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), AppError::io("mkdir " + c.path.string() + ": " + c.reason));
  }
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(NulPathTest, EveryHelperRefusesAPathHoldingANul) {
  using namespace std::string_literals;
  TempDir dir;
  write_bytes(dir / "victim", "victim");
  write_bytes(dir / "source", "source");
  // The s suffix matters: a plain literal would be read as a C string and end at the NUL, leaving
  // an ordinary path. `cut` goes to calls that could touch an existing file, and `fresh` mostly to
  // those that would make something.
  const fs::path cut = dir.path().string() + "/victim\0.json"s;  // names "victim" to the system
  const fs::path fresh = dir.path().string() + "/new\0.json"s;   // would make "new"
  const fs::path source = dir / "source";

  struct Case {
    const char* name;
    std::function<Status()> call;
  };
  // Drops the value from any result type and keeps the error, so that calls with different return
  // types fit in one table. The value, for example an open file, is destroyed on return.
  const auto status = [](auto result) -> Status {
    if (!result) return fail(result.error());
    return {};
  };
  // The calls share one folder and none may change it, so the order of the entries does not matter
  // and a single check of the folder at the end covers them together.
  const std::vector<Case> cases = {
      {"replace_file", [&] { return replace_file(cut, "new bytes"); }},
      {"replace_file new", [&] { return replace_file(fresh, "new bytes"); }},
      {"write_file_flushed",
       [&] { return write_file_flushed(fresh, [](FileSink& s) { return s.write("x"); }); }},
      {"OutputFile::open_append", [&] { return status(OutputFile::open_append(cut)); }},
      {"OutputFile::create", [&] { return status(OutputFile::create(cut)); }},
      {"sync_folder", [&] { return sync_folder(dir.path().string() + "\0x"s); }},
      {"free_space", [&] { return status(free_space(cut)); }},
      {"file_length", [&] { return status(file_length(cut)); }},
      {"rename_file from", [&] { return rename_file(cut, dir / "renamed"); }},
      {"rename_file to", [&] { return rename_file(source, cut); }},
      {"remove_file", [&] { return remove_file(cut); }},
      {"remove_file_if_present", [&] { return remove_file_if_present(cut); }},
      {"remove_tree", [&] { return remove_tree(cut); }},
      {"create_private_folder", [&] { return status(create_private_folder(fresh, "x-")); }},
      {"copy_into_new_file from", [&] { return copy_into_new_file(cut, dir / "copy", 0644); }},
      {"copy_into_new_file to", [&] { return copy_into_new_file(source, fresh, 0644); }},
      {"copy_entry", [&] { return copy_entry(source, fresh); }},
      {"canonical_path", [&] { return status(canonical_path(cut)); }},
      {"read_file", [&] { return status(read_file(cut)); }},
      {"read_text_file", [&] { return status(read_text_file(cut)); }},
      {"create_dirs", [&] { return create_dirs(fresh); }},
      {"create_folder", [&] { return create_folder(fresh, 0755); }},
      {"regular_file_length", [&] { return status(regular_file_length(cut)); }},
      {"file_status", [&] { return status(file_status(cut)); }},
      {"link_status", [&] { return status(link_status(cut)); }},
      {"FileReader::open", [&] { return status(FileReader::open(cut)); }},
      {"NewFile::create", [&] { return status(NewFile::create(fresh, 0644)); }},
      {"link_new_name", [&] { return status(link_new_name(source, fresh)); }},
      {"FileLock::try_lock", [&] { return status(FileLock::try_lock(fresh)); }},
      {"spawn program",
       [&] {
         SpawnOptions options;
         // Cut at the NUL this would be /bin/true, a program that normally exists, so a spawn that
         // went ahead would succeed and be noticed.
         options.program = "/bin/true\0x"s;
         return status(ChildProcess::spawn(options));
       }},
      {"spawn working folder",
       [&] {
         SpawnOptions options;
         options.program = "/bin/true";
         options.working_dir = fresh;
         return status(ChildProcess::spawn(options));
       }},
      {"spawn argument",
       [&] {
         SpawnOptions options;
         options.program = "/bin/true";
         // The program is a valid path here; only the argument holds a NUL, which shows that
         // arguments are checked as well.
         options.args = {"/tmp/a\0b"s};
         return status(ChildProcess::spawn(options));
       }},
  };
  for (const Case& c : cases) {
    const Status result = c.call();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::Io) << c.name;
    // Only this phrase is required, so the rest of the wording may differ from helper to helper.
    EXPECT_NE(result.error().text().find("NUL character"), std::string::npos)
        << c.name << ": " << result.error().text();
  }
  // These helpers return a bool and have no error to give, so they must answer false, even though
  // the shortened names lead to a real file and to a shell that may run.
  EXPECT_FALSE(path_exists(cut));
  EXPECT_FALSE(regular_file_exists(cut));
  EXPECT_FALSE(entry_exists(cut));
  EXPECT_FALSE(may_execute(std::string("/bin/sh") + '\0' + "x"));
  EXPECT_EQ(read_bytes(dir / "victim"), "victim");
  EXPECT_EQ(read_bytes(dir / "source"), "source");
  // An exact listing also rules out "new", "renamed", "copy" and a folder starting with "x-",
  // which the calls above would have made.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"source", "victim"}));
}

}  // namespace
}  // namespace brivane::platform
