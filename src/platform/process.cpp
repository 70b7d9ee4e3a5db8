#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "platform/os_error.h"

namespace brivane::platform {
using detail::check_rc;
using detail::errno_failure;
using detail::retry_on_eintr;
using Clock = std::chrono::steady_clock;

namespace {
int poll_timeout_ms(std::optional<Clock::time_point> deadline);
}  // namespace

void ignore_sigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

pid_t current_process_id() {
  return ::getpid();
}

Status run_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return fail(AppError::io_errno(rc));
  int rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) {
    rc = ::pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          (*static_cast<const std::function<void()>*>(arg))();
          return nullptr;
        },
        const_cast<std::function<void()>*>(&body));
  }
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return fail(AppError::io_errno(rc));
  ::pthread_join(thread, nullptr);
  return {};
}

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exited with code {}", *code);
  if (signal) {
    const char* name = ::sigabbrev_np(*signal);
    if (name == nullptr) return fmt::format("terminated by signal {}", *signal);
    return fmt::format("terminated by signal {} (SIG{})", *signal, name);
  }
  return "ended without an exit status";
}

Status PipeWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n =
        retry_on_eintr([&] { return ::write(fd_.get(), bytes.data(), bytes.size()); });
    if (n < 0) return errno_failure();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> PipeWriter::unread_bytes() const {
  int unread = 0;
  if (::ioctl(fd_.get(), FIONREAD, &unread) != 0) return errno_failure();
  return static_cast<size_t>(unread);
}

ReadBound::ReadBound() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ReadBound::end_reads_after(std::chrono::milliseconds bound) {
  const std::int64_t end = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               (Clock::now() + bound).time_since_epoch())
                               .count();
  std::int64_t current = end_ns_.load();
  while (end < current && !end_ns_.compare_exchange_weak(current, end)) {
  }
  // Wakes the readers waiting in poll(); the counter is never read, so it stays readable.
  const std::uint64_t one = 1;
  if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
}

std::optional<Clock::time_point> ReadBound::end() const {
  const std::int64_t ns = end_ns_.load();
  if (ns == kNone) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(ns));
}

Status PipeReader::keep_bound(std::shared_ptr<const ReadBound> bound) {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return errno_failure();
  bound_ = std::move(bound);
  return {};
}

Result<size_t> PipeReader::read(std::span<char> buffer) {
  if (!bound_) {
    const ssize_t n =
        retry_on_eintr([&] { return ::read(fd_.get(), buffer.data(), buffer.size()); });
    if (n < 0) return errno_failure();
    return static_cast<size_t>(n);
  }
  for (;;) {
    const std::optional<Clock::time_point> end = bound_->end();
    if (end && Clock::now() >= *end) return read_left_at_bound(buffer);
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno_failure();
    // Empty: wait for bytes, the end of the stream, or the bound. Once the bound is set only the
    // pipe and the time are watched (the wake-up stays readable).
    pollfd watched[2] = {{.fd = fd_.get(), .events = POLLIN, .revents = 0},
                         {.fd = bound_->wake_fd(), .events = POLLIN, .revents = 0}};
    const nfds_t count = end || bound_->wake_fd() < 0 ? 1 : 2;
    if (::poll(watched, count, end ? poll_timeout_ms(*end) : -1) < 0 && errno != EINTR)
      return errno_failure();
  }
}

Result<size_t> PipeReader::read_left_at_bound(std::span<char> buffer) {
  if (!left_at_bound_) {
    int ready = 0;
    left_at_bound_ = ::ioctl(fd_.get(), FIONREAD, &ready) == 0 ? static_cast<size_t>(ready) : 0;
  }
  if (*left_at_bound_ == 0) return size_t{0};
  const ssize_t n = retry_on_eintr(
      [&] { return ::read(fd_.get(), buffer.data(), std::min(buffer.size(), *left_at_bound_)); });
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno_failure();
  // Nothing more where bytes were counted: the rest was taken some other way; reading ends.
  *left_at_bound_ = n > 0 ? *left_at_bound_ - static_cast<size_t>(n) : 0;
  return static_cast<size_t>(std::max<ssize_t>(n, 0));
}

