/*
 * Installs engines from archives built in memory and checks what is left on disk after success,
 * refusal, failure or a kill. Archive collects tar entries and their counts, write_payload
 * compresses and splits them and writes a matching manifest, and install() runs the installer on
 * the result through an InstallEnvironment whose hooks the tests replace. The installer unpacks
 * into a staging folder beside the engine, renames the old engine to a backup and the staging
 * folder into place. Most refusals must therefore leave the old engine untouched and neither
 * folder behind. Recovery after a kill, path checks and the command line are tested on the same
 * footing.
 */
#include "updates/engine_installer.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "platform/file_lock.h"
#include "support/ended_process.h"
#include "updates/install_engine_cli.h"
#include "updates_test_support.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::gzip;
using testing::read_bytes;
using testing::TarHeader;
using testing::TarWriter;
using testing::TempDir;
using testing::write_bytes;

// 26 bytes long. Another test builds a script of the same length from it by changing one word, so
// its length matters there.
const std::string kWorker = "#!/bin/sh\necho new engine\n";

// An archive being written, with the counts a manifest would state for it.
struct Archive {
  // Entries added straight through `tar` are not counted. A case that does so raises `files` and
  // `bytes` itself when the entry should match the manifest, and leaves them alone when it should
  // not matter.
  TarWriter tar;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;

  // Returns the archive itself so that entries can be chained; their order in the chain is their
  // order in the tar.
  Archive& file(const std::string& name, const std::string& content, std::uint32_t mode = 0644,
                std::int64_t mtime = 1700000000) {
    tar.file(name, content, mode, mtime);
    ++files;
    bytes += content.size();
    return *this;
  }
  Archive& worker(const std::string& name = "brivane-worker") { return file(name, kWorker, 0755); }
  // A typical engine folder: the worker at the root and files in nested folders.
  static Archive engine() {
    // Three files and 26 + 70000 + 7 = 70033 bytes. No end blocks are written, so a test can add
    // more entries or end the archive in its own way.
    Archive a;
    a.worker().file("lib/torch/model.bin", std::string(70000, 'w')).file("README.txt", "engine\n");
    return a;
  }
  std::string gz() { return gzip(tar.bytes()); }
};

// Returns everything written to the stream since it was last emptied, not just what is new.
// Reading runs to the end of the file, which leaves the position there, so later output is
// appended.
std::string read_stream(std::FILE* f) {
  // Buffered output has to reach the file before it is read back.
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  return text;
}

// Each test gets its own temporary folder with an old engine in place, an empty payload folder and
// an environment that uses the real system except for its output stream.
class EngineInstallTest : public ::testing::Test {
 protected:
  EngineInstallTest() {
    reset_old_engine();
    fs::create_directories(payload_dir_);
    env_ = InstallEnvironment::system();
    // The installer's progress lines go to a temporary file, where printed() can read them.
    env_.out = out_;
  }
  ~EngineInstallTest() override { std::fclose(out_); }

  // Loops call this before each case, because a successful install replaces the old engine. It
  // resets the engine folder alone; anything beside it stays.
  void reset_old_engine() {
    fs::remove_all(engine_dir_);
    fs::create_directories(engine_dir_);
    write_bytes(engine_dir_ / "old.txt", "old engine");
  }

  // Cuts the compressed archive into `count` parts and writes them with their manifest.
  void write_payload(const std::string& archive, std::uint64_t files, std::uint64_t bytes,
                     std::size_t count = 3) {
    std::string parts = "[";
    // Division rounded up, so that `count` pieces cover the whole archive: 10 bytes in 3 parts
    // give a step of 4 and pieces of 4, 4 and 2.
    const std::size_t step = (archive.size() + count - 1) / count;
    for (std::size_t i = 0; i < count; ++i) {
      // substr throws when it starts past the end, so the start is capped at the size. With 5
      // bytes in 4 parts the last piece would start at 6; capped to 5, it is empty.
      const std::string piece = archive.substr(std::min(archive.size(), i * step), step);
      const std::string name = "engine.part" + std::to_string(i + 1);
      write_bytes(payload_dir_ / name, piece);
      // Size and digest are taken from the piece as written, so even a deliberately damaged
      // archive passes the part checks and reaches the unpacking code.
      parts += (i ? "," : "") + part_json(name, piece.size(), sha256_hex(piece));
    }
    write_manifest(files, bytes, parts + "]");
  }
  // The name goes into the JSON as it is, without escaping. A caller that wants a backslash in the
  // name must pass it already escaped.
  static std::string part_json(const std::string& name, std::uint64_t size,
                               const std::string& sha256) {
    return R"({"filename":")" + name + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" +
           sha256 + R"("})";
  }
  // Replaces the manifest and takes its numbers on trust, so tests can state counts that do not
  // fit the archive.
  void write_manifest(std::uint64_t files, std::uint64_t bytes, const std::string& parts) {
    write_bytes(manifest_, R"({"schema_version":1,"format":"tar.gz.parts","backend":"CPU",)"
                           R"("file_count":)" +
                               std::to_string(files) + R"(,"unpacked_bytes":)" +
                               std::to_string(bytes) + R"(,"parts":)" + parts + "}");
  }
  // States the counts the archive holds at this moment, so they must be adjusted before the call.
  void write_payload(Archive& a, std::size_t count = 3) {
    write_payload(a.gz(), a.files, a.bytes, count);
  }

  Status install(const fs::path& engine_dir) {
    return install_engine_payload(manifest_, payload_dir_, engine_dir, env_);
  }
  Status install() { return install(engine_dir_); }
  std::string printed() { return read_stream(out_); }

  // The name carries the identifier of the process that installs. Here that is the test itself;
  // for an installation in a forked child the name must be built from the child's identifier.
  fs::path staging() const {
    return engine_dir_.parent_path() / ("engine.installing-" + std::to_string(::getpid()));
  }
  fs::path backup() const {
    return engine_dir_.parent_path() / ("engine.previous-" + std::to_string(::getpid()));
  }
  // A refusal leaves the old engine as it was and nothing beside it.
  void expect_old_engine_kept() {
    EXPECT_EQ(read_bytes(engine_dir_ / "old.txt"), "old engine");
    EXPECT_FALSE(fs::exists(engine_dir_ / "brivane-worker"));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(backup()));
  }

  // Must stay the first member: members are initialised in the order of their declaration, and the
  // three paths below are built from this one.
  TempDir dir_;
  const fs::path engine_dir_ = dir_ / "engines" / "brivane.test" / "engine";
  const fs::path payload_dir_ = dir_ / "payload";
  const fs::path manifest_ = dir_ / "payload" / "engine-manifest.json";
  std::FILE* out_ = std::tmpfile();
  InstallEnvironment env_;
};

