// The media list at its per-call limit: add_media of a folder of 10,000 images (replacing the
// list) and list_media of those 10,000 rows, against plain SQLite doing the same work on the
// same schema in the same run: the same rows inserted in one transaction through one prepared
// statement, the same rows inserted one commit each, and the same columns selected. The
// figures that count are the ratios printed at the end. The lists are timed warm (both stores in
// the page cache, as after the rows were written) and cold (both stores' files dropped from the
// page cache before each pass, untimed, as when the list is first read after a start).
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "base/uuid.h"
#include "bench_support.h"
#include "fakes/recording_app.h"
#include "page_cache.h"
#include "queue/media_list.h"

namespace bench {

namespace fs = std::filesystem;
using namespace brivane;

constexpr int kFiles = 10'000;

// Takes every probe request, as a running engine's input channel would.
class AcceptingLink : public EngineLink {
 public:
  Status send(const nlohmann::json& request) override {
    benchmark::DoNotOptimize(request);
    return {};
  }
};

// A folder of 10,000 empty images and a data folder, made once and removed at exit.
struct Fixture {
  fs::path images = bench_home() / "images";
  std::vector<std::string> paths;
  std::shared_ptr<AppState> state = fresh_app_state();

  Fixture() {
    for (const fs::path& path : write_images(images, kFiles, ".jpg")) paths.push_back(path);
    state->engine_link = std::make_shared<AcceptingLink>();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A second store file with the same schema, written and read with SQLite's API alone.
struct PlainStore {
  sqlite3* db;
  PlainStore() : db(open_plain_store(bench_home() / "plain.sqlite3")) {}
  ~PlainStore() { sqlite3_close(db); }

  void insert_all(bool one_transaction) {
    check_sqlite(sqlite3_exec(db, "DELETE FROM media", nullptr, nullptr, nullptr), db);
    if (one_transaction) check_sqlite(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* stmt = nullptr;
    check_sqlite(
        sqlite3_prepare_v2(db,
                           "INSERT INTO media (id, path, name, kind, selected, created_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                           -1, &stmt, nullptr),
        db);
    const auto& paths = fixture().paths;
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string id = new_uuid_v4();
      const std::string name = fs::path(paths[i]).filename().string();
      sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, paths[i].data(), static_cast<int>(paths[i].size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 4, "image", 5, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 5, i == 0 ? 1 : 0);
      sqlite3_bind_int64(stmt, 6, now_unix_millis());
      check_sqlite(sqlite3_step(stmt), db);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    if (one_transaction) check_sqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
};

PlainStore& plain() {
  static PlainStore p;
  return p;
}

void BM_AddMediaFolder(benchmark::State& s) {
  Fixture& f = fixture();
  testing::RecordingApp app;
  for (auto _ : s) {
    auto added = add_media(*f.state, app, {f.images.string()}, true);
    if (!added) s.SkipWithError(format_app_error(added.error()).c_str());
  }
  s.SetItemsProcessed(s.iterations() * kFiles);
}

void BM_PlainInsertOneTransaction(benchmark::State& s) {
  for (auto _ : s) plain().insert_all(true);
  s.SetItemsProcessed(s.iterations() * kFiles);
}

void BM_PlainInsertCommitEach(benchmark::State& s) {
  for (auto _ : s) plain().insert_all(false);
  s.SetItemsProcessed(s.iterations() * kFiles);
}

// Before each pass of a cold list, untimed: both stores' files, with their write-ahead logs.
void drop_stores_when_cold(benchmark::State& s, bool cold) {
  if (!cold) return;
  s.PauseTiming();
  for (const fs::path& store :
       {fixture().state->paths.database_path, bench_home() / "plain.sqlite3"})
    for (const char* suffix : {"", "-wal"})
      if (const fs::path file = store.string() + suffix; fs::exists(file))
        drop_from_page_cache(file);
  s.ResumeTiming();
}

void list_media_folder(benchmark::State& s, bool cold) {
  Fixture& f = fixture();
  testing::RecordingApp app;
  if (!add_media(*f.state, app, {f.images.string()}, true)) s.SkipWithError("add_media failed");
  for (auto _ : s) {
    drop_stores_when_cold(s, cold);
    auto db = lock_state(f.state->database);
    auto items = list_media(**db);
    if (!items || items->size() != kFiles) s.SkipWithError("list_media failed");
    benchmark::DoNotOptimize(items);
  }
  s.SetItemsProcessed(s.iterations() * kFiles);
}

struct PlainRow {
  std::string id, path, name, kind;
  int64_t width, height, frame_count;
  double fps, duration_seconds;
  std::string preview_data_url, probe_status, error;
  int64_t selected;
  std::string hdr_format, audio_warning;
};

void plain_select(benchmark::State& s, bool cold) {
  plain().insert_all(true);
  sqlite3* db = plain().db;
  const auto text = [](sqlite3_stmt* stmt, int i) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                       static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
  };
  for (auto _ : s) {
    drop_stores_when_cold(s, cold);
    sqlite3_stmt* stmt = nullptr;
    check_sqlite(
        sqlite3_prepare_v2(db,
                           "SELECT id, path, name, kind, width, height, frame_count, fps, "
                           "duration_seconds, preview_data_url, probe_status, error, selected, "
                           "hdr_format, audio_warning FROM media ORDER BY created_at, rowid",
                           -1, &stmt, nullptr),
        db);
    std::vector<PlainRow> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows.push_back({text(stmt, 0), text(stmt, 1), text(stmt, 2), text(stmt, 3),
                      sqlite3_column_int64(stmt, 4), sqlite3_column_int64(stmt, 5),
                      sqlite3_column_int64(stmt, 6), sqlite3_column_double(stmt, 7),
                      sqlite3_column_double(stmt, 8), text(stmt, 9), text(stmt, 10), text(stmt, 11),
                      sqlite3_column_int64(stmt, 12), text(stmt, 13), text(stmt, 14)});
    }
    sqlite3_finalize(stmt);
    if (rows.size() != kFiles) s.SkipWithError("plain select failed");
    benchmark::DoNotOptimize(rows);
  }
  s.SetItemsProcessed(s.iterations() * kFiles);
}

void BM_ListMedia(benchmark::State& s) {
  list_media_folder(s, false);
}
void BM_PlainSelect(benchmark::State& s) {
  plain_select(s, false);
}
void BM_ListMediaCold(benchmark::State& s) {
  list_media_folder(s, true);
}
void BM_PlainSelectCold(benchmark::State& s) {
  plain_select(s, true);
}

BENCHMARK(BM_AddMediaFolder)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainInsertOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainInsertCommitEach)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListMedia)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSelect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMediaCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSelectCold)->Unit(benchmark::kMillisecond);

}  // namespace bench

int main(int argc, char** argv) {
  bench::run_with_ratios(&argc, argv,
                         {{"BM_AddMediaFolder", "BM_PlainInsertOneTransaction"},
                          {"BM_AddMediaFolder", "BM_PlainInsertCommitEach"},
                          {"BM_ListMedia", "BM_PlainSelect"},
                          {"BM_ListMediaCold", "BM_PlainSelectCold"}});
}