Result<std::string> PipeReader::read_to_end() {
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    TRY_ASSIGN(size_t n, read(buffer));
    if (n == 0) return bytes;
    bytes.append(buffer, n);
  }
}

struct ChildProcess::State {
  pid_t pid;
  // The keeper of a child that ends with this process (see start_keeper); 0 when none or reaped.
  pid_t keeper = 0;
  // Readable once the child has ended; invalid where the kernel has no pidfds.
  UniqueFd pidfd;
  std::mutex mutex;
  // Set in the same critical section that reaps the child, so kill() never signals a pid
  // the system may have handed to another process.
  std::optional<ExitStatus> status;
};

namespace {

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// A pipe end must not sit on 0, 1 or 2 (possible when this process runs with a standard stream
// closed), or placing one stream in the child would overwrite another's source.
Status keep_above_stdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errno_failure();
  fd.reset(moved);
  return {};
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced =
        std::ranges::any_of(extra, [&](const auto& pair) { return pair.first == name; });
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

ExitStatus decode_wait_status(int wstatus) {
  if (WIFEXITED(wstatus)) return {.code = WEXITSTATUS(wstatus), .signal = std::nullopt};
  if (WIFSIGNALED(wstatus)) return {.code = std::nullopt, .signal = WTERMSIG(wstatus)};
  return {};
}

int poll_timeout_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

// What every child gets besides its standard streams: no other inherited descriptor, its working
// folder, no blocked signals and SIGPIPE at its default (an ignored disposition would otherwise
// be inherited across exec). `group_flag` gives it a process group of its own
// (POSIX_SPAWN_SETPGROUP) or a session of its own (POSIX_SPAWN_SETSID).
Status prepare_child(FileActions& files, SpawnAttributes& attributes, const SpawnOptions& options,
                     short group_flag) {
  // Descriptors opened elsewhere without close-on-exec must not leak into the child either.
  TRY(check_rc(posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1)));
  if (options.working_dir) {
    TRY(detail::check_path_bytes(*options.working_dir));
    TRY(check_rc(
        posix_spawn_file_actions_addchdir_np(&files.actions, options.working_dir->c_str())));
  }
  sigset_t no_signals;
  sigset_t default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  TRY(check_rc(posix_spawnattr_setsigmask(&attributes.attributes, &no_signals)));
  TRY(check_rc(posix_spawnattr_setsigdefault(&attributes.attributes, &default_signals)));
  if (group_flag == POSIX_SPAWN_SETPGROUP)
    TRY(check_rc(posix_spawnattr_setpgroup(&attributes.attributes, 0)));
  return check_rc(posix_spawnattr_setflags(
      &attributes.attributes,
      static_cast<short>(group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)));
}

// The child would see each text only up to its first NUL: a program, argument or variable cut
// short there is another one.
Status check_spawn_texts(const SpawnOptions& options) {
  TRY(detail::check_path_bytes(options.program));
  for (const std::string& arg : options.args) {
    if (detail::holds_nul(arg)) return fail(AppError::io("an argument contains a NUL character"));
  }
  for (const auto& [name, value] : options.env) {
    if (detail::holds_nul(name) || detail::holds_nul(value))
      return fail(AppError::io("the environment variable " + name.substr(0, name.find('\0')) +
                               " contains a NUL character"));
  }
  return {};
}

// Starts the program with the options' arguments and environment; a bare name is looked up in
// PATH when `search_path`. glibc reports a failed exec (missing program, no permission) as the
// spawn's result.
Result<pid_t> start_child(const FileActions& files, const SpawnAttributes& attributes,
                          const SpawnOptions& options, bool search_path) {
  TRY(check_spawn_texts(options));
  std::vector<std::string> argv_strings{options.program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = child_environment(options.env);
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);
  pid_t pid = 0;
  const auto spawn = search_path ? ::posix_spawnp : ::posix_spawn;
  TRY(check_rc(spawn(&pid, options.program.c_str(), &files.actions, &attributes.attributes,
                     argv.data(), envp.data())));
  return pid;
}