TEST_F(EngineInstallTest, InstallsInPlaceOfTheOldEngineOrWhereNoneWas) {
  struct Case {
    const char* name;
    bool old_engine;
    std::size_t parts;
    std::string printed;
  };
  const Case cases[] = {
      {"replaces the old engine", true, 3,
       "Verifying engine.part1\nVerifying engine.part2\nVerifying engine.part3\n"},
      {"no engine before", false, 1, "Verifying engine.part1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_old_engine();
    if (!c.old_engine) fs::remove_all(engine_dir_);
    Archive a = Archive::engine();
    // The second case writes one part while engine.part2 and engine.part3 of the first case stay
    // in the folder. They are not in the new manifest, and the expected output shows that they are
    // not read.
    write_payload(a, c.parts);
    // The stream still holds the output of earlier cases. Its position is 0 in the first case and
    // the end of the old text afterwards, so cutting there leaves this case's lines.
    const long printed_before = std::ftell(out_);
    ASSERT_TRUE(install().has_value());
    EXPECT_EQ(printed().substr(static_cast<std::size_t>(printed_before)), c.printed);
    EXPECT_EQ(read_bytes(engine_dir_ / "brivane-worker"), kWorker);
    EXPECT_EQ(read_bytes(engine_dir_ / "lib/torch/model.bin"), std::string(70000, 'w'));
    // The new engine replaces the folder as a whole; merging would have left this file behind.
    EXPECT_FALSE(fs::exists(engine_dir_ / "old.txt"));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(backup()));
    // The parts are never changed.
    EXPECT_TRUE(fs::exists(payload_dir_ / ("engine.part" + std::to_string(c.parts))));
  }
}

TEST_F(EngineInstallTest, ArchiveRules) {
  // 120 + 1 + 60 + 4 = 185 bytes, more than the 100 a tar header's name field can hold, so it
  // needs the long-name entry.
  const std::string long_path = std::string(120, 'd') + "/" + std::string(60, 'f') + ".bin";
  struct Case {
    const char* name;
    std::function<Archive()> archive;
    std::string error;  // empty: installs
  };
  // Wraps the part that differs between a worker entry and the end blocks, so a refusal cannot be
  // blamed on a missing worker. `add` is captured by copy because the returned function runs after
  // this call has ended.
  auto with = [](std::function<void(Archive&)> add) {
    return [add] {
      Archive a;
      a.worker();
      add(a);
      a.tar.end();
      return a;
    };
  };
  const std::string bad = "unsafe, duplicate, or non-file engine archive entry";
  std::vector<Case> cases = {
      {"ordinary engine", with([](Archive&) {}), ""},
      {"worker named for Windows", [] { return Archive().worker("brivane-worker.exe"); }, ""},
      {"no end blocks: the data ends on an entry boundary", [] { return Archive::engine(); }, ""},
      {"GNU long name", with([&](Archive& a) {
         // An 'L' entry carries the name for the entry that follows it. The header after it still
         // needs a name of its own, here 100 bytes that fill the field completely.
         a.tar.gnu_long('L', long_path);
         a.file(std::string(100, 'x'), "long");
       }),
       ""},
      {"pax path", with([](Archive& a) {
         a.tar.pax('x', {"path=pax/" + std::string(150, 'p'), "comment=ignored"});
         a.file("short-name", "pax");
       }),
       ""},
      {"ustar prefix", with([](Archive& a) {
         // The prefix and the name are joined by a slash into deep/folder/file.txt. The header is
         // written directly, so the counts are raised by hand.
         TarHeader h;
         h.prefix = "deep/folder";
         h.name = "file.txt";
         h.size = 3;
         a.tar.header(h).data("abc");
         ++a.files;
         a.bytes += 3;
       }),
       ""},
      {"a long link name alone changes nothing", with([](Archive& a) {
         // A 'K' entry carries a link target. The next entry is a regular file and has none, so
         // the record must be read past without harm to the file's name or data.
         a.tar.gnu_long('K', std::string(200, 'k'));
         a.file("regular", "r");
       }),
       ""},
      {"type NUL is a regular file", with([](Archive& a) {
         TarHeader h;
         h.name = "old-style";
         h.type = '\0';
         h.size = 2;
         a.tar.header(h).data("ok");
         ++a.files;
         a.bytes += 2;
       }),
       ""},
      {"the engine's top folder as its own entry",
       with([](Archive& a) { a.tar.special("lib/", '5'); }), bad},
      {"symbolic link pointing out",
       with([](Archive& a) { a.tar.special("escape", '2', "../../../outside"); }), bad},
      {"hard link", with([](Archive& a) { a.tar.special("again", '1', "brivane-worker"); }), bad},
      {"character device", with([](Archive& a) { a.tar.special("tty", '3'); }), bad},
      {"block device", with([](Archive& a) { a.tar.special("disk", '4'); }), bad},
      {"FIFO", with([](Archive& a) { a.tar.special("pipe", '6'); }), bad},
      {"empty file", with([](Archive& a) { a.file("c", ""); }), ""},
      {"pax global header before the first entry",
       [] {
         // Built without the helper because that one puts the worker first, and here the global
         // header has to come before any entry.
         Archive a;
         a.tar.pax('g', {"comment=made by a tool"});
         a.worker().tar.end();
         return a;
       },
       bad},
      {"names differing only in letter case", with([](Archive& a) {
         // The bytes spell an accented word in UTF-8 whose first and last accented letters swap
         // between upper and lower case across the two names. Comparing with ASCII case folding
         // alone would take them for different files.
         a.file("lib/\xC3\x89t\xC3\xA9.txt", "1").file("LIB/\xC3\xA9T\xC3\xA9.TXT", "2");
       }),
       bad},
      // A NUL inside a name: the file system would see a shorter name than the one checked.
      {"pax path with a NUL after the worker's name", with([](Archive& a) {
         // The length is given because the literal holds a NUL: 5 bytes of "path=", 14 of the
         // worker's name, the NUL and 'x' make 21. Without it the record would end at the worker's
         // name.
         a.tar.pax('x', {std::string("path=brivane-worker\0x", 21)});
         a.file("other", "#!/bin/sh\necho EVIL\n", 0755);
       }),
       bad},
      {"GNU long name with a NUL inside", with([](Archive& a) {
         a.tar.gnu_long('L', std::string("lib/model.bin\0x", 15));
         a.file("other", "x");
       }),
       bad},
      {"header name with a NUL inside",
       with([](Archive& a) { a.file(std::string("brivane-worker\0x", 16), "x"); }), bad},
      {"header prefix with a NUL inside", with([](Archive& a) {
         TarHeader h;
         h.prefix = std::string("lib\0x", 5);
         h.name = "file.txt";
         h.size = 1;
         a.tar.header(h).data("x");
         ++a.files;
         ++a.bytes;
       }),
       bad},
      // The same file named twice in other words.
      {"same name with a dot component",
       with([](Archive& a) { a.file("d/a.txt", "1").file("d/./a.txt", "2"); }), bad},
      {"same name with a doubled slash",
       with([](Archive& a) { a.file("d/a.txt", "1").file("d//a.txt", "2"); }), bad},
      {"same name with a trailing slash",
       with([](Archive& a) { a.file("d/a.txt", "1").file("d/a.txt/", "2"); }), bad},
      {"same name in other letters and a dot component",
       with([](Archive& a) { a.file("d/a.txt", "1").file("D/./A.TXT", "2"); }), bad},
      {"a file and a folder of similar names",
       with([](Archive& a) { a.file("d/a", "1").file("d/a.txt", "2").file("d.a/txt", "3"); }), ""},
      {"absolute path", with([](Archive& a) { a.file("/etc/passwd", "x"); }), bad},
      {"parent folder", with([](Archive& a) { a.file("lib/../../x", "x"); }), bad},
      {"leading dot", with([](Archive& a) { a.file("./x", "x"); }), bad},
      {"backslash", with([](Archive& a) { a.file("lib\\x", "x"); }), bad},
      {"drive letter", with([](Archive& a) { a.file("C:x", "x"); }), bad},
      {"alternate data stream", with([](Archive& a) { a.file("x:stream", "x"); }), bad},
      {"path that is not UTF-8", with([](Archive& a) { a.file("lib/bad\xFF.txt", "x"); }),
       "only Unicode paths are supported on Windows: lib/bad\xEF\xBF\xBD.txt"},
      {"one file fewer than stated",
       [] {
         // Raising the stated count without adding a file makes the archive look short. Lowering
         // it, in the cases below, makes the archive go past its manifest, which has its own
         // message.
         Archive a = Archive::engine();
         ++a.files;
         return a;
       },
       "engine archive is incomplete"},
      {"one byte fewer than stated",
       [] {
         Archive a = Archive::engine();
         ++a.bytes;
         return a;
       },
       "engine archive is incomplete"},
      {"one file more than stated",
       [] {
         Archive a = Archive::engine();
         --a.files;
         return a;
       },
       "engine archive exceeds its manifest"},
      {"one byte more than stated",
       [] {
         Archive a = Archive::engine();
         --a.bytes;
         return a;
       },
       "engine archive exceeds its manifest"},
      {"worker only inside a folder",
       [] {
         // The file count and the bytes agree with the manifest here, so only the missing worker
         // at the root can make the archive incomplete.
         Archive a;
         a.worker("bin/brivane-worker").file("x", "x");
         return a;
       },
       "engine archive is incomplete"},
      {"a folder named like the worker",
       [] {
         // Creates brivane-worker as a folder. Checking only that the name exists would accept it;
         // the worker must be a file.
         Archive a;
         a.file("brivane-worker/inner", "x");
         return a;
       },
       "engine archive is incomplete"},
      {"sizes that overflow 64 bits", with([](Archive& a) {
         // The size is 2^64 - 1. Adding the worker's 26 bytes in 64 bits would wrap round to 25, a
         // harmless-looking total, so the overflow itself has to be detected.
         a.tar.pax('x', {"size=18446744073709551615"});
         a.tar.file("huge", "");
       }),
       "engine size overflow"},
      {"header checksum off by one", with([](Archive& a) {
         TarHeader h;
         h.name = "x";
         h.good_checksum = false;
         a.tar.header(h);
       }),
       "archive header checksum mismatch"},
      {"data cut off inside an entry",
       [] {
         Archive a;
         a.worker();
         TarHeader h;
         h.name = "cut";
         // The header promises 5000 bytes and 700 follow. The manifest counts include the full
         // 5000, so the size limit is not what stops it.
         h.size = 5000;
         a.tar.header(h).raw(std::string(700, 'c'));
         ++a.files;
         a.bytes += 5000;
         return a;
       },
       "failed to read entire block"},
      {"a file where a folder is needed",
       with([](Archive& a) { a.file("x", "1").file("x/y", "2"); }),
       "failed to create `{staging}/x`: File exists (os error 17)"},
  };
  // Entry types the table does not list by name; they must be refused like links and devices and
  // not treated as files.
  for (char type : {'7', 'S', 'V', 'Z'}) {
    cases.push_back(
        {"other entry type", with([type](Archive& a) { a.tar.special("t", type); }), bad});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_old_engine();
    Archive a = c.archive();
    write_payload(a);
    auto result = install();
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << app_error_debug(result.error());
      EXPECT_FALSE(fs::exists(engine_dir_ / "old.txt"));
      EXPECT_FALSE(fs::exists(staging()));
      continue;
    }
    // The staging path contains the temporary folder and the process identifier, which are known
    // only at run time, so the table holds a nine-character placeholder that is filled in here.
    std::string expected = c.error;
    if (auto at = expected.find("{staging}"); at != std::string::npos)
      expected.replace(at, 9, staging().string());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AppError::io(expected));
    expect_old_engine_kept();
  }
}

