#pragma once

#include <string>
#include <string_view>

#include "base/app_error.h"

namespace brivane::platform {

// Opens a file, a folder or a web link with the user's default handler. The shell and the
// tests may stand in their own.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual Status open(std::string_view target) = 0;
};

// Hands the target to the desktop's opener program (xdg-open) as its one argument.
class SystemLauncher final : public Launcher {
 public:
  explicit SystemLauncher(std::string opener = "xdg-open") : opener_(std::move(opener)) {}

  // An Io error when the opener cannot be started or reports a failure soon after; an opener
  // that is still running after a short while is left to finish on its own.
  Status open(std::string_view target) override;

 private:
  std::string opener_;
};

}  // namespace brivane::platform
