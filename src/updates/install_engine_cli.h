#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brivane {

// The command-line engine installation. Answers nothing unless the first argument after the
// program path is exactly "--install-engine"; then it runs and answers the exit status.
std::optional<int> run_install_engine_cli(const std::vector<std::string>& args);

}  // namespace brivane