TEST_F(EngineInstallTest, UnpackedFilesKeepThereTimeAndOnlyTheirReadAndExecuteBits) {
  // The mask can only be read by setting it, so it is set to a passing value and put back at once
  // by the next line.
  const mode_t umask_now = ::umask(022);
  ::umask(umask_now);
  struct Case {
    const char* name;
    std::uint32_t mode;
    std::int64_t mtime;
    mode_t installed;
    std::int64_t installed_mtime;
  };
  // The rows show the mapping: any execute bit, even one for others alone as in 0601, makes the
  // file executable for all; a file without owner write stays read-only; set-id and sticky bits
  // are dropped. A time of 0 is stored as 1.
  const Case cases[] = {
      {"plain", 0644, 1234567890, 0644, 1234567890},
      {"owner only", 0600, 1, 0644, 1},
      {"read-only", 0444, 1600000000, 0444, 1600000000},
      {"executable", 0755, 1700000000, 0755, 1700000000},
      {"executable for others only", 0601, 1700000000, 0755, 1700000000},
      {"read-only executable", 0555, 1700000000, 0555, 1700000000},
      {"set-id and sticky bits", 07755, 1700000000, 0755, 1700000000},
      {"time zero", 0644, 0, 0644, 1},
  };
  Archive a;
  a.worker();
  for (const auto& c : cases) a.file(c.name, c.name, c.mode, c.mtime);
  write_payload(a);
  ASSERT_TRUE(install().has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st;
    // Taken before read_bytes opens the file below, since reading may move the access time that is
    // checked here.
    ASSERT_EQ(::stat((engine_dir_ / c.name).c_str(), &st), 0);
    // 07777 drops the file type bits from st_mode. The expected mode is reduced by the umask:
    // under 022 a 0644 file stays 0644, under 077 it becomes 0600.
    EXPECT_EQ(st.st_mode & 07777, c.installed & ~umask_now);
    EXPECT_EQ(st.st_mtim.tv_sec, c.installed_mtime);
    EXPECT_EQ(st.st_atim.tv_sec, c.installed_mtime);
    EXPECT_EQ(read_bytes(engine_dir_ / c.name), c.name);
  }
  // Without its execute bits an installed worker could not start.
  EXPECT_EQ(::access((engine_dir_ / "brivane-worker").c_str(), X_OK), 0);
}

