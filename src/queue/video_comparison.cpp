/*
 * Prepares a video and its enhanced output for playback side by side, converting files the page
 * cannot play, and keeps the set of files the page may load. A request takes the single registry
 * slot and cancels the one before it, reads the media under the database lock, makes copies with
 * that lock released, and finally grants the resulting paths. Cancelling sets a flag shared with
 * the running preparation, which stops when it next looks at it. The slot, the closing flag and
 * the granted paths live in PlaybackCache, each list or slot behind its own lock call.
 */
#include "queue/video_comparison.h"

#include <exception>
#include <set>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/path_text.h"

namespace brivane {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxRequestIdBytes = 128;
constexpr std::string_view kCancelled = "Playback conversion cancelled.";

// What one pair's preparation shares between its two videos.
struct PairContext {
  // These references and views point at the arguments of prepare_playback_pair, so the context
  // must not outlive that call.
  AppState& state;
  AppHandle& app;
  std::string_view request_id;
  std::string_view media_id;
  bool force_compatible;
  const CancelFlag& cancel;
  // One flag for both videos: a copy of either one brings up the note for the pair.
  bool copied = false;
};

Result<fs::path> playback_source(const fs::path& path, PairContext& pair) {
  if (!pair.force_compatible && !needs_playback_copy(path)) return path;
  // Marked before the cache is consulted, so a reused copy also shows the note.
  pair.copied = true;
  // Asked for only when a copy is needed, so a directly playable file does not depend on the
  // converter command being available.
  TRY_ASSIGN(platform::SpawnOptions converter, pair.state.engine_link->engine_command());
  PlaybackProgress progress{pair.app, std::string(pair.request_id), std::string(pair.media_id)};
  return make_playback_copy(pair.state.playback_cache, path, pair.state.paths.work_dir,
                            std::move(converter), pair.cancel, progress);
}

}  // namespace

Result<CancelFlag> begin_video_comparison(PlaybackCache& cache, std::string_view request_id) {
  if (request_id.empty() || request_id.size() > kMaxRequestIdBytes)
    return fail(validation_error("invalid playback request"));
  TRY_ASSIGN(auto current, lock_comparison_tasks(cache));
  // Decided under the registry's lock, which the close takes after setting the flag: either
  // the close sees this request and cancels it, or this sees the close.
  if (cache.closing.load()) return fail(validation_error("invalid playback request"));
  // The old flag is set before the slot is overwritten, since the slot is how it is reached here.
  // The older preparation holds its own share of the flag, so replacing the slot does not free it.
  // A request that repeats the current identifier also cancels the earlier one.
  if (*current) (*current)->cancel->store(true);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  *current = ComparisonRequest{std::string(request_id), cancel};
  return cancel;
}

Status cancel_video_comparison(PlaybackCache& cache, std::string_view request_id) {
  TRY_ASSIGN(auto current, lock_comparison_tasks(cache));
  // The identifier has to match, so a late cancel for a replaced request does not stop the newer
  // one.
  if (*current && (*current)->request_id == request_id) (*current)->cancel->store(true);
  return {};
}

bool needs_playback_copy(const fs::path& path) {
  const std::string name = path.filename().native();
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".mp4" needs a copy, as does "clip"
  // with no dot. The last dot of ".." is at 1, so that name is tested separately. "clip.MP4" goes
  // on and needs none; "clip." has an empty extension and does.
  if (dot == std::string::npos || dot == 0 || name == "..") return true;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(extension)) return true;
  const std::string lower = ascii_lower(extension);
  return lower != "mp4" && lower != "mov" && lower != "m4v";
}

Status allow_preview_files(PlaybackCache& cache, const fs::path& source,
                           const std::optional<fs::path>& enhanced) {
  // Entries are kept in the form path_to_text gives, which the lookups compare exactly. Granting a
  // path again changes nothing.
  auto allowed = lock_state(cache.allowed_files);
  if (!allowed) {
    return fail(AppError::config("could not authorize the original video preview: " +
                                 format_app_error(allowed.error())));
  }
  (*allowed)->insert(platform::path_to_text(source));
  if (enhanced) (*allowed)->insert(platform::path_to_text(*enhanced));
  return {};
}

bool is_preview_file_allowed(PlaybackCache& cache, std::string_view path) {
  auto allowed = lock_state(cache.allowed_files);
  // When the lock cannot be taken the answer is false, so the file is not served.
  return allowed && (*allowed)->contains(std::string(path));
}

