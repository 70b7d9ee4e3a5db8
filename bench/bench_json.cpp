// Reading and writing a snapshot-shaped document of about 10 MB with our reader and writer,
// against nlohmann's parse and dump of the same text in the same run. The figures that count
// are the ratios printed at the end (ours / nlohmann; at most 1.0 is the target). The first pass
// of a process (the program run as a child that makes what the pass reads, then times one pass)
// is reported apart, against nlohmann's first pass and against the warm pass of the same work.
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "ratio_reporter.h"

namespace bench {
namespace json = brivane::json;

// The member order matters: make_snapshot fills this struct by position, so swapping two strings
// would compile and put the values under the wrong keys.
struct ModelFile {
  std::string role, filename;
  std::uint64_t size_bytes = 0;
  std::string sha256, download_url;
};
// The unnamed Tag argument only selects the overload for its type. The description ties each JSON
// key to a member pointer, and one description serves both reading and writing.
constexpr auto json_record(json::Tag<ModelFile>) {
  return json::record<ModelFile>("ModelFile", json::field("role", &ModelFile::role),
                                 json::field("filename", &ModelFile::filename),
                                 json::field("size_bytes", &ModelFile::size_bytes),
                                 json::field("sha256", &ModelFile::sha256),
                                 json::field("download_url", &ModelFile::download_url))
      .with_array_form();
}

struct CatalogModel {
  std::string model_id, name, display_name, architecture, filename;
  std::uint64_t size_bytes = 0;
  std::string sha256, download_url;
  std::uint32_t native_scale = 0;
  std::string stage;
  std::vector<std::string> purposes, fixes, content;
  std::string pair_with, support_tier, license_name, license_url;
  // Three states are possible: true, false and unknown. make_snapshot uses true and unknown, so
  // the document carries both.
  std::optional<bool> commercial_use_allowed;
  bool automated_download_allowed = false;
  double vram_factor = 0;
  std::optional<std::string> installed_path;
  bool installed = false;
};
constexpr auto json_record(json::Tag<CatalogModel>) {
  using M = CatalogModel;
  // A new member has to be added here as well, or it is neither written nor read. Of the two
  // optional members only installed_path is left out of the text when absent, and it is marked
  // defaulted so that a document without it can still be read.
  return json::record<M>(
             "CatalogModel", json::field("model_id", &M::model_id), json::field("name", &M::name),
             json::field("display_name", &M::display_name),
             json::field("architecture", &M::architecture), json::field("filename", &M::filename),
             json::field("size_bytes", &M::size_bytes), json::field("sha256", &M::sha256),
             json::field("download_url", &M::download_url),
             json::field("native_scale", &M::native_scale), json::field("stage", &M::stage),
             json::field("purposes", &M::purposes), json::field("fixes", &M::fixes),
             json::field("content", &M::content), json::field("pair_with", &M::pair_with),
             json::field("support_tier", &M::support_tier),
             json::field("license_name", &M::license_name),
             json::field("license_url", &M::license_url),
             json::field("commercial_use_allowed", &M::commercial_use_allowed),
             json::field("automated_download_allowed", &M::automated_download_allowed),
             json::field("vram_factor", &M::vram_factor),
             json::field("installed_path", &M::installed_path).defaulted().omit_when_absent(),
             json::field("installed", &M::installed).defaulted())
      .with_array_form();
}

struct CatalogVideoModel {
  std::string model_id, name, family;
  // Puts records inside a record inside a list, so the reader and writer are also measured on
  // nested descriptions.
  std::vector<ModelFile> files;
  std::uint32_t min_vram_gb = 0, temporal_window = 0;
  bool installed = false;
  // make_snapshot leaves this at 0, so the value does not equal the sum of the file sizes.
  std::uint64_t total_size_bytes = 0;
};
constexpr auto json_record(json::Tag<CatalogVideoModel>) {
  using M = CatalogVideoModel;
  return json::record<M>("CatalogVideoModel", json::field("model_id", &M::model_id),
                         json::field("name", &M::name), json::field("family", &M::family),
                         json::field("files", &M::files),
                         json::field("min_vram_gb", &M::min_vram_gb),
                         json::field("temporal_window", &M::temporal_window),
                         json::field("installed", &M::installed).defaulted(),
                         json::field("total_size_bytes", &M::total_size_bytes).defaulted())
      .with_array_form();
}

// The catalog is a small share of the text; it is here for its variety of field types rather than
// its size.
struct CatalogManifest {
  std::uint32_t schema_version = 0;
  std::string catalog_revision;
  std::vector<CatalogModel> models;
  std::vector<CatalogVideoModel> video_models;
};
constexpr auto json_record(json::Tag<CatalogManifest>) {
  using M = CatalogManifest;
  return json::record<M>("CatalogManifest", json::field("schema_version", &M::schema_version),
                         json::field("catalog_revision", &M::catalog_revision),
                         json::field("models", &M::models),
                         json::field("video_models", &M::video_models))
      .with_array_form();
}

struct MediaItem {
  std::string id, path, name, kind;
  std::uint32_t width = 0, height = 0;
  std::uint64_t frame_count = 0;
  double fps = 0, duration_seconds = 0;
  // preview_data_url is the one long string in the document. In nine items out of ten it stays
  // empty.
  std::string preview_data_url, probe_status, hdr_format, audio_warning, error;
  bool selected = false;
};
constexpr auto json_record(json::Tag<MediaItem>) {
  using M = MediaItem;
  return json::record<M>(
      "MediaItem", json::field("id", &M::id), json::field("path", &M::path),
      json::field("name", &M::name), json::field("kind", &M::kind), json::field("width", &M::width),
      json::field("height", &M::height), json::field("frame_count", &M::frame_count),
      json::field("fps", &M::fps), json::field("duration_seconds", &M::duration_seconds),
      json::field("preview_data_url", &M::preview_data_url),
      json::field("probe_status", &M::probe_status), json::field("hdr_format", &M::hdr_format),
      json::field("audio_warning", &M::audio_warning), json::field("error", &M::error),
      json::field("selected", &M::selected));
}

// Small records with many short strings and several doubles, the opposite of the media items with
// their long previews.
struct Job {
  std::string id, media_id, media_name, media_kind, status;
  double progress = 0;
  std::string output_path, error;
  std::int64_t created_at = 0;
  std::string work_key;
  double work_units = 0, elapsed_seconds = 0;
};
constexpr auto json_record(json::Tag<Job>) {
  return json::record<Job>(
      "Job", json::field("id", &Job::id), json::field("media_id", &Job::media_id),
      json::field("media_name", &Job::media_name), json::field("media_kind", &Job::media_kind),
      json::field("status", &Job::status), json::field("progress", &Job::progress),
      json::field("output_path", &Job::output_path), json::field("error", &Job::error),
      json::field("created_at", &Job::created_at), json::field("work_key", &Job::work_key),
      json::field("work_units", &Job::work_units),
      json::field("elapsed_seconds", &Job::elapsed_seconds));
}

// The root of the document. Between them its members cover plain fields, nested records, lists of
// records, a string map and a free-form value.
struct Snapshot {
  std::string app_version;
  std::uint32_t protocol_version = 0;
  CatalogManifest catalog;
  std::vector<MediaItem> media;
  std::vector<Job> jobs;
  std::map<std::string, std::string> preset_pins;
  // This part has no record type, so the typed reader and writer have to switch to a generic value
  // in the middle of a record.
  nlohmann::json capabilities;
};
constexpr auto json_record(json::Tag<Snapshot>) {
  using S = Snapshot;
  return json::record<S>("Snapshot", json::field("app_version", &S::app_version),
                         json::field("protocol_version", &S::protocol_version),
                         json::field("catalog", &S::catalog), json::field("media", &S::media),
                         json::field("jobs", &S::jobs), json::field("preset_pins", &S::preset_pins),
                         json::field("capabilities", &S::capabilities));
}

// Makes 64 hex digits from a seed with a linear congruential generator that wraps modulo 2^64. The
// same seed gives the same text, which keeps the document identical from run to run.
std::string hex_digest(std::uint64_t seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(64, '0');
  for (auto& c : s) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The shift leaves the top four bits, 0 to 15, as an index into the digits. The low bits of
    // such a generator repeat after short cycles, so they are not used.
    c = kHex[seed >> 60];
  }
  return s;
}