TEST_F(EngineInstallTest, GzipRules) {
  Archive a = Archive::engine();
  a.tar.end();
  const std::string good = a.gz();
  struct Case {
    const char* name;
    std::string archive;
    std::string error;  // empty: installs
  };
  std::string flipped_crc = good;
  // A gzip member ends in 8 bytes, the CRC and then the length, 4 bytes each. This position is the
  // first CRC byte.
  flipped_crc[good.size() - 8] ^= 0x01;
  std::string flipped_length = good;
  // The last byte is the highest one of the little-endian length, so flipping its lowest bit moves
  // the stated length by 16777216 while the data and CRC stay right.
  flipped_length[good.size() - 1] ^= 0x01;
  // A member whose only deflate block has the reserved block type.
  const std::string reserved_block = good.substr(0, 10) + "\x07" + std::string(20, '\0');
  // Whatever follows the first member is ignored, be it noise or another valid member. The part
  // digests are computed over the whole string, so such bytes still have to match the manifest.
  const Case cases[] = {
      {"garbage after the member", good + "this is not read" + std::string(5000, '\xff'), ""},
      {"a second member after the first", good + gzip("another member"), ""},
      {"not gzip at all", "PK\x03\x04" + good, "invalid gzip header"},
      {"header cut short", good.substr(0, 6), "invalid gzip header"},
      {"reserved deflate block", reserved_block, "corrupt deflate stream"},
      {"one CRC byte flipped", flipped_crc,
       "corrupt gzip stream does not have a matching checksum"},
      {"length trailer changed", flipped_length,
       "corrupt gzip stream does not have a matching checksum"},
      {"trailer missing", good.substr(0, good.size() - 8), "unexpected end of gzip stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_old_engine();
    // Asks for no more parts than there are bytes, since an empty part is refused before
    // unpacking. The 6-byte header case gives three parts of 2 bytes.
    write_payload(c.archive, a.files, a.bytes, std::min<std::size_t>(3, c.archive.size()));
    auto result = install();
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << app_error_debug(result.error());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AppError::io(c.error));
    expect_old_engine_kept();
  }
}

TEST_F(EngineInstallTest, AtMostOneMebibyteMayFollowTheArchive) {
  // 1048576 is the last accepted amount, 1048577 the first refused.
  for (std::size_t after : {std::size_t{1048576}, std::size_t{1048577}}) {
    SCOPED_TRACE(after);
    reset_old_engine();
    // engine() writes no end blocks, so the zero block appended next is the first one and the
    // count starts right behind it.
    Archive a = Archive::engine();
    // Counted from the end of the first all-zero block, whatever follows it.
    a.tar.raw(std::string(512, '\0')).raw(std::string(after, 't'));
    write_payload(a);
    auto result = install();
    if (after == 1048576) {
      EXPECT_TRUE(result.has_value()) << app_error_debug(result.error());
    } else {
      EXPECT_EQ(error_of(result), AppError::io("excess trailing engine archive data"));
      expect_old_engine_kept();
    }
  }
}

