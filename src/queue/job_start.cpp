/*
 * Takes a batch from the page's input to stored, queued jobs. start_jobs first judges the batch as
 * a whole: settings, codecs, size, output folder and models. It then reads the media items and the
 * active jobs under one database lock, and builds a request per item with that lock released. The
 * lock is taken again to insert the finished list, after which the runner is called. Errors leave
 * through TRY at the first failing step, so the order of the checks also decides which message the
 * user sees.
 */
#include "queue/job_start.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/path_join.h"
#include "base/text.h"
#include "base/uuid.h"
#include "catalog/model_library.h"
#include "json/writer.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "queue/media_files.h"
#include "queue/media_list.h"
#include "queue/output_naming.h"
#include "queue/queue_runner.h"
#include "settings/settings_validation.h"

namespace brivane {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxBatchItems = 10'000;
constexpr std::string_view kCustomModelId = "__custom__";

bool has_purpose(const CatalogModel& model, std::string_view purpose) {
  return std::find(model.purposes.begin(), model.purposes.end(), purpose) != model.purposes.end();
}

// The error_code overload does not throw for file-system errors: a missing or unreadable path
// simply answers false.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The engine can write H.264 and HEVC only with the system's codecs or a detected FFmpeg. A
// poisoned lock reads as neither.
bool system_codecs_available(AppState& state) {
  auto capabilities = lock_state(state.capabilities);
  if (!capabilities) return false;
  const nlohmann::json& media = (*capabilities)->media;
  if (!media.is_object()) return false;
  const auto codecs = media.find("system_codecs");
  // Any object counts here, even an empty one. Without it, an FFmpeg counts when "detected" is an
  // array with at least one entry.
  if (codecs != media.end() && codecs->is_object()) return true;
  const auto ffmpeg = media.find("external_ffmpeg");
  if (ffmpeg == media.end() || !ffmpeg->is_object()) return false;
  const auto detected = ffmpeg->find("detected");
  return detected != ffmpeg->end() && detected->is_array() && !detected->empty();
}

// The batch as a settings record, so that the settings rules judge its values; the fields a
// batch does not carry keep their built-in defaults.
UiSettings settings_for_batch(const StartBatchInput& input) {
  // A batch field that is not copied here is judged by its default value instead of its own, so a
  // new field with a settings rule needs a line below.
  UiSettings s = default_ui_settings();
  s.interface_scale = 100;
  s.batch_mode = input.batch_mode;
  s.task = input.task;
  s.selected_model_id = input.model_id;
  s.selected_video_model_id = input.video_model_id;
  s.preprocess_model_id = input.preprocess_model_id;
  s.custom_model_path = input.custom_model_path;
  s.output_scale = input.output_scale;
  s.output_directory = input.output_directory;
  s.output_format = input.output_format;
  s.preserve_metadata = input.preserve_metadata;
  s.jpeg_quality = input.jpeg_quality;
  s.device_id = input.device;
  s.tile_size = input.tile_size;
  s.halo = input.halo;
  s.precision = input.precision;
  s.safe_memory = input.safe_memory;
  s.deflicker = input.deflicker;
  s.deflicker_window = input.deflicker_window;
  s.video_container = input.video_container;
  s.video_codec = input.video_codec;
  s.external_ffmpeg_path = input.external_ffmpeg_path;
  s.video_hdr_mode = input.video_hdr_mode;
  s.video_target_resolution = input.video_target_resolution;
  s.video_low_memory = input.video_low_memory;
  s.video_crf = input.video_crf;
  s.neural_engine = input.neural_engine;
  s.enable_face_model = input.enable_face_model;
  s.face_fidelity = input.face_fidelity;
  s.enable_live_preview = input.enable_live_preview;
  s.allow_unsafe_pickle_model = input.allow_unsafe_pickle_model;
  return s;
}

// Works on the locked catalog but returns copies, so the selection stays valid after the lock is
// gone.
Result<TemporalModelSelection> temporal_model(const CatalogManifest& catalog,
                                              const StartBatchInput& input) {
  const auto found =
      std::find_if(catalog.video_models.begin(), catalog.video_models.end(),
                   [&](const CatalogVideoModel& m) { return m.model_id == input.video_model_id; });
  if (found == catalog.video_models.end())
    return fail(validation_error("unknown temporal video model"));
  if (!found->installed) return fail(validation_error("download and verify the video model first"));
  return TemporalModelSelection{found->model_id, found->engine_kind,
                                found->installed_path.value_or(""), found->temporal_window,
                                found->temporal_overlap};
}

// Fills the path and scale of a checkpoint outside the catalog. pair_with and face_model_path keep
// their empty defaults, so no face stage follows.
Status custom_checkpoint(const StartBatchInput& input, ImageModelSelection& out) {
  TRY(check_path_argument("custom_model_path", input.custom_model_path));
  auto canonical = platform::canonical_path(input.custom_model_path);
  if (!canonical) return fail(validation_error("custom checkpoint is unavailable"));
  if (!regular_file_at(*canonical))
    return fail(validation_error("custom checkpoint is not a file"));
  // Taken from the canonical path, which is also the one handed to the engine, so the check and
  // the request speak of the same name. A file without an extension is treated as an unconfirmed
  // or unsupported format.
  const std::string extension = lowercase_extension(*canonical).value_or("");
  if (extension != "safetensors") {
    // The confirmation is asked for before the format is looked at: "notes.txt" gets this message
    // without the confirmation and the unsupported-format message with it.
    if (!input.allow_unsafe_pickle_model) {
      return fail(validation_error(
          "pickle-based checkpoints require the explicit unsafe checkpoint confirmation"));
    }
    if (extension != "pt" && extension != "pth" && extension != "ckpt")
      return fail(validation_error("unsupported custom checkpoint format"));
  }
  if (input.enable_face_model)
    return fail(validation_error("the selected checkpoint has no compatible face companion"));
  out.model_path = platform::path_to_text(*canonical);
  // A custom file has no catalog scale to compare with, so the requested one is recorded, and the
  // later cap in image_request leaves it as it was.
  out.scale = input.output_scale;
  return {};
}

// Checks the primary model against the task and the scale before its installation, so a model that
// does not suit the task is refused before the user is told to download it.
Status catalog_model(const CatalogManifest& catalog, const StartBatchInput& input,
                     ImageModelSelection& out) {
  const CatalogModel* model = find_catalog_model(catalog.models, input.model_id);
  if (!model) return fail(validation_error("unknown image model"));
  if (has_purpose(*model, "face"))
    return fail(validation_error("face checkpoints cannot be used as the primary model"));
  // Upscaling and video need a native scale of at least 2, while denoising needs exactly 1. That
  // splits the catalog into two groups with no model in both.
  if ((input.task == "upscale" || input.task == "video") && model->native_scale < 2)
    return fail(validation_error("choose an upscaling model for this task"));
  if (input.task == "denoise" && model->native_scale != 1)
    return fail(validation_error("choose a restoration or denoising model for this task"));
  // A smaller scale than the native one is allowed: a 4x model accepts 2, but a 2x model refuses
  // 4. Denoising is left out because its request is written with scale 1 anyway.
  if (input.task != "denoise" && input.output_scale > model->native_scale) {
    return fail(validation_error("the selected model supports output scales up to " +
                                 std::to_string(model->native_scale) + "\u00d7"));
  }
  if (!model->installed)
    return fail(validation_error("download and verify the selected model first"));
  out.model_path = model->installed_path.value_or("");
  out.pair_with = model->pair_with;
  out.scale = model->native_scale;

  // Leaving here keeps face_model_path unset, and that is what makes image_request omit the face
  // stage.
  if (!input.enable_face_model) return {};
  const auto companion =
      std::find_if(catalog.models.begin(), catalog.models.end(), [&](const CatalogModel& m) {
        // Both conditions are needed: a model with the paired id but without the "face" purpose is
        // no companion, and an empty pair_with normally finds nothing.
        return m.model_id == model->pair_with && has_purpose(m, "face");
      });
  if (companion == catalog.models.end())
    return fail(validation_error("the selected checkpoint has no compatible face companion"));
  if (!companion->installed) {
    return fail(validation_error(
        "import the verified face checkpoint before enabling face-aware processing"));
  }
  // The face stage is written as fused with the upscaler, so the two must agree on scale: a 2x
  // companion is refused for a 4x model.
  if (companion->native_scale != model->native_scale) {
    return fail(
        validation_error("the face companion native scale does not match the selected upscaler"));
  }
  out.face_model_path = companion->installed_path;
  return {};
}

// Adds the optional stage before the upscaler. Its model must keep the image size, since the
// output scale is worked out from the main model alone.
Status preprocess_model(const CatalogManifest& catalog, const StartBatchInput& input,
                        ImageModelSelection& out) {
  if (input.preprocess_model_id.empty()) return {};
  if (input.task != "upscale")
    return fail(validation_error("pre-processing can only be chained before an image upscale"));
  const CatalogModel* model = find_catalog_model(catalog.models, input.preprocess_model_id);
  if (!model) return fail(validation_error("unknown pre-processing model"));
  if (model->native_scale != 1 || has_purpose(*model, "face"))
    return fail(validation_error("the pre-processing stage must use a 1\u00d7 restoration model"));
  if (!model->installed)
    return fail(validation_error("download and verify the selected pre-processing model first"));
  // The kind is chosen by this one id; every other restoration model is sent as "restore".
  out.preprocess = PreprocessSelection{model->model_id, model->installed_path.value_or(""),
                                       model->model_id == "fbcnn_color" ? "deblock" : "restore"};
  return {};
}

// The media ids of the active jobs and the outputs those jobs will write.
struct ActiveWork {
  std::set<std::string> media_ids;
  // Whole request texts as stored, not paths. start_jobs extracts the output path from each one.
  std::vector<std::string> requests;
};

Result<ActiveWork> active_work(WorkQueue& queue) {
  TRY_ASSIGN(auto found, active_job_requests(queue));
  ActiveWork work;
  for (auto& [media_id, request] : found) {
    work.media_ids.insert(std::move(media_id));
    work.requests.push_back(std::move(request));
  }
  return work;
}

// Judges one item just before its request is built. Failure is tested first because it carries the
// probe's own error; any other status that is not "ready" is reported as still being prepared.
Status check_item(const MediaItem& item, const StartBatchInput& input) {
  if (item.probe_status == "failed")
    return fail(validation_error(item.name + " could not be opened: " + item.error));
  if (item.probe_status != "ready")
    return fail(validation_error("the preview for " + item.name + " is still being prepared"));
  if (!regular_file_at(item.path))
    return fail(validation_error(item.name + " is no longer available"));
  // Compares two yes-or-no answers, so it refuses a video in an image task as well as an image in
  // a video task.
  if ((input.task == "video") != (item.kind == "video"))
    return fail(validation_error("the chosen task does not match one or more media items"));
  return {};
}

}  // namespace

