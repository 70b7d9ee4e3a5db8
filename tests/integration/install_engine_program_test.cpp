// The program's own --install-engine mode, and the engine it installs running as the activated
// engine.
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "platform/process.h"
#include "support/temp_folders.h"
#include "updates_test_support.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using testing::gzip;
using testing::read_bytes;
using testing::TarWriter;
using testing::write_bytes;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the built program to its end and collects what it printed. A program that cannot be started
// gives code -1 with the reason as its error text, and a missing exit code also gives -1, so
// neither can pass for a real 0 or 1.
Outcome run_program(const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.program = (fs::path(BRIVANE_BINARY_DIR) / "bin" / "brivane-zudu").string();
  options.args = args;
  options.stdin_mode = platform::Stdio::Null;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) return {-1, "", app_error_debug(child.error())};
  auto out = child->take_stdout()->read_to_end();
  auto err = child->take_stderr()->read_to_end();
  auto status = child->wait();
  return {status && status->code ? *status->code : -1, out ? *out : "", err ? *err : ""};
}

// The steps build on each other: the smoke test runs the engine that the first installation left,
// and the refused installation must leave that same engine in place.
TEST(InstallEngineProgramTest, InstallsASplitPayloadThatThenRunsAsTheActivatedEngine) {
  testing::TempHome home;
  const fs::path engine_dir = home.data_dir() / "engines" / "test-engine" / "engine";
  fs::create_directories(engine_dir);
  // A file from an earlier engine, which is absent from the payload, shows later that the folder
  // is replaced and not merged.
  write_bytes(engine_dir / "old.txt", "old engine");

  // The stand-in engine, packed as a payload of four parts.
  const std::string worker = read_bytes(fs::path(BRIVANE_BINARY_DIR) / "bin" / "fake-engine");
  ASSERT_FALSE(worker.empty());
  const std::string notes = "stand-in engine for the installation test\n";
  TarWriter tar;
  // The worker needs its executable bits in the archive, since the smoke test below starts the
  // unpacked file.
  tar.file("brivane-worker", worker, 0755).file("share/notes.txt", notes).end();
  const std::string archive = gzip(tar.bytes());
  const fs::path payload = home.root() / "payload";
  fs::create_directories(payload);
  std::string parts;
  // Rounding up this way lets four pieces cover the whole archive: 1000 bytes give a step of 251
  // and pieces of 251, 251, 251 and 247.
  const std::size_t step = archive.size() / 4 + 1;
  for (int i = 0; i < 4; ++i) {
    const std::string piece = archive.substr(i * step, step);
    const std::string name = "engine.part" + std::to_string(i + 1);
    write_bytes(payload / name, piece);
    parts += std::string(i ? "," : "") + R"({"filename":")" + name + R"(","size":)" +
             std::to_string(piece.size()) + R"(,"sha256":")" + sha256_hex(piece) + R"("})";
  }
  const fs::path manifest = payload / "engine-manifest.json";
  // The unpacked size counts file contents only, without tar headers or padding. The notes are 42
  // bytes, so a worker of 1000 bytes would give 1042.
  write_bytes(manifest, R"({"schema_version":1,"format":"tar.gz.parts","backend":"CUDA",)"
                        R"("file_count":2,"unpacked_bytes":)" +
                            std::to_string(worker.size() + notes.size()) + R"(,"parts":[)" + parts +
                            "]}");

  const Outcome installed =
      run_program({"--install-engine", manifest.string(), payload.string(), engine_dir.string()});
  EXPECT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.out,
            "Verifying engine.part1\nVerifying engine.part2\nVerifying engine.part3\n"
            "Verifying engine.part4\n");
  EXPECT_EQ(installed.err, "");
  EXPECT_FALSE(fs::exists(engine_dir / "old.txt"));
  EXPECT_EQ(read_bytes(engine_dir / "share/notes.txt"), notes);

  // The marker holds the folder name below engines. Without it the smoke test would pick the
  // engine beside the program and say nothing about the installed one.
  write_bytes(home.data_dir() / "active-engine.txt", "test-engine");
  const Outcome smoke = run_program({"--headless-smoke-test"});
  EXPECT_EQ(smoke.code, 0) << smoke.out << smoke.err;
  EXPECT_NE(smoke.out.find("\"passed\": true"), std::string::npos) << smoke.out;
  EXPECT_NE(smoke.out.find("\"worker_path\": \"" + (engine_dir / "brivane-worker").string() + "\""),
            std::string::npos)
      << smoke.out;

  // A refusal reports on standard error and leaves the installed engine alone.
  std::string second = read_bytes(payload / "engine.part2");
  // Flipping one bit keeps the part's size as listed, so only the checksum can reveal the change.
  second[second.size() / 2] ^= 0x10;
  write_bytes(payload / "engine.part2", second);
  const Outcome refused =
      run_program({"--install-engine", manifest.string(), payload.string(), engine_dir.string()});
  EXPECT_EQ(refused.code, 1);
  // Parts are checked in order and the run stops at the first mismatch, so parts 3 and 4 are never
  // announced.
  EXPECT_EQ(refused.out, "Verifying engine.part1\nVerifying engine.part2\n");
  EXPECT_EQ(refused.err,
            "CUDA engine installation failed: payload checksum mismatch: engine.part2\n");
  EXPECT_EQ(read_bytes(engine_dir / "brivane-worker"), worker);

  // The engine folder is left out, so the program answers with its usage line and exit code 1.
  const Outcome usage = run_program({"--install-engine", manifest.string(), payload.string()});
  EXPECT_EQ(usage.code, 1);
  EXPECT_EQ(usage.err, "expected --install-engine MANIFEST PAYLOAD_DIRECTORY ENGINE_DIRECTORY\n");
}

}  // namespace
}  // namespace brivane