// The one thread that forks the children which must end with this process. The parent-death
// signal follows the thread that forked, not the process: a child started from a command's or
// a supervisor's thread would be killed when that thread ends. This thread ends only with the
// process; it and its state are never destroyed, so nothing of it is torn down at exit.
class ForkThread {
 public:
  // Runs `task` on the thread and waits for it to return.
  static Status run(const std::function<void()>& task) {
    TRY_ASSIGN(ForkThread * thread, instance());
    std::lock_guard one_at_a_time(thread->callers_);
    std::unique_lock lock(thread->mutex_);
    thread->task_ = &task;
    thread->changed_.notify_all();
    thread->changed_.wait(lock, [&] { return thread->task_ == nullptr; });
    return {};
  }

 private:
  static Result<ForkThread*> instance() {
    static std::mutex creating;
    static ForkThread* made = nullptr;
    std::lock_guard held(creating);
    if (made) return made;
    auto* thread = new ForkThread;
    try {
      std::thread([thread] { thread->loop(); }).detach();
    } catch (const std::system_error& e) {
      delete thread;
      return fail(AppError::io(std::string("could not start the thread that starts children: ") +
                               e.what()));
    }
    made = thread;
    return made;
  }

  [[noreturn]] void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return task_ != nullptr; });
      (*task_)();
      task_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex callers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* task_ = nullptr;
};

// Everything the forked child needs, made before the fork: until it runs the program, the child
// of a threaded process may only make async-signal-safe calls.
struct ForkPlan {
  pid_t parent = 0;
  // The descriptor each standard stream gets, or -1; a stream marked null gets /dev/null.
  int sources[3] = {-1, -1, -1};
  bool null_streams[3] = {false, false, false};
  const char* working_dir = nullptr;
  // The paths to run, in order (several for a bare name looked up in PATH).
  std::vector<const char*> candidates;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Close-on-exec: a failure to run the program is written to it as an errno value.
  int report_fd = -1;
  int max_fd = 1024;
};

// The PATH lookup of posix_spawnp, done before the fork: each folder in turn, an empty entry
// meaning the current folder.
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* search = std::getenv("PATH");
  const std::string_view path = search != nullptr ? search : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string_view folder = path.substr(start, end - start);
    candidates.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return candidates;
}

void close_descriptors(unsigned first, unsigned last, int max_fd) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(max_fd); ++fd) ::close(fd);
}

// Tells the parent why the program did not run, and ends the child.
[[noreturn]] void give_up_in_child(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// The forked child: async-signal-safe calls only, ending in the program or in _exit.
[[noreturn]] void run_forked_child(const ForkPlan& plan) {
  const auto give_up = [&](int err) { give_up_in_child(plan.report_fd, err); };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(errno);
  // A parent that ended before the signal was set will never send it.
  if (::getppid() != plan.parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) give_up(errno);
  for (int stream = 0; stream < 3; ++stream) {
    if (plan.sources[stream] >= 0) {
      if (::dup2(plan.sources[stream], stream) < 0) give_up(errno);
    } else if (plan.null_streams[stream]) {
      const int fd = ::open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (fd < 0) give_up(errno);
      if (fd != stream) {
        if (::dup2(fd, stream) < 0) give_up(errno);
        ::close(fd);
      }
    }
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) give_up(errno);
  // Handlers of this process mean nothing in the program; SIGPIPE goes back to its default, as
  // an ignored disposition would otherwise be inherited across exec.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (sig == SIGPIPE || (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL))
      (void)::sigaction(sig, &standard, nullptr);
  }
  const auto report = static_cast<unsigned>(plan.report_fd);
  close_descriptors(STDERR_FILENO + 1, report - 1, plan.max_fd);
  close_descriptors(report + 1, ~0U, plan.max_fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int failure = ENOENT;
  bool denied = false;
  for (const char* candidate : plan.candidates) {
    ::execve(candidate, plan.argv, plan.envp);
    const int err = errno;
    // As posix_spawnp: a folder without the program, or one that may not be searched, passes
    // the lookup on to the next.
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
               err != ETIMEDOUT) {
      give_up(err);
    }
    failure = err;
  }
  give_up_in_child(plan.report_fd, denied ? EACCES : failure);
}

