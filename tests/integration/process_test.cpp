#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/temp_folders.h"

namespace brivane::platform {

void PrintTo(const ExitStatus& status, std::ostream* os) {
  *os << status.describe();
}

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_bytes;

SpawnOptions program(std::string name) {
  SpawnOptions options;
  options.program = std::move(name);
  return options;
}

SpawnOptions shell(std::string script) {
  SpawnOptions options = program("/bin/sh");
  options.args = {"-c", std::move(script)};
  return options;
}

// The processes of a group that have not yet ended (zombies are ended: nobody may reap them
// here if the init process does not).
std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> live;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat;
    if (!std::getline(stat_file, stat)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X')
      live.push_back(std::stoi(entry.path().filename()));
  }
  return live;
}

// Whether a SIGKILL waits for the process (shared or its own pending set).
bool kill_pending(pid_t pid) {
  std::ifstream status_file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status_file, line)) {
    if (!line.starts_with("ShdPnd:") && !line.starts_with("SigPnd:")) continue;
    if (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGKILL - 1))) return true;
  }
  return false;
}

TEST(ChildProcessTest, PipesCarryALargePayloadWrittenAndReadFromSeparateThreads) {
  auto child = ChildProcess::spawn(program("cat"));
  ASSERT_TRUE(child.has_value()) << format_app_error(child.error());
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(child->take_stdin());

  // Far beyond a pipe's buffer: a writer on the reading thread would deadlock.
  std::string payload(8 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 253);
  Status written;
  std::thread writer([&] {
    written = in->write_all(payload);
    in->close();
  });
  const auto echoed = out->read_to_end();
  writer.join();

  ASSERT_TRUE(written.has_value()) << format_app_error(written.error());
  ASSERT_TRUE(echoed.has_value());
  EXPECT_TRUE(*echoed == payload) << "echoed " << echoed->size() << " bytes";
  EXPECT_EQ(child->wait(), (ExitStatus{.code = 0, .signal = std::nullopt}));
}

TEST(ChildProcessTest, WorkingFolderEnvironmentAndSeparateStderr) {
  TempDir dir;
  testing::ScopedEnv env;
  env.set("BRIVANE_INHERITED", "from parent");
  auto options = shell(
      "pwd; printf '%s|%s|%s\\n' \"$BRIVANE_INHERITED\" \"$BRIVANE_EXTRA\" \"$HOME\";"
      "env | grep -c '^HOME='; echo oops >&2");
  options.working_dir = dir.path();
  options.env = {{"BRIVANE_EXTRA", "a b;$(c)"}, {"HOME", "/replaced"}};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.has_value());
  auto out = child->take_stdout();
  auto err = child->take_stderr();

  std::string error_text;
  std::thread drain([&] { error_text = err->read_to_end().value_or("read failed"); });
  const auto text = out->read_to_end();
  drain.join();

  EXPECT_EQ(text, fs::canonical(dir.path()).string() + "\nfrom parent|a b;$(c)|/replaced\n1\n");
  EXPECT_EQ(error_text, "oops\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(ChildProcessTest, ExitCodesAndDeathBySignalWithTheirTexts) {
  struct Case {
    const char* script;
    ExitStatus status;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", {.code = 0, .signal = std::nullopt}, "exited with code 0"},
      {"exit 3", {.code = 3, .signal = std::nullopt}, "exited with code 3"},
      {"exit 255", {.code = 255, .signal = std::nullopt}, "exited with code 255"},
      {"kill -TERM $$",
       {.code = std::nullopt, .signal = SIGTERM},
       "terminated by signal 15 (SIGTERM)"},
      {"kill -KILL $$",
       {.code = std::nullopt, .signal = SIGKILL},
       "terminated by signal 9 (SIGKILL)"},
      // The child gets SIGPIPE's default action although this process ignores it.
      {"kill -PIPE $$",
       {.code = std::nullopt, .signal = SIGPIPE},
       "terminated by signal 13 (SIGPIPE)"},
  };
  ignore_sigpipe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto options = shell(c.script);
    options.stdin_mode = Stdio::Null;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.has_value());
    const auto status = child->wait_for(10s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(status->has_value()) << "did not end";
    EXPECT_EQ(**status, c.status);
    EXPECT_EQ((*status)->describe(), c.text);
    EXPECT_EQ((*status)->success(), c.status.code == 0);
  }
}

