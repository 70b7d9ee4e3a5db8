// The stand-in inference engine: speaks protocol version 1 on its standard streams the way the
// real engine does, and really processes images (decode, resample by the requested scale,
// encode), so a job produces a real output file. A benchmark is a short scripted run whose
// result measures every device it reports, with fixed figures. Video jobs are refused with their
// failure message. An edit job runs the request's `runtime_path` (see run_edit_job below for its
// arguments), relays its "step I/N" lines as progress and fails with its exit when it writes no
// PNG.
//
// BRIVANE_FAKE_ENGINE_DEVICES, a comma-separated list of device ids, replaces the one device
// "cpu" (e.g. "cpu,cuda:0"); every id but "cpu" is reported as a CUDA device.
//
// BRIVANE_FAKE_ENGINE_MODE, a comma-separated list, makes it misbehave for fault tests:
//   crash-at-start         exits with status 3 before writing anything
//   crash-after-ready      answers the handshake and the capabilities request, then exits with 1
//   crash-mid-job          exits with status 1 after the first tile of a job
//   hang                   writes worker_ready, then ignores every request, shutdown included;
//                          leaves only at the end of its input
//   ready-twice            writes worker_ready twice
//   ignore-cancel          a cancelled job stalls instead of stopping
//   ignore-shutdown        keeps running after shutdown_request and the end of its input
//   invalid-line           writes a line that is not JSON right after worker_ready
//   invalid-utf8           writes a line that is not UTF-8 right after worker_ready
//   refuse-handshake       answers the handshake with protocol_error
//   incompatible-protocol  describes itself with protocol versions 2 to 3
//   wrong-identity         describes itself with another engine id
//   early-engine-info      writes engine_info before worker_ready
//   exit-after-handshake   exits with status 3 when told to shut down
//   stderr-flood           writes 5,000 characters to standard error at start
//   benchmark-missing-field  a benchmark's result lacks its required `backend`
//   flood                  writes worker_ready and BRIVANE_FAKE_ENGINE_FLOOD_LINES (100,000)
//                          progress lines (engine_status lines when BRIVANE_FAKE_ENGINE_FLOOD_KIND
//                          is "status"), then exits
//   text-flood             writes BRIVANE_FAKE_ENGINE_FLOOD_LINES (100,000) lines that are not
//                          JSON right after worker_ready, then works normally
//   omit-job-id            a job's job_completed and a benchmark's benchmark_completed carry no
//                          job_id
//   deep-result            a benchmark's result holds a member nested 200 levels deep
//   close-input            closes its standard input after answering the capabilities request
//                          and stays alive (once: see BRIVANE_FAKE_ENGINE_ONCE)
//   orphan-child           leaves a child that holds its standard output and error for 600 s
//                          (orphan-session: the child in a session of its own), and logs
//                          "orphan PID" (see BRIVANE_FAKE_ENGINE_LOG) so a test can end it
//   pin-scratch-file       leaves an immutable file (chattr +i) in a job's scratch folder
//   late-job-started       writes a job's job_started again after its job_completed
//   unnamed-job-started    writes a job_started without job_id after a job's own, then waits a
//                          second before the job's first tile
// (each of the last two follows its extra start with a `warning` that says so)
//   last-words             writes a job's outcome behind BRIVANE_FAKE_ENGINE_FLOOD_LINES (3,000)
//                          progress lines in one write, then exits with 0
//   crash-on-probe         exits with 139 when asked to probe the file named by
//                          BRIVANE_FAKE_ENGINE_FAULT_FILE (a file name, without folder)
//   crash-after-handshake  answers the handshake, then exits with 1
//   capabilities-lone-surrogate  answers the capabilities request with a detected FFmpeg path
//                          holding the escape of a lone surrogate (U+DCFF)
//   capabilities-unanswered  never answers the capabilities request, and answers the rest
//   stop-reading-on-job    closes its standard input as it takes up a job, completes the job and
//                          exits with 0 right after its outcome (once)
//   overlong-outcome       a job's job_completed is longer than 64 MiB (once)
//   outcome-not-utf8       a job's job_completed holds a byte that is not UTF-8, and the engine
//                          lives on (once)
//   probe-lone-surrogate   the probe of BRIVANE_FAKE_ENGINE_FAULT_FILE is answered with a
//                          media_probe_failed whose message holds the escape of a lone
//                          surrogate (U+DCFF)
// Messages about work that has ended, or cut short, or too long to read:
//   complete-on-cancel     a job waits after its last tile until it is cancelled, then writes its
//                          output, its job_completed and then its job_cancelled, then a
//                          `warning` that says so
//   late-outcome           a job's job_completed is followed by a job_failed and a job_cancelled
//                          for the same job, then by a `warning` that says so
//   late-reports           a job's outcome (whichever) is followed by reports on that job, one of
//                          each kind (stages, progress, tiles, video frames, memory, previews),
//                          then by a `warning` that says so
//   overlong-probe-answer  the probe of BRIVANE_FAKE_ENGINE_FAULT_FILE is answered by the next
//                          job after its start, with a media_info longer than 64 MiB (its
//                          preview); a job waits there until that probe has been asked for
//   cut-by-kill            after a job's first tile, writes the first 200,000 bytes of its
//                          job_completed without a line end and ends itself with SIGKILL
// Modes for the exit supervision's cases (what an exit is laid at):
//   ignore-jobs            reads job and benchmark requests and never takes them up
//   crash-on-job           exits with status 1 when it takes up a job, before job_started
//   crash-on-first-job     as crash-on-job, once
//   crash-after-probe      answers the probe of BRIVANE_FAKE_ENGINE_FAULT_FILE, then exits with 1
//   late-probe             answers the probe of BRIVANE_FAKE_ENGINE_LATE_FILE (a file name)
//                          BRIVANE_FAKE_ENGINE_LATE_MS (2000) ms later on a thread of its own,
//                          and goes on with the requests after it meanwhile
//   late-handshake         answers the handshake BRIVANE_FAKE_ENGINE_LATE_MS (2000) ms late,
//                          reading nothing meanwhile; only a copy of the engine that runs from
//                          below the folder BRIVANE_FAKE_ENGINE_LATE_BELOW, when that is set (an
//                          installed engine under its check, beside the engine in use)
// BRIVANE_FAKE_ENGINE_FAULT_FILE and BRIVANE_FAKE_ENGINE_LATE_FILE may name several files,
// separated by commas.
// BRIVANE_FAKE_ENGINE_ONCE names a file: a misbehaviour marked "once" above happens only while
// the file does not exist, and creates it, so a restarted engine behaves.
// BRIVANE_FAKE_ENGINE_LOG names a file that gets "started PID MONOTONIC_NS" at start and every
// line received, as received, and "busy JOB_ID" when a job or benchmark request arrives while
// another one is being worked on or waits. BRIVANE_FAKE_ENGINE_TILE_DELAY_MS pauses after each
// tile, and after each step of an edit.
// BRIVANE_FAKE_ENGINE_PROBE_GATE names a file: a probe waits until it exists (and the work that
// follows the probe with it), so a test decides when a probe is answered.
// BRIVANE_FAKE_ENGINE_JOB_GATE names a file: an image job waits after its last tile until it
// exists (a cancel still ends it), so a test decides when the job writes its output and outcome.
// BRIVANE_FAKE_ENGINE_START_GATE names a file: an image job waits right after its job_started
// until it exists, so a test decides what holds when the job's reports come; in the mode
// video-reports the job then also reports a video frame and a video stage as a video job does.
#include "playback_preview.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "json/writer.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::set<std::string> modes;

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}
bool mode(const char* name) {
  return modes.count(name) != 0;
}

