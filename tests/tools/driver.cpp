// The headless driver: the real application state and command table without a window.
// Reads one command a line on stdin, {"id": N, "cmd": "NAME", "args": {...}}, and writes one
// JSON line on stdout per answer ({"id": N, "ok": VALUE} or {"id": N, "err": "text"}) and per
// thing the window would have done ({"event": ...}, {"menu": ...}, {"open": ...},
// {"notify": ...}). It starts the engine as the program does, looking for it after an activated
// one in `--resource-dir DIR` (default: the driver's own folder, where the build puts the
// stand-in engine), and the editing runtime as start-up does. At the end of its input it cancels a
// playback copy and ends every network request in progress (downloads, file transfers, the update
// check and count), as the window's close does (partial files stay), waits for running commands,
// shuts the engine down as the window's close does, and exits 0. It refuses to start (exit 1, the
// reason on stderr) while another Brivane process owns the data folder.
//
// Test seams on top of the program's commands: `--trust-ca FILE` makes the download client
// trust the PEM certificates in FILE besides the system's; `fetch_model_file` {modelId, url,
// destination, sha256, size, base (0), total (size)} runs one file's transfer with a client
// built as a download builds it and a fresh cancel flag, which `cancel_fetch` {modelId} sets;
// `download_model` trusts FILE too. `--catalog FILE` reads FILE as the built-in catalog is read
// and puts it in the built-in catalog's place, its installed flags computed as at start-up.
// `--update-identity FILE` replaces the build's update identity for the run: FILE is a JSON
// object with the texts `public_key`, `feed_url`, `backend`, `engine_id` and `count_url` (the
// kind stays "native"); every update request trusts the `--trust-ca` authority too.
// `--probe-turn-ms N` shortens how long a probe sent alone to the engine may stay unanswered
// before the requests behind it go anyway. `--exit-window-ms N` shortens how close together an
// engine's ends laid at nothing must come to count toward giving up, as for an engine slow to
// start.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalog/model_library.h"
#include "commands/dispatcher.h"
#include "downloads/download_client.h"
#include "downloads/model_download.h"
#include "downloads/model_file_download.h"
#include "editing/edit_commands.h"
#include "engine/engine_client.h"
#include "fakes/recording_app.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/files.h"
#include "queue/playback_cache.h"
#include "queue/queue_runner.h"
#include "updates/update_service.h"