TEST_F(EngineInstallTest, RefusalsBeforeAnyPartIsRead) {
  Archive a = Archive::engine();
  write_payload(a);
  struct Case {
    const char* name;
    fs::path engine_dir;
    std::string error;
  };
  // The last component must be exactly "engine". The root has no parent to hold the staging and
  // backup folders and gets a message of its own.
  const Case cases[] = {
      {"capital E", engine_dir_.parent_path() / "Engine",
       "engine destination must be an engine directory"},
      {"suffix after the word", engine_dir_.parent_path() / "engine2",
       "engine destination must be an engine directory"},
      {"the root", "/", "missing engine parent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(install(c.engine_dir)), AppError::io(c.error));
  }
  env_.free_space = [&](const fs::path& parent) -> Result<std::uint64_t> {
    EXPECT_EQ(parent, engine_dir_.parent_path());
    // One byte below what is needed, which is the unpacked size plus 16 MiB: 70033 + 16777216 - 1
    // = 16847248. The hook also checks that the space is asked for in the engine's parent folder,
    // where unpacking takes place.
    return a.bytes + (16u << 20) - 1;
  };
  EXPECT_EQ(error_of(install()),
            AppError::io("not enough free space to install the inference engine"));
  env_.free_space = [](const fs::path&) -> Result<std::uint64_t> {
    return fail(AppError::io_errno(EIO));
  };
  // An error from the query itself is passed on unchanged and not reported as a lack of space.
  EXPECT_EQ(error_of(install()), AppError::io_errno(EIO));
  // No "Verifying" line at all shows that the refusals above came before the first part was
  // opened.
  EXPECT_EQ(printed(), "");
  expect_old_engine_kept();

  // Exactly the required amount is enough. This also proves the payload was good, so the refusals
  // had no other cause.
  env_.free_space = [&](const fs::path&) -> Result<std::uint64_t> { return a.bytes + (16u << 20); };
  EXPECT_TRUE(install().has_value());
}

TEST_F(EngineInstallTest, ManifestRefusals) {
  Archive a = Archive::engine();
  write_payload(a);
  const std::string part = part_json("engine.part1", 1, std::string(64, 'a'));
  write_manifest(a.files, a.bytes, "[]");
  EXPECT_EQ(error_of(install()), AppError::io("unsupported or invalid engine payload manifest"));
  write_bytes(manifest_, "{\n\"schema_version\": 1,\n\"format\": \"tar.gz.parts\", \"extra\": 0}");
  EXPECT_EQ(error_of(install()),
            AppError::io("unknown field `extra`, expected one of `schema_version`, `format`, "
                         "`backend`, `file_count`, `unpacked_bytes`, `parts` at line 3 column "
                         "33"));
  fs::remove(manifest_);
  EXPECT_EQ(error_of(install()), AppError::io_errno(ENOENT));
  // Manifest errors, too, must come before any part is looked at.
  EXPECT_EQ(printed(), "");
  expect_old_engine_kept();
}

TEST_F(EngineInstallTest, EachPartIsCheckedJustBeforeItIsVerified) {
  Archive a = Archive::engine();
  const std::string archive = a.gz();
  // The first two parts are real slices with true digests, so the installer gets through them and
  // the third entry of the manifest decides the outcome.
  const std::string one = archive.substr(0, 100);
  const std::string two = archive.substr(100, 100);
  write_bytes(payload_dir_ / "p1", one);
  write_bytes(payload_dir_ / "p2", two);
  // 64 lower-case hex digits, so it is well formed. Cases that use it are refused for the name or
  // the size and not for the digest's form.
  const std::string good_digest = std::string(64, 'a');
  struct Case {
    const char* name;
    std::string third;
  };
  // The backslash is escaped twice: the C++ literal yields two backslashes in the JSON, which
  // decode to one in the name. 2147483648 is 2^31, one more than a signed 32-bit number holds.
  const Case cases[] = {
      {"empty name", part_json("", 1, good_digest)},
      {"parent folder", part_json("..", 1, good_digest)},
      {"two components", part_json("a/b", 1, good_digest)},
      {"colon", part_json("a:b", 1, good_digest)},
      {"backslash", part_json("a\\\\b", 1, good_digest)},
      {"absolute", part_json("/p3", 1, good_digest)},
      {"the same name twice", part_json("p1", 1, good_digest)},
      {"empty part", part_json("p3", 0, good_digest)},
      {"2^31 bytes", part_json("p3", 2147483648, good_digest)},
      {"upper-case digest", part_json("p3", 1, std::string(64, 'A'))},
      {"63 digits", part_json("p3", 1, std::string(63, 'a'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_manifest(a.files, a.bytes,
                   "[" + part_json("p1", one.size(), sha256_hex(one)) + "," +
                       part_json("p2", two.size(), sha256_hex(two)) + "," + c.third + "]");
    EXPECT_EQ(error_of(install()), AppError::io("invalid or duplicate engine payload part"));
    // The third part is refused before its own line is printed, while the first two were already
    // verified. The manifest's parts are thus checked one at a time and not all up front.
    EXPECT_EQ(printed(), "Verifying p1\nVerifying p2\n");
    // Reopening with "w+" empties the stream so that the next case reads only its own output.
    // env_.out holds the same pointer and goes on writing to it.
    std::freopen(nullptr, "w+", out_);
  }
  expect_old_engine_kept();
}

TEST_F(EngineInstallTest, PartFilesMustHaveTheirLengthAndDigest) {
  Archive a = Archive::engine();
  write_payload(a, 2);
  // Kept in memory so that the loop can restore both parts before each kind of damage.
  const std::string first = read_bytes(payload_dir_ / "engine.part1");
  const std::string second = read_bytes(payload_dir_ / "engine.part2");
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string error;
    std::string printed;
  };
  const Case cases[] = {
      {"one byte short", [&] { write_bytes(payload_dir_ / "engine.part1", first.substr(1)); },
       "incomplete payload: engine.part1", "Verifying engine.part1\n"},
      {"missing", [&] { fs::remove(payload_dir_ / "engine.part2"); },
       "open " + (payload_dir_ / "engine.part2").string() +
           ": No such file or directory (os error 2)",
       "Verifying engine.part1\nVerifying engine.part2\n"},
      {"one byte changed",
       [&] {
         std::string changed = second;
         // Flips one bit and keeps the length, so only the digest can reveal the change.
         changed[3] ^= 0x20;
         write_bytes(payload_dir_ / "engine.part2", changed);
       },
       "payload checksum mismatch: engine.part2",
       "Verifying engine.part1\nVerifying engine.part2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's damage; otherwise the short first part would hide the errors
    // expected from the second.
    write_bytes(payload_dir_ / "engine.part1", first);
    write_bytes(payload_dir_ / "engine.part2", second);
    c.damage();
    EXPECT_EQ(error_of(install()), AppError::io(c.error));
    EXPECT_EQ(printed(), c.printed);
    std::freopen(nullptr, "w+", out_);
    expect_old_engine_kept();
  }
}

TEST_F(EngineInstallTest, APartRewrittenAfterItsCheckIsNotInstalled) {
  // Stored (level 0) members of equal length: the rewrite is itself a well-formed payload, so
  // only a second look at the bytes can tell.
  Archive genuine;
  genuine.worker().file("model.bin", std::string(5000, 'g'));
  Archive forged;
  // Replaces "new" by "bad", which keeps the script at 26 bytes. The file names, counts and sizes
  // then all agree with the genuine manifest.
  forged.file("brivane-worker", "#!/bin/sh\necho bad engine\n", 0755)
      .file("model.bin", std::string(5000, 'g'));
  const std::string genuine_gz = gzip(genuine.tar.bytes(), 0);
  const std::string forged_gz = gzip(forged.tar.bytes(), 0);
  // If the lengths differed, a simple length check could catch the rewrite and the test would
  // prove nothing about the digest.
  ASSERT_EQ(genuine_gz.size(), forged_gz.size());
  for (std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(count);
    write_payload(genuine_gz, genuine.files, genuine.bytes, count);
    // Runs after the parts have passed their check and before they are unpacked, the gap in which
    // another process could change them.
    env_.after_verification = [&] {
      // In place, through the same file, as a process that still has it open could.
      const std::size_t step = (forged_gz.size() + count - 1) / count;
      // "r+b" opens the existing file without truncating it. `step` is computed as in
      // write_payload, so exactly the bytes of the first part are overwritten, whether there are
      // one or two parts.
      std::FILE* f = std::fopen((payload_dir_ / "engine.part1").c_str(), "r+b");
      std::fwrite(forged_gz.data(), 1, std::min(step, forged_gz.size()), f);
      std::fclose(f);
    };
    EXPECT_EQ(error_of(install()), AppError::io("payload checksum mismatch: engine.part1"));
    expect_old_engine_kept();
  }
}

// No running installation holds the lock, so whatever lies under the leftover names is stale,
// even under this process's own identifier or a running process's (pid 1): it is cleared and
// the installation goes on.
TEST_F(EngineInstallTest, LeftoversOfThisOrAnyProcessAreClearedBeforeInstalling) {
  Archive a = Archive::engine();
  write_payload(a);
  const fs::path parent = engine_dir_.parent_path();
  // staging() and backup() use this process's identifier, so a rule that spares folders whose
  // process is alive would keep them and fail here.
  write_bytes(staging() / "half.bin", "half");
  write_bytes(backup() / "older.txt", "older");
  write_bytes(parent / "engine.installing-1" / "half.bin", "half");
  write_bytes(parent / "engine.previous-1" / "older.txt", "older");
  ASSERT_TRUE(install().has_value());
  EXPECT_EQ(read_bytes(engine_dir_ / "brivane-worker"), kWorker);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(parent))
    names.insert(entry.path().filename().string());
  // Only the engine and the lock file remain. The lock file stays on disk after an installation,
  // so its presence alone does not mean that one is running.
  EXPECT_EQ(names, (std::set<std::string>{"engine", std::string(kInstallLockName)}));
}

// What is no folder under the staging name cannot be cleared as a leftover: the installation
// stops before anything changes, and a link there leads nowhere that is touched.
TEST_F(EngineInstallTest, AnythingButAFolderUnderTheStagingNameStopsTheInstallation) {
  Archive a = Archive::engine();
  write_payload(a);
  write_bytes(dir_ / "outside" / "file.txt", "outside");
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a file", [&] { write_bytes(staging(), "half"); }},
      {"a link to an outside folder",
       [&] { fs::create_directory_symlink(dir_ / "outside", staging()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    EXPECT_EQ(error_of(install()),
              AppError::io("a previous engine installation requires recovery"));
    EXPECT_EQ(read_bytes(engine_dir_ / "old.txt"), "old engine");
    // symlink_status looks at the link itself, so this shows that the planted link is still there
    // and not merely its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(staging())));
    EXPECT_EQ(read_bytes(dir_ / "outside" / "file.txt"), "outside");
    EXPECT_EQ(fs::directory_iterator(dir_ / "outside")->path().filename(), "file.txt");
    // Frees the name for the next case. For a link this removes the link and leaves the folder it
    // points to.
    fs::remove(staging());
  }
}

// Two installations into one folder never run at once: the second is refused before anything on
// disk changes, and the running one's folders stay.
TEST_F(EngineInstallTest, AnInstallationIsRefusedWhileAnotherHoldsTheLock) {
  Archive a = Archive::engine();
  write_payload(a);
  const fs::path parent = engine_dir_.parent_path();
  write_bytes(parent / "engine.installing-1" / "half.bin", "in use");
  auto held = platform::FileLock::try_lock(parent / kInstallLockName);
  // Two checks in one: the call must not fail, and it must have obtained the lock. `held` then
  // keeps it until the test ends.
  ASSERT_TRUE(held && *held);
  // The installer runs in the same process that holds the lock, so the lock has to exclude a
  // second attempt even from its own holder.
  EXPECT_EQ(error_of(install()), AppError::io("another engine installation is running"));
  EXPECT_EQ(read_bytes(parent / "engine.installing-1" / "half.bin"), "in use");
  expect_old_engine_kept();
}

TEST_F(EngineInstallTest, AFailedSwapPutsTheOldEngineBack) {
  Archive a = Archive::engine();
  write_payload(a);
  std::vector<std::pair<fs::path, fs::path>> renames;
  // The real function is copied before the hook is replaced, because the hook forwards to it.
  const auto system_rename = env_.rename;
  env_.rename = [&](const fs::path& from, const fs::path& to) -> Status {
    renames.emplace_back(from, to);
    // Fails the second rename of the swap, the one that moves the new engine into place, when the
    // old engine is already in the backup folder.
    if (from == staging()) return fail(AppError::io_errno(EACCES));
    return system_rename(from, to);
  };
  EXPECT_EQ(error_of(install()), AppError::io_errno(EACCES));
  // The whole swap in order: old engine aside, new engine in, and after that failure the old
  // engine back.
  const std::vector<std::pair<fs::path, fs::path>> expected = {
      {engine_dir_, backup()}, {staging(), engine_dir_}, {backup(), engine_dir_}};
  EXPECT_EQ(renames, expected);
  expect_old_engine_kept();

  // When putting it back fails too, that failure is reported and the old engine waits in the
  // backup folder.
  env_.rename = [&](const fs::path& from, const fs::path& to) -> Status {
    if (from == staging()) return fail(AppError::io_errno(EACCES));
    if (from == backup()) return fail(AppError::io_errno(EBUSY));
    return system_rename(from, to);
  };
  // EBUSY comes from the failed return of the old engine and replaces the first error, EACCES,
  // because it is the one that leaves no engine in place.
  EXPECT_EQ(error_of(install()), AppError::io_errno(EBUSY));
  EXPECT_EQ(read_bytes(backup() / "old.txt"), "old engine");
  // The staging folder is removed even then; only the backup, the last copy of the old engine,
  // must survive.
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(EngineInstallTest, DamagedArchivesAreRefusedWithoutLeftovers) {
  // Stored blocks keep the tar headers visible to the damage, so that the tar reader (not only
  // the checksum at the end) meets it.
  Archive a = Archive::engine();
  a.tar.pax('x', {"path=lib/pax-named.bin"});
  a.file("x", "pax");
  a.tar.gnu_long('L', std::string(130, 'n'));
  a.file("y", "long").tar.end();
  const std::string stored = gzip(a.tar.bytes(), 0);
  // A fixed start value makes each round damage the same bytes in each run, so a failing round can
  // be repeated.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    std::string damaged = stored;
    // One to four bytes are damaged, depending on the round.
    for (int k = 0; k < 1 + round % 4; ++k) {
      // Mostly inside the first few blocks, where the headers are.
      const std::size_t at = 10 + next() % std::min<std::size_t>(damaged.size() - 18, 4096);
      damaged[at] = static_cast<char>(next());
    }
    reset_old_engine();
    // The digests are computed over the damaged bytes, so verification passes and the unpacking
    // code has to cope with them.
    write_payload(damaged, a.files, a.bytes, 2);
    auto result = install();
    EXPECT_FALSE(fs::exists(staging()));
    // A random byte can equal the one it replaces, so a round may leave the archive intact and
    // install it. The old engine is expected only after a refusal, while the staging folder must
    // be gone either way.
    if (!result) expect_old_engine_kept();
  }
}

TEST_F(EngineInstallTest, AFailedWriteSaysWhatTheSystemSaid) {
  Archive a;
  // Larger than the limit set below, while the worker before it is smaller, so the failure falls
  // on this file.
  a.worker().file("lib/b00", std::string(70000, 'b'));
  write_payload(a);
  // A file size limit stands in for a full disk: the write fails with the system's reason.
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // special rights.
  small.rlim_cur = 50000;
  // By default this signal ends the process when the limit is passed. Ignored, it lets the write
  // fail with EFBIG, which is what the test needs.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked after the limit and the handler are restored, so the checks and
  // their output do not run under the limit.
  const auto result = install();
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  const std::string dest = (staging() / "lib/b00").string();
  // The reason is nested: what was being unpacked, which operation failed, then the system's own
  // text.
  EXPECT_EQ(error_of(result), AppError::io("failed to unpack `" + dest + "`: write " + dest + ": " +
                                           AppError::io_errno(EFBIG).text()));
  expect_old_engine_kept();
}

// Runs `body` in a child process that is expected to end by SIGKILL, and waits for it: the
// child's identifier then belongs to no running process.
pid_t run_killed_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  // The child must not return into the test. If the body ends without a kill, _exit leaves at once
  // with status 3, without running destructors, so the temporary folder shared with the parent is
  // not deleted.
  if (pid == 0) {
    body();
    ::_exit(3);
  }
  int status = 0;
  // Waiting also reaps the child; until then its identifier would still be taken.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  return pid;
}

// What a killed installation leaves beside the engine folder, and what a later start or
// installation makes of it. Whether a process has the identifier in a folder's name does not
// matter (identifiers are reused, and in a pid namespace every installer has the same one):
// only the lock that a running installation holds keeps its folders.
TEST_F(EngineInstallTest, LeftoversOfEndedInstallationsAreRecovered) {
  const fs::path parent = engine_dir_.parent_path();
  const std::string dead = std::to_string(testing::ended_process_id());
  const std::string other_dead = std::to_string(testing::ended_process_id());
  const std::string self = std::to_string(::getpid());
  // A live process that is no installer. Its identifier in a folder name must not protect the
  // folder.
  testing::SleepingProcess sleeper;
  ASSERT_GT(sleeper.pid(), 0);
  const std::string sleeping = std::to_string(sleeper.pid());
  // Each folder is marked by the content of one file, so after recovery the marker tells which
  // folder ended up as the engine.
  auto folder = [&](const std::string& name, const std::string& content) {
    write_bytes(parent / name / "marker.txt", content);
  };
  struct Case {
    const char* name;
    bool engine_before;                                          // the old engine in place
    std::vector<std::pair<std::string, std::string>> leftovers;  // folder name, its marker
    bool lock_held;            // a running installation holds the lock
    std::string engine_after;  // the marker of `engine`, "" when there is none
    std::set<std::string> names_after;
  };
  const std::string installing = "engine.installing-";
  const std::string previous = "engine.previous-";
  const std::string lock = std::string(kInstallLockName);
  // The rules in the rows: staging folders are dropped, even a complete one. A single backup is
  // put back when no engine is there and dropped when one is. With two backups and no engine both
  // are kept. While the lock is held nothing is touched. An identifier with a leading zero, with a
  // suffix or left out makes the name no leftover.
  const std::vector<Case> cases = {
      {"killed between the swap's renames",
       false,
       {{previous + dead, "old engine"}, {installing + dead, "new engine"}},
       false,
       "old engine",
       {"engine", "other", lock}},
      {"killed while the backup was being removed",
       true,
       {{previous + dead, "older engine"}},
       false,
       "old engine",
       {"engine", "other", lock}},
      {"killed while unpacking",
       true,
       {{installing + dead, "half"}},
       false,
       "old engine",
       {"engine", "other", lock}},
      {"killed while unpacking a first engine",
       false,
       {{installing + dead, "half"}},
       false,
       "",
       {"other", lock}},
      {"named after a running process that is no installer",
       false,
       {{previous + sleeping, "old engine"}, {installing + sleeping, "new engine"}},
       false,
       "old engine",
       {"engine", "other", lock}},
      {"named after this process",
       false,
       {{previous + self, "old engine"}, {installing + self, "new engine"}},
       false,
       "old engine",
       {"engine", "other", lock}},
      {"a running installation's folders",
       false,
       {{previous + sleeping, "old engine"}, {installing + sleeping, "new engine"}},
       true,
       "",
       {previous + sleeping, installing + sleeping, "other", lock}},
      {"two backups: no telling which engine was the last",
       false,
       {{previous + dead, "one"}, {previous + other_dead, "two"}, {installing + dead, "half"}},
       false,
       "",
       {previous + dead, previous + other_dead, "other", lock}},
      {"names that are not leftovers: no lock file made either",
       true,
       {{previous + "0" + dead, "x"}, {previous + dead + ".old", "x"}, {installing, "x"}},
       false,
       "old engine",
       {"engine", "other", previous + "0" + dead, previous + dead + ".old", installing}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the lock file of the previous case as well, which the last case depends on: it
    // expects that none is made.
    fs::remove_all(parent);
    write_bytes(parent / "other" / "file.txt", "not ours");
    if (c.engine_before) folder("engine", "old engine");
    for (const auto& [name, marker] : c.leftovers) folder(name, marker);
    // Declared outside the `if` so that the lock lasts through the recovery call and is released
    // at the end of the round.
    std::optional<platform::FileLock> held;
    if (c.lock_held) {
      auto taken = platform::FileLock::try_lock(parent / kInstallLockName);
      ASSERT_TRUE(taken && *taken);
      held = std::move(*taken);
    }
    ASSERT_TRUE(recover_interrupted_installations(parent).has_value());
    EXPECT_EQ(read_bytes(parent / "engine" / "marker.txt"), c.engine_after);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(parent))
      names.insert(entry.path().filename().string());
    // Comparing the full set of names catches both a leftover that stayed and a folder that was
    // wrongly removed.
    EXPECT_EQ(names, c.names_after);
    EXPECT_EQ(read_bytes(parent / "other" / "file.txt"), "not ours");
  }
  // A parent folder that does not exist means there is nothing to recover, which is a success.
  EXPECT_TRUE(recover_interrupted_installations(dir_ / "no such folder").has_value());
}

// A link under a leftover's name leads out of the engine's folder: neither it nor what it leads
// to is touched, byte for byte.
TEST_F(EngineInstallTest, RecoveryNeverFollowsALinkUnderALeftoversName) {
  const fs::path parent = engine_dir_.parent_path();
  const std::string dead = std::to_string(testing::ended_process_id());
  const fs::path outside = dir_ / "outside";
  // The target itself holds a folder with a leftover's name. Code that followed the link and
  // cleaned up there would delete it.
  write_bytes(outside / "engine.previous-1" / "keep.bin", std::string("\0\1keep", 6));
  write_bytes(outside / "file.txt", "outside");
  // With no engine in place, a backup would normally be put back, so the link under the backup
  // name is put to the strongest test.
  fs::remove_all(engine_dir_);
  fs::create_directory_symlink(outside, parent / ("engine.previous-" + dead));
  fs::create_directory_symlink(outside, parent / ("engine.installing-" + dead));

  ASSERT_TRUE(recover_interrupted_installations(parent).has_value());
  // Checked without following links: moving the link into the engine's place would also be wrong.
  EXPECT_FALSE(fs::exists(fs::symlink_status(engine_dir_)));
  EXPECT_TRUE(fs::is_symlink(parent / ("engine.previous-" + dead)));
  EXPECT_TRUE(fs::is_symlink(parent / ("engine.installing-" + dead)));
  EXPECT_EQ(read_bytes(outside / "engine.previous-1" / "keep.bin"), std::string("\0\1keep", 6));
  EXPECT_EQ(read_bytes(outside / "file.txt"), "outside");
}

TEST_F(EngineInstallTest, AnInstallationKilledBetweenTheSwapsRenamesHealsAtTheNextStart) {
  Archive a = Archive::engine();
  write_payload(a);
  const pid_t child = run_killed_child([this] {
    // The child shares the parent's open output file, so it is given a stream of its own.
    env_.out = std::fopen("/dev/null", "w");
    const auto system_rename = env_.rename;
    env_.rename = [system_rename](const fs::path& from, const fs::path& to) -> Status {
      // The rename out of the staging folder is the second of the swap. Killing the process just
      // before it leaves the state between the two renames.
      if (from.filename().string().starts_with("engine.installing-")) ::raise(SIGKILL);
      return system_rename(from, to);
    };
    (void)install();
  });
  const fs::path parent = engine_dir_.parent_path();
  // Built from the child's identifier; the fixture's functions of the same names would use the
  // parent's. The local names hide them for the rest of this test.
  const fs::path backup = parent / ("engine.previous-" + std::to_string(child));
  const fs::path staging = parent / ("engine.installing-" + std::to_string(child));
  // Half swapped: no engine, the old one aside, the new one still staged.
  ASSERT_FALSE(fs::exists(engine_dir_));
  ASSERT_EQ(read_bytes(backup / "old.txt"), "old engine");
  ASSERT_EQ(read_bytes(staging / "brivane-worker"), kWorker);

  ASSERT_TRUE(recover_interrupted_installations(parent).has_value());
  // The old engine returns although the staged one was complete: recovery goes back and does not
  // finish the swap.
  EXPECT_EQ(read_bytes(engine_dir_ / "old.txt"), "old engine");
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(EngineInstallTest, AnInstallationKilledWhileUnpackingIsClearedByTheNextOne) {
  Archive a = Archive::engine();
  write_payload(a);
  const pid_t child = run_killed_child([this] {
    env_.out = std::fopen("/dev/null", "w");
    // Kills the child after its first unpacked entry. engine() puts the worker first, so the
    // staging folder holds the worker and the rest is missing.
    env_.after_entry = [] { ::raise(SIGKILL); };
    (void)install();
  });
  const fs::path parent = engine_dir_.parent_path();
  const fs::path staging = parent / ("engine.installing-" + std::to_string(child));
  ASSERT_EQ(read_bytes(staging / "brivane-worker"), kWorker);
  EXPECT_EQ(read_bytes(engine_dir_ / "old.txt"), "old engine");

  // This installation runs under a different identifier and must still clear the child's folder,
  // without a separate recovery call.
  ASSERT_TRUE(install().has_value());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(read_bytes(engine_dir_ / "brivane-worker"), kWorker);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(parent))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"engine", std::string(kInstallLockName)}));
}

TEST(SafeRelativePathTest, OnlyPlainNamesSeparatedBySlashes) {
  struct Case {
    std::string_view path;
    bool safe;
  };
  // Dots, doubled slashes and a trailing slash are accepted after a first plain component.
  // ArchiveRules refuses "d/./a.txt" all the same, but as a second name for "d/a.txt". The views
  // with a NUL state their length, because a plain literal would stop at the NUL and test an
  // acceptable name.
  const Case cases[] = {
      {"brivane-worker", true},
      {std::string_view("brivane-worker\0x", 16), false},
      {std::string_view("lib/\0", 5), false},
      {"lib/torch/model.bin", true},
      {"lib/./model.bin", true},
      {"lib/", true},
      {"lib//model.bin", true},
      {".hidden", true},
      {"lib/..data", true},
      {"", false},
      {".", false},
      {"./lib", false},
      {"..", false},
      {"lib/../x", false},
      {"lib/..", false},
      {"/lib", false},
      {"//server/share", false},
      {"lib\\x", false},
      {"\\\\server\\share\\x", false},
      {"C:x", false},
      {"C:/x", false},
      {"file:stream", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_safe_relative_path(c.path), c.safe);
  }
}

// Adds the command line on top of the same payload, folders and hooks, so a run from arguments can
// be checked against the disk like a direct installation.
class InstallEngineCliTest : public EngineInstallTest {
 protected:
  struct Run {
    // Empty means the arguments do not ask for an engine installation and the program should go on
    // as usual; a number is the exit code.
    std::optional<int> code;
    std::string err;
  };
  Run run(const std::vector<std::string>& args,
          const std::optional<std::string>& package = std::nullopt) {
    std::FILE* err = std::tmpfile();
    // Members in a braced list are initialised from left to right, so the command has finished
    // writing before its error stream is read. Swapping the two members of Run would break this.
    Run r{run_install_engine_cli(args, package, err, env_), read_stream(err)};
    std::fclose(err);
    return r;
  }
};

TEST_F(InstallEngineCliTest, ArgumentsStoreAndOutcome) {
  Archive a = Archive::engine();
  write_payload(a);
  const std::string usage =
      "expected --install-engine MANIFEST PAYLOAD_DIRECTORY ENGINE_DIRECTORY\n";
  const std::string store =
      "This installation receives app and engine updates through Microsoft Store.\n";
  const std::string m = manifest_.string(), p = payload_dir_.string(), e = engine_dir_.string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> package;
    std::optional<int> code;
    std::string err;
  };
  // The flag counts only as the first argument and in exact letters. The Store check comes before
  // the count of paths, so a packaged app with the wrong count gets the Store message and not the
  // usage. A refused installation prints its reason after a fixed prefix.
  const Case cases[] = {
      {"no arguments", {"brivane-zudu"}, std::nullopt, std::nullopt, ""},
      {"flag after another option",
       {"brivane-zudu", "--minimized", "--install-engine", m, p, e},
       std::nullopt,
       std::nullopt,
       ""},
      {"flag in other letters",
       {"brivane-zudu", "--Install-Engine", m, p, e},
       std::nullopt,
       std::nullopt,
       ""},
      {"two paths", {"brivane-zudu", "--install-engine", m, p}, std::nullopt, 1, usage},
      {"four paths", {"brivane-zudu", "--install-engine", m, p, e, e}, std::nullopt, 1, usage},
      {"Store package, right count",
       {"brivane-zudu", "--install-engine", m, p, e},
       "Brivane.Zudu_1.0.0.0_x64__abc",
       1,
       store},
      {"Store package, wrong count",
       {"brivane-zudu", "--install-engine"},
       "Brivane.Zudu_1.0.0.0_x64__abc",
       1,
       store},
      {"refused installation",
       {"brivane-zudu", "--install-engine", m, p, e + "2"},
       std::nullopt,
       1,
       "CUDA engine installation failed: engine destination must be an engine directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Run r = run(c.args, c.package);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  // Checked after the whole table: none of the runs above may have touched the engine.
  EXPECT_EQ(read_bytes(engine_dir_ / "old.txt"), "old engine");

  // The same arguments as the first Store case but without a package, so the package alone made
  // the difference.
  const Run installed = run({"brivane-zudu", "--install-engine", m, p, e});
  EXPECT_EQ(installed.code, 0);
  EXPECT_EQ(installed.err, "");
  EXPECT_EQ(read_bytes(engine_dir_ / "brivane-worker"), kWorker);
}

}  // namespace
}  // namespace brivane
