/*
 * Opens, reveals and previews job outputs for the page, after checking that a requested path
 * belongs to the queue. Opening and revealing share one authorization step, which accepts a
 * completed output recorded in the database or the last output held in the runtime state. Probes
 * and image comparisons do their own lookups and end as requests on the engine link. The database,
 * runtime and settings locks are each taken in a short scope and released before the launcher or
 * the engine link is called.
 */
#include "queue/job_outputs.h"

#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/path_text.h"
#include "queue/job_start.h"
#include "queue/media_files.h"
#include "queue/media_list.h"

namespace brivane {

namespace {

namespace fs = std::filesystem;

// The largest side of every preview asked for here.
constexpr uint32_t kPreviewDimension = 2048;

constexpr std::string_view kNotAuthorized = "output path was not authorized";

// The error_code form makes a failed lookup count as false instead of throwing.
bool is_regular_output(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The qualified call reaches the database function of the same name rather than this wrapper. The
// lock lasts only until the return.
Result<bool> is_completed_output(AppState& state, std::string_view path) {
  TRY_ASSIGN(auto db, lock_state(state.database));
  // Matched as the page gave it: only the exact text the queue stored counts here.
  return brivane::is_completed_output(*db, path);
}

// Returns a copy, so callers can resolve the path after the runtime lock is gone.
Result<std::string> last_output(AppState& state) {
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  return runtime->last_output_path;
}

// Whether the last output, canonicalised, is the same file; one that cannot be canonicalised
// is not.
bool is_last_output(const std::string& last, const fs::path& canonical) {
  if (last.empty()) return false;
  auto resolved = platform::canonical_path(last);
  return resolved && *resolved == canonical;
}

// The comparison key is present only when it is true; ordinary previews omit it.
nlohmann::json preview_request(const std::string& image_path, bool comparison) {
  nlohmann::json data = {{"image_path", image_path}, {"max_dimension", kPreviewDimension}};
  if (comparison) data["comparison"] = true;
  return {{"data", std::move(data)}, {"type", "preview_request"}};
}

Status open_with(AppHandle& app, const fs::path& target, std::string_view failure) {
  Status opened = app.open(platform::path_to_text(target));
  if (!opened) return fail(AppError::config(std::string(failure) + opened.error().text()));
  return {};
}

}  // namespace

// A recorded output is matched by its exact text, the last output by its resolved file. So a link
// that resolves to the last output is accepted even if its own text was not stored. The canonical
// path is what gets returned, and callers open that instead of the text they were given.
Result<fs::path> authorize_output_path(AppState& state, std::string_view path) {
  TRY_ASSIGN(bool completed, is_completed_output(state, path));
  TRY_ASSIGN(std::string last, last_output(state));
  if (!completed && last.empty()) return fail(validation_error("there is no completed output"));
  TRY_ASSIGN(auto canonical, platform::canonical_path(fs::path(path)));
  if (!completed && !is_last_output(last, canonical)) return fail(validation_error(kNotAuthorized));
  // Folders, devices and sockets are never handed to the launcher.
  if (!is_regular_output(canonical)) return fail(validation_error(kNotAuthorized));
  return canonical;
}

Status open_result(AppState& state, AppHandle& app, std::string_view path) {
  TRY_ASSIGN(auto canonical, authorize_output_path(state, path));
  return open_with(app, canonical, "could not open the output: ");
}

// A bare file name has no parent and is refused, so an empty path does not reach the launcher.
Result<fs::path> output_folder(const fs::path& output) {
  fs::path folder = output.parent_path();
  if (folder.empty()) return fail(validation_error("output directory is unavailable"));
  return folder;
}

Status reveal_result(AppState& state, AppHandle& app, std::string_view path) {
  TRY_ASSIGN(auto canonical, authorize_output_path(state, path));
  TRY_ASSIGN(auto folder, output_folder(canonical));
  return open_with(app, folder, "could not reveal the output: ");
}

Status open_output_directory(AppState& state, AppHandle& app) {
  std::string requested;
  {
    // The setting is copied inside this block so that its lock is not held while the folder is
    // resolved and opened.
    TRY_ASSIGN(auto settings, lock_state(state.settings));
    requested = settings->output_directory;
  }
  TRY_ASSIGN(auto folder, resolve_output_directory(state.paths, requested));
  return open_with(app, folder, "could not open the output folder: ");
}

// A path in the media list takes precedence over the last output. A listed item is marked pending
// and announced before its probe is sent. Otherwise the last output gets a media probe if it is a
// video and a plain preview if not. Other paths are refused.
Status probe_path(AppState& state, AppHandle& app, std::string_view path) {
  TRY_ASSIGN(auto canonical, platform::canonical_path(fs::path(path)));
  const std::string text = platform::path_to_text(canonical);
  std::optional<MediaItem> media;
  {
    TRY_ASSIGN(auto db, lock_state(state.database));
    TRY_ASSIGN(media, media_by_path(*db, text));
  }
  TRY_ASSIGN(std::string last, last_output(state));
  const bool last_matches = is_last_output(last, canonical);

  if (media) {
    {
      // The lock is taken again just for this write and is released before the state change is
      // emitted.
      TRY_ASSIGN(auto db, lock_state(state.database));
      TRY(mark_probe_pending(*db, text));
    }
    emit_state_changed(app);
    // Only the engine's own answer can fail the item: a probe that could not be sent leaves it
    // pending, and the engine client probes every pending item once an engine is ready.
    return state.engine_link->send(build_media_probe_request(state, text));
  }
  if (last_matches) {
    if (media_kind_for_path(canonical) == MediaKind::Video)
      return state.engine_link->send(build_media_probe_request(state, text));
    return state.engine_link->send(preview_request(text, false));
  }
  return fail(validation_error("preview path was not authorized by the media queue"));
}

Status request_image_comparison(AppState& state, std::string_view media_id) {
  std::string output;
  {
    TRY_ASSIGN(auto db, lock_state(state.database));
    TRY_ASSIGN(auto media, media_by_id(*db, media_id));
    if (!media) return fail(validation_error("the selected image is no longer queued"));
    if (media->kind != "image")
      return fail(validation_error("select an image for this comparison"));
    // The output comes from the item's own completed jobs, so the page supplies only an id and no
    // path.
    TRY_ASSIGN(auto latest, latest_completed_output(*db, media_id));
    if (!latest) return fail(validation_error("this image has no completed output"));
    output = std::move(*latest);
  }
  // The database may still name a file that has since been deleted or moved, so the disk is
  // checked too, with the lock already released.
  if (!is_regular_output(output))
    return fail(validation_error("the completed image is no longer available"));
  {
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    // The same item and output with a preview already held need no new request. If the preview is
    // still empty, the request is sent again.
    if (runtime->comparison_media_id == media_id && runtime->comparison_output_path == output &&
        !runtime->comparison_preview_data_url.empty())
      return {};
    runtime->comparison_media_id = std::string(media_id);
    runtime->comparison_output_path = output;
    // The old preview and error are dropped along with the ids, so they cannot be shown as
    // belonging to the new pair.
    runtime->comparison_preview_data_url.clear();
    runtime->comparison_error.clear();
  }
  return state.engine_link->send(preview_request(output, true));
}

}  // namespace brivane
