/*
 * Exercises reading an open file, writing a new one, hashing a file and giving a file a second
 * name, all on real files in a temporary folder. Several tests change what a name refers to while
 * a reader is open, to show that the reader stays with the file it opened and not with the name.
 * Others ask for a name that is already taken and check that what stood there is unchanged. Error
 * texts are compared whole, with the call, the path and the Linux error number.
 */
#include "platform/file_streams.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "support/temp_folders.h"

namespace brivane::platform {
namespace {
namespace fs = std::filesystem;

// Collects reads of at most `piece` bytes until one returns 0, which marks the end of the file. A
// failed read records a test failure and also ends the loop, so the caller gets what was read up
// to then.
std::string read_all(FileReader& in, std::size_t piece) {
  std::string all;
  std::vector<char> buffer(piece);
  for (;;) {
    auto n = in.read(buffer);
    EXPECT_TRUE(n) << n.error().text();
    if (!n || *n == 0) return all;
    all.append(buffer.data(), *n);
  }
}

class FileStreamsTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(FileStreamsTest, ReadsTheWholeFileWhateverThePieceSize) {
  std::string content;
  // 31 is odd, so the low byte runs through all 256 values before it repeats, NUL and newline
  // included. At 5000 bytes the file is longer than a 4096-byte piece and shorter than an
  // 8192-byte one.
  for (int i = 0; i < 5000; ++i) content.push_back(static_cast<char>(i * 31));
  testing::write_bytes(dir_ / "file", content);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{8192}}) {
    SCOPED_TRACE(piece);
    auto in = FileReader::open(dir_ / "file", {.sequential = true});
    ASSERT_TRUE(in) << in.error().text();
    EXPECT_EQ(read_all(*in, piece), content);
  }
}

// The digest pass and the unpacking read one open file twice.
TEST_F(FileStreamsTest, RewindReadsTheSameOpenFileAgain) {
  testing::write_bytes(dir_ / "file", "first bytes");
  auto in = FileReader::open(dir_ / "file");
  ASSERT_TRUE(in);
  EXPECT_EQ(read_all(*in, 4), "first bytes");
  // The name is gone but the open descriptor keeps the file alive. A rewind that opened the path
  // again would fail here.
  fs::remove(dir_ / "file");
  ASSERT_TRUE(in->rewind());
  EXPECT_EQ(read_all(*in, 64), "first bytes");
}

// The status is of the opened file: a file swapped in under the name afterwards is not it.
TEST_F(FileStreamsTest, StatusIsOfTheOpenedFile) {
  testing::write_bytes(dir_ / "file", "12345");
  auto in = FileReader::open(dir_ / "file");
  ASSERT_TRUE(in);
  testing::write_bytes(dir_ / "other", "1234567890");
  // From here the name leads to a file of 10 bytes, while the reader still holds the one of 5.
  fs::rename(dir_ / "other", dir_ / "file");
  auto status = in->status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, FileKind::regular);
  EXPECT_EQ(status->size, 5u);
  EXPECT_EQ(read_all(*in, 64), "12345");
}

