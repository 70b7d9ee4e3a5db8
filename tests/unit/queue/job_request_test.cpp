/*
 * Checks the JSON that build_job_request makes from batch settings, a media item, an output path
 * and a model selection, and how request_names_model searches such text afterwards. The tests
 * start from shared baseline helpers and change a few fields. Task and selection together decide
 * the form: an image selection gives a job_request with a list of stages, or a video_job_request
 * for the video task, while a temporal selection gives a video_job_request that points to a
 * bundle. Some tests compare the whole text, others a single field.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "queue/job_request.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

// Image and video settings are both filled in, so a test can see what a request leaves out: an
// image request has no crf key although video_crf is set. Enabling the face model is not enough
// for a face stage; the selection must also carry face_model_path.
StartBatchInput image_input() {
  StartBatchInput in;
  in.media_ids = {"m1"};
  in.task = "upscale";
  in.model_id = "up4";
  in.video_model_id = "frame_by_frame";
  in.output_format = "png";
  in.output_scale = 4;
  in.preserve_metadata = true;
  in.jpeg_quality = 95;
  in.device = "cuda:0";
  in.tile_size = 256;
  in.halo = 32;
  in.precision = "fp16";
  in.deflicker = true;
  in.deflicker_window = 5;
  in.video_container = "mkv";
  in.video_codec = "vp9";
  in.external_ffmpeg_path = "/usr/bin/ffmpeg";
  in.video_crf = 20;
  in.enable_face_model = true;
  in.face_fidelity = 70;
  in.enable_live_preview = true;
  in.allow_unsafe_pickle_model = true;
  return in;
}

MediaItem media(const std::string& path, uint32_t width = 0, uint32_t height = 0) {
  MediaItem m;
  m.id = "m1";
  m.path = path;
  m.width = width;
  m.height = height;
  return m;
}

// pair_with names a face companion while face_model_path stays unset, so requests built from this
// selection have a null face_model_path until a test fills it in.
ImageModelSelection upscaler() {
  ImageModelSelection s;
  s.model_id = "up4";
  s.model_path = "/lib/up4.pth";
  s.pair_with = "face4";
  s.scale = 4;
  return s;
}

// Comparing dumped text and not parsed JSON also pins the sorted key order and the number format,
// such as 2.0 where an integer would print 2.
std::string request_text(const StartBatchInput& in, const MediaItem& m,
                         const JobModelSelection& selection, const fs::path& output) {
  return brivane::json::dump(build_job_request("job-1", m, output, "/data/work", in, selection));
}

// The stages run from pre-stage to upscale to face. The face stage takes its id from pair_with and
// its path from face_model_path. Fidelity is a percentage divided by 100, so 70 becomes 0.7, both
// at the top level and in the face stage.
TEST(JobRequest, ImageWithRestorationPreStageAndFaceStage) {
  ImageModelSelection s = upscaler();
  s.preprocess = PreprocessSelection{"fbcnn_color", "/lib/fbcnn.pth", "deblock"};
  s.face_model_path = "/lib/face4.pth";
  EXPECT_EQ(
      request_text(image_input(), media("/m/beach.jpg"), s, "/out/beach_upscaled_4x.png"),
      R"({"data":{"allow_unverified_checkpoint":true,"device":"cuda:0","face_fidelity":0.7,)"
      R"("face_model_path":"/lib/face4.pth","halo":32,"image_path":"/m/beach.jpg",)"
      R"("job_id":"job-1","jpeg_quality":95,"model_path":"/lib/up4.pth","neural_engine":true,)"
      R"("output_format":"png","output_path":"/out/beach_upscaled_4x.png","output_scale":4,)"
      R"("precision":"fp16","preserve_metadata":true,"preview_enabled":true,)"
      R"("preview_max_dimension":320,"preview_max_fps":2.0,"safe_memory":false,)"
      R"("scratch_directory":"/data/work","stages":[)"
      R"({"kind":"deblock","model_id":"fbcnn_color","model_path":"/lib/fbcnn.pth"},)"
      R"({"kind":"upscale","model_id":"up4","model_path":"/lib/up4.pth"},)"
      R"({"execution":"fused-with-upscale","fidelity":0.7,"kind":"face_restore",)"
      R"("model_id":"face4","model_path":"/lib/face4.pth"}],"tile_size":256},)"
      R"("type":"job_request"})");
}

// The requested scale of 8 gives way to 1 for this task. A fidelity of 100 must print as 1.0, so
// it has to stay a floating-point number even when whole. With no face path in the selection there
// is no face stage.
TEST(JobRequest, DenoiseHasOneRestoreStageAtScaleOne) {
  StartBatchInput in = image_input();
  in.task = "denoise";
  in.face_fidelity = 100;
  in.output_scale = 8;
  in.allow_unsafe_pickle_model = false;
  ImageModelSelection s = upscaler();
  s.model_id = "restore1";
  s.model_path = "/lib/restore1.pth";
  s.pair_with = "";
  s.scale = 1;
  EXPECT_EQ(request_text(in, media("/m/scan.png"), s, "/out/scan_denoised.png"),
            R"({"data":{"allow_unverified_checkpoint":false,"device":"cuda:0","face_fidelity":1.0,)"
            R"("face_model_path":null,"halo":32,"image_path":"/m/scan.png","job_id":"job-1",)"
            R"("jpeg_quality":95,"model_path":"/lib/restore1.pth","neural_engine":true,)"
            R"("output_format":"png","output_path":"/out/scan_denoised.png","output_scale":1,)"
            R"("precision":"fp16","preserve_metadata":true,"preview_enabled":true,)"
            R"("preview_max_dimension":320,"preview_max_fps":2.0,"safe_memory":false,)"
            R"("scratch_directory":"/data/work","stages":[)"
            R"({"kind":"restore","model_id":"restore1","model_path":"/lib/restore1.pth"}],)"
            R"("tile_size":256},"type":"job_request"})");
}

// An image selection with the video task gives the kind spandrel_image: the checkpoint goes into
// model_path, bundle_dir is null and both temporal numbers are 0. There is no stages list, so the
// model can be recognised by its path but not by an id.
TEST(JobRequest, FrameByFrameVideo) {
  StartBatchInput in = image_input();
  in.task = "video";
  in.output_scale = 2;
  in.video_target_resolution = 1440;  // frame by frame never writes a target
  in.face_fidelity = 0;
  EXPECT_EQ(
      request_text(in, media("/m/clip.mov", 1920, 1080), upscaler(), "/out/clip_video_2x.mkv"),
      R"({"data":{"allow_unverified_checkpoint":true,"bundle_dir":null,"container":"mkv",)"
      R"("crf":20,"deflicker":true,"deflicker_window":5,"device":"cuda:0","end_frame":null,)"
      R"("external_ffmpeg":"/usr/bin/ffmpeg","face_fidelity":0.0,"face_model_path":null,)"
      R"("fps":null,"halo":32,"hdr_mode":"tone_map","job_id":"job-1",)"
      R"("keyframe_interval":null,"model_kind":"spandrel_image","model_path":"/lib/up4.pth",)"
      R"("neural_engine":true,"output_scale":2,"output_video_path":"/out/clip_video_2x.mkv",)"
      R"("precision":"fp16","preview_enabled":true,"preview_max_dimension":320,)"
      R"("preview_max_fps":2.0,"safe_memory":false,"start_frame":null,"target_resolution":0,)"
      R"("temporal_overlap":0,"temporal_window":0,"tile_size":256,"video_codec":"vp9",)"
      R"("video_path":"/m/clip.mov"},"type":"video_job_request"})");
}

// A temporal selection overrides some settings: deflicker and the pickle confirmation are true in
// the input but false in the request, and face_fidelity is dropped. The target is the short side
// times the scale, 1080 × 2 = 2160. The selection's 7 and 3 become temporal_window and
// temporal_overlap.
TEST(JobRequest, TemporalVideoAtTwiceTheShortSide) {
  StartBatchInput in = image_input();
  in.task = "video";
  in.video_model_id = "temporal2";
  in.output_scale = 2;
  in.video_low_memory = false;
  const TemporalModelSelection s{"temporal2", "vsr_bundle", "/lib/temporal", 7, 3};
  EXPECT_EQ(
      request_text(in, media("/m/clip.mov", 1920, 1080), s, "/out/clip_video_2x.mkv"),
      R"({"data":{"allow_unverified_checkpoint":false,"bundle_dir":"/lib/temporal",)"
      R"("container":"mkv","crf":20,"deflicker":false,"deflicker_window":5,"device":"cuda:0",)"
      R"("end_frame":null,"external_ffmpeg":"/usr/bin/ffmpeg","face_model_path":null,)"
      R"("fps":null,"halo":32,"hdr_mode":"tone_map","job_id":"job-1",)"
      R"("keyframe_interval":null,"model_kind":"vsr_bundle","model_path":"",)"
      R"("neural_engine":true,"output_scale":2,"output_video_path":"/out/clip_video_2x.mkv",)"
      R"("precision":"fp16","preview_enabled":true,"preview_max_dimension":320,)"
      R"("preview_max_fps":2.0,"safe_memory":false,"start_frame":null,)"
      R"("target_resolution":2160,"temporal_overlap":3,"temporal_window":7,"tile_size":256,)"
      R"("video_codec":"vp9","video_low_memory":false,"video_model_id":"temporal2",)"
      R"("video_path":"/m/clip.mov"},"type":"video_job_request"})");
}

TEST(JobRequest, TemporalTargetResolution) {
  struct Case {
    uint32_t width, height, scale, requested, expected;
  };
  const TemporalModelSelection s{"temporal2", "vsr_bundle", "", 7, 3};
  // A requested target wins over the computed one, so 1440 stays 1440. Otherwise the short side is
  // multiplied by the scale; 4294967295 × 8 does not fit in 32 bits and must end at the largest
  // value.
  for (const Case& c : std::vector<Case>{{1920, 1080, 2, 0, 2160},
                                         {1920, 1080, 2, 1440, 1440},
                                         {0, 0, 4, 0, 0},
                                         // Capped rather than wrapped.
                                         {4294967295u, 4294967295u, 8, 0, 4294967295u}}) {
    StartBatchInput in = image_input();
    in.task = "video";
    in.output_scale = c.scale;
    in.video_target_resolution = c.requested;
    const auto request =
        build_job_request("j", media("/m/v.mp4", c.width, c.height), "/o.mp4", "/w", in, s);
    EXPECT_EQ(request["data"]["target_resolution"], c.expected) << c.width << "x" << c.height;
  }
}

TEST(JobRequest, ImageOutputScale) {
  struct Case {
    const char* task;
    uint32_t requested, model_scale, expected;
  };
  // For an upscale the result is the smaller of request and native scale, but at least 1: 8
  // against 4 gives 4, and 0 gives 1. The denoise row has a model scale of 4, so its 1 comes from
  // the task.
  for (const Case& c : std::vector<Case>{{"upscale", 2, 4, 2},
                                         {"upscale", 8, 4, 4},
                                         {"upscale", 0, 4, 1},  // a custom checkpoint asked for 0
                                         {"denoise", 4, 4, 1}}) {
    StartBatchInput in = image_input();
    in.task = c.task;
    in.output_scale = c.requested;
    ImageModelSelection s = upscaler();
    s.scale = c.model_scale;
    const auto request = build_job_request("j", media("/m/a.png"), "/o.png", "/w", in, s);
    EXPECT_EQ(request["data"]["output_scale"], c.expected) << c.task << " " << c.requested;
  }
}

TEST(JobRequest, CustomCheckpointIsNamedAsSuch) {
  ImageModelSelection s;
  s.model_id = "__custom__";
  s.model_path = "/home/u/net.safetensors";
  s.scale = 3;
  const auto request = build_job_request("j", media("/m/a.png"), "/o.png", "/w", image_input(), s);
  EXPECT_EQ(request["data"]["stages"],
            nlohmann::json::parse(R"([{"kind":"upscale","model_id":"__custom__",)"
                                  R"("model_path":"/home/u/net.safetensors"}])"));
  // The baseline asks for 4, and the selection's scale of 3 limits it.
  EXPECT_EQ(request["data"]["output_scale"], 3);
}

// File names on Linux may hold bytes that are not UTF-8, but JSON text must be UTF-8, and a strict
// nlohmann dump throws on them. Here 0xff and 0xfe each become U+FFFD, which is EF BF BD in UTF-8.
TEST(JobRequest, PathBytesThatAreNotTextBecomeReplacementCharacters) {
  const std::string text =
      brivane::json::dump(build_job_request("j", media("/m/a.png"), fs::path("/out/a\xff.png"),
                                            fs::path("/w\xfe"), image_input(), upscaler()));
  // Raw string literals do not process escapes, so the three replacement bytes sit in an ordinary
  // literal between two raw ones.
  EXPECT_NE(text.find(R"("output_path":"/out/a)"
                      "\xef\xbf\xbd"
                      R"(.png")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("scratch_directory":"/w)"
                      "\xef\xbf\xbd"
                      R"(")"),
            std::string::npos);
}

// Which stored requests hold a model: by any stage's id, or by its file where a request names
// models only by path (a frame-by-frame video, a face companion), in every kind of request.
TEST(JobRequest, ARequestNamesEveryModelItUses) {
  ImageModelSelection with_stages = upscaler();
  with_stages.preprocess = PreprocessSelection{"fbcnn_color", "/lib/fbcnn.pth", "deblock"};
  with_stages.face_model_path = "/lib/face4.pth";
  const std::string image =
      request_text(image_input(), media("/m/a.png"), with_stages, "/out/a_upscaled_4x.png");
  // The video task with an image selection yields a request without stages, which leaves
  // /lib/up4.pth as the way to find up4.
  StartBatchInput video = image_input();
  video.task = "video";
  video.enable_face_model = false;
  const std::string frames =
      request_text(video, media("/m/clip.mov", 64, 48), upscaler(), "/out/clip.mkv");
  // The prompt equals a model id used in the table, so a plain text search for up4 would report a
  // false match.
  const std::string edit =
      R"({"data":{"bundle_dir":"/lib/edit-fam","model_id":"edit-small","prompt":"up4"},)"
      R"("type":"edit_job_request"})";
  const std::string unreadable = "{not json";

  struct Case {
    const char* name;
    const std::string& request;
    std::string model_id, model_path;
    bool named;
  };
  // Id and path are tried separately and one match is enough: other-id matches through the face
  // file, edit-small through its id. A request that cannot be parsed must answer false and not
  // throw.
  const Case cases[] = {
      {"the upscaler", image, "up4", "/lib/up4.pth", true},
      {"the pre-stage", image, "fbcnn_color", "/lib/fbcnn.pth", true},
      {"the face companion by its id", image, "face4", "/lib/face4.pth", true},
      {"the face companion by its file alone", image, "other-id", "/lib/face4.pth", true},
      {"a model the image does not use", image, "up2", "/lib/up2.pth", false},
      {"a video's model by its file", frames, "up4", "/lib/up4.pth", true},
      {"a video without the model", frames, "up2", "/lib/up2.pth", false},
      {"an edit's model", edit, "edit-small", "", true},
      // A prompt that happens to equal an id is not a model.
      {"an id only in the prompt", edit, "up4", "", false},
      {"an empty path names nothing", frames, "x", "", false},
      {"an unreadable request", unreadable, "up4", "/lib/up4.pth", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(request_names_model(c.request, c.model_id, c.model_path), c.named) << c.name;
}

}  // namespace
}  // namespace brivane
