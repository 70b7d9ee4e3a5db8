#include "support/ended_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace brivane::testing {

pid_t ended_process_id() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid < 0 || ::waitpid(pid, nullptr, 0) != pid) std::abort();
  return pid;
}

}  // namespace brivane::testing

namespace brivane::testing {

SleepingProcess::SleepingProcess() : pid_(::fork()) {
  if (pid_ == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) std::abort();
}

SleepingProcess::~SleepingProcess() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace brivane::testing
