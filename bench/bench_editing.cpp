// The editing-model list is read for every snapshot: the built-in text parsed, each model's
// files looked up in the library and the `edit` record written. With all fifteen files present
// (so every model is tested to its last file: 30 lookups), one load_edit_models and its JSON
// text against 30 plain stat calls on the same paths in the same run. The ratio is printed after
// the table; the lookups are the floor, so it says what the parsing and writing add. The first
// list of a process (the program run as a child on the same files, the list alone timed) is
// reported apart, against the same warm lookups and against the child's first lookups.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "editing/edit_records.h"
#include "ratio_reporter.h"
#include "support/temp_folders.h"

namespace {

namespace fs = std::filesystem;

// Where a child finds the parent's model files.
constexpr const char* kModelsVariable = "BRIVANE_BENCH_EDIT_MODELS";

struct Fixture {
  brivane::testing::TempHome home;
  brivane::AppPaths paths;

  // The models' files made in a new library, or, in a child, the parent's library as it is.
  Fixture() {
    if (const char* parent = std::getenv(kModelsVariable)) {
      paths.models_dir = parent;
      return;
    }
    paths.models_dir = home.root() / "models";
    const auto models =
        brivane::edit_models_from_json(brivane::builtin_edit_models_text(), paths.models_dir)
            .value();
    for (const auto& model : models) {
      for (const auto& file : model.files) {
        const fs::path path = paths.models_dir / model.family / file.filename;
        if (fs::exists(path)) continue;
        fs::create_directories(path.parent_path());
        std::ofstream(path).flush();
        fs::resize_file(path, file.size_bytes);
      }
    }
  }

  // Every listed file of every model, in list order; shared files once per model.
  std::vector<std::string> lookups() const {
    std::vector<std::string> paths_in_order;
    const auto models =
        brivane::edit_models_from_json(brivane::builtin_edit_models_text(), paths.models_dir)
            .value();
    for (const auto& model : models)
      for (const auto& file : model.files)
        paths_in_order.push_back((paths.models_dir / model.family / file.filename).string());
    return paths_in_order;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void edit_record(const brivane::AppPaths& paths) {
  brivane::EditCatalog edit{brivane::load_edit_models(paths).value(), "/opt/engine/sd-cli"};
  std::string text = brivane::json::to_json(edit);
  benchmark::DoNotOptimize(text.data());
}

void stat_all(const std::vector<std::string>& lookups) {
  for (const auto& path : lookups) {
    struct stat st;
    benchmark::DoNotOptimize(::stat(path.c_str(), &st));
  }
}

void BM_EditRecord(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) edit_record(f.paths);
}

void BM_StatSamePaths(benchmark::State& state) {
  const auto lookups = fixture().lookups();
  for (auto _ : state) stat_all(lookups);
}

BENCHMARK(BM_EditRecord)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_StatSamePaths)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// In a child: one first pass. The list's child makes nothing before it; the lookups' child lists
// the paths first, with no lookup.
int first_pass(std::string_view name) {
  auto& f = fixture();
  if (name == "EditRecord") return bench::print_first_pass([&] { edit_record(f.paths); });
  const auto lookups = f.lookups();
  return bench::print_first_pass([&] { stat_all(lookups); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--first-pass") return first_pass(argv[2]);
  const std::string environment =
      std::string(kModelsVariable) + "=" + bench::shell_quoted(fixture().paths.models_dir);
  bench::register_first_pass("EditRecord", environment);
  bench::register_first_pass("StatSamePaths", environment);
  bench::run_with_ratios(&argc, argv,
                         {{"BM_EditRecord", "BM_StatSamePaths", 2},
                          {"BM_FirstEditRecord", "BM_StatSamePaths", 2},
                          {"BM_FirstEditRecord", "BM_FirstStatSamePaths", 2}},
                         [](const bench::RatioReporter&) {
                           std::printf("%zu lookups\n", fixture().lookups().size());
                         });
}
