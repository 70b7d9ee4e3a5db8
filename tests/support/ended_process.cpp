#include "support/ended_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace brivane::testing {

pid_t ended_process_id() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid < 0 || ::waitpid(pid, nullptr, 0) != pid) std::abort();
  return pid;
}

}  // namespace brivane::testing