// The read end of a pipe whose write end closes only when this process ends, however it ends:
// the keepers wait on it. Made once and never closed; both ends close on exec, so no program
// this process runs holds the write end.
Result<int> end_of_process_fd() {
  static std::mutex making;
  static int read_end = -1;
  std::lock_guard lock(making);
  if (read_end >= 0) return read_end;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_failure();
  UniqueFd read(fds[0]);
  UniqueFd write(fds[1]);
  TRY(keep_above_stdio(read));
  TRY(keep_above_stdio(write));
  (void)write.release();  // held for the life of the process
  read_end = read.release();
  return read_end;
}

// The parent-death signal ends the child only: what it starts in its own process group (a pool
// of workers) would be left running. A keeper of ours joins that group and, once this process has
// gone, whatever its end, ends the whole group, itself included; while it waits, its membership
// keeps the group's number from being handed out again, so the signal reaches only what the child
// started. It dies with the group when the child's owner kills it, and is killed and reaped when
// the child is reaped. A shell that reads the end-of-process pipe to its end: a copy of this
// process would keep every page this process frees or changes for as long as it waits.
Result<pid_t> start_keeper(pid_t group) {
  TRY_ASSIGN(const int end_fd, end_of_process_fd());
  FileActions files;
  SpawnAttributes attributes;
  TRY(check_rc(posix_spawn_file_actions_adddup2(&files.actions, end_fd, STDIN_FILENO)));
  for (const int stream : {STDOUT_FILENO, STDERR_FILENO})
    TRY(check_rc(
        posix_spawn_file_actions_addopen(&files.actions, stream, "/dev/null", O_WRONLY, 0)));
  TRY(check_rc(posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1)));
  // No signal but SIGKILL ends it before its time.
  sigset_t all;
  sigfillset(&all);
  TRY(check_rc(posix_spawnattr_setsigmask(&attributes.attributes, &all)));
  TRY(check_rc(posix_spawnattr_setpgroup(&attributes.attributes, group)));
  TRY(check_rc(posix_spawnattr_setflags(
      &attributes.attributes, static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK))));
  char name[] = "brivane-keeper";
  char option[] = "-c";
  char script[] = "read -r line; kill -s KILL 0";
  char* const argv[] = {name, option, script, nullptr};
  char* const envp[] = {nullptr};
  pid_t keeper = 0;
  TRY(check_rc(
      ::posix_spawn(&keeper, "/bin/sh", &files.actions, &attributes.attributes, argv, envp)));
  return keeper;
}

struct StartedChild {
  pid_t pid = 0;
  pid_t keeper = 0;
};

