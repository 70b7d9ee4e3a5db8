// Saving and reading the settings document with a full recipe list (100 recipes of three stages
// each). Each figure is a ratio against a reference in the same run:
// - the replace that keeps a previous copy against the plain flushed replace of the platform,
// - a whole save (the recovery check re-reads and parses the file, then the write) against the
//   plain replace,
// - reading the document into records against reading the same text as a generic value.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/uuid.h"
#include "json/reader.h"
#include "platform/files.h"
#include "ratio_reporter.h"
#include "settings/replace_keeping_previous.h"
#include "settings/settings_document.h"

namespace {

namespace fs = std::filesystem;
using namespace brivane;

SettingsDocument full_document() {
  SettingsDocument d;
  d.ui.fixes = {"jpeg", "noise"};
  for (int i = 0; i < 64; ++i) d.ui.preset_pins["upscale/photo/" + std::to_string(i)] = "model";
  for (int i = 0; i < 100; ++i) {
    Recipe r;
    r.id = new_uuid_v4();
    r.name = "Recipe number " + std::to_string(i);
    r.task = "upscale";
    r.model_id = "realesrgan_x4plus";
    r.output_scale = 4;
    r.tile_size = 256;
    r.halo = 32;
    r.precision = "fp16";
    r.jpeg_quality = 95;
    r.stages = {{"restore", "scunet_color", std::nullopt},
                {"upscale", "realesrgan_x4plus", std::nullopt},
                {"face_restore", "gfpgan", 0.7}};
    r.fixes = {"noise", "faces"};
    d.recipes.push_back(std::move(r));
  }
  return d;
}

const std::string& document_text() {
  static const std::string text = settings_document_to_json(full_document());
  return text;
}

const fs::path& folder() {
  static const fs::path path = [] {
    auto p = fs::temp_directory_path() / ("bench-settings-" + new_uuid_v4());
    fs::create_directories(p);
    return p;
  }();
  return path;
}

void BM_PlainReplace(benchmark::State& state) {
  const fs::path target = folder() / "plain.json";
  for (auto _ : state) benchmark::DoNotOptimize(platform::replace_file(target, document_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document_text().size()));
}

void BM_ReplaceKeepingPrevious(benchmark::State& state) {
  const fs::path target = folder() / "kept.json";
  for (auto _ : state)
    benchmark::DoNotOptimize(replace_file_keeping_previous(target, document_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document_text().size()));
}

void BM_SaveWithRecoveryCheck(benchmark::State& state) {
  const fs::path target = folder() / "settings.json";
  const SettingsDocument document = full_document();
  (void)replace_file_keeping_previous(target, document_text());
  for (auto _ : state) {
    if (settings_need_recovery(target)) state.SkipWithError("document does not load");
    benchmark::DoNotOptimize(
        replace_file_keeping_previous(target, settings_document_to_json(document)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document_text().size()));
}

void BM_ReadAsGenericValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(document_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document_text().size()));
}

void BM_ReadAsDocument(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(settings_document_from_json(document_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document_text().size()));
}

BENCHMARK(BM_PlainReplace)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ReplaceKeepingPrevious)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_SaveWithRecoveryCheck)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ReadAsGenericValue)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ReadAsDocument)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  bench::run_with_ratios(&argc, argv,
                         {{"BM_ReplaceKeepingPrevious", "BM_PlainReplace", 2},
                          {"BM_SaveWithRecoveryCheck", "BM_PlainReplace", 2},
                          {"BM_ReadAsDocument", "BM_ReadAsGenericValue", 2}});
  fs::remove_all(folder());
}
