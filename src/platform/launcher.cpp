#include "platform/launcher.h"

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "platform/process.h"

namespace brivane::platform {
namespace {

// xdg-open normally hands over to the desktop and ends at once; in a bare session it may run
// the handler itself until that closes, which must not hold the caller up.
constexpr std::chrono::seconds kHandOffTime{5};

}  // namespace

Status SystemLauncher::open(std::string_view target) {
  // The opener has no "--": a target that looks like an option is made a relative path.
  std::string argument(target);
  if (argument.starts_with('-')) argument.insert(0, "./");

  SpawnOptions options;
  options.program = opener_;
  options.args = {std::move(argument)};
  options.stdin_mode = Stdio::Null;
  options.stdout_mode = Stdio::Inherit;
  options.stderr_mode = Stdio::Inherit;
  TRY_ASSIGN(ChildProcess opener, ChildProcess::spawn(options));
  TRY_ASSIGN(std::optional<ExitStatus> status, opener.wait_for(kHandOffTime));
  if (status) {
    if (status->success()) return {};
    return fail(AppError::io(fmt::format("{} {}", opener_, status->describe())));
  }
  try {
    // Reaped in the background; a waited-for child is not killed when it is dropped.
    std::thread([child = std::move(opener)]() mutable { (void)child.wait(); }).detach();
  } catch (const std::system_error& e) {
    return fail(AppError::io_errno(e.code().value()));
  }
  return {};
}

}  // namespace brivane::platform
