#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace brivane {

// A process exit code as the status texts show it: "exit code: 1"; a code with its highest bit
// set (a Windows status such as an access violation) in hexadecimal, "exit code: 0xc0000005".
std::string exit_code_text(uint32_t code);

// How a process ended, for sentences about the engine: "exited with exit code: 1", or, for a
// death by signal, "was terminated by signal 9 (SIGKILL)".
std::string exit_phrase(const platform::ExitStatus& status);

// The description of an unexpected end: the exit text followed by " before the worker confirmed
// a processing stage." while the status title (trimmed) is empty, "Ready", "Starting",
// "Starting engine" or "Checking engine", else ". Last confirmed stage: TITLE.".
std::string describe_engine_exit(std::string_view exit_text, std::string_view status_title);

}  // namespace brivane