std::mutex out_mutex;
FILE* log_file = nullptr;
std::mutex log_mutex;

// The job being worked on and whether it was asked to stop.
std::mutex job_mutex;
std::string current_job;
std::atomic<bool> cancel_requested{false};
// Its standard input was closed on purpose (stop-reading-on-job).
std::atomic<bool> input_closed{false};

// The file whose probe waits for a job to be answered with an over-long line
// (overlong-probe-answer).
std::mutex overlong_probe_mutex;
std::string overlong_probe;

void send_late_reports(const std::string& job_id);

void send(std::string_view type, json data) {
  const bool job_outcome =
      type == "job_completed" || type == "job_failed" || type == "job_cancelled";
  if (job_outcome || type == "benchmark_completed" || type == "benchmark_failed" ||
      type == "benchmark_cancelled") {
    // Done before the outcome is written: the next request may follow it at once.
    std::lock_guard lock(job_mutex);
    current_job.clear();
  }
  const std::string job_id = data.is_object() ? data.value("job_id", "") : "";
  std::string line = brivane::json::dump(json{{"type", type}, {"data", std::move(data)}});
  line.push_back('\n');
  {
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (job_outcome && mode("late-reports")) send_late_reports(job_id);
}

// Reports on a job that has ended, as an engine might write them after its outcome.
void send_late_reports(const std::string& job_id) {
  const std::string jpeg = "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAP//////////";
  send("stage_started", {{"job_id", job_id},
                         {"stage_kind", "upscale"},
                         {"stage_index", 0},
                         {"model_id", "stand-in-late"}});
  send("progress", {{"job_id", job_id},
                    {"percentage", 40.0},
                    {"unit", "tiles"},
                    {"completed_tiles", 2},
                    {"total_tiles", 5},
                    {"elapsed_seconds", 1.0},
                    {"estimated_remaining_seconds", 90.0}});
  send("tile_update", {{"job_id", job_id},
                       {"phase", "completed"},
                       {"completed_tiles", 2},
                       {"total_tiles", 5},
                       {"jpeg_base64", jpeg}});
  send("live_preview_frame",
       {{"job_id", job_id}, {"preview_kind", "video"}, {"jpeg_base64", jpeg}});
  send("video_memory", {{"job_id", job_id},
                        {"gpu_sample_available", true},
                        {"device_free_memory", 7},
                        {"device_allocated_memory", 7},
                        {"system_ram_available", 7}});
  send("video_frame_started", {{"job_id", job_id}, {"frame_index", 3}, {"total_frames", 9}});
  send("video_tile_progress", {{"job_id", job_id},
                               {"frame_index", 3},
                               {"completed_tiles", 1},
                               {"total_tiles", 4},
                               {"total_frames", 9},
                               {"estimated_remaining_seconds", 90.0}});
  send("video_frame_completed", {{"job_id", job_id},
                                 {"frames_processed", 4},
                                 {"total_frames", 9},
                                 {"elapsed_seconds", 2.0},
                                 {"estimated_remaining_seconds", 90.0},
                                 {"jpeg_base64", jpeg}});
  send("video_stage_progress", {{"job_id", job_id},
                                {"stage", "encoding"},
                                {"frames_processed", 4},
                                {"total_frames", 9},
                                {"completed", 1},
                                {"total", 3}});
  send("stage_completed", {{"job_id", job_id}, {"stage_kind", "upscale"}});
  send("warning", {{"message", "stand-in: late reports were written"}});
}

// A line written as it is, for lines the writer would not produce; `type` is the message's.
void send_raw(std::string line, std::string_view type = {}) {
  if (type == "job_completed" || type == "benchmark_completed") {
    std::lock_guard lock(job_mutex);
    current_job.clear();
  }
  line.push_back('\n');
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// True the first time for this marker file (which it then creates), or always without one.
bool first_time() {
  const char* marker = std::getenv("BRIVANE_FAKE_ENGINE_ONCE");
  if (!marker) return true;
  const int fd = ::open(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void log_line(const std::string& text) {
  if (!log_file) return;
  std::lock_guard lock(log_mutex);
  std::fprintf(log_file, "%s\n", text.c_str());
  std::fflush(log_file);
}

[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

[[noreturn]] void stall() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

json engine_info() {
  return {
      {"protocol_version", mode("incompatible-protocol") ? 3 : 1},
      {"minimum_protocol_version", mode("incompatible-protocol") ? 2 : 1},
      {"engine_id", mode("wrong-identity") ? "brivane.other-engine" : "brivane.pytorch-spandrel"},
      {"engine_version", "0.0.0-stand-in"},
      {"features", {"image_edit", "face_aware"}},
      {"model_formats", {"pth", "safetensors"}},
      {"video_engines", json::array()}};
}

json capabilities_info() {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t total = page * static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES));
  const uint64_t available = page * static_cast<uint64_t>(sysconf(_SC_AVPHYS_PAGES));
  // The first-run device choice expects the one CPU unless a test asks for more.
  std::vector<std::string> ids = {"cpu"};
  if (const char* list = std::getenv("BRIVANE_FAKE_ENGINE_DEVICES")) ids = split_list(list);
  json devices = json::array();
  for (const auto& id : ids) {
    const bool cpu = id == "cpu";
    devices.push_back({{"id", id},
                       {"type", cpu ? "cpu" : "cuda"},
                       {"name", cpu ? "CPU \u00b7 stand-in engine" : "GPU \u00b7 stand-in engine"},
                       {"total_memory", total},
                       {"free_memory", available},
                       {"supports_fp16", !cpu},
                       {"is_integrated", false},
                       {"recommended_tile_sizes", {128, 256, 512}},
                       {"neural_engine", false}});
  }
  return {
      {"system_ram_total", total},
      {"system_ram_available", available},
      {"system_memory_pressure_percent",
       total ? 100.0 * double(total - available) / double(total) : 0.0},
      {"system_memory_pressure_level", "normal"},
      {"system_compressed_memory", 0},
      {"system_swap_total", 0},
      {"system_swap_used", 0},
      {"devices", devices},
      {"media", {{"system_codecs", nullptr}, {"external_ffmpeg", {{"detected", json::array()}}}}}};
}

std::string text_member(const json& data, const char* name) {
  auto it = data.find(name);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint64_t count_member(const json& data, const char* name, uint64_t fallback) {
  auto it = data.find(name);
  return it != data.end() && it->is_number_unsigned() ? it->get<uint64_t>() : fallback;
}

// A decoded image with 1 to 4 channels.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<unsigned char> pixels;
};

bool load_image(const std::string& path, Image& image, std::string& error) {
  unsigned char* data = stbi_load(path.c_str(), &image.width, &image.height, &image.channels, 0);
  if (!data) {
    error = std::string("could not decode ") + path + ": " + stbi_failure_reason();
    return false;
  }
  image.pixels.assign(data,
                      data + size_t(image.width) * size_t(image.height) * size_t(image.channels));
  stbi_image_free(data);
  return true;
}

Image resized(const Image& source, int width, int height) {
  Image out{width, height, source.channels, {}};
  out.pixels.resize(size_t(width) * size_t(height) * size_t(source.channels));
  stbir_resize_uint8(source.pixels.data(), source.width, source.height, 0, out.pixels.data(), width,
                     height, 0, source.channels);
  return out;
}

Image crop(const Image& source, int x, int y, int width, int height) {
  Image out{width, height, source.channels, {}};
  const size_t row = size_t(width) * size_t(source.channels);
  out.pixels.resize(row * size_t(height));
  for (int r = 0; r < height; ++r) {
    const unsigned char* from =
        source.pixels.data() +
        (size_t(y + r) * size_t(source.width) + size_t(x)) * size_t(source.channels);
    std::copy(from, from + row, out.pixels.data() + size_t(r) * row);
  }
  return out;
}

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), size_t(size));
}

