#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"

namespace brivane {

// The engine program's file name, and the folders it ships in.
inline constexpr std::string_view kWorkerExecutable = "brivane-worker";
inline constexpr std::string_view kEngineFolder = "engine";
inline constexpr std::string_view kAlternativeEngineFolder = "brivane-worker";

// How to start the engine. The search fills only `program`; whoever starts the engine honours
// the rest when set.
struct WorkerLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_directory;
  std::optional<std::string> python_path;

  bool operator==(const WorkerLaunch&) const = default;
};

// Where the shipped engine may lie: the resource folder and the running program's folder. A
// folder that could not be determined is absent and its candidates are skipped.
struct EngineSearch {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> program_dir;
};

// The running program's own path (/proc/self/exe).
Result<std::filesystem::path> running_program_path();
// The search of the running program: its own folder, which also serves as the resource folder
// unless one is given.
EngineSearch default_engine_search(const std::optional<std::filesystem::path>& resource_dir);

// The package identity of a Store-packaged install; there is none on this platform.
std::optional<std::string> current_package_full_name();
// The engine an update activated: `engines/NAME/engine/brivane-worker` in the data folder, where
// NAME is the whole content of `active-engine.txt` (1 to 128 of A-Z, a-z, 0-9, '-', '_'). None
// for a packaged install, an unreadable or invalid marker, or a missing executable.
std::optional<std::filesystem::path> active_engine_worker_path(
    const std::filesystem::path& data_dir);

// An existing regular file, links followed; a folder of that name does not count.
bool is_existing_file(const std::filesystem::path& path);

// The first existing engine of: the activated engine, the resource folder's `engine` and
// `brivane-worker` folders, the program folder's `engine` folder, beside the program. Worker
// "the packaged application is missing its bundled inference engine" when none exists.
Result<WorkerLaunch> resolve_worker_launch(const std::filesystem::path& data_dir,
                                           const EngineSearch& search);

}  // namespace brivane
