/*
 * Lists the places where the editing runtime may lie, in order of preference, and picks the first
 * that exists. Reading the environment and the activated engine is kept apart from building the
 * list, which depends only on the sources handed to it.
 */
#include "editing/edit_runtime.h"

#include <cstdlib>

#include "platform/file_status.h"
#include "platform/path_text.h"

namespace brivane {

namespace {

// One "/" between the parts unless the base already ends in one.
std::string joined(const std::filesystem::path& base, std::string_view relative) {
  std::string text = platform::path_to_text(base);
  // An empty base gets no slash, so the result stays relative instead of starting at the root.
  // "/opt/app" with "edit" gives "/opt/app/edit/sd-cli".
  if (!text.empty() && text.back() != '/') text.push_back('/');
  text.append(relative);
  text.push_back('/');
  text.append(kEditRuntimeExecutable);
  return text;
}

}  // namespace

std::vector<std::string> edit_runtime_candidates(const EditRuntimeSources& sources) {
  std::vector<std::string> candidates;
  // A value naming a missing file does not end the search; the later candidates are still tried.
  if (sources.variable && !sources.variable->empty()) candidates.push_back(*sources.variable);
  // A bare file name has no folder to search beside, so it adds no candidates.
  if (sources.active_engine && sources.active_engine->has_parent_path()) {
    const auto folder = sources.active_engine->parent_path();
    candidates.push_back(joined(folder, "_internal/edit"));
    candidates.push_back(joined(folder, "edit"));
  }
  if (sources.search.resource_dir) {
    candidates.push_back(joined(*sources.search.resource_dir, "engine/_internal/edit"));
    candidates.push_back(joined(*sources.search.resource_dir, "engine/edit"));
  }
  // No `engine/edit` here: the program's folder only ever holds the packaged layout.
  if (sources.search.program_dir)
    candidates.push_back(joined(*sources.search.program_dir, "engine/_internal/edit"));
  return candidates;
}

std::string first_edit_runtime(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates)
    if (platform::regular_file_exists(candidate)) return candidate;
  return {};
}

EditRuntimeSources running_edit_runtime_sources(const std::filesystem::path& data_dir,
                                                const EngineSearch& search) {
  EditRuntimeSources sources;
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  if (const char* value = std::getenv(std::string(kEditRuntimeVariable).c_str()))
    sources.variable = std::string(value);
  sources.active_engine = active_engine_worker_path(data_dir);
  sources.search = search;
  return sources;
}

}  // namespace brivane
