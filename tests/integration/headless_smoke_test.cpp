#include "engine/headless_smoke.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <tuple>

#include <gtest/gtest.h>

#include "engine_test_support.h"
#include "host/version.h"
#include "json/writer.h"
#include "platform/process.h"
#include "support/ended_process.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(SmokeTimeoutTest, Parsing) {
  struct Case {
    const char* value;
    int seconds;
  };
  // A number is held within 30 to 1800 seconds, so 10 becomes 30 and 5000 becomes 1800. Text that
  // is not a plain number gives the default of 180: spaces, a unit, a minus sign, a fraction or a
  // second plus sign, though one leading plus is accepted. The last two long numbers sit on either
  // side of the 64-bit limit: the largest value still parses and is cut to 1800, while one more
  // overflows and counts as invalid.
  const Case cases[] = {
      {nullptr, 180},
      {"45", 45},
      {"+45", 45},
      {"10", 30},
      {"5000", 1800},
      {"30", 30},
      {"1800", 1800},
      {" 45", 180},
      {"45 ", 180},
      {"45s", 180},
      {"-5", 180},
      {"", 180},
      {"+", 180},
      {"++45", 180},
      {"4.5", 180},
      {"18446744073709551615", 1800},
      {"18446744073709551616", 180},
      {"\xff", 180},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(parse_smoke_timeout(c.value), std::chrono::seconds(c.seconds));
  }
}

struct SmokeRun {
  int code;
  std::string out;
  std::string err;
};

// Rewinds first, because the run leaves the position at the end of what it wrote. It also closes
// the stream, which deletes a tmpfile, so each stream can be read this way once.
std::string contents(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

class HeadlessSmokeTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& relative) const { return home_.root() / relative; }
  void engine_at(const std::string& relative) {
    fs::create_directories(at(relative).parent_path());
    fs::create_symlink(testing::fake_engine_path(), at(relative));
  }
  // Can be called again within a test, since the folder may already exist and the host file is
  // simply rewritten. The host is a text file that only gives the search a program path to start
  // from. The report path, activated engine and image root are left for the test to set.
  HeadlessSmokeSetup setup() {
    fs::create_directories(at("app"));
    std::ofstream(at("app/brivane-zudu")) << "host";
    HeadlessSmokeSetup s;
    s.timeout = std::chrono::seconds(30);
    s.program_path = at("app/brivane-zudu");
    s.product_name = "Brivane";
    return s;
  }
  SmokeRun run(const HeadlessSmokeSetup& s) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int code = run_headless_smoke(s, out, err);
    return {code, contents(out), contents(err)};
  }

  testing::TempHome home_;
};

// Engines exist both in the engine folder and directly beside the program, and the report must
// name the first. The report folders do not exist beforehand, so the run has to create them.
TEST_F(HeadlessSmokeTest, APassingRunPrintsAndWritesTheReport) {
  engine_at("app/engine/brivane-worker");
  engine_at("app/brivane-worker");
  HeadlessSmokeSetup s = setup();
  s.report_path = at("reports/deep/smoke.json");
  const SmokeRun r = run(s);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  const std::string report =
      "{\n"
      "  \"app\": \"Brivane\",\n"
      "  \"architecture\": \"x86_64\",\n"
      "  \"engine_id\": \"brivane.pytorch-spandrel\",\n"
      "  \"engine_version\": \"0.0.0-stand-in\",\n"
      "  \"managed_by_store\": false,\n"
      "  \"mode\": \"headless-installed-host\",\n"
      "  \"package_identity\": null,\n"
      "  \"passed\": true,\n"
      "  \"platform\": \"linux\",\n"
      "  \"protocol_version\": 1,\n"
      "  \"status_detail\": \"The installed C++ host completed a protocol handshake with the "
      "bundled inference engine.\",\n"
      "  \"status_title\": \"Ready\",\n"
      "  \"version\": \"" BRIVANE_VERSION
      "\",\n"
      "  \"worker\": \"ready\",\n"
      "  \"worker_path\": \"" +
      at("app/engine/brivane-worker").string() +
      "\"\n"
      "}";
  // The printed report ends with a newline, but the file holds the same text without one.
  EXPECT_EQ(r.out, report + "\n");
  std::ifstream file(*s.report_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), report);
}

