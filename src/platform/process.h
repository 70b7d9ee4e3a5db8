#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_error.h"
#include "platform/unique_fd.h"

namespace brivane::platform {

// Call once at process start: a write to a pipe whose reader has gone then fails with EPIPE
// (an Io error) instead of killing the program.
void ignore_sigpipe();

// This process's identifier.
pid_t current_process_id();

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to end; fails only
// when no such thread can be made.
Status run_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

// What one of the child's standard streams is connected to.
enum class Stdio { Pipe, Null, Inherit };

struct SpawnOptions {
  // A path, or a bare name looked up in PATH.
  std::string program;
  // The arguments after the program name, passed as they are (no shell).
  std::vector<std::string> args;
  Stdio stdin_mode = Stdio::Pipe;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  std::optional<std::filesystem::path> working_dir;
  // Set in the child on top of this process's environment, replacing same-named variables.
  std::vector<std::pair<std::string, std::string>> env;
  // The child is killed (SIGKILL) when this process ends, however it ends, and with it whatever
  // it started in its process group, so that nothing the program waits for outlives it. Linux:
  // the parent-death signal, set in the child before it runs the program, by a thread that lives
  // as long as this process (the signal follows the thread that started the child); and a small
  // keeper process in the child's group (a shell named brivane-keeper in its arguments) that kills
  // the group once this process has gone. The keeper dies with the group when the child's group is
  // killed and is reaped with the child. Not for spawn_detached.
  bool end_with_parent = false;
};

// How a child ended: an exit code or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  // "exited with code 3" or "terminated by signal 9 (SIGKILL)".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

// The parent's end of the child's stdin. One thread at a time may use it.
class PipeWriter {
 public:
  explicit PipeWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  // Writes all of `bytes`; a child that closed its end gives EPIPE.
  Status write_all(std::string_view bytes);
  // Closing is how the child sees the end of its input.
  void close() { fd_.reset(); }
  // The bytes written and not read yet by the other end (also once that end has closed).
  Result<size_t> unread_bytes() const;

 private:
  UniqueFd fd_;
};

// A bound on the reading of a child's pipes, set once the child has ended: whatever the child
// left behind (a process that inherited the pipes) may keep them open for as long as it likes,
// so readers that share this stop when the bound has passed, as at the end of the stream. What a
// pipe holds when its reader first looks after the bound is still read: the child wrote it
// before it ended, however long a busy machine took to get there, and a pipe holds little. Any
// thread may set it; readers blocked at that moment wake up to see it.
class ReadBound {
 public:
  ReadBound();
  ReadBound(const ReadBound&) = delete;
  ReadBound& operator=(const ReadBound&) = delete;

  // Reads end once `bound` has passed from now (an earlier end stays).
  void end_reads_after(std::chrono::milliseconds bound);
  // The end, when one was set.
  std::optional<std::chrono::steady_clock::time_point> end() const;
  // Readable once an end has been set.
  int wake_fd() const { return wake_.get(); }

 private:
  static constexpr std::int64_t kNone = INT64_MAX;
  std::atomic<std::int64_t> end_ns_{kNone};
  UniqueFd wake_;
};

// The parent's end of the child's stdout or stderr. One thread at a time may use it.
class PipeReader {
 public:
  explicit PipeReader(UniqueFd fd) : fd_(std::move(fd)) {}
  // Blocks until some bytes arrive; 0 means the child closed its end, or the bound (when one
  // is kept) has passed and what the pipe held then has been read.
  Result<size_t> read(std::span<char> buffer);
  Result<std::string> read_to_end();
  // Reads from now on end at the bound's end. The pipe is read without blocking from then on,
  // waiting in poll() only when it is empty, so a read with bytes waiting costs no more.
  Status keep_bound(std::shared_ptr<const ReadBound> bound);

 private:
  Result<size_t> read_left_at_bound(std::span<char> buffer);

  UniqueFd fd_;
  std::shared_ptr<const ReadBound> bound_;
  // Once the bound has passed: how much of what the pipe held at the first read after it is still
  // to be read.
  std::optional<size_t> left_at_bound_;
};

// Starts the program with no tie to this process: its own session (so no terminal or process
// group signal of ours reaches it), the three standard streams on /dev/null and nothing else
// open. A watcher reaps it when it ends, so it outlives this process or leaves no zombie. Fails
// with an Io error when it cannot be started. `options`' stream modes are not looked at.
Result<pid_t> spawn_detached(const SpawnOptions& options);

// What a wait that reaps the child does to the rest of its process group.
enum class GroupOnExit {
  Leave,
  // SIGKILL to the group while the ended child still holds its number, so whatever it left
  // behind cannot keep its pipes open; afterwards the group may no longer be ours to signal.
  Kill,
};

// A child process in its own process group. Its streams are taken once by their users and
// may then be read and written from separate threads, while kill() and the waits may be
// called from any thread. Every descriptor this layer opens is close-on-exec, and the child
// gets only its three standard streams.
class ChildProcess {
 public:
  // Fails with an Io error when the program cannot be started (missing, not executable,
  // working folder missing); an exit code never stands in for that.
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  // A child that was never waited for is killed with its group and reaped, so none outlives
  // its owner by accident or stays a zombie.
  ~ChildProcess();
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;

  pid_t pid() const;
  // Each stream's end once, when it is a pipe; empty otherwise or when taken before.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // SIGKILL to the whole process group while the child is not yet reaped (also when it has
  // ended, since its number is still its own); nothing once a wait has reaped it. A group with
  // no process left is no error.
  Status kill();
  Result<ExitStatus> wait(GroupOnExit on_exit = GroupOnExit::Leave);
  // Empty when the child is still running after `timeout`.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout,
                                             GroupOnExit on_exit = GroupOnExit::Leave);

 private:
  struct State;
  ChildProcess(std::unique_ptr<State> state, UniqueFd (&pipes)[3]);
  Result<std::optional<ExitStatus>> wait_until(
      std::optional<std::chrono::steady_clock::time_point> deadline, GroupOnExit on_exit);
  Result<bool> block_until_exit(std::optional<std::chrono::steady_clock::time_point> deadline);
  void kill_and_reap();

  std::unique_ptr<State> state_;
  // The parent's pipe ends until taken; invalid when not a pipe.
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

}  // namespace brivane::platform
