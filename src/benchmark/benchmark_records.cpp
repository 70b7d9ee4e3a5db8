#include "benchmark/benchmark_records.h"

#include <algorithm>

#include "base/utf8.h"
#include "base/uuid.h"
#include "platform/file_status.h"
#include "platform/file_streams.h"
#include "platform/files.h"
#include "settings/replace_keeping_previous.h"

namespace brivane {

namespace fs = std::filesystem;

uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void merge_device_history(BenchmarkResult& result, const std::optional<BenchmarkResult>& previous,
                          uint64_t completed_at_unix) {
  std::vector<BenchmarkDeviceResult> history;
  if (previous && previous->workload_version == result.workload_version) {
    // A result stored before histories were kept has only its own devices.
    history =
        previous->device_history.empty() ? previous->device_results : previous->device_history;
  }
  for (BenchmarkDeviceResult& measured : result.device_results) {
    measured.completed_at_unix = completed_at_unix;
    std::erase_if(history,
                  [&](const BenchmarkDeviceResult& old) { return old.device == measured.device; });
    history.push_back(measured);
  }
  // std::string compares as unsigned bytes, so upper case sorts before lower case.
  std::stable_sort(history.begin(), history.end(),
                   [](const BenchmarkDeviceResult& a, const BenchmarkDeviceResult& b) {
                     return a.device < b.device;
                   });
  result.device_history = std::move(history);
}

std::string benchmark_file_text(const BenchmarkResult& result) {
  return json::to_json(result, json::Style::Indented);
}

Status save_benchmark_result(const fs::path& file, const BenchmarkResult& result) {
  // The data folder may have gone while the program ran.
  if (file.has_parent_path()) TRY(platform::create_dirs(file.parent_path()));
  // Flushed before the rename: an unflushed file could come back empty after a power loss and
  // take the whole device history with it.
  return replace_file_keeping_previous(file, benchmark_file_text(result));
}

std::optional<BenchmarkResult> load_benchmark_result(const fs::path& file) {
  auto text = platform::read_file(file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto result = json::from_json<BenchmarkResult>(*text);
  if (!result) return std::nullopt;
  return std::move(*result);
}

bool find_device_by_id(const std::vector<DeviceInfo>& devices, std::string_view id) {
  return std::any_of(devices.begin(), devices.end(),
                     [id](const DeviceInfo& device) { return device.id == id; });
}

namespace {

constexpr std::string_view kExists = "the chosen benchmark file already exists; choose a new name";
constexpr std::string_view kInvalid = "benchmark destination is invalid";

bool is_folder(const fs::path& path) {
  auto status = platform::file_status(path);
  return status && status->kind == platform::FileKind::folder;
}

// The temporary file written whole and flushed, then linked to the destination.
Status write_and_link(const fs::path& temporary, const fs::path& destination,
                      std::string_view content, LinkCall link_call) {
  TRY_ASSIGN(auto file, platform::NewFile::create(temporary, 0666));
  TRY(file.write(content));
  TRY(file.finish());
  // The link is the only step that makes the destination visible, and it never replaces.
  auto linked = link_call(temporary, destination);
  if (!linked && platform::entry_exists(destination)) return fail(validation_error(kExists));
  TRY_ASSIGN(const bool made, std::move(linked));
  if (!made) return fail(validation_error(kExists));
  return platform::remove_file(temporary);
}

}  // namespace

Status write_new_benchmark_file(const fs::path& destination, std::string_view content,
                                LinkCall link_call) {
  // std::filesystem names ".." a file name; as a destination it names a folder.
  const fs::path name = destination.filename();
  if (name.empty() || name == "..")
    return fail(validation_error("choose a benchmark JSON filename"));
  // A path with a file name always has a parent here, possibly empty (a bare name).
  const fs::path parent = destination.parent_path();
  if (parent.empty() || !is_folder(parent))
    return fail(validation_error("benchmark destination folder does not exist"));
  if (platform::entry_exists(destination)) return fail(validation_error(kExists));
  if (!is_valid_utf8(name.native())) return fail(validation_error(kInvalid));

  const fs::path temporary =
      parent / ("." + name.native() + ".brivane-benchmark-" + new_uuid_v4() + ".tmp");
  Status done = write_and_link(temporary, destination, content,
                               link_call ? link_call : platform::link_new_name);
  // One more try after any failure; the first error is the one reported.
  if (!done) (void)platform::remove_file(temporary);
  return done;
}

}  // namespace brivane
