#pragma once

#include <sys/types.h>

#include <vector>

namespace brivane::testing {

// The identifier of a child that has ended and been waited for: it belongs to no running
// process, as a leftover of a killed process would.
pid_t ended_process_id();

}  // namespace brivane::testing

namespace brivane::testing {

// A `sleep` child that runs until the object goes: an identifier of a running process that is
// none of this program's.
class SleepingProcess {
 public:
  SleepingProcess();
  ~SleepingProcess();
  SleepingProcess(const SleepingProcess&) = delete;
  SleepingProcess& operator=(const SleepingProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

}  // namespace brivane::testing

namespace brivane::testing {

// The processes of that process group that have not ended (a zombie has ended).
std::vector<pid_t> live_processes_in_group(pid_t group);

}  // namespace brivane::testing