// A base64-looking data URL of about `bytes` bytes.
std::string data_url(std::size_t bytes, std::uint64_t seed) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s = "data:image/png;base64,";
  // The final length is known, so the string is not moved while it grows byte by byte.
  s.reserve(bytes);
  // The size includes the 22-character prefix: for 102,400 bytes the loop appends 102,378
  // characters.
  while (s.size() < bytes) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The top six bits give 0 to 63, one index for each character of the alphabet.
    s.push_back(kB64[seed >> 58]);
  }
  return s;
}

// Uses neither the clock nor random numbers. document() and snapshot() each call it separately,
// and the read and write figures describe the same content only because both calls return equal
// values.
Snapshot make_snapshot() {
  Snapshot s;
  s.app_version = "0.3.0-beta";
  s.protocol_version = 1;
  s.catalog.schema_version = 2;
  s.catalog.catalog_revision = hex_digest(1).substr(0, 40);
  for (int i = 0; i < 16; ++i) {
    CatalogModel m;
    m.model_id = "model_" + std::to_string(i);
    // The multiplication sign and the dash take two and three bytes in UTF-8, so the strings are
    // not all plain ASCII.
    m.name = "Model \u00d74 \u2014 Variant " + std::to_string(i);
    m.display_name = "Model \u00d74";
    m.architecture = "RealPLKSR";
    m.filename = "model_" + std::to_string(i) + ".pth";
    // Sizes run from 29,559,554 to 44,559,599, a different number for each model.
    m.size_bytes = 29559554u + static_cast<std::uint64_t>(i) * 1000003u;
    m.sha256 = hex_digest(static_cast<std::uint64_t>(i) + 10);
    m.download_url = "https://example.org/releases/download/v1/" + m.filename;
    m.native_scale = i % 3 == 0 ? 1 : 4;
    m.stage = "upscale";
    m.purposes = {"general", "photo"};
    m.content = {"photo"};
    m.support_tier = "supported";
    m.license_name = "Apache-2.0";
    m.license_url = "https://www.apache.org/licenses/LICENSE-2.0";
    // Models 0, 5, 10 and 15 have no value here.
    m.commercial_use_allowed = i % 5 == 0 ? std::nullopt : std::optional<bool>(true);
    m.automated_download_allowed = true;
    // 0.55 has no exact binary form, so writing these numbers takes real work to find digits that
    // read back as the same double.
    m.vram_factor = 0.55 + i * 0.05;
    s.catalog.models.push_back(m);
  }
  for (int i = 0; i < 2; ++i) {
    CatalogVideoModel v;
    v.model_id = "video_" + std::to_string(i);
    v.name = "Video model " + std::to_string(i);
    v.family = "video";
    // Filled by position: role, filename, size, digest, URL. The first size, 6,783,018,808, does
    // not fit in 32 bits and so tests the wide integer path.
    v.files = {{"dit", "dit_" + std::to_string(i) + ".safetensors", 6783018808u, hex_digest(50),
                "https://example.org/dit"},
               {"vae", "vae.safetensors", 501324814u, hex_digest(51), "https://example.org/vae"}};
    v.min_vram_gb = 16;
    v.temporal_window = 9;
    s.catalog.video_models.push_back(v);
  }
  // A thousand media items; one in ten carries a 100 KB preview, which makes up most of the
  // document's ten megabytes.
  for (int i = 0; i < 1000; ++i) {
    MediaItem m;
    // Media ids use seeds 1000 to 1999 and job ids 5000 to 5299, so the two ranges do not meet.
    // Only the first 36 digits are kept.
    m.id = hex_digest(static_cast<std::uint64_t>(i) + 1000).substr(0, 36);
    // Every backslash must be escaped in JSON: the seven in this path become fourteen characters.
    // This keeps the escape handling of both sides busy.
    m.path = "\\\\?\\C:\\Users\\someone\\Pictures\\holiday " + std::to_string(i) + ".jpg";
    m.name = "holiday " + std::to_string(i) + ".jpg";
    m.kind = i % 7 == 0 ? "video" : "image";
    m.width = 4032;
    m.height = 3024;
    // Every seventh item is a video whose figures agree: 7,200 frames at 29.97 per second last
    // 240.24 seconds.
    m.frame_count = i % 7 == 0 ? 7200 : 1;
    m.fps = i % 7 == 0 ? 29.97 : 0.0;
    m.duration_seconds = i % 7 == 0 ? 240.24 : 0.0;
    // 100 of the 1,000 items get a preview of 102,400 bytes, together 10,240,000 bytes. Changing
    // either number changes the size of the whole document.
    if (i % 10 == 0) m.preview_data_url = data_url(100 * 1024, static_cast<std::uint64_t>(i));
    m.probe_status = "ready";
    m.selected = i == 0;
    s.media.push_back(m);
  }
  for (int i = 0; i < 300; ++i) {
    Job j;
    j.id = hex_digest(static_cast<std::uint64_t>(i) + 5000).substr(0, 36);
    // Jobs 0 to 299 point at the media items with the same index, so the media list must be filled
    // first and must hold at least as many entries.
    j.media_id = s.media[static_cast<std::size_t>(i)].id;
    j.media_name = s.media[static_cast<std::size_t>(i)].name;
    j.media_kind = s.media[static_cast<std::size_t>(i)].kind;
    j.status = i % 3 == 0 ? "completed" : "queued";
    j.progress = i % 3 == 0 ? 100.0 : 12.5;
    j.output_path =
        "C:\\Users\\someone\\Pictures\\Brivane\\holiday " + std::to_string(i) + " (enhanced).png";
    // The base is beyond the 32-bit range, and each job is one second later than the one before.
    j.created_at = 1765000000000 + i * 1000;
    j.work_key = "image:4032x3024";
    // The key and the units agree: 4032 times 3024 is 12,192,768 pixels, or 12.192768 million.
    j.work_units = 12.192768;
    // Multiples of 3.25 are exact in binary, from 0 to 971.75, so these are short numbers beside
    // the longer fractions above.
    j.elapsed_seconds = 3.25 * i;
    s.jobs.push_back(j);
  }
  s.preset_pins = {{"upscale/photo/best", "model_9"}, {"denoise/photo/quick", "model_5"}};
  // The line breaks and indentation inside the raw string vanish in the parse; only the values
  // reach the document.
  s.capabilities = nlohmann::json::parse(
      R"({"devices":[{"id":"cpu","name":"CPU","memory_bytes":34359738368},
          {"id":"cuda:0","name":"GPU","memory_bytes":12884901888}],
          "media":{"formats":["png","jpg","webp"],"video":true}})");
  return s;
}