// The lock guard lives until the return, which keeps pointers and iterators into the catalog valid
// in the helpers. "frame_by_frame" is a mode and not a catalog id, so it goes on to the
// image-model path.
Result<JobModelSelection> validate_job_models(AppState& state, const StartBatchInput& input) {
  TRY_ASSIGN(auto catalog, lock_state(state.catalog));
  if (input.task == "video" && input.video_model_id != "frame_by_frame") {
    TRY_ASSIGN(auto temporal, temporal_model(*catalog, input));
    return JobModelSelection(std::move(temporal));
  }
  ImageModelSelection image;
  image.model_id = input.model_id;
  if (input.model_id == kCustomModelId) {
    TRY(custom_checkpoint(input, image));
  } else {
    TRY(catalog_model(*catalog, input, image));
  }
  // Runs for custom checkpoints too: a catalog restoration model may precede a custom upscaler.
  TRY(preprocess_model(*catalog, input, image));
  return JobModelSelection(std::move(image));
}

Result<fs::path> resolve_output_directory(const AppPaths& paths, std::string_view requested) {
  // A blank setting means the default folder; anything else must be a whole path.
  if (!is_blank(requested)) TRY(check_path_argument("output_directory", requested));
  // The blank test is repeated so that text made of spaces also selects the default folder instead
  // of becoming a path.
  const fs::path folder = is_blank(requested) ? paths.default_output_dir : fs::path(requested);
  // Something already there is judged after canonicalisation, so that a file gives the
  // not-a-directory refusal rather than a failed creation.
  if (!platform::path_exists(folder)) TRY(platform::create_dirs(folder));
  TRY_ASSIGN(auto canonical, platform::canonical_path(folder));
  std::error_code ec;
  if (!fs::is_directory(canonical, ec))
    return fail(validation_error("output path is not a directory"));
  return canonical;
}