// Starts a child that is killed when this process ends, with everything in its process group:
// forked by the fork thread, the death signal set before the program runs, and a keeper in its
// group. Fails as posix_spawnp does when the program cannot run.
Result<StartedChild> start_child_ending_with_parent(const SpawnOptions& options,
                                                    const UniqueFd (&child_ends)[3],
                                                    const Stdio (&modes)[3]) {
  TRY(check_spawn_texts(options));
  if (options.working_dir) TRY(detail::check_path_bytes(*options.working_dir));
  std::vector<std::string> argv_strings{options.program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = child_environment(options.env);
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);
  const std::vector<std::string> candidates = program_candidates(options.program);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_failure();
  UniqueFd report_read(fds[0]);
  UniqueFd report_write(fds[1]);
  TRY(keep_above_stdio(report_write));

  ForkPlan plan;
  plan.parent = ::getpid();
  for (int stream = 0; stream < 3; ++stream) {
    plan.sources[stream] = child_ends[stream].valid() ? child_ends[stream].get() : -1;
    plan.null_streams[stream] = modes[stream] == Stdio::Null;
  }
  if (options.working_dir) plan.working_dir = options.working_dir->c_str();
  for (const std::string& candidate : candidates) plan.candidates.push_back(candidate.c_str());
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.report_fd = report_write.get();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    plan.max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));

  pid_t pid = -1;
  int fork_error = 0;
  TRY(ForkThread::run([&] {
    // No handler of this process may run in the child before the program does.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid = ::fork();
    if (pid == 0) run_forked_child(plan);
    fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }));
  report_write.reset();
  if (pid < 0) return fail(AppError::io_errno(fork_error));
  int exec_error = 0;
  const ssize_t got =
      retry_on_eintr([&] { return ::read(report_read.get(), &exec_error, sizeof exec_error); });
  // The report's end closed with the exec: the program runs, in its own group since before.
  if (got == 0) {
    Result<pid_t> keeper = start_keeper(pid);
    if (keeper) return StartedChild{pid, *keeper};
    // Without a keeper the promise to end with this process does not hold.
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    (void)retry_on_eintr([&] { return ::waitpid(pid, &ignored, 0); });
    return std::unexpected(std::move(keeper.error()));
  }
  const int read_error = errno;
  if (got < 0) ::kill(pid, SIGKILL);
  int ignored = 0;
  (void)retry_on_eintr([&] { return ::waitpid(pid, &ignored, 0); });
  if (got < 0) return fail(AppError::io_errno(read_error));
  return fail(AppError::io_errno(exec_error));
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  FileActions files;
  SpawnAttributes attributes;
  UniqueFd parent_ends[3];
  UniqueFd child_ends[3];  // closed here once the child has its copies
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};

  for (int stream = 0; stream < 3; ++stream) {
    if (modes[stream] == Stdio::Pipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno_failure();
      UniqueFd read_end(fds[0]);
      UniqueFd write_end(fds[1]);
      TRY(keep_above_stdio(read_end));
      TRY(keep_above_stdio(write_end));
      const bool child_reads = stream == STDIN_FILENO;
      child_ends[stream] = std::move(child_reads ? read_end : write_end);
      parent_ends[stream] = std::move(child_reads ? write_end : read_end);
      // dup2 clears close-on-exec on the child's copy only.
      TRY(check_rc(
          posix_spawn_file_actions_adddup2(&files.actions, child_ends[stream].get(), stream)));
    } else if (modes[stream] == Stdio::Null) {
      const int flags = stream == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      TRY(check_rc(
          posix_spawn_file_actions_addopen(&files.actions, stream, "/dev/null", flags, 0)));
    }
  }
  pid_t pid = 0;
  pid_t keeper = 0;
  if (options.end_with_parent) {
    TRY_ASSIGN(const StartedChild started,
               start_child_ending_with_parent(options, child_ends, modes));
    pid = started.pid;
    keeper = started.keeper;
  } else {
    TRY(prepare_child(files, attributes, options, POSIX_SPAWN_SETPGROUP));
    TRY_ASSIGN(pid, start_child(files, attributes, options, /*search_path=*/true));
  }

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->keeper = keeper;
  // Called directly: glibc 2.36's <sys/pidfd.h> cannot be included from C++.
  state->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  return ChildProcess(std::move(state), parent_ends);
}

Result<pid_t> spawn_detached(const SpawnOptions& options) {
  FileActions files;
  SpawnAttributes attributes;
  for (int stream = 0; stream < 3; ++stream) {
    const int flags = stream == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    TRY(check_rc(posix_spawn_file_actions_addopen(&files.actions, stream, "/dev/null", flags, 0)));
  }
  TRY(prepare_child(files, attributes, options, POSIX_SPAWN_SETSID));
  TRY_ASSIGN(const pid_t pid, start_child(files, attributes, options, /*search_path=*/false));
  try {
    std::thread([pid] {
      int status = 0;
      (void)retry_on_eintr([&] { return ::waitpid(pid, &status, 0); });
    }).detach();
  } catch (const std::system_error&) {
    // Without a watcher the ended child stays a zombie until this process goes; it still ran.
  }
  return pid;
}

ChildProcess::ChildProcess(std::unique_ptr<State> state, UniqueFd (&pipes)[3])
    : state_(std::move(state)),
      stdin_(std::move(pipes[0])),
      stdout_(std::move(pipes[1])),
      stderr_(std::move(pipes[2])) {}

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (state_) kill_and_reap();
    state_ = std::move(other.state_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (state_) kill_and_reap();
}

