/*
 * Gives tests real process ids in known states, from forked children that have ended or are left
 * sleeping, and reads /proc to find a group's live members.
 */
#include "support/ended_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace brivane::testing {

pid_t ended_process_id() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // Until it is waited for, the child is a zombie and its id still counts as existing.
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
  // A stored -1 would make the destructor's kill signal every process this user may reach.
  if (pid_ < 0) std::abort();
}

SleepingProcess::~SleepingProcess() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace brivane::testing

namespace brivane::testing {

std::vector<pid_t> live_processes_in_group(pid_t group) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    // A process may end between the listing and this open.
    if (!in) continue;
    const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    // For "42 (a b) S 1 40" the text after the last parenthesis gives state S, parent 1 and group
    // 40.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace brivane::testing