// The text is made once by our own writer, and every reader is given this same string. The
// reference is returned from a static, so passes can use it without a copy.
const std::string& document() {
  static const std::string text = json::to_json(make_snapshot());
  return text;
}

// The generic tree for the write benchmarks. It is parsed from document(), so the first call
// builds that text as well.
const nlohmann::json& parsed() {
  static const nlohmann::json value = nlohmann::json::parse(document());
  return value;
}

const Snapshot& snapshot() {
  static const Snapshot s = make_snapshot();
  return s;
}

// Readers and writers are both credited with the size of document(), not with the length of what a
// writer returned, so the throughput figures share one base.
void bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void BM_ReadNlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(document()));
  bytes(state);
}
// Reads straight into the structs, with no generic tree to hold the whole document first. A failed
// parse marks the benchmark as an error instead of timing an early exit.
void BM_ReadRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto r = json::from_json<Snapshot>(document());
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  bytes(state);
}
// Reads the same text into a generic value, the closest match to what nlohmann's parse does.
void BM_ReadValue(benchmark::State& state) {
  for (auto _ : state) {
    auto r = json::parse(document());
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  bytes(state);
}
void BM_WriteNlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parsed().dump());
  bytes(state);
}
// The input is the filled structs, while the two other write benchmarks start from the parsed
// tree.
void BM_WriteRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::to_json(snapshot()));
  bytes(state);
}
// Both this and the nlohmann benchmark dump the same tree, so the difference lies in the writing
// alone.
void BM_WriteValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::dump(parsed()));
  bytes(state);
}