TEST(ChildProcessTest, KillEndsTheWholeGroupPromptlyAndWakesEveryWaiter) {
  // A child that ignores its (still open) stdin, sleeping with a grandchild in its group.
  auto child = ChildProcess::spawn(shell("sleep 1000 & sleep 1000"));
  ASSERT_TRUE(child.has_value());
  const pid_t group = child->pid();
  EXPECT_EQ(::getpgid(group), group);

  Result<ExitStatus> supervisor_saw = fail(AppError::io("not set"));
  std::thread supervisor([&] { supervisor_saw = child->wait(); });

  const auto early = child->wait_for(20ms);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value()) << "ended by itself";
  // Wait until the background sleep is there too, so the kill has more than the leader to end.
  for (int i = 0; i < 1000 && live_members(group).size() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(live_members(group).size(), 2u);

  ASSERT_TRUE(child->kill().has_value());
  const auto status = child->wait_for(10s);
  supervisor.join();
  const ExitStatus killed{.code = std::nullopt, .signal = SIGKILL};
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, std::optional<ExitStatus>(killed));
  EXPECT_EQ(supervisor_saw, killed);

  for (int i = 0; i < 1000 && !live_members(group).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(live_members(group).empty());
  // Killing again, after the group is gone, is no error.
  EXPECT_TRUE(child->kill().has_value());
}

