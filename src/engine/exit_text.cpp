#include "engine/exit_text.h"

#include <fmt/core.h>

#include "base/text.h"

namespace brivane {

std::string exit_code_text(uint32_t code) {
  if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

std::string exit_phrase(const platform::ExitStatus& status) {
  if (status.code) return "exited with " + exit_code_text(static_cast<uint32_t>(*status.code));
  if (status.signal) return "was " + status.describe();
  return status.describe();
}

std::string describe_engine_exit(std::string_view exit_text, std::string_view status_title) {
  const std::string_view title = trim_unicode(status_title);
  // "Starting engine" is the title a start leaves until the engine announces itself, "Queued" the
  // one a job handed to the engine has until the engine confirms it; an engine that ends then has
  // confirmed no stage either.
  if (title.empty() || title == "Ready" || title == "Starting" || title == "Starting engine" ||
      title == "Checking engine" || title == "Queued") {
    return std::string(exit_text) + " before the worker confirmed a processing stage.";
  }
  return std::string(exit_text) + ". Last confirmed stage: " + std::string(title) + ".";
}

}  // namespace brivane