void ChildProcess::kill_and_reap() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->status) return;
    ::kill(-state_->pid, SIGKILL);
  }
  (void)wait();
}

pid_t ChildProcess::pid() const {
  return state_->pid;
}

std::optional<PipeWriter> ChildProcess::take_stdin() {
  if (!stdin_.valid()) return std::nullopt;
  return PipeWriter(std::move(stdin_));
}

std::optional<PipeReader> ChildProcess::take_stdout() {
  if (!stdout_.valid()) return std::nullopt;
  return PipeReader(std::move(stdout_));
}

std::optional<PipeReader> ChildProcess::take_stderr() {
  if (!stderr_.valid()) return std::nullopt;
  return PipeReader(std::move(stderr_));
}

Status ChildProcess::kill() {
  std::lock_guard lock(state_->mutex);
  // Once reaped, the number may name someone else's group.
  if (state_->status) return {};
  if (::kill(-state_->pid, SIGKILL) != 0 && errno != ESRCH) return errno_failure();
  return {};
}

Result<ExitStatus> ChildProcess::wait(GroupOnExit on_exit) {
  TRY_ASSIGN(std::optional<ExitStatus> status, wait_until(std::nullopt, on_exit));
  return *status;
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout,
                                                         GroupOnExit on_exit) {
  return wait_until(Clock::now() + timeout, on_exit);
}

Result<std::optional<ExitStatus>> ChildProcess::wait_until(
    std::optional<Clock::time_point> deadline, GroupOnExit on_exit) {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->status) return state_->status;
      if (on_exit == GroupOnExit::Kill) {
        // Looked at without reaping: until it is reaped, the ended child keeps its number, and
        // with it the group's, from being handed out again.
        siginfo_t info{};
        const int seen = retry_on_eintr([&] {
          return ::waitid(P_PID, static_cast<id_t>(state_->pid), &info,
                          WEXITED | WNOHANG | WNOWAIT);
        });
        if (seen == 0 && info.si_pid == state_->pid) ::kill(-state_->pid, SIGKILL);
      }
      int wstatus = 0;
      const pid_t reaped =
          retry_on_eintr([&] { return ::waitpid(state_->pid, &wstatus, WNOHANG); });
      if (reaped < 0) return errno_failure();
      if (reaped == state_->pid) {
        state_->status = decode_wait_status(wstatus);
        // Its keeper has nothing left to keep (it is gone already when the group was killed).
        if (state_->keeper > 0) {
          ::kill(state_->keeper, SIGKILL);
          int ignored = 0;
          (void)retry_on_eintr([&] { return ::waitpid(state_->keeper, &ignored, 0); });
          state_->keeper = 0;
        }
        return state_->status;
      }
    }
    // Blocks outside the lock, so that kill() and other waiters are not held up.
    TRY_ASSIGN(bool ended, block_until_exit(deadline));
    if (!ended) return std::nullopt;
  }
}

// Waits for the child to end without reaping it; false when the deadline passes first.
Result<bool> ChildProcess::block_until_exit(std::optional<Clock::time_point> deadline) {
  if (state_->pidfd.valid()) {
    pollfd entry{.fd = state_->pidfd.get(), .events = POLLIN, .revents = 0};
    for (;;) {
      const int ready = ::poll(&entry, 1, poll_timeout_ms(deadline));
      if (ready > 0) return true;
      if (ready == 0) return false;
      if (errno != EINTR) return errno_failure();
    }
  }
  // Without pidfds: block in waitid (WNOWAIT leaves the child to be reaped under the lock), or
  // poll it briefly when there is a deadline.
  for (;;) {
    siginfo_t info{};
    const int options = WEXITED | WNOWAIT | (deadline ? WNOHANG : 0);
    if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, options) != 0) {
      if (errno == EINTR) continue;
      // Another waiter reaped it meanwhile; the reaping step reports the status.
      if (errno == ECHILD) return true;
      return errno_failure();
    }
    if (info.si_pid != 0) return true;
    if (Clock::now() >= *deadline) return false;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(5), *deadline - Clock::now()));
  }
}

}  // namespace brivane::platform
