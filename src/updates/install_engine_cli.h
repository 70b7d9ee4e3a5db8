#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "updates/engine_installer.h"

namespace brivane {

// The command-line engine installation. Answers nothing unless the first argument after the
// program path is exactly "--install-engine"; then it runs and answers the exit status (0 once
// installed, 1 otherwise), reporting on the standard streams.
std::optional<int> run_install_engine_cli(const std::vector<std::string>& args);

// The same with the Store package identity (installs managed by the Store refuse) and the
// streams given.
std::optional<int> run_install_engine_cli(const std::vector<std::string>& args,
                                          const std::optional<std::string>& package_name,
                                          std::FILE* err, const InstallEnvironment& env);

}  // namespace brivane