namespace {

std::mutex out_mutex;

void print_line(const std::string& text) {
  std::lock_guard<std::mutex> held(out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string answer_line(const nlohmann::json& id, const brivane::CommandAnswer& answer) {
  // The answer is already JSON text; it is spliced in as it stands.
  return "{\"id\":" + brivane::json::dump(id) + (answer.ok ? ",\"ok\":" : ",\"err\":") +
         answer.json + "}";
}

// The cancel flags of the transfers that fetch_model_file is running, by model.
struct Fetches {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> running;
};

void add_fetch_commands(brivane::CommandTable& table, std::shared_ptr<Fetches> fetches,
                        std::optional<std::filesystem::path> trust_ca) {
  using namespace brivane;
  // A transfer runs for as long as its file takes: a task, as a download is.
  table.add_long_running(
      "fetch_model_file",
      [fetches, trust_ca](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
        ModelFileTransfer file;
        TRY_ASSIGN(file.model_id, a.get<std::string>("modelId"));
        TRY_ASSIGN(file.url, a.get<std::string>("url"));
        TRY_ASSIGN(const std::string destination, a.get<std::string>("destination"));
        file.destination = destination;
        TRY_ASSIGN(file.sha256, a.get<std::string>("sha256"));
        TRY_ASSIGN(file.size, a.get<std::uint64_t>("size"));
        TRY_ASSIGN(const auto base, a.optional<std::uint64_t>("base"));
        TRY_ASSIGN(const auto total, a.optional<std::uint64_t>("total"));
        file.base = base.value_or(0);
        file.total = total.value_or(file.size);
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        {
          std::lock_guard held(fetches->mutex);
          fetches->running[file.model_id] = cancel;
        }
        Status result = [&]() -> Status {
          DownloadClientOptions options;
          options.extra_ca_file = trust_ca;
          options.stop = c.state->closing;
          TRY_ASSIGN(auto client, build_download_client(options));
          return download_model_file(file, client, *c.state, c.app, *cancel);
        }();
        {
          std::lock_guard held(fetches->mutex);
          auto it = fetches->running.find(file.model_id);
          if (it != fetches->running.end() && it->second == cancel) fetches->running.erase(it);
        }
        TRY(result);
        return answer_null();
      });
  table.add("cancel_fetch",
            [fetches](CommandContext&, const CommandArgs& a) -> Result<std::string> {
              TRY_ASSIGN(const std::string model_id, a.get<std::string>("modelId"));
              std::lock_guard held(fetches->mutex);
              auto it = fetches->running.find(model_id);
              if (it == fetches->running.end())
                return fail(validation_error("that model is not being downloaded"));
              it->second->store(true);
              return answer_null();
            });
}

// The identity a test gives the run in place of the build's.
brivane::Result<brivane::UpdateBuildIdentity> read_update_identity(
    const std::filesystem::path& file) {
  using namespace brivane;
  TRY_ASSIGN(const std::string text, platform::read_text_file(file));
  TRY_ASSIGN(const nlohmann::json value, json::parse(text));
  if (!value.is_object()) return fail(AppError::config("the update identity is not an object"));
  UpdateBuildIdentity identity;
  identity.kind = std::string(kDistributionKind);
  const std::pair<const char*, std::string*> members[] = {{"public_key", &identity.public_key},
                                                          {"feed_url", &identity.feed_url},
                                                          {"backend", &identity.backend},
                                                          {"engine_id", &identity.engine_id},
                                                          {"count_url", &identity.count_url}};
  for (const auto& [key, member] : members) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string())
      return fail(AppError::config(std::string("the update identity lacks the text ") + key));
    *member = it->get<std::string>();
  }
  return identity;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string resource_dir;
  std::optional<std::filesystem::path> trust_ca;
  std::optional<std::filesystem::path> catalog_file;
  std::optional<std::filesystem::path> identity_file;
  std::optional<std::chrono::milliseconds> probe_turn;
  std::optional<std::chrono::milliseconds> exit_window;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--resource-dir" && i + 1 < argc) resource_dir = argv[++i];
    if (arg == "--trust-ca" && i + 1 < argc) trust_ca = std::filesystem::path(argv[++i]);
    if (arg == "--catalog" && i + 1 < argc) catalog_file = std::filesystem::path(argv[++i]);
    if (arg == "--update-identity" && i + 1 < argc)
      identity_file = std::filesystem::path(argv[++i]);
    if (arg == "--probe-turn-ms" && i + 1 < argc)
      probe_turn = std::chrono::milliseconds(std::stoll(argv[++i]));
    if (arg == "--exit-window-ms" && i + 1 < argc)
      exit_window = std::chrono::milliseconds(std::stoll(argv[++i]));
  }
  // Shared with the engine's threads, which keep it for as long as they run.
  auto app = std::make_shared<brivane::testing::RecordingApp>(
      std::function<void(const nlohmann::json&)>{},
      [](const std::string& line) { print_line(line); });
  brivane::CommandTable commands = brivane::build_command_table();
  auto fetches = std::make_shared<Fetches>();
  add_fetch_commands(commands, fetches, trust_ca);
  brivane::DownloadClientOptions client;
  client.extra_ca_file = trust_ca;
  brivane::register_download_commands(commands, client);
  brivane::UpdateSeams updates;
  updates.extra_ca_file = trust_ca;
  if (identity_file) {
    auto identity = read_update_identity(*identity_file);
    if (!identity) {
      std::fprintf(stderr, "brivane-driver: %s\n",
                   brivane::format_app_error(identity.error()).c_str());
      return 1;
    }
    updates.identity = std::move(*identity);
  }
  brivane::register_update_commands(commands, updates);
  auto state = brivane::create_app_state();
  if (!state) {
    // Another window or driver owns the data folder: one store never has two engines.
    const std::string text = brivane::is_data_folder_in_use(state.error())
                                 ? state.error().text()
                                 : brivane::format_app_error(state.error());
    std::fprintf(stderr, "brivane-driver: %s\n", text.c_str());
    return 1;
  }
  brivane::AppState& app_state = **state;
  if (catalog_file) {
    auto catalog = [&]() -> brivane::Result<brivane::CatalogManifest> {
      TRY_ASSIGN(const std::string text, brivane::platform::read_text_file(*catalog_file));
      return brivane::load_catalog(text, app_state.paths.models_dir);
    }();
    auto part = brivane::lock_state(app_state.catalog);
    if (!catalog || !part) {
      std::fprintf(stderr, "brivane-driver: %s\n",
                   brivane::format_app_error(catalog ? part.error() : catalog.error()).c_str());
      return 1;
    }
    **part = std::move(*catalog);
  }
  if (!resource_dir.empty()) app_state.engine_handles.config.resource_dir = resource_dir;
  if (probe_turn) app_state.engine_handles.config.timings.probe_turn = *probe_turn;
  if (exit_window) app_state.engine_handles.config.timings.exit_window = *exit_window;
  // As start-up does, once and before the engine starts.
  if (auto located = brivane::store_edit_runtime_path(app_state); !located) {
    std::fprintf(stderr, "brivane-driver: %s\n",
                 brivane::format_app_error(located.error()).c_str());
    return 1;
  }
  if (auto started = brivane::start_worker(*state, app); !started) {
    // As start-up does: the failure shows in the runtime status and nothing else stops.
    if (auto runtime = brivane::lock_state(app_state.runtime)) {
      (*runtime)->worker = "failed";
      (*runtime)->status_title = "Engine unavailable";
      (*runtime)->status_detail = brivane::format_app_error(started.error());
    }
  }