std::optional<fs::path> granted_preview_file(PlaybackCache& cache, const fs::path& requested) {
  if (!requested.is_absolute()) return std::nullopt;
  // Resolving links and ".." first means the request is judged by the file it really names, and
  // that resolved path is what the caller gets back.
  auto canonical = platform::canonical_path(requested);
  if (!canonical || !platform::regular_file_exists(*canonical)) return std::nullopt;
  const std::string text = platform::path_to_text(*canonical);
  std::set<std::string> granted;
  {
    auto allowed = lock_state(cache.allowed_files);
    if (!allowed) return std::nullopt;
    if ((*allowed)->contains(text)) return *canonical;
    // Copied so that the slower path resolution below works on a snapshot; a grant added after
    // this point is not seen by this call.
    granted = **allowed;
  }
  // A grant made through a linked folder still names the same file; resolved outside the lock,
  // which the preparation takes too.
  for (const std::string& entry : granted) {
    auto resolved = platform::canonical_path(entry);
    // An entry that no longer resolves, such as a deleted copy, is passed over rather than ending
    // the search.
    if (resolved && *resolved == *canonical) return *canonical;
  }
  return std::nullopt;
}

Result<PlaybackInfo> prepare_playback_pair(AppState& state, AppHandle& app,
                                           std::string_view media_id, std::string_view request_id,
                                           bool force_compatible, const CancelFlag& cancel) {
  // Declared outside the block so that they outlive the database lock. A conversion can take long
  // and would otherwise hold up every other user of the store.
  MediaItem media;
  std::optional<std::string> output;
  {
    TRY_ASSIGN(auto db, lock_state(state.database));
    TRY_ASSIGN(auto found, media_by_id(*db, media_id));
    if (!found) return fail(validation_error("the selected video is no longer queued"));
    media = std::move(*found);
    if (media.kind != "video")
      return fail(validation_error("video playback is available only for videos"));
    TRY_ASSIGN(output, latest_completed_output(*db, media_id));
  }

  TRY_ASSIGN(fs::path source, platform::canonical_path(media.path));
  std::optional<fs::path> enhanced;
  if (output) {
    TRY_ASSIGN(fs::path canonical, platform::canonical_path(*output));
    enhanced = std::move(canonical);
  }
  constexpr std::string_view kGone = "the original or enhanced video is no longer available";
  // Both files are checked before any conversion starts, so a missing enhanced video does not cost
  // a copy of the original.
  if (!platform::regular_file_exists(source)) return fail(validation_error(kGone));
  if (enhanced && !platform::regular_file_exists(*enhanced)) return fail(validation_error(kGone));

  PairContext pair{state, app, request_id, media_id, force_compatible, cancel};
  TRY_ASSIGN(fs::path source_playable, playback_source(source, pair));
  std::optional<fs::path> enhanced_playable;
  if (enhanced) {
    TRY_ASSIGN(fs::path playable, playback_source(*enhanced, pair));
    enhanced_playable = std::move(playable);
  }
  // Files that need no copy pass through without a look at the flag, so it is checked here too. A
  // request cancelled by now grants nothing.
  if (cancel->load()) return fail(validation_error(kCancelled));
  // Granted before the paths are returned, because the page may request them as soon as it has
  // them. The playable paths are granted, which for a converted video means the copy and not its
  // source.
  TRY(allow_preview_files(state.playback_cache, source_playable, enhanced_playable));

  PlaybackInfo info;
  if (pair.copied) info.playback_note = std::string(kPlaybackNote);
  // Written with the same path_to_text as the grant, so the page's path matches the granted text
  // exactly.
  info.original_path = platform::path_to_text(source_playable);
  if (enhanced_playable) info.enhanced_path = platform::path_to_text(*enhanced_playable);
  return info;
}

Result<PlaybackInfo> prepare_video_comparison(AppState& state, AppHandle& app,
                                              std::string_view media_id,
                                              std::string_view request_id, bool force_compatible) {
  TRY_ASSIGN(CancelFlag cancel, begin_video_comparison(state.playback_cache, request_id));
  // Exceptions from the preparation become worker errors, so callers have just the Result to
  // handle. Registration stays outside, and its validation errors pass through unchanged.
  try {
    return prepare_playback_pair(state, app, media_id, request_id, force_compatible, cancel);
  } catch (const std::exception& e) {
    return fail(AppError::worker(std::string("Playback preparation failed: ") + e.what()));
  } catch (...) {
    return fail(AppError::worker("Playback preparation failed: unknown failure"));
  }
}

}  // namespace brivane
