#pragma once

// Where the editing runtime lies. The program never runs it: the engine does, for each edit job,
// from the path the request names. The search runs once at start-up, before the engine starts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_location.h"

namespace brivane {

inline constexpr std::string_view kEditRuntimeExecutable = "sd-cli";
inline constexpr std::string_view kEditRuntimeVariable = "BRIVANE_EDIT_RUNTIME";

// What the search may start from; an absent source only drops its candidates.
struct EditRuntimeSources {
  // The variable's value, taken as it stands; empty counts as unset.
  std::optional<std::string> variable;
  // The executable of an activated (updated) engine.
  std::optional<std::filesystem::path> active_engine;
  EngineSearch search;
};

// In order: the variable; the activated engine's folder + `_internal/edit`, + `edit`; the
// resource folder + `engine/_internal/edit`, + `engine/edit`; the program's folder +
// `engine/_internal/edit`; each but the first with `sd-cli` appended. Parts are joined with one
// "/" and nothing is normalised.
std::vector<std::string> edit_runtime_candidates(const EditRuntimeSources& sources);

// The first candidate that is, links followed, a regular file, as its candidate text; empty
// when none is. Never fails: an unreadable entry only fails its candidate.
std::string first_edit_runtime(const std::vector<std::string>& candidates);

// The sources of the running program: the process's environment, the engine activated in
// `data_dir`, and the engine search's folders.
EditRuntimeSources running_edit_runtime_sources(const std::filesystem::path& data_dir,
                                                const EngineSearch& search);

}  // namespace brivane