std::string jpeg_base64(const Image& image) {
  std::string bytes;
  stbi_write_jpg_to_func(append_bytes, &bytes, image.width, image.height, image.channels,
                         image.pixels.data(), 80);
  return brivane::base64_encode(bytes);
}

// The image fitted into a square of `max_dimension`, as a base64 JPEG.
std::string preview_of(const Image& image, uint64_t max_dimension) {
  const double longest = std::max(image.width, image.height);
  if (max_dimension == 0 || longest <= double(max_dimension)) return jpeg_base64(image);
  const double f = double(max_dimension) / longest;
  return jpeg_base64(
      resized(image, std::max(1, int(image.width * f)), std::max(1, int(image.height * f))));
}

// Encoded in memory, then written with the write and the close checked: a full disk fails the
// job instead of leaving an empty output reported as completed. `error` names `output`.
bool write_image(const fs::path& path, const Image& image, const std::string& output,
                 std::string& error) {
  std::string extension = path.extension().string();
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string bytes;
  int encoded = 0;
  if (extension == ".png") {
    encoded =
        stbi_write_png_to_func(append_bytes, &bytes, image.width, image.height, image.channels,
                               image.pixels.data(), image.width * image.channels);
  } else if (extension == ".jpg" || extension == ".jpeg") {
    encoded = stbi_write_jpg_to_func(append_bytes, &bytes, image.width, image.height,
                                     image.channels, image.pixels.data(), 92);
  } else if (extension == ".bmp") {
    encoded = stbi_write_bmp_to_func(append_bytes, &bytes, image.width, image.height,
                                     image.channels, image.pixels.data());
  } else {
    error = "the stand-in engine cannot write " + extension + " files";
    return false;
  }
  if (!encoded) {
    error = "could not write " + output + ": the image could not be encoded";
    return false;
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    error = "could not write " + output + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int write_errno = errno;
  // The close flushes what stdio still holds, so it reports a full disk as often as the write.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    error = "could not write " + output + ": " + std::strerror(written ? errno : write_errno);
    return false;
  }
  return true;
}

bool is_video_path(const std::string& path) {
  static const std::set<std::string> kVideo = {".mp4", ".mkv", ".mov",  ".webm", ".avi", ".m4v",
                                               ".wmv", ".mpg", ".mpeg", ".ts",   ".flv"};
  std::string extension = fs::path(path).extension().string();
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  return kVideo.count(extension) != 0;
}

