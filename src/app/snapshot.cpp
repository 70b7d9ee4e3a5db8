/*
 * Gathers the application's state into one value for the page, and condenses it into a diagnostics
 * text of selected fields and counts. The parts are copied one after another under separate locks,
 * so they may stem from slightly different moments. The diagnostics start from such a snapshot but
 * go back to the database for their counts, because the snapshot holds the media and job lists
 * only as JSON text.
 */
#include "app/snapshot.h"

#include <map>

#include "host/version.h"

namespace brivane {

namespace {

// Copies one part under its lock.
template <class T>
Result<T> copy_part(Locked<T>& part) {
  TRY_ASSIGN(auto guard, lock_state(part));
  // The copy is complete before the guard is destroyed, so the lock covers all of it.
  return T(*guard);
}

}  // namespace

Result<AppSnapshot> build_snapshot(AppState& state) {
  AppSnapshot s;
  TRY_ASSIGN(s.catalog, copy_part(state.catalog));
  // Carries the answer out of the block below, since the database lock is gone by the time the
  // runtime status is copied.
  bool unsaved = false;
  {
    // One hold of the lock covers both lists and the unsaved check, so these three agree with each
    // other.
    TRY_ASSIGN(auto db, lock_state(state.database));
    TRY_ASSIGN(auto media, written_media_list(*db));
    TRY_ASSIGN(auto jobs, written_job_list(*db));
    s.media = std::move(media.json);
    s.jobs = std::move(jobs.json);
    unsaved = !db->kept().empty();
  }
  TRY_ASSIGN(s.settings, copy_part(state.settings));
  TRY_ASSIGN(s.recipes, copy_part(state.recipes));
  TRY_ASSIGN(s.capabilities, copy_part(state.capabilities));
  TRY_ASSIGN(s.engine, copy_part(state.engine));
  TRY_ASSIGN(s.runtime, copy_part(state.runtime));
  // Whatever the work's status says, it stays true that the lists show changes not stored yet.
  if (unsaved) {
    // Only the snapshot's copy is extended; writing to the shared status would add the sentence
    // again with every snapshot.
    std::string& detail = s.runtime.status_detail;
    if (!detail.empty()) detail += ' ';
    detail += unsaved_changes_text(state.paths.data_dir);
  }
  TRY_ASSIGN(s.latest_benchmark, copy_part(state.latest_benchmark));
  // Built without holding any lock: it looks at the model files on disk.
  TRY_ASSIGN(s.edit.models, load_edit_models(state.paths));
  TRY_ASSIGN(s.edit.runtime_path, copy_part(state.edit_runtime_path));
  s.app_version = std::string(kAppVersion);
  s.protocol_version = kProtocolVersion;
  return s;
}

Result<std::string> diagnostic_summary(AppState& state) {
  TRY_ASSIGN(auto s, build_snapshot(state));
  size_t media_count = 0;
  std::map<std::string, uint64_t> status_counts;
  {
    // This is a second visit to the database, so the counts can be newer than the rest of the
    // summary.
    TRY_ASSIGN(auto db, lock_state(state.database));
    TRY_ASSIGN(auto media, written_media_list(*db));
    media_count = media.size;
    TRY_ASSIGN(auto jobs, list_jobs(*db));
    // A status seen for the first time starts at zero, and one that no job has is simply absent.
    for (const auto& job : jobs) ++status_counts[job.status];
  }
  size_t installed_images = 0;
  for (const auto& m : s.catalog.models) installed_images += m.installed;
  size_t installed_videos = 0;
  for (const auto& m : s.catalog.video_models) installed_videos += m.installed;
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& d : s.capabilities.devices) {
    devices.push_back({{"id", d.id},
                       {"name", d.name},
                       {"supports_fp16", d.supports_fp16},
                       {"total_memory", d.total_memory},
                       {"type", d.type}});
  }
  nlohmann::json summary = {
      {"app_version", s.app_version},
      {"architecture", "x86_64"},
      {"catalog_revision", s.catalog.catalog_revision},
      {"devices", std::move(devices)},
      {"engine", s.engine ? engine_info_value(*s.engine) : nlohmann::json(nullptr)},
      {"installed_image_models", installed_images},
      {"installed_video_models", installed_videos},
      {"job_status_counts",
       status_counts.empty() ? nlohmann::json::object() : nlohmann::json(status_counts)},
      {"media_count", media_count},
      {"memory_pressure", s.capabilities.system_memory_pressure_level},
      {"platform", "linux"},
      {"privacy", "File paths and media names omitted"},
      {"protocol_version", s.protocol_version},
      {"video_memory", s.runtime.video_memory},
      {"worker", s.runtime.worker},
  };
  return json::dump(summary, json::Style::Indented);
}

}  // namespace brivane