  // As the window runs them: the ordinary commands one after another in the order they arrive,
  // on one thread of their own; each task command (a download, the update check and install, a
  // playback copy, a file transfer) on a thread beside them. Answers are printed as they are
  // ready.
  struct Call {
    nlohmann::json id;
    std::string name;
    nlohmann::json args;
  };
  std::mutex calls_mutex;
  std::condition_variable calls_changed;
  std::deque<Call> calls;
  bool input_ended = false;
  auto run_call = [&](const Call& call) {
    brivane::CommandContext context{state->get(), *app};
    print_line(answer_line(call.id, commands.dispatch(context, call.name, call.args)));
  };
  std::thread in_order([&] {
    for (;;) {
      std::unique_lock held(calls_mutex);
      calls_changed.wait(held, [&] { return input_ended || !calls.empty(); });
      if (calls.empty()) return;
      Call call = std::move(calls.front());
      calls.pop_front();
      held.unlock();
      run_call(call);
    }
  });
  std::vector<std::thread> tasks;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto request = brivane::json::parse(line);
    if (!request || !request->is_object() || !request->contains("cmd")) {
      print_line("{\"error\":" +
                 brivane::json::dump(request ? std::string("expected {\"id\", \"cmd\", \"args\"}")
                                             : brivane::format_app_error(request.error())) +
                 "}");
      continue;
    }
    nlohmann::json id = request->value("id", nlohmann::json());
    std::string name = (*request)["cmd"].is_string() ? (*request)["cmd"].get<std::string>() : "";
    nlohmann::json args = request->value("args", nlohmann::json::object());
    Call call{std::move(id), std::move(name), std::move(args)};
    if (commands.runs_long(call.name)) {
      tasks.emplace_back([&run_call, call = std::move(call)] { run_call(call); });
      continue;
    }
    std::lock_guard held(calls_mutex);
    calls.push_back(std::move(call));
    calls_changed.notify_one();
  }
  {
    std::lock_guard held(calls_mutex);
    input_ended = true;
    calls_changed.notify_one();
  }
  // As the window's close does: a playback copy and every network request in progress are
  // stopped rather than awaited, and their commands answer once they have stopped. The file
  // transfers of the test seam go the same way.
  brivane::close_playback_cache(app_state.playback_cache);
  brivane::close_network_requests(app_state);
  in_order.join();
  for (auto& t : tasks) t.join();
  brivane::shutdown_worker(app_state);
  // The engine gets its grace and then its kill; a thread still running after this keeps its
  // share of the state and the handle until the process ends.
  const bool ended = brivane::wait_for_worker_exit(app_state, std::chrono::seconds(10));
  // As the window's close does: outcomes the store refused before are tried once more.
  brivane::store_kept_changes_at_close(app_state);
  if (!ended) {
    std::fprintf(stderr, "brivane-driver: the engine's threads did not end in time\n");
    return 1;
  }
  return 0;
}