// One pass of the named work in a child, what it reads made first (untimed).
Pass first_pass(std::string_view name) {
  // The capture is evaluated when the lambda is created, so the document exists before the
  // returned pass is timed. Calling document() inside the body would count its construction.
  if (name == "ReadNlohmann")
    return [&d = document()] { benchmark::DoNotOptimize(nlohmann::json::parse(d)); };
  if (name == "ReadRecord")
    return [&d = document()] { benchmark::DoNotOptimize(json::from_json<Snapshot>(d)); };
  if (name == "ReadValue") return [&d = document()] { benchmark::DoNotOptimize(json::parse(d)); };
  // Capturing parsed() means that the text has been written and parsed in this process before the
  // timed dump.
  if (name == "WriteNlohmann") return [&v = parsed()] { benchmark::DoNotOptimize(v.dump()); };
  if (name == "WriteRecord")
    return [&r = snapshot()] { benchmark::DoNotOptimize(json::to_json(r)); };
  // WriteValue has no test of its own: a name not matched above ends here.
  return [&v = parsed()] { benchmark::DoNotOptimize(json::dump(v)); };
}

// At ten megabytes a pass is slow, so the run length is set as two seconds of measuring rather
// than a fixed number of passes.
BENCHMARK(BM_ReadNlohmann)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadRecord)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadValue)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WriteNlohmann)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WriteRecord)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WriteValue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace bench