TEST_F(HeadlessSmokeTest, WhichEngineIsTested) {
  engine_at("app/brivane-worker");
  engine_at("activated/brivane-worker");
  engine_at("image/usr/lib/Brivane/engine/brivane-worker");
  struct Case {
    const char* name;
    std::function<void(HeadlessSmokeSetup&)> change;
    std::string tested;
  };
  // Each case changes a fresh setup, while the engines placed above stay the same for all of them.
  // The expected path is relative to the temporary home.
  const Case cases[] = {
      {"beside the program", [](HeadlessSmokeSetup&) {}, "app/brivane-worker"},
      {"an activated engine wins",
       [this](HeadlessSmokeSetup& s) { s.active_engine = at("activated/brivane-worker"); },
       "activated/brivane-worker"},
      {"an image root that does not hold the program adds nothing",
       [this](HeadlessSmokeSetup& s) { s.appdir = at("image").string(); }, "app/brivane-worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessSmokeSetup s = setup();
    c.change(s);
    const SmokeRun r = run(s);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("\"worker_path\": \"" + at(c.tested).string() + "\""), std::string::npos)
        << r.out;
  }
}

TEST_F(HeadlessSmokeTest, ImageRootCandidates) {
  fs::create_directories(at("image/usr/bin"));
  std::ofstream(at("image/usr/bin/brivane-zudu")) << "host";
  const auto root = application_image_root(at("image").string(), at("image/usr/bin/brivane-zudu"));
  ASSERT_TRUE(root.has_value());
  // Adding "-x" to the program's own path gives something that does not exist, which cannot be an
  // image root.
  EXPECT_FALSE(application_image_root(at("image/usr/bin/brivane-zudu").string() + "-x",
                                      at("image/usr/bin/brivane-zudu")));
  fs::create_directories(at("ima"));  // a prefix of the path's text, not of its components
  EXPECT_FALSE(application_image_root(at("ima").string(), at("image/usr/bin/brivane-zudu")));
  const fs::path exe = at("image/usr/bin");
  // The vector is compared in order, so it fixes which location is preferred. Paths compare
  // component by component, so the Resources entry must come back as image/usr/Resources and not
  // as image/usr/bin/../Resources. The last two entries use the returned root, which leaves its
  // exact spelling to application_image_root.
  const std::vector<fs::path> expected{
      exe / "engine/brivane-worker",
      exe / "resources/engine/brivane-worker",
      exe / "brivane-worker",
      at("image/usr/Resources/engine/brivane-worker"),
      *root / "usr/lib/Brivane/engine/brivane-worker",
      *root / "usr/lib/brivane-zudu/engine/brivane-worker",
  };
  EXPECT_EQ(headless_engine_candidates(exe, root, "Brivane"), expected);
}

// The blocks share one home and their order matters: the first needs a home without an engine, and
// the last one adds it. Each failure still prints a full report on standard output, with exit code
// 1.
TEST_F(HeadlessSmokeTest, FailingRuns) {
  {
    SCOPED_TRACE("no engine");
    const SmokeRun r = run(setup());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("\"status_detail\": \"the installed desktop host is missing its bundled "
                         "inference engine\""),
              std::string::npos);
    EXPECT_NE(r.out.find("\"worker_path\": null"), std::string::npos);
    EXPECT_NE(r.out.find("\"engine_id\": null"), std::string::npos);
    EXPECT_NE(r.out.find("\"status_title\": \"Engine unavailable\""), std::string::npos);
    EXPECT_NE(r.out.find("\"worker\": \"failed\""), std::string::npos);
    EXPECT_NE(r.out.find("\"passed\": false"), std::string::npos);
  }
  {
    SCOPED_TRACE("the program's path is unknown");
    HeadlessSmokeSetup s = setup();
    s.program_path = fail(AppError::io("No such file or directory (os error 2)"));
    const SmokeRun r = run(s);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("\"status_detail\": \"could not locate the installed desktop host: No "
                         "such file or directory (os error 2)\""),
              std::string::npos);
  }
  {
    SCOPED_TRACE("the check fails");
    engine_at("app/engine/brivane-worker");
    // Set before the run so that the engine process starts with it, and undone at the end of the
    // block.
    ScopedEnv mode("BRIVANE_FAKE_ENGINE_MODE", "refuse-handshake");
    const SmokeRun r = run(setup());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("\"status_detail\": \"the stand-in engine refuses this handshake\""),
              std::string::npos);
    // An engine was found here, so its path is reported even though the handshake failed. The
    // protocol version stays null because no handshake completed.
    EXPECT_NE(r.out.find("\"worker_path\": \"" + at("app/engine/brivane-worker").string()),
              std::string::npos);
    EXPECT_NE(r.out.find("\"protocol_version\": null"), std::string::npos);
  }
}

