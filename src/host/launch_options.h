#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brivane {

inline constexpr size_t kMaxLaunchFiles = 10000;
inline constexpr size_t kMaxRecipeNameChars = 60;

// A request to open files, from the command line or from a second start of the program.
struct LaunchIntent {
  std::vector<std::string> files;
  std::optional<std::string> preset;
  std::optional<std::string> recipe;
  bool auto_start = false;

  bool empty() const { return files.empty() && !preset && !recipe && !auto_start; }
  bool operator==(const LaunchIntent&) const = default;
};

enum class IntegrationAction : uint8_t { None = 0, Install = 1, Uninstall = 2 };

struct LaunchOptions {
  LaunchIntent intent;
  // Relative file arguments of a start whose working folder could not be read (it was removed,
  // for one): they name no file that can be found, so the whole request is refused
  // (`launch_refusal`) rather than any of them being looked for in another folder.
  std::vector<std::string> unplaced_files;
  bool smoke_test = false;
  bool headless_smoke_test = false;
  IntegrationAction integration_action = IntegrationAction::None;
};

// Parses arguments (the program path already removed). Never fails: what it does not accept
// it drops without a word. `working_dir` is the text of the directory relative paths join to;
// one that is not absolute (empty when the start could not read its own) is not known, and
// relative files go to `unplaced_files` instead.
LaunchOptions parse_launch_options(const std::vector<std::string>& args,
                                   const std::string& working_dir);
// The same for a whole argument list whose first element is the program path (this process's
// own, or one handed over by a second start).
LaunchOptions launch_options_from_list(const std::vector<std::string>& argv,
                                       const std::string& working_dir);
void add_launch_file(LaunchOptions& options, const std::string& argument,
                     const std::string& working_dir);
// The file a launch argument names, as the system opens it: joined to `working_dir` and
// resolved the way the media list resolves the paths it stores (links followed, each `..` taken
// after the link before it), so that a request is matched with the listed items by the file it
// opens rather than by its spelling. A path that does not resolve, or resolves to a name that is
// not UTF-8 text, stays as joined, for the media list to refuse with its own reason.
// A relative argument with a working folder that is not known (not absolute) names nothing: it
// is never joined to the folder of whichever program reads it.
std::optional<std::string> resolve_launch_path(const std::string& working_dir,
                                               const std::string& argument);
// The message that refuses a request with unplaced files, naming the first; none when every
// file was placed.
std::optional<std::string> launch_refusal(const LaunchOptions& options);

}  // namespace brivane