TEST_F(FileStreamsTest, LinksAndPipesAsAsked) {
  testing::write_bytes(dir_ / "file", "abc");
  fs::create_symlink(dir_ / "file", dir_ / "link");
  auto followed = FileReader::open(dir_ / "link");
  ASSERT_TRUE(followed);
  EXPECT_EQ(read_all(*followed, 16), "abc");
  auto refused = FileReader::open(dir_ / "link", {.follow_links = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "open " + (dir_ / "link").string() +
                                        ": Too many levels of symbolic links (os error 40)");

  // Without waiting for a writer, a pipe opens and shows as what it is.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  auto pipe = FileReader::open(dir_ / "pipe", {.non_blocking = true});
  ASSERT_TRUE(pipe) << pipe.error().text();
  EXPECT_EQ(pipe->status()->kind, FileKind::other);

  auto missing = FileReader::open(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().text(),
            "open " + (dir_ / "missing").string() + ": No such file or directory (os error 2)");
}

TEST_F(FileStreamsTest, NewFileIsWrittenFlushedAndNeverReplacesOrFollows) {
  // A usual umask clears bits for group and others only, so 0700 comes through whole and the mode
  // can be compared exactly below.
  auto out = NewFile::create(dir_ / "new", 0700);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->write("first "));
  ASSERT_TRUE(out->write("second"));
  ASSERT_TRUE(out->finish());
  EXPECT_EQ(testing::read_bytes(dir_ / "new"), "first second");
  EXPECT_EQ(fs::status(dir_ / "new").permissions() & fs::perms::all, fs::perms::owner_all);

  struct Case {
    const char* name;
    const char* reason;
  };
  // An exclusive create counts a link as an existing name even when its target is missing, hence
  // "File exists" for this case too. Were the link followed, "target" would appear.
  fs::create_symlink(dir_ / "target", dir_ / "dangling");
  for (const Case& c :
       {Case{"new", "File exists (os error 17)"}, Case{"dangling", "File exists (os error 17)"}}) {
    SCOPED_TRACE(c.name);
    auto again = NewFile::create(dir_ / c.name, 0600);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "create " + (dir_ / c.name).string() + ": " + c.reason);
  }
  EXPECT_FALSE(fs::exists(dir_ / "target"));
  EXPECT_EQ(testing::read_bytes(dir_ / "new"), "first second");
}

TEST_F(FileStreamsTest, NewFileTakesItsTimeAndClosesWithoutFlushing) {
  auto out = NewFile::create(dir_ / "dated", 0644);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->write("bytes"));
  // The time is set after the last write, because a write moves the modification time to the
  // present.
  ASSERT_TRUE(out->set_modified(1700000000));
  ASSERT_TRUE(out->close());
  EXPECT_EQ(testing::read_bytes(dir_ / "dated"), "bytes");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "dated").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
}

TEST_F(FileStreamsTest, DigestOfAFileJoinsItsReads) {
  // Larger than one read buffer, so the digest joins several reads.
  std::string bytes(3 * (1 << 20) + 17, '\0');
  // An odd factor again gives a 256-byte cycle, so the content is not uniform. The size of 3 MiB
  // and 17 bytes leaves a short piece at the end for any power-of-two buffer above 16 bytes.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131);
  testing::write_bytes(dir_ / "data.bin", bytes);
  auto from_file = sha256_file(dir_ / "data.bin");
  ASSERT_TRUE(from_file.has_value()) << from_file.error().text();
  EXPECT_EQ(*from_file, sha256_hex(bytes));
}

TEST_F(FileStreamsTest, DigestOfAMissingFileIsAnIoError) {
  auto r = sha256_file("/nonexistent/dir/file.bin");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().text(),
            "open /nonexistent/dir/file.bin: No such file or directory (os error 2)");
}

TEST_F(FileStreamsTest, LinkNewNameNeverReplaces) {
  testing::write_bytes(dir_ / "file", "mine");
  testing::write_bytes(dir_ / "taken", "theirs");
  // The result has three outcomes: true for a name that was made, false for a name already taken,
  // and an error for the rest. A result holding false is still a success, so the whole Result is
  // compared and not just its truth.
  EXPECT_EQ(link_new_name(dir_ / "file", dir_ / "second"), Result<bool>(true));
  EXPECT_EQ(testing::read_bytes(dir_ / "second"), "mine");
  // Both names are the one file.
  struct stat a, b;
  ASSERT_EQ(::stat((dir_ / "file").c_str(), &a), 0);
  ASSERT_EQ(::stat((dir_ / "second").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // Two names for one inode make the link count 2; a copy would have its own inode and leave both
  // counts at 1.
  EXPECT_EQ(a.st_nlink, 2u);
  EXPECT_EQ(link_new_name(dir_ / "file", dir_ / "taken"), Result<bool>(false));
  EXPECT_EQ(testing::read_bytes(dir_ / "taken"), "theirs");
  auto missing = link_new_name(dir_ / "missing", dir_ / "third");
  ASSERT_FALSE(missing);
  // The error shows the new name, although it is the source that does not exist.
  EXPECT_EQ(missing.error().text(),
            "link " + (dir_ / "third").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brivane::platform
