// Saving and reading the settings document with a full recipe list (100 recipes of three stages
// each). Each figure is a ratio against a reference in the same run:
// - the replace that keeps a previous copy against the plain flushed replace of the platform,
// - a whole save (the recovery check re-reads and parses the file, then the write) against the
//   plain replace,
// - reading the document into records against reading the same text as a generic value.
// Cold, the document's pages are dropped from the page cache before each pass (untimed), as when
// the program starts: the whole save against the same plain replace, and loading the document
// from its file into records against reading the same file as a generic value.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/uuid.h"
#include "json/reader.h"
#include "page_cache.h"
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

// The saved document, written and flushed once.
const fs::path& saved_document() {
  static const fs::path path = [] {
    const fs::path p = folder() / "saved.json";
    if (!platform::replace_file(p, document_text())) std::abort();
    return p;
  }();
  return path;
}

// Before each pass of a cold benchmark, untimed.
void drop_when_cold(benchmark::State& state, const fs::path& file, bool cold) {
  if (!cold) return;
  state.PauseTiming();
  bench::drop_from_page_cache(file);
  state.ResumeTiming();
}

void save_with_recovery_check(benchmark::State& state, bool cold) {
  const fs::path target = folder() / (cold ? "settings-cold.json" : "settings.json");
  const SettingsDocument document = full_document();
  (void)replace_file_keeping_previous(target, document_text());
  for (auto _ : state) {
    drop_when_cold(state, target, cold);
    if (settings_need_recovery(target)) state.SkipWithError("document does not load");
    benchmark::DoNotOptimize(
        replace_file_keeping_previous(target, settings_document_to_json(document)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document_text().size()));
}

void BM_SaveWithRecoveryCheck(benchmark::State& state) {
  save_with_recovery_check(state, false);
}
void BM_SaveWithRecoveryCheckCold(benchmark::State& state) {
  save_with_recovery_check(state, true);
}

void BM_ReadAsGenericValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(document_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document_text().size()));
}

void BM_ReadAsDocument(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(settings_document_from_json(document_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document_text().size()));
}

void BM_LoadDocumentCold(benchmark::State& state) {
  for (auto _ : state) {
    drop_when_cold(state, saved_document(), true);
    if (!load_settings_document(saved_document())) state.SkipWithError("document does not load");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document_text().size()));
}

// The reference for loading: the same file read and parsed as a generic value.
void BM_ReadFileAsGenericValueCold(benchmark::State& state) {
  for (auto _ : state) {
    drop_when_cold(state, saved_document(), true);
    auto text = platform::read_file(saved_document());
    if (!text)
      state.SkipWithError("read failed");
    else
      benchmark::DoNotOptimize(json::parse(*text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document_text().size()));
}

BENCHMARK(BM_PlainReplace)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ReplaceKeepingPrevious)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_SaveWithRecoveryCheck)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ReadAsGenericValue)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ReadAsDocument)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_SaveWithRecoveryCheckCold)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ReadFileAsGenericValueCold)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_LoadDocumentCold)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  bench::run_with_ratios(&argc, argv,
                         {{"BM_ReplaceKeepingPrevious", "BM_PlainReplace", 2},
                          {"BM_SaveWithRecoveryCheck", "BM_PlainReplace", 2},
                          {"BM_ReadAsDocument", "BM_ReadAsGenericValue", 2},
                          {"BM_SaveWithRecoveryCheckCold", "BM_PlainReplace", 2},
                          {"BM_LoadDocumentCold", "BM_ReadFileAsGenericValueCold", 2}});
  fs::remove_all(folder());
}
