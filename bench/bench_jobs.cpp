// start_jobs at its batch limit: 10,000 distinct images, and one image listed 10,000 times (every
// output after the first needs a counter), against plain SQLite inserting the same 10,000
// request texts in one transaction into the same schema in the same run. The figures that count
// are the ratios printed at the end. The distinct batch is also timed cold: the store's files
// dropped from the page cache before each pass (untimed), as when the first batch after a start
// reads the media rows from the disk.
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
#include "json/writer.h"
#include "page_cache.h"
#include "queue/job_start.h"

namespace bench {

namespace fs = std::filesystem;
using namespace brivane;

constexpr int kItems = 10'000;

// A private data folder, 10,000 probed images and a user checkpoint, made once.
struct Fixture {
  fs::path root = bench_home();
  fs::path out = root / "out";
  std::vector<std::string> ids;
  std::shared_ptr<AppState> state = fresh_app_state();
  StartBatchInput input;

  Fixture() {
    // Made before any batch, since it is the output directory that every request names.
    fs::create_directories(out);
    // The guard lives until the constructor returns, so all rows are seeded under one lock.
    auto db = lock_state(state->database).value();
    for (const fs::path& path : write_images(root / "images", kItems, ".png", "x")) {
      // The order of ids follows the order of insertion; PlainStore later pairs ids with request
      // texts by position.
      ids.push_back(new_uuid_v4());
      ProbeResult probe;
      probe.kind = "image";
      probe.width = 640;
      probe.height = 480;
      if (!insert_media(*db, ids.back(), path.string(), path.filename().string(), "image") ||
          !store_probe_result(*db, path.string(), probe))
        give_up("could not seed the media list");
    }
    // The checkpoint is a text file of seven bytes. PlainStore exits the program if start_jobs
    // refuses a request that names it.
    std::ofstream(root / "net.safetensors") << "weights";
    // Everything but media_ids is set once here. Each caller fills that list before start_jobs, so
    // the benchmarks differ only in their items.
    input.batch_mode = true;
    input.task = "upscale";
    input.model_id = "__custom__";
    input.video_model_id = "frame_by_frame";
    input.custom_model_path = (root / "net.safetensors").string();
    input.output_directory = out.string();
    input.output_format = "png";
    input.output_scale = 2;
    input.jpeg_quality = 95;
    input.device = "cpu";
    input.tile_size = 256;
    input.halo = 32;
    input.precision = "fp32";
    input.deflicker_window = 3;
    input.video_container = "mp4";
    input.video_crf = 18;
    input.face_fidelity = 70;
  }
  // Empties the jobs table and leaves the media rows, so that each pass starts from the same
  // store. Without it the table would grow by 10,000 rows a pass.
  void clear_jobs() {
    auto db = lock_state(state->database).value();
    if (!db->db().execute("DELETE FROM jobs")) std::exit(1);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A second store file with the same schema and the same media rows, written with SQLite's API
// alone.
struct PlainStore {
  // Calling fixture() here completes the fixture before this object, so at exit the connection is
  // closed before the fixture is destroyed.
  sqlite3* db = open_plain_store(fixture().root / "plain.sqlite3");
  std::vector<std::string> requests;

  PlainStore() {
    // One transaction covers all rows; otherwise SQLite would commit after each insert.
    check_sqlite(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* stmt = nullptr;
    check_sqlite(
        sqlite3_prepare_v2(db,
                           "INSERT INTO media (id, path, name, kind, selected, created_at) "
                           "VALUES (?1, ?1, ?1, 'image', 0, 0)",
                           -1, &stmt, nullptr),
        db);
    for (const std::string& id : fixture().ids) {
      // A single bound value fills id, path and name, as the statement uses ?1 three times.
      // SQLITE_STATIC means SQLite keeps the pointer, which is valid because the fixture owns the
      // strings.
      sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      check_sqlite(sqlite3_step(stmt), db);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    check_sqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    // The texts start_jobs stores for the distinct batch.
    Fixture& f = fixture();
    // One real batch is started just to collect the texts it stores, so that the plain inserts
    // carry exactly the same payload.
    f.input.media_ids = f.ids;
    testing::RecordingApp app;
    if (!start_jobs(*f.state, app, f.input)) std::exit(1);
    {
      // The inner scope ends the query and releases the store before clear_jobs locks it again.
      auto store = lock_state(f.state->database).value();
      // Row order is insertion order. insert_all reads requests[i] next to ids[i], so it needs one
      // stored row for each id.
      auto select = store->db().prepare("SELECT request_json FROM jobs ORDER BY rowid").value();
      while (select.step().value()) requests.push_back(select.column_text(0).value());
    }
    f.clear_jobs();
  }
  ~PlainStore() { sqlite3_close(db); }

  // Replaces the previous pass's rows with a fresh set, all inserted in one transaction through
  // one prepared statement. On the first pass the delete finds nothing.
  void insert_all() {
    check_sqlite(sqlite3_exec(db, "DELETE FROM jobs", nullptr, nullptr, nullptr), db);
    check_sqlite(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* stmt = nullptr;
    check_sqlite(
        sqlite3_prepare_v2(db,
                           "INSERT INTO jobs (id, media_id, status, request_json, created_at, "
                           "updated_at) VALUES (?1, ?2, 'queued', ?3, ?4, ?4)",
                           -1, &stmt, nullptr),
        db);
    const auto& ids = fixture().ids;
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string id = new_uuid_v4();
      // The id is a local that dies at the end of the turn while the statement still holds its
      // binding, so SQLite is told to copy it. The media ids and request texts outlive the
      // statement and are bound without a copy.
      sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, ids[i].data(), static_cast<int>(ids[i].size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 3, requests[i].data(), static_cast<int>(requests[i].size()),
                        SQLITE_STATIC);
      // The time is bound once and fills both created_at and updated_at.
      sqlite3_bind_int64(stmt, 4, now_unix_millis());
      check_sqlite(sqlite3_step(stmt), db);
      // A statement has to be reset before it can be bound and stepped again.
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    check_sqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
};

PlainStore& plain() {
  static PlainStore p;
  return p;
}

// Times start_jobs alone: dropping the cache, checking the result and deleting the jobs happen
// while the clock is paused. The shared input is changed here, so two batches must not run at
// once.
void run_batch(benchmark::State& s, const std::vector<std::string>& media_ids, bool cold = false) {
  Fixture& f = fixture();
  f.input.media_ids = media_ids;
  testing::RecordingApp app;
  for (auto _ : s) {
    if (cold) {
      s.PauseTiming();
      // Rows can sit in the main file or in the write-ahead log, so both are dropped. The log need
      // not exist, hence the check.
      for (const char* suffix : {"", "-wal"})
        if (const fs::path file = f.state->paths.database_path.string() + suffix; fs::exists(file))
          drop_from_page_cache(file);
      s.ResumeTiming();
    }
    auto started = start_jobs(*f.state, app, f.input);
    s.PauseTiming();
    if (!started) s.SkipWithError(format_app_error(started.error()).c_str());
    f.clear_jobs();
    s.ResumeTiming();
  }
  s.SetItemsProcessed(s.iterations() * kItems);
}

void BM_StartJobsDistinctItems(benchmark::State& s) {
  run_batch(s, fixture().ids);
}

void BM_StartJobsDistinctItemsCold(benchmark::State& s) {
  run_batch(s, fixture().ids, true);
}

void BM_StartJobsOneItemRepeated(benchmark::State& s) {
  // The list of 10,000 copies is built before run_batch enters its loop, so making it is not
  // timed.
  run_batch(s, std::vector<std::string>(kItems, fixture().ids.front()));
}

void BM_PlainInsertRequests(benchmark::State& s) {
  // This first call builds the plain store, including its seeding and a whole start_jobs batch,
  // outside the timed loop.
  plain();
  for (auto _ : s) plain().insert_all();
  s.SetItemsProcessed(s.iterations() * kItems);
}

BENCHMARK(BM_StartJobsDistinctItems)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartJobsOneItemRepeated)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainInsertRequests)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartJobsDistinctItemsCold)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace bench

int main(int argc, char** argv) {
  // Each pair is divided first by second. The middle one sets our two batches against each other,
  // which shows what the output counters cost apart from the inserts.
  bench::run_with_ratios(&argc, argv,
                         {{"BM_StartJobsDistinctItems", "BM_PlainInsertRequests"},
                          {"BM_StartJobsOneItemRepeated", "BM_StartJobsDistinctItems"},
                          {"BM_StartJobsDistinctItemsCold", "BM_PlainInsertRequests"}});
}
