// The editing-model list is read for every snapshot: the built-in text parsed, each model's
// files looked up in the library and the `edit` record written. With all fifteen files present
// (so every model is tested to its last file: 30 lookups), one load_edit_models and its JSON
// text against 30 plain stat calls on the same paths in the same run. The ratio is printed after
// the table; the lookups are the floor, so it says what the parsing and writing add.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "editing/edit_records.h"
#include "ratio_reporter.h"
#include "support/temp_folders.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  brivane::testing::TempHome home;
  brivane::AppPaths paths;
  // Every listed file of every model, in list order; shared files once per model.
  std::vector<std::string> lookups;

  Fixture() {
    paths.models_dir = home.root() / "models";
    const auto models =
        brivane::edit_models_from_json(brivane::builtin_edit_models_text(), paths.models_dir)
            .value();
    for (const auto& model : models) {
      for (const auto& file : model.files) {
        const fs::path path = paths.models_dir / model.family / file.filename;
        lookups.push_back(path.string());
        if (fs::exists(path)) continue;
        fs::create_directories(path.parent_path());
        std::ofstream(path).flush();
        fs::resize_file(path, file.size_bytes);
      }
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_EditRecord(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    brivane::EditCatalog edit{brivane::load_edit_models(f.paths).value(), "/opt/engine/sd-cli"};
    std::string text = brivane::json::to_json(edit);
    benchmark::DoNotOptimize(text.data());
  }
}

void BM_StatSamePaths(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    for (const auto& path : f.lookups) {
      struct stat st;
      benchmark::DoNotOptimize(::stat(path.c_str(), &st));
    }
  }
}

BENCHMARK(BM_EditRecord)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_StatSamePaths)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  bench::run_with_ratios(
      &argc, argv, {{"BM_EditRecord", "BM_StatSamePaths", 2}},
      [](const bench::RatioReporter&) { std::printf("%zu lookups\n", fixture().lookups.size()); });
}
