/*
 * Finds the engine executable on disk. A search pairs the running program's folder with a resource
 * folder; the resolver turns it into an ordered candidate list, headed by the engine that the data
 * folder's marker names, and takes the first regular file. Nothing is cached, so each call sees
 * the disk as it is then.
 */
#include "engine/engine_location.h"

#include <system_error>

#include "platform/files.h"

namespace brivane {

namespace {

// The name becomes a single path component, so refusing '.' and '/' stops it from climbing out of
// `engines`. A trailing newline fails too.
bool valid_engine_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path> running_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(AppError::io_errno(ec.value()));
  return path;
}

EngineSearch default_engine_search(const std::optional<std::filesystem::path>& resource_dir) {
  EngineSearch search;
  if (auto program = running_program_path(); program && program->has_parent_path())
    search.program_dir = program->parent_path();
  search.resource_dir = resource_dir ? resource_dir : search.program_dir;
  return search;
}

std::optional<std::string> current_package_full_name() {
  return std::nullopt;
}

std::optional<std::filesystem::path> active_engine_worker_path(
    const std::filesystem::path& data_dir) {
  if (current_package_full_name()) return std::nullopt;
  auto marker = platform::read_file(data_dir / "active-engine.txt");
  if (!marker || !valid_engine_name(*marker)) return std::nullopt;
  auto program = data_dir / "engines" / *marker / kEngineFolder / kWorkerExecutable;
  if (!is_existing_file(program)) return std::nullopt;
  return program;
}

bool is_existing_file(const std::filesystem::path& path) {
  // With an error code, a path that cannot be examined gives false instead of an exception.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

Result<WorkerLaunch> resolve_worker_launch(const std::filesystem::path& data_dir,
                                           const EngineSearch& search) {
  std::vector<std::filesystem::path> candidates;
  if (auto active = active_engine_worker_path(data_dir)) candidates.push_back(*active);
  if (search.resource_dir) {
    candidates.push_back(*search.resource_dir / kEngineFolder / kWorkerExecutable);
    candidates.push_back(*search.resource_dir / kAlternativeEngineFolder / kWorkerExecutable);
  }
  if (search.program_dir) {
    candidates.push_back(*search.program_dir / kEngineFolder / kWorkerExecutable);
    candidates.push_back(*search.program_dir / kWorkerExecutable);
  }
  // With both folders at /opt/app the order is engine/brivane-worker,
  // brivane-worker/brivane-worker, engine/brivane-worker again, then /opt/app/brivane-worker
  // itself.
  for (auto& candidate : candidates) {
    if (is_existing_file(candidate)) return WorkerLaunch{std::move(candidate), {}, {}, {}};
  }
  return fail(AppError::worker("the packaged application is missing its bundled inference engine"));
}

}  // namespace brivane
