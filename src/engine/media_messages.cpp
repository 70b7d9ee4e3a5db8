// media_info, media_probe_failed, preview_ready and preview_failed: probe answers fill the media
// rows; preview answers complete an image comparison or show the last finished output.

#include "engine/engine_client.h"
#include "engine/message_handlers.h"
#include "engine/protocol.h"

namespace brivane {

Status apply_media_info(AppState& state, const nlohmann::json& data) {
  const std::string path = read_text_field(data, "media_path");
  note_probe_answered(state, path);
  ProbeResult probe;
  probe.kind = read_text_field(data, "media_kind");
  probe.width = static_cast<uint32_t>(read_u64_field(data, "width"));
  probe.height = static_cast<uint32_t>(read_u64_field(data, "height"));
  probe.frame_count = read_u64_field(data, "frame_count");
  probe.fps = read_f64_field(data, "fps");
  probe.duration_seconds = read_f64_field(data, "duration_seconds");
  probe.preview_data_url = preview_data_url(read_text_field(data, "jpeg_base64"));
  probe.hdr_format = read_text_field(data, "hdr_format");
  probe.audio_warning = read_text_field(data, "audio_warning");
  TRY(store_reported_change(state, ProbeChange{path, ProbeChange::Kind::Ready, probe, {}}));
  {
    TRY_ASSIGN(auto store, lock_state(state.database));
    TRY_ASSIGN(auto listed, media_by_path(*store, path));
    if (listed) return {};
  }
  // A probe of a path outside the media list is the one asked for a finished video's output.
  if (probe.preview_data_url.empty()) return {};
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  if (runtime->active_job_id.empty() && path == runtime->last_output_path)
    runtime->result_preview_data_url = std::move(probe.preview_data_url);
  return {};
}

Status apply_media_probe_failed(AppState& state, const nlohmann::json& data) {
  const std::string path = read_text_field(data, "media_path");
  note_probe_answered(state, path);
  return store_reported_change(
      state,
      ProbeChange{path, ProbeChange::Kind::Failed, {}, read_text_field(data, "error_message")});
}

Status apply_preview_ready(AppState& state, const nlohmann::json& data) {
  const std::string jpeg = read_text_field(data, "jpeg_base64");
  if (jpeg.empty()) return {};
  const std::string path = read_text_field(data, "image_path");
  const std::string url = preview_data_url(jpeg);
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  if (path == runtime->comparison_output_path) {
    runtime->comparison_preview_data_url = url;
    runtime->comparison_error.clear();
  }
  // While a job runs its previews come from its own messages.
  if (runtime->active_job_id.empty() && path == runtime->last_output_path)
    runtime->result_preview_data_url = url;
  return {};
}

Status apply_preview_failed(AppState& state, const nlohmann::json& data) {
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  if (read_text_field(data, "image_path") == runtime->comparison_output_path) {
    runtime->comparison_preview_data_url.clear();
    runtime->comparison_error = read_text_field(data, "error_message");
  }
  return {};
}

}  // namespace brivane
