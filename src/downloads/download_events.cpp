/*
 * Reports a model download to the page. Progress is first written into the runtime status, then
 * sent as a worker message and last announced as a state change, so the status is already updated
 * when that signal goes out.
 */
#include "downloads/download_events.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/protocol.h"

namespace brivane {

void emit_worker_message(AppHandle& app, std::string_view type, const nlohmann::json& data) {
  app.emit_text("worker-message", envelope_text(WorkerEnvelope{std::string(type), data}));
}

std::string download_progress_detail(double percent) {
  return fmt::format("Verified download \u00b7 {:.1f}%", percent);
}

void emit_download_progress(AppState& state, AppHandle& app, const std::string& model_id,
                            std::uint64_t downloaded, std::uint64_t total) {
  // A total of 0 gives 0% instead of a division by zero; 150 of 100 bytes gives 150 in the message
  // and 100 in the status.
  const double percent =
      total == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  if (auto runtime = state.runtime.lock()) {
    const double shown = std::min(100.0, percent);
    (*runtime)->download_progress = shown;
    (*runtime)->status_detail = download_progress_detail(shown);
  }
  emit_worker_message(app, "download-progress",
                      {{"downloaded_bytes", downloaded},
                       {"model_id", model_id},
                       {"progress", percent},
                       {"total_bytes", total}});
  emit_state_changed(app);
}

}  // namespace brivane