TEST_F(HeadlessSmokeTest, AReportThatCannotBeWrittenFailsEvenAPassingRun) {
  engine_at("app/engine/brivane-worker");
  // A regular file in the place of the parent folder makes the write fail whatever the user's
  // privileges, which a permission bit would not do for root.
  std::ofstream(at("blocker")) << "a file where a folder should be";
  HeadlessSmokeSetup s = setup();
  s.report_path = at("blocker/smoke.json");
  const SmokeRun r = run(s);
  EXPECT_EQ(r.code, 1);
  // Nothing is printed as a report when the file cannot be written, so a caller reading standard
  // output never sees a passing result beside exit code 1.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("could not write the installed-host smoke report: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

// The program's own mode, with the stand-in engine the build places beside it.
// Runs `brivane-zudu --headless-smoke-test` with the stand-in engine in `mode`: exit code,
// standard output (the report) and standard error.
std::tuple<int, std::string, std::string> run_smoke_program(const std::string& mode) {
  // The child inherits the environment when it is spawned, so the mode has to be in place before
  // that.
  ScopedEnv env("BRIVANE_FAKE_ENGINE_MODE", mode);
  platform::SpawnOptions options;
  options.program = (fs::path(BRIVANE_BINARY_DIR) / "bin" / "brivane-zudu").string();
  options.args = {"--headless-smoke-test"};
  options.stdin_mode = platform::Stdio::Null;
  auto child = platform::ChildProcess::spawn(options);
  EXPECT_TRUE(child.has_value());
  // The pipes are read to their end before the wait, so a long report cannot leave the child
  // blocked on a full pipe while the test waits for it to exit.
  auto out = child->take_stdout()->read_to_end();
  auto err = child->take_stderr()->read_to_end();
  auto status = child->wait();
  return {status->code.value_or(-1), *out, *err};
}

TEST(HeadlessSmokeProgramTest, ExitCodesAndReports) {
  // No engine is activated in this home, so the program falls back to the one in the engine folder
  // beside it.
  testing::TempHome home;
  const auto run_program = run_smoke_program;
  auto [passed, report, quiet] = run_program("");
  EXPECT_EQ(passed, 0) << quiet;
  EXPECT_NE(report.find("\"passed\": true"), std::string::npos) << report;
  EXPECT_NE(
      report.find("\"worker_path\": \"" +
                  (fs::path(BRIVANE_BINARY_DIR) / "bin" / "engine" / "brivane-worker").string()),
      std::string::npos);
  // The app speaks protocol 1, which lies outside the engine's range of 2 to 3, so the handshake
  // is refused.
  auto [failed, failure, ignored] = run_program("incompatible-protocol");
  EXPECT_EQ(failed, 1);
  EXPECT_NE(
      failure.find("\"status_detail\": \"inference protocol mismatch: app 1, engine 2\u20133\""),
      std::string::npos)
      << failure;
}

// As a window start does, the smoke test first puts back an engine that a killed installation
// left in its backup folder, and then tests that engine.
TEST(HeadlessSmokeProgramTest, TestsTheEngineThatAKilledInstallationLeftInItsBackup) {
  testing::TempHome home;
  const pid_t ended = testing::ended_process_id();
  const fs::path parent = home.data_dir() / "engines" / "eng-7";
  // The folder name ends in a process id, for example engine.previous-4321. The id belongs to a
  // process that has ended, which marks the installation as no longer running.
  const fs::path backup = parent / ("engine.previous-" + std::to_string(ended));
  fs::create_directories(backup);
  fs::copy_file(testing::fake_engine_path(), backup / "brivane-worker");
  testing::write_bytes(home.data_dir() / "active-engine.txt", "eng-7");

  auto [code, report, err] = run_smoke_program("");
  EXPECT_EQ(code, 0) << err;
  // Nothing existed at this path before the run, so finding the worker there shows that the backup
  // was moved back before the engine was chosen.
  EXPECT_NE(report.find("\"worker_path\": \"" + (parent / "engine" / "brivane-worker").string()),
            std::string::npos)
      << report;
  EXPECT_FALSE(fs::exists(backup));
}

TEST(SmokeReportTest, InAppReportKeysInOrder) {
  // The arguments are passed, worker, title and detail, while the keys come out in alphabetical
  // order, so "fine" appears before "Ready" and "ready" comes last.
  EXPECT_EQ(json::dump(in_app_smoke_report(true, "ready", "Ready", "fine")),
            R"({"app":"Brivane","architecture":"x86_64","passed":true,"platform":"linux",)"
            R"("status_detail":"fine","status_title":"Ready","version":")" BRIVANE_VERSION
            R"(","worker":"ready"})");
}

}  // namespace
}  // namespace brivane