// BRIVANE_FAKE_ENGINE_TILE_DELAY_MS: the pause after each tile of a job and each step of an edit.
int tile_delay_ms() {
  const char* v = std::getenv("BRIVANE_FAKE_ENGINE_TILE_DELAY_MS");
  return v ? std::atoi(v) : 0;
}

void run_image_job(const json& data) {
  const auto start = std::chrono::steady_clock::now();
  const std::string job_id = text_member(data, "job_id");
  const std::string input = text_member(data, "image_path");
  const std::string output = text_member(data, "output_path");
  send("job_started", {{"job_id", job_id}});
  if (const char* gate = std::getenv("BRIVANE_FAKE_ENGINE_START_GATE")) {
    std::error_code ec;
    while (!fs::exists(gate, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (mode("video-reports")) {
    send("video_frame_completed", {{"job_id", job_id},
                                   {"frames_processed", 1},
                                   {"total_frames", 2},
                                   {"elapsed_seconds", 0.5},
                                   {"estimated_remaining_seconds", 0.5}});
    send("video_stage_progress", {{"job_id", job_id},
                                  {"stage", "encoding"},
                                  {"frames_processed", 1},
                                  {"total_frames", 2},
                                  {"completed", 1},
                                  {"total", 2}});
  }
  if (mode("unnamed-job-started")) {
    send("job_started", json::object());
    // Tells a test that the start before it has been read.
    send("warning", {{"message", "stand-in: a job_started without job_id was written"}});
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode("overlong-probe-answer")) {
    // The probe's answer comes while this job is in hand, once the probe has been asked for.
    std::string path;
    while (path.empty()) {
      {
        std::lock_guard lock(overlong_probe_mutex);
        path = std::exchange(overlong_probe, std::string());
      }
      if (path.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    send("media_info", {{"media_path", path},
                        {"media_kind", "image"},
                        {"width", 16},
                        {"height", 12},
                        {"frame_count", 1},
                        {"jpeg_base64", std::string((std::size_t{64} << 20) + 4096, 'A')}});
  }

  Image source;
  std::string error;
  if (!load_image(input, source, error)) {
    send("job_failed", {{"job_id", job_id}, {"error_message", error}});
    return;
  }
  const int scale =
      int(std::max<uint64_t>(1, std::min<uint64_t>(count_member(data, "output_scale", 1), 16)));
  const int tile = int(std::clamp<uint64_t>(count_member(data, "tile_size", 256), 16, 4096));
  const bool previews = data.value("preview_enabled", true);
  const int delay_ms = tile_delay_ms();

  json stages =
      data.contains("stages") && data["stages"].is_array() ? data["stages"] : json::array();
  if (stages.empty()) stages.push_back({{"kind", "upscale"}, {"model_id", ""}});
  const Image upscaled = resized(source, source.width * scale, source.height * scale);
  const int columns = (source.width + tile - 1) / tile;
  const int rows = (source.height + tile - 1) / tile;
  const uint64_t total = uint64_t(columns) * uint64_t(rows) * stages.size();
  uint64_t completed = 0;

  for (size_t s = 0; s < stages.size(); ++s) {
    const std::string kind = text_member(stages[s], "kind");
    send("stage_started", {{"job_id", job_id},
                           {"stage_kind", kind},
                           {"stage_index", s},
                           {"stage_count", stages.size()},
                           {"model_id", text_member(stages[s], "model_id")}});
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        if (cancel_requested) {
          if (mode("ignore-cancel")) stall();
          send("job_cancelled", {{"job_id", job_id}});
          return;
        }
        const int x = c * tile * scale;
        const int y = r * tile * scale;
        const int w = std::min(tile * scale, upscaled.width - x);
        const int h = std::min(tile * scale, upscaled.height - y);
        json geometry = {{"job_id", job_id},
                         {"stage_index", s},
                         {"output_x", x},
                         {"output_y", y},
                         {"output_width", w},
                         {"output_height", h},
                         {"image_width", upscaled.width},
                         {"image_height", upscaled.height},
                         {"active_tile_size", tile},
                         {"total_tiles", total}};
        json started = geometry;
        started["phase"] = "started";
        started["completed_tiles"] = completed;
        send("tile_update", started);
        ++completed;
        json done = geometry;
        done["phase"] = "completed";
        done["completed_tiles"] = completed;
        if (previews) done["jpeg_base64"] = jpeg_base64(crop(upscaled, x, y, w, h));
        send("tile_update", done);
        const double elapsed = seconds_since(start);
        const double remaining = elapsed / double(completed) * double(total - completed);
        send("progress", {{"job_id", job_id},
                          {"percentage", 100.0 * double(completed) / double(total)},
                          {"unit", "tiles"},
                          {"detail", ""},
                          {"completed_tiles", completed},
                          {"total_tiles", total},
                          {"elapsed_seconds", elapsed},
                          {"estimated_remaining_seconds", remaining},
                          {"active_tile_size", tile}});
        if (mode("crash-mid-job")) leave(1);
        if (mode("cut-by-kill")) {
          const std::string line =
              brivane::json::dump(json{{"type", "job_completed"},
                                       {"data",
                                        {{"job_id", job_id},
                                         {"output_path", output},
                                         {"padding", std::string(300000, 'x')}}}});
          {
            std::lock_guard lock(out_mutex);
            std::fwrite(line.data(), 1, 200000, stdout);
            std::fflush(stdout);
          }
          ::kill(::getpid(), SIGKILL);
          stall();
        }
        if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      }
    }
    send("stage_completed", {{"job_id", job_id}, {"stage_kind", kind}});
  }

  if (const char* gate = std::getenv("BRIVANE_FAKE_ENGINE_JOB_GATE")) {
    std::error_code ec;
    while (!fs::exists(gate, ec)) {
      if (cancel_requested) {
        send("job_cancelled", {{"job_id", job_id}});
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (mode("complete-on-cancel")) {
    while (!cancel_requested) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Written beside the output first, so a half-written file never carries the output's name.
  const std::string scratch = text_member(data, "output_temporary_directory");
  const fs::path temporary =
      (scratch.empty() ? fs::path(output).parent_path() : fs::path(scratch)) /
      (".partial-" + fs::path(output).filename().string());
  if (!write_image(temporary, upscaled, output, error)) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    send("job_failed", {{"job_id", job_id}, {"error_message", error}});
    return;
  }
  std::error_code ec;
  fs::rename(temporary, output, ec);
  if (ec) {
    fs::remove(temporary, ec);
    send("job_failed",
         {{"job_id", job_id}, {"error_message", "could not place the output: " + ec.message()}});
    return;
  }
  if (mode("pin-scratch-file") && !scratch.empty()) {
    // A file the host cannot delete, as an open handle makes one on Windows.
    const fs::path pinned = fs::path(scratch) / "pinned";
    if (FILE* file = std::fopen(pinned.c_str(), "wb")) std::fclose(file);
    const std::vector<std::string> args = {"chattr", "+i", pinned.string()};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "chattr", nullptr, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  const double elapsed = seconds_since(start);
  json outcome = {{"job_id", job_id},
                  {"output_path", output},
                  {"elapsed_seconds", elapsed},
                  {"inference_seconds", elapsed}};
  if (mode("omit-job-id")) outcome.erase("job_id");
  if (mode("last-words")) {
    // The outcome behind a flood, in one write, and the exit right after it.
    const char* lines = std::getenv("BRIVANE_FAKE_ENGINE_FLOOD_LINES");
    const long count = lines ? std::atol(lines) : 3000;
    std::string text;
    for (long i = 1; i <= count; ++i) {
      text += brivane::json::dump(json{{"type", "progress"},
                                       {"data",
                                        {{"job_id", job_id},
                                         {"percentage", 100.0},
                                         {"completed_tiles", total},
                                         {"total_tiles", total},
                                         {"unit", "tiles"}}}});
      text.push_back('\n');
    }
    text += brivane::json::dump(json{{"type", "job_completed"}, {"data", outcome}});
    send_raw(std::move(text), "job_completed");
    leave(0);
  }
  if (mode("overlong-outcome") && first_time()) {
    outcome["padding"] = std::string((std::size_t{64} << 20) + 1024, 'x');
  } else if (mode("outcome-not-utf8") && first_time()) {
    std::string line = brivane::json::dump(json{{"type", "job_completed"}, {"data", outcome}});
    line.insert(line.size() - 1, ",\"note\":\"\xff\"");
    send_raw(std::move(line), "job_completed");
    return;
  }
  send("job_completed", outcome);
  if (input_closed) leave(0);
  if (mode("complete-on-cancel")) {
    send("job_cancelled", {{"job_id", job_id}});
    send("warning", {{"message", "stand-in: the cancel was answered after completing"}});
  }
  if (mode("late-outcome")) {
    send("job_failed", {{"job_id", job_id}, {"error_message", "stand-in: a late failure"}});
    send("job_cancelled", {{"job_id", job_id}});
    send("warning", {{"message", "stand-in: late outcomes were written"}});
  }
  if (mode("late-job-started")) {
    send("job_started", {{"job_id", job_id}});
    send("warning", {{"message", "stand-in: a late job_started was written"}});
  }
}

bool starts_with_png_signature(const fs::path& path) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  unsigned char head[8] = {};
  const bool read = std::fread(head, 1, sizeof head, file) == sizeof head;
  std::fclose(file);
  return read && std::memcmp(head, kSignature, sizeof head) == 0;
}

// The last non-empty line of a file, for a failure message.
std::string last_line_of(const fs::path& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return {};
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const size_t lf = text.rfind('\n');
  return lf == std::string::npos ? text : text.substr(lf + 1);
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was stopped by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

// Runs the editing runtime as
//   RUNTIME --model-dir BUNDLE --model MODEL_ID --device DEVICE --input IMAGE --output FILE
//           --prompt PROMPT --max-dimension N --steps N --seed N
// with FILE inside the job's scratch folder, its standard error kept in a file there. Each
// "step I/N" line on its standard output becomes a progress message; the PNG it leaves is then
// moved to `output_path`.
void run_edit_job(const json& data) {
  const auto start = std::chrono::steady_clock::now();
  const std::string job_id = text_member(data, "job_id");
  const std::string output = text_member(data, "output_path");
  const auto failed = [&](const std::string& message) {
    send("job_failed", {{"job_id", job_id}, {"error_message", message}});
  };
  send("job_started", {{"job_id", job_id}});
  send("stage_started", {{"job_id", job_id},
                         {"stage_kind", "edit"},
                         {"stage_index", 0},
                         {"stage_count", 1},
                         {"model_id", text_member(data, "model_id")}});

  const std::string scratch_text = text_member(data, "output_temporary_directory");
  const fs::path scratch =
      scratch_text.empty() ? fs::path(output).parent_path() : fs::path(scratch_text);
  const fs::path temporary = scratch / (".partial-" + fs::path(output).filename().string());
  const fs::path errors = scratch / ".edit-runtime-stderr";
  const std::string runtime = text_member(data, "runtime_path");
  const std::vector<std::string> args = {runtime,
                                         "--model-dir",
                                         text_member(data, "bundle_dir"),
                                         "--model",
                                         text_member(data, "model_id"),
                                         "--device",
                                         text_member(data, "device"),
                                         "--input",
                                         text_member(data, "image_path"),
                                         "--output",
                                         temporary.string(),
                                         "--prompt",
                                         text_member(data, "prompt"),
                                         "--max-dimension",
                                         std::to_string(count_member(data, "max_dimension", 512)),
                                         "--steps",
                                         std::to_string(count_member(data, "steps", 1)),
                                         "--seed",
                                         std::to_string(count_member(data, "seed", 0))};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return failed(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, runtime.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    return failed("could not start the editing runtime " + runtime + ": " + std::strerror(spawned));
  }

  // The runtime's progress, read until it closes its output.
  FILE* lines = ::fdopen(out_pipe[0], "r");
  char line[512];
  bool cancelled = false;
  while (lines && std::fgets(line, sizeof line, lines)) {
    if (cancel_requested) {
      cancelled = true;
      ::kill(pid, SIGKILL);
      break;
    }
    unsigned long done = 0, total = 0;
    if (std::sscanf(line, "step %lu/%lu", &done, &total) != 2 || total == 0) continue;
    const double elapsed = seconds_since(start);
    send("progress", {{"job_id", job_id},
                      {"percentage", 100.0 * double(done) / double(total)},
                      {"unit", "steps"},
                      {"detail", ""},
                      {"completed_tiles", done},
                      {"total_tiles", total},
                      {"elapsed_seconds", elapsed},
                      {"estimated_remaining_seconds",
                       done ? elapsed / double(done) * double(total - done) : 0.0}});
    if (const int delay_ms = tile_delay_ms(); delay_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  }
  if (lines) std::fclose(lines);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::error_code ignored;
  if (cancelled || cancel_requested) {
    fs::remove(temporary, ignored);
    send("job_cancelled", {{"job_id", job_id}});
    return;
  }
  if (!starts_with_png_signature(temporary)) {
    std::string message = "the editing runtime " + exit_text(status) + " without writing a PNG";
    if (const std::string detail = last_line_of(errors); !detail.empty()) message += ": " + detail;
    fs::remove(temporary, ignored);
    return failed(message);
  }
  std::error_code ec;
  fs::rename(temporary, output, ec);
  if (ec) {
    fs::remove(temporary, ignored);
    return failed("could not place the output: " + ec.message());
  }
  send("stage_completed", {{"job_id", job_id}, {"stage_kind", "edit"}});
  const double elapsed = seconds_since(start);
  send("job_completed", {{"job_id", job_id},
                         {"output_path", output},
                         {"elapsed_seconds", elapsed},
                         {"inference_seconds", elapsed}});
}

// --- Modes for the exit supervision's cases ---

bool is_fault_file(const std::string& path) {
  const char* files = std::getenv("BRIVANE_FAKE_ENGINE_FAULT_FILE");
  if (!files) return false;
  const auto names = split_list(files);
  return std::find(names.begin(), names.end(), fs::path(path).filename().string()) != names.end();
}

// A probe answered late, on a thread of its own, while the engine goes on with what follows.
bool answers_late(const json& data) {
  const char* late = std::getenv("BRIVANE_FAKE_ENGINE_LATE_FILE");
  if (!mode("late-probe") || !late) return false;
  const auto names = split_list(late);
  return std::find(names.begin(), names.end(),
                   fs::path(text_member(data, "media_path")).filename().string()) != names.end();
}

std::chrono::milliseconds late_delay() {
  const char* ms = std::getenv("BRIVANE_FAKE_ENGINE_LATE_MS");
  return std::chrono::milliseconds(ms ? std::atol(ms) : 2000);
}

void probe_media(const json& data);

// Whether this program runs from below `folder` (always when there is none).
bool runs_below(const char* folder) {
  if (!folder) return true;
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  return !ec && self.starts_with(std::string(folder) + "/");
}

void probe_late(const json& data) {
  std::thread([data] {
    std::this_thread::sleep_for(late_delay());
    probe_media(data);
  }).detach();
}

// --- End of the modes for the exit supervision's cases ---

void probe_media(const json& data) {
  const std::string path = text_member(data, "media_path");
  if (const char* gate = std::getenv("BRIVANE_FAKE_ENGINE_PROBE_GATE")) {
    std::error_code ec;
    while (!fs::exists(gate, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (is_fault_file(path)) {
    if (mode("crash-on-probe")) leave(139);
    if (mode("probe-lone-surrogate")) {
      // What a writer makes of a file name byte that is not UTF-8.
      send_raw(R"({"data":{"error_message":"cannot decode \udcff","media_path":)" +
               brivane::json::dump(json(path)) + R"(},"type":"media_probe_failed"})");
      return;
    }
  }
  if (is_video_path(path)) {
    send("media_probe_failed",
         {{"media_path", path}, {"error_message", "the stand-in engine does not read videos"}});
    return;
  }
  Image image;
  std::string error;
  if (!load_image(path, image, error)) {
    send("media_probe_failed", {{"media_path", path}, {"error_message", error}});
    return;
  }
  send("media_info", {{"media_path", path},
                      {"media_kind", "image"},
                      {"width", image.width},
                      {"height", image.height},
                      {"frame_count", 1},
                      {"fps", 0.0},
                      {"duration_seconds", 0.0},
                      {"jpeg_base64", preview_of(image, count_member(data, "max_dimension", 2048))},
                      {"hdr_format", ""},
                      {"audio_warning", ""}});
}

void render_preview(const json& data) {
  const std::string path = text_member(data, "image_path");
  Image image;
  std::string error;
  if (!load_image(path, image, error)) {
    send("preview_failed", {{"image_path", path}, {"error_message", error}});
    return;
  }
  send("preview_ready",
       {{"image_path", path},
        {"jpeg_base64", preview_of(image, count_member(data, "max_dimension", 2048))}});
}

json benchmark_scene(const std::string& device, const std::string& id, double median_ms,
                     bool encode) {
  json scene = {{"scene_id", id},
                {"purpose", "stand-in scene"},
                {"input_width", 64},
                {"input_height", 48},
                {"output_width", 256},
                {"output_height", 192},
                {"iterations", 3},
                {"median_ms", median_ms},
                {"p05_ms", median_ms - 0.5},
                {"p95_ms", median_ms + 1.25},
                {"cv_percent", 2.5},
                {"megapixels_per_second", 1.5},
                {"preview",
                 {{"scene_id", id},
                  {"device", device},
                  {"output_data_url", "data:image/jpeg;base64,/9j/"},
                  {"input_data_url", "data:image/jpeg;base64,/9j/"}}}};
  if (encode) scene["encode_ms"] = 4.0;
  return scene;
}

json benchmark_result(const json& request) {
  json devices = json::array();
  const json capabilities = capabilities_info();
  for (const json& device : capabilities["devices"]) {
    const std::string id = device["id"];
    devices.push_back({{"device", id},
                       {"device_type", device["type"]},
                       {"device_name", device["name"]},
                       {"thermal_state", "nominal"},
                       {"warmup_iterations", 1},
                       {"peak_memory_bytes", 1048576},
                       {"peak_device_memory_bytes", nullptr},
                       {"stable", true},
                       {"cv_percent", 2.5},
                       {"score", 1.5},
                       {"scenes",
                        {benchmark_scene(id, "s1-classroom", 12.0, false),
                         benchmark_scene(id, "s2-gallery", 20.5, false),
                         benchmark_scene(id, "s3-gallery-encode", 22.0, true)}}});
  }
  json result = {{"workload_version", "brivane-benchmark-v2"},
                 {"backend", "stand-in"},
                 {"device", text_member(request, "device")},
                 {"model_id", text_member(request, "model_id")},
                 {"model_name", text_member(request, "model_name")},
                 {"scale", 4},
                 {"input_width", 64},
                 {"input_height", 48},
                 {"warmup_count", 1},
                 {"measured_frame_count", 3},
                 {"median_inference_ms", 20.5},
                 {"p95_inference_ms", 23.25},
                 {"end_to_end_fps", 48.0},
                 {"processed_megapixels_per_second", 1.5},
                 {"total_elapsed_seconds", 0.25},
                 {"peak_memory_bytes", 1048576},
                 {"score", 1.5},
                 {"device_results", devices},
                 {"cpu_score", 1.5},
                 {"stable", true},
                 {"cv_percent", 2.5},
                 {"result_elapsed_seconds", 0.25},
                 {"thermal_state", "nominal"}};
  if (mode("benchmark-missing-field")) result.erase("backend");
  return result;
}

// Started, one progress report a scene, then the result; a cancel is honoured between scenes.
void run_benchmark(const json& data) {
  const std::string job_id = text_member(data, "job_id");
  send("benchmark_started", {{"job_id", job_id},
                             {"workload_version", "brivane-benchmark-v2"},
                             {"warmup_count", 1},
                             {"measured_frame_count", 3}});
  for (int scene = 1; scene <= 3; ++scene) {
    if (cancel_requested) {
      send("benchmark_cancelled", {{"job_id", job_id}});
      return;
    }
    send("benchmark_progress", {{"job_id", job_id},
                                {"percentage", 100.0 * scene / 3.0},
                                {"stage", "scene " + std::to_string(scene)},
                                {"completed_frames", scene},
                                {"total_frames", 3}});
  }
  json completed = {{"job_id", job_id}, {"result", benchmark_result(data)}};
  if (mode("omit-job-id")) completed.erase("job_id");
  if (mode("deep-result")) {
    // Written by hand: the nesting is the point, and the writer need not agree to it.
    std::string data = brivane::json::dump(completed);
    data.insert(data.size() - 1, ",\"nested\":" + std::string(200, '[') + std::string(200, ']'));
    send_raw("{\"type\":\"benchmark_completed\",\"data\":" + data + "}", "benchmark_completed");
    return;
  }
  send("benchmark_completed", completed);
}

// Work runs on its own thread, one request at a time, so that cancel and shutdown are read
// while a job runs.
std::mutex work_mutex;
std::condition_variable work_ready;
std::deque<json> work;

// The requests that hand the engine a job or a benchmark run, one of which it works on at a
// time.
bool is_work_request(const std::string& type) {
  return type == "job_request" || type == "edit_job_request" || type == "video_job_request" ||
         type == "benchmark_request";
}

void work_loop() {
  for (;;) {
    json request;
    {
      std::unique_lock lock(work_mutex);
      work_ready.wait(lock, [] { return !work.empty(); });
      request = std::move(work.front());
      work.pop_front();
    }
    const std::string type = request.value("type", "");
    const json data = request.contains("data") ? request["data"] : json::object();
    if (type == "job_request" || type == "edit_job_request") {
      if (mode("crash-on-job") || (mode("crash-on-first-job") && first_time())) leave(1);
      {
        std::lock_guard lock(job_mutex);
        current_job = text_member(data, "job_id");
        cancel_requested = false;
      }
      if (type == "edit_job_request") {
        run_edit_job(data);
      } else {
        run_image_job(data);
      }
      std::lock_guard lock(job_mutex);
      current_job.clear();
    } else if (type == "video_job_request") {
      send("job_failed", {{"job_id", text_member(data, "job_id")},
                          {"error_message", "the stand-in engine does not process videos"}});
    } else if (type == "benchmark_request") {
      {
        std::lock_guard lock(job_mutex);
        current_job = text_member(data, "job_id");
        cancel_requested = false;
      }
      run_benchmark(data);
      std::lock_guard lock(job_mutex);
      current_job.clear();
    } else if (type == "media_probe_request") {
      if (answers_late(data)) {
        probe_late(data);
      } else {
        probe_media(data);
        if (mode("crash-after-probe") && is_fault_file(text_member(data, "media_path"))) leave(1);
      }
    } else if (type == "preview_request") {
      render_preview(data);
    }
  }
}

void flood() {
  send("worker_ready", json::object());
  const char* lines = std::getenv("BRIVANE_FAKE_ENGINE_FLOOD_LINES");
  const long count = lines ? std::atol(lines) : 100000;
  const char* kind = std::getenv("BRIVANE_FAKE_ENGINE_FLOOD_KIND");
  const bool status = kind && std::string_view(kind) == "status";
  for (long i = 1; i <= count; ++i) {
    if (status) {
      send("engine_status", {{"job_id", "flood"},
                             {"message", "Working on tile " + std::to_string(i)},
                             {"device_free_memory", 8589934592},
                             {"elapsed_seconds", 1.5}});
      continue;
    }
    send("progress", {{"job_id", "flood"},
                      {"percentage", 100.0 * double(i) / double(count)},
                      {"completed_tiles", i},
                      {"total_tiles", count},
                      {"unit", "tiles"},
                      {"elapsed_seconds", 1.5},
                      {"estimated_remaining_seconds", 3.25}});
  }
  leave(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--video-playback-preview")
    return run_playback_preview(argc, argv);
  if (const char* list = std::getenv("BRIVANE_FAKE_ENGINE_MODE"))
    for (auto& item : split_list(list)) modes.insert(std::move(item));
  if (const char* path = std::getenv("BRIVANE_FAKE_ENGINE_LOG")) log_file = std::fopen(path, "a");
  log_line("started " + std::to_string(getpid()) + " " +
           std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count()));

  if (mode("stderr-flood")) {
    std::string noise;
    for (int i = 0; i < 5000; ++i) noise.push_back(char('a' + i % 26));
    std::fprintf(stderr, "%s\n", noise.c_str());
    std::fflush(stderr);
  }
  if (mode("crash-at-start")) leave(3);
  if (mode("orphan-child") || mode("orphan-session")) {
    // A child that keeps the standard output and error open after this process has gone.
    const pid_t orphan = ::fork();
    if (orphan == 0) {
      if (mode("orphan-session")) ::setsid();
      ::close(0);
      std::this_thread::sleep_for(std::chrono::seconds(600));
      std::_Exit(0);
    }
    log_line("orphan " + std::to_string(orphan));
  }
  if (mode("flood")) flood();
  if (mode("early-engine-info")) send("engine_info", engine_info());
  send("worker_ready", json::object());
  if (mode("ready-twice")) send("worker_ready", json::object());
  if (mode("text-flood")) {
    const char* lines = std::getenv("BRIVANE_FAKE_ENGINE_FLOOD_LINES");
    const long count = lines ? std::atol(lines) : 100000;
    for (long i = 1; i <= count; ++i) send_raw("not a protocol line " + std::to_string(i));
  }
  if (mode("invalid-line") || mode("invalid-utf8")) {
    std::lock_guard lock(out_mutex);
    std::fputs(mode("invalid-line") ? "this is not a protocol line\n" : "{\"type\":\"\xff\"}\n",
               stdout);
    std::fflush(stdout);
  }
  std::thread(work_loop).detach();

  std::string line;
  while (std::getline(std::cin, line)) {
    log_line(line);
    if (mode("hang")) continue;
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) continue;
    const std::string type = request.value("type", "");
    const json data = request.contains("data") ? request["data"] : json::object();
    if (type == "handshake_request") {
      if (mode("late-handshake") && runs_below(std::getenv("BRIVANE_FAKE_ENGINE_LATE_BELOW")))
        std::this_thread::sleep_for(late_delay());
      if (mode("refuse-handshake")) {
        send("protocol_error", {{"message", "the stand-in engine refuses this handshake"}});
      } else {
        send("engine_info", engine_info());
        if (mode("crash-after-handshake")) leave(1);
      }
    } else if (type == "capabilities_request") {
      // Closed before the answer, so a request sent after the answer is read meets a closed pipe.
      const bool close_input = mode("close-input") && first_time();
      if (close_input) ::close(0);
      if (mode("capabilities-unanswered")) {
        // Nothing: the program must not wait for this answer for ever.
      } else if (mode("capabilities-lone-surrogate")) {
        // What a writer makes of a path byte that is not UTF-8.
        std::string line =
            brivane::json::dump(json{{"type", "capabilities_info"}, {"data", capabilities_info()}});
        const std::string detected = R"("detected":[])";
        line.replace(line.find(detected), detected.size(),
                     R"("detected":[{"path":"/opt/ffmpeg-\udcff/ffmpeg","version":"6.1"}])");
        send_raw(std::move(line));
      } else {
        send("capabilities_info", capabilities_info());
      }
      if (mode("crash-after-ready")) leave(1);
      if (close_input) stall();
    } else if (type == "cancel_request") {
      std::lock_guard lock(job_mutex);
      if (!current_job.empty() && text_member(data, "job_id") == current_job)
        cancel_requested = true;
    } else if (type == "media_probe_request" && mode("overlong-probe-answer") &&
               std::getenv("BRIVANE_FAKE_ENGINE_FAULT_FILE") &&
               fs::path(text_member(data, "media_path")).filename() ==
                   std::getenv("BRIVANE_FAKE_ENGINE_FAULT_FILE")) {
      // Answered by the next job, in the middle of its work.
      std::lock_guard lock(overlong_probe_mutex);
      overlong_probe = text_member(data, "media_path");
    } else if (type == "shutdown_request") {
      if (mode("ignore-shutdown")) continue;
      leave(mode("exit-after-handshake") ? 3 : 0);
    } else if (mode("ignore-jobs") && is_work_request(type)) {
      continue;
    } else if (mode("stop-reading-on-job") && is_work_request(type) && first_time()) {
      // Closed before the job is taken up, so whatever is sent after its outcome meets a closed
      // pipe; the job's thread ends the engine after the outcome.
      ::close(0);
      input_closed = true;
      {
        std::lock_guard lock(work_mutex);
        work.push_back(std::move(request));
        work_ready.notify_one();
      }
      stall();
    } else {
      if (is_work_request(type)) {
        std::scoped_lock lock(job_mutex, work_mutex);
        const bool waiting = std::any_of(work.begin(), work.end(), [](const json& r) {
          return is_work_request(r.value("type", ""));
        });
        if (!current_job.empty() || waiting) log_line("busy " + text_member(data, "job_id"));
      }
      std::lock_guard lock(work_mutex);
      work.push_back(std::move(request));
      work_ready.notify_one();
    }
  }
  // The end of the input is a shutdown too.
  if (mode("ignore-shutdown")) stall();
  leave(mode("exit-after-handshake") ? 3 : 0);
}