// Once the child is reaped its number, and so its group's, may belong to someone else: kill()
// must not reach the group any more. A member left behind in the group stands in for that
// someone. Ending the group is then only possible as part of the wait that reaps the child.
TEST(ChildProcessTest, AReapedChildsGroupIsSignalledOnlyByTheWaitThatReapsIt) {
  struct Case {
    const char* name;
    GroupOnExit on_exit;
    bool left_member_survives;
  };
  const Case cases[] = {{"leave the group", GroupOnExit::Leave, true},
                        {"end the group", GroupOnExit::Kill, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leader ends at once and leaves a sleeper in its group; the line says it is there.
    SpawnOptions options = shell("sleep 1000 >/dev/null & echo started");
    options.stdin_mode = Stdio::Null;
    options.stdout_mode = Stdio::Pipe;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.has_value());
    const pid_t group = child->pid();
    auto said = child->take_stdout()->read_to_end();
    ASSERT_TRUE(said.has_value());
    ASSERT_EQ(*said, "started\n");

    std::optional<ExitStatus> status;
    for (int i = 0; i < 1000 && !status; ++i) {
      auto polled = child->wait_for(10ms, c.on_exit);
      ASSERT_TRUE(polled.has_value());
      status = *polled;
    }
    ASSERT_EQ(status, std::optional<ExitStatus>(ExitStatus{.code = 0, .signal = std::nullopt}));
    if (c.left_member_survives) {
      ASSERT_EQ(live_members(group).size(), 1u);
      EXPECT_TRUE(child->kill().has_value());
      const auto left = live_members(group);
      ASSERT_EQ(left.size(), 1u);
      // A SIGKILL is pending (or done) as soon as kill(2) returns.
      EXPECT_FALSE(kill_pending(left.front())) << "kill() reached the group of a reaped child";
      ::kill(-group, SIGKILL);
    }
    for (int i = 0; i < 1000 && !live_members(group).empty(); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(live_members(group).empty());
  }
}

// The output of a shell script that has ended (its group killed), read under `bound`; none when
// it could not be run.
std::optional<PipeReader> output_of_ended_child(const std::string& script,
                                                const std::shared_ptr<ReadBound>& bound) {
  SpawnOptions options = shell(script);
  options.stdin_mode = Stdio::Null;
  auto child = ChildProcess::spawn(options);
  if (!child) return std::nullopt;
  PipeReader out = *child->take_stdout();
  if (!out.keep_bound(bound) || !child->wait(GroupOnExit::Kill)) return std::nullopt;
  return out;
}

// A process that escaped the child's group keeps the pipe open after the child has ended: a
// reader with a bound still gets what was written, and stops at the bound instead of waiting for
// the leftover; a reader already waiting wakes up for it.
TEST(ChildProcessTest, ABoundEndsReadingAPipeThatALeftoverHoldsOpen) {
  auto bound = std::make_shared<ReadBound>();
  std::optional<PipeReader> ended = output_of_ended_child("setsid sleep 1000 & echo $!", bound);
  ASSERT_TRUE(ended.has_value());
  PipeReader& out = *ended;

  std::mutex mutex;
  std::string said;
  std::thread reader([&] {
    char buffer[64];
    for (;;) {
      auto n = out.read(buffer);
      if (!n || *n == 0) return;
      std::lock_guard lock(mutex);
      said.append(buffer, *n);
    }
  });
  // The pid line arrives while the pipe stays open; the reader then waits in poll().
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (said.ends_with("\n")) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  bound->end_reads_after(0ms);
  reader.join();
  ASSERT_TRUE(said.ends_with("\n")) << said;
  const pid_t leftover = std::stoi(said);
  EXPECT_EQ(::kill(leftover, 0), 0) << "the leftover should still hold the pipe";
  ::kill(leftover, SIGKILL);

  // Later reads end at once; a bound set again never moves the end later.
  char byte;
  EXPECT_EQ(out.read(std::span(&byte, 1)), size_t{0});
  bound->end_reads_after(1h);
  ASSERT_TRUE(bound->end().has_value());
  EXPECT_LE(*bound->end(), std::chrono::steady_clock::now());
}

// What the child wrote before it ended is read to the end even when the bound has already passed
// at the first read (a busy machine got to the pipe late); only what might come after it is not
// waited for.
TEST(ChildProcessTest, ABoundPassedBeforeTheFirstReadStillReadsWhatThePipeHeld) {
  auto bound = std::make_shared<ReadBound>();
  std::optional<PipeReader> ended =
      output_of_ended_child("setsid sleep 1000 & echo $!; seq 1 5000", bound);
  ASSERT_TRUE(ended.has_value());
  PipeReader& out = *ended;
  bound->end_reads_after(0ms);

  // Small reads, so that the whole is taken over many of them.
  std::string said;
  char buffer[512];
  for (;;) {
    auto n = out.read(buffer);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    said.append(buffer, *n);
  }
  const pid_t leftover = std::stoi(said);
  EXPECT_EQ(::kill(leftover, 0), 0) << "the leftover should still hold the pipe";
  ::kill(leftover, SIGKILL);
  EXPECT_TRUE(said.ends_with("\n4999\n5000\n")) << said.size();
}

TEST(ChildProcessTest, DroppingAnUnwaitedChildKillsIt) {
  pid_t pid = 0;
  {
    auto child = ChildProcess::spawn(shell("exec sleep 1000"));
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  // Reaped as well: the pid no longer names a process of ours.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcessTest, AProgramThatCannotStartFailsAtSpawn) {
  TempDir dir;
  write_bytes(dir / "not-executable", "#!/bin/sh\nexit 0\n");
  ::chmod((dir / "not-executable").c_str(), 0644);
  struct Case {
    const char* name;
    SpawnOptions options;
    int error;
  };
  Case cases[] = {
      {"missing path", program((dir / "absent").string()), ENOENT},
      {"missing name in PATH", program("brivane-no-such-program"), ENOENT},
      {"not executable", program((dir / "not-executable").string()), EACCES},
      {"missing working folder", shell("exit 0"), ENOENT},
  };
  cases[3].options.working_dir = dir / "absent";
  for (const bool end_with_parent : {false, true}) {
    for (auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (end_with_parent ? ", ending with us" : ""));
      c.options.end_with_parent = end_with_parent;
      const auto child = ChildProcess::spawn(c.options);
      ASSERT_FALSE(child.has_value());
      EXPECT_EQ(child.error(), AppError::io_errno(c.error));
    }
  }
}

TEST(ChildProcessTest, TheChildGetsOnlyItsThreeStreams) {
  for (const bool end_with_parent : {false, true}) {
    SCOPED_TRACE(end_with_parent ? "ending with us" : "plain");
    // Opened without close-on-exec, as a library might.
    const int unrelated = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(unrelated, 3);
    auto options = shell("for fd in 0 2 " + std::to_string(unrelated) +
                         "; do readlink /proc/$$/fd/$fd || echo closed; done");
    options.stdin_mode = Stdio::Null;
    options.stderr_mode = Stdio::Null;
    options.end_with_parent = end_with_parent;
    auto child = ChildProcess::spawn(options);
    ::close(unrelated);
    ASSERT_TRUE(child.has_value());
    EXPECT_FALSE(child->take_stdin());
    EXPECT_FALSE(child->take_stderr());
    EXPECT_EQ(child->take_stdout()->read_to_end(), "/dev/null\n/dev/null\nclosed\n");
    EXPECT_TRUE(child->wait()->success());
  }
}

// The parent-death signal follows the thread that started the child: a child started from a
// thread that then ends must live on, in a process group of its own, in the folder and with the
// environment it was given, signals unblocked.
TEST(ChildProcessTest, AChildThatEndsWithUsOutlivesTheThreadThatStartedIt) {
  TempDir dir;
  auto options = shell(
      "read line; echo \"$line $(pwd) $BRIVANE_SPAWN_TEST\"; "
      "cut -d' ' -f5 /proc/$$/stat");
  options.working_dir = dir.path();
  options.env = {{"BRIVANE_SPAWN_TEST", "given"}};
  options.end_with_parent = true;
  std::optional<ChildProcess> child;
  pid_t starter = 0;
  std::thread([&] {
    starter = static_cast<pid_t>(::gettid());
    auto spawned = ChildProcess::spawn(options);
    ASSERT_TRUE(spawned.has_value()) << format_app_error(spawned.error());
    child.emplace(std::move(*spawned));
  }).join();
  ASSERT_TRUE(child.has_value());
  // Once the thread's entry is gone the kernel has sent whatever its end sends.
  const fs::path task = "/proc/self/task/" + std::to_string(starter);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (fs::exists(task) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(fs::exists(task));

  ignore_sigpipe();
  ASSERT_TRUE(child->take_stdin()->write_all("alive\n").has_value());
  const auto out = child->take_stdout()->read_to_end();
  ASSERT_TRUE(out.has_value()) << format_app_error(out.error());
  EXPECT_EQ(*out, "alive " + fs::canonical(dir.path()).string() + " given\n" +
                      std::to_string(child->pid()) + "\n");
  EXPECT_TRUE(child->wait()->success());

  // The mask is read by the program the child runs, before anything of its own changes it (a
  // shell clears its mask as it starts, and blocks every signal for a moment around each fork).
  auto masked = program("grep");
  masked.args = {"^SigBlk:", "/proc/self/status"};
  masked.end_with_parent = true;
  auto reader = ChildProcess::spawn(masked);
  ASSERT_TRUE(reader.has_value()) << format_app_error(reader.error());
  const auto mask = reader->take_stdout()->read_to_end();
  ASSERT_TRUE(mask.has_value()) << format_app_error(mask.error());
  EXPECT_EQ(*mask, "SigBlk:\t0000000000000000\n");
  EXPECT_TRUE(reader->wait()->success());
}

TEST(ChildProcessTest, WritingToAChildThatHasEndedIsAnIoError) {
  ignore_sigpipe();
  auto options = program("true");
  options.stdout_mode = Stdio::Null;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.has_value());
  auto in = child->take_stdin();
  ASSERT_TRUE(child->wait().has_value());
  const Status written = in->write_all("line\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), AppError::io_errno(EPIPE));
}

// The page's context is built on such a thread: a stack the main thread's limit does not bound.
TEST(RunWithStackTest, RunsTheBodyOnAThreadWithTheStackAskedFor) {
  const std::size_t asked = std::size_t{8} << 20;
  std::size_t got = 0;
  std::thread::id where;
  const Status ran = run_with_stack(asked, [&] {
    where = std::this_thread::get_id();
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &got);
      ::pthread_attr_destroy(&attr);
    }
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().text();
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_GE(got, asked);
  // A size the system refuses is an error, and the body never runs.
  bool body_ran = false;
  const Status refused = run_with_stack(1, [&] { body_ran = true; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AppError::io_errno(EINVAL));
  EXPECT_FALSE(body_ran);
}

}  // namespace
}  // namespace brivane::platform