Status start_jobs(AppState& state, AppHandle& app, const StartBatchInput& input) {
  // The guard is kept in a named variable so that it lasts until the function returns and covers
  // both the checks and the insertion.
  TRY_ASSIGN(auto update_lock, guard_against_update(state));
  const bool codecs_available = system_codecs_available(state);
  TRY(validate_settings(settings_for_batch(input)));
  if (!is_blank(input.external_ffmpeg_path))
    TRY(check_path_argument("external_ffmpeg_path", input.external_ffmpeg_path));
  // A path given in the batch is enough to pass, even when no codec was detected. Other codecs,
  // such as AV1, are not held to this test.
  if (input.task == "video" && (input.video_codec == "h264" || input.video_codec == "hevc") &&
      is_blank(input.external_ffmpeg_path) && !codecs_available) {
    return fail(validation_error(
        "H.264 and HEVC export use the codecs of this system or an FFmpeg installed on this "
        "computer. Install FFmpeg and select it under Advanced settings \u2192 Video, or choose "
        "AV1, VP9 or FFV1."));
  }
  if (input.media_ids.empty() || input.media_ids.size() > kMaxBatchItems)
    return fail(validation_error("invalid batch size"));
  TRY_ASSIGN(auto output_dir, resolve_output_directory(state.paths, input.output_directory));
  // Checked once for the whole batch; each request below is built from this same selection.
  TRY_ASSIGN(auto models, validate_job_models(state, input));

  std::vector<MediaItem> items;
  ActiveWork active;
  {
    // The active jobs and the chosen items are read under one lock, so both describe the same
    // moment. The block ends the lock before the file checks and naming below, which may be slow.
    TRY_ASSIGN(auto db, lock_state(state.database));
    TRY_ASSIGN(active, active_work(*db));
    for (const std::string& id : input.media_ids) {
      if (active.media_ids.count(id) != 0) {
        return fail(validation_error("one or more selected items are already running or queued"));
      }
      TRY_ASSIGN(auto item, media_by_id(*db, id));
      if (!item) return fail(validation_error("a selected media item no longer exists"));
      items.push_back(std::move(*item));
    }
  }
  // Comes after the lookups, so an item that is missing or already queued is reported before the
  // wrong number of items.
  if (items.size() > 1 && !input.batch_mode)
    return fail(validation_error("single mode accepts exactly one media item"));

  // Jobs of earlier batches have not written their outputs yet; their names stay reserved so
  // that two jobs never write the same file.
  TakenNames taken;
  for (const std::string& request : active.requests) {
    // A request that yields no output path reserves nothing and is skipped.
    std::string output = request_output_path(request);
    if (!output.empty()) taken.add(fs::path(std::move(output)));
  }

  std::vector<NewJob> prepared;
  prepared.reserve(items.size());
  // Nothing is stored inside this loop: if the third item fails its check, the two already
  // prepared are simply dropped.
  for (const MediaItem& item : items) {
    TRY(check_item(item, input));
    std::string job_id = new_uuid_v4();
    const fs::path output = unique_output_path(output_dir, item.path, input, taken);
    // Must come before the push below, which moves job_id away. The request and the stored job
    // have to carry the same id.
    const nlohmann::json request =
        build_job_request(job_id, item, output, state.paths.work_dir, input, models);
    prepared.push_back({std::move(job_id), item.id, json::dump(request)});
  }

  {
    // All of the batch or none of it: a half-stored batch would start some items and leave the
    // user to find which.
    TRY_ASSIGN(auto db, lock_state(state.database));
    TRY(insert_jobs(*db, prepared));
  }

  // The jobs are already stored and the database lock released at this point, so an error from the
  // runner goes to the caller with the batch still in the queue.
  TRY(run_zudu_job(state, app));
  emit_state_changed(app);
  return {};
}

}  // namespace brivane