int main(int argc, char** argv) {
  // Ten-megabyte buffers would otherwise be mapped and unmapped by the allocator depending on
  // what ran before, and the page faults (costly under virtualisation) would swamp both sides.
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  // Freed memory at the top of the heap is returned to the system only beyond 1 GiB, so one pass
  // can reuse the pages of the last. 1024 << 20 still fits the int parameter.
  mallopt(M_TRIM_THRESHOLD, 1024 << 20);
  // This is the child's side of a first-pass measurement: one named pass is run and printed, and
  // no benchmark is started. It comes after the allocator settings so that parent and child work
  // under the same ones.
  if (argc == 3 && std::string_view(argv[1]) == "--first-pass")
    return bench::print_first_pass(bench::first_pass(argv[2]));
  // Each name has to be one that first_pass knows and has to appear with the prefix BM_First in
  // the pairs below. Registration must come before the run.
  for (const char* name :
       {"ReadNlohmann", "ReadRecord", "ReadValue", "WriteNlohmann", "WriteRecord", "WriteValue"})
    bench::register_first_pass(name);
  // The pairs come in three groups of four: our warm passes against nlohmann's, first passes
  // against nlohmann's first, and our first passes against our own warm ones. The last group shows
  // what a fresh process costs.
  bench::run_with_ratios(&argc, argv,
                         {{"BM_ReadRecord", "BM_ReadNlohmann"},
                          {"BM_ReadValue", "BM_ReadNlohmann"},
                          {"BM_WriteRecord", "BM_WriteNlohmann"},
                          {"BM_WriteValue", "BM_WriteNlohmann"},
                          {"BM_FirstReadRecord", "BM_FirstReadNlohmann"},
                          {"BM_FirstReadValue", "BM_FirstReadNlohmann"},
                          {"BM_FirstWriteRecord", "BM_FirstWriteNlohmann"},
                          {"BM_FirstWriteValue", "BM_FirstWriteNlohmann"},
                          {"BM_FirstReadRecord", "BM_ReadRecord"},
                          {"BM_FirstReadValue", "BM_ReadValue"},
                          {"BM_FirstWriteRecord", "BM_WriteRecord"},
                          {"BM_FirstWriteValue", "BM_WriteValue"}},
                         [](const bench::RatioReporter&) {
                           std::printf("document: %zu bytes\n", bench::document().size());
                         });
}
