// The program's command table against the page's vocabulary, written out by hand: every name,
// whether it takes the state, its named arguments in order with their kinds, and whether it runs
// as a task. Argument failures are checked through the real table with a real state; they stop
// before any body runs.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "fakes/recording_app.h"
#include "host/menu_events.h"
#include "settings/settings_records.h"
#include "support/batch_input.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

using Json = nlohmann::json;

enum class Kind { Text, Texts, Flag, OptionalFlag, Record };
enum class Mode { Sync, Task };

struct Arg {
  const char* key;
  Kind kind;
  const char* record = "";  // the record's name, for Kind::Record
};

struct Row {
  const char* name;
  bool state;
  std::vector<Arg> args;
  Mode mode = Mode::Sync;
};

Arg text(const char* key) {
  return {key, Kind::Text};
}
Arg record(const char* key, const char* name) {
  return {key, Kind::Record, name};
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"add_media", true, {{"paths", Kind::Texts}, {"replace", Kind::Flag}}},
      {"bootstrap", true, {}},
      {"cancel_download", true, {text("modelId")}},
      {"cancel_jobs", true, {}},
      {"cancel_update", true, {}},
      {"cancel_video_comparison", true, {text("requestId")}},
      {"check_update", true, {text("channel")}, Mode::Task},
      {"clear_media", true, {}},
      {"delete_recipe", true, {text("id")}},
      {"detect_external_ffmpeg", false, {}},
      {"diagnostic_summary", true, {}},
      {"discard_update", true, {}},
      {"download_model", true, {text("modelId"), {"acceptedTerms", Kind::Flag}}, Mode::Task},
      {"download_update", true, {}, Mode::Task},
      {"export_benchmark", true, {text("destination")}},
      {"ffmpeg_install_hint", false, {}},
      {"get_snapshot", true, {}},
      {"import_catalog_model",
       true,
       {text("modelId"), text("sourcePath"), {"acceptedTerms", Kind::Flag}}},
      {"install_integrations", false, {}},
      {"install_update", true, {}, Mode::Task},
      {"integration_status", false, {}},
      {"open_edit_link", true, {text("modelId"), text("link")}},
      {"open_ffmpeg_download_page", false, {}},
      {"open_model_license", true, {text("modelId"), {"source", Kind::OptionalFlag}}},
      {"open_output_directory", true, {}},
      {"open_result", true, {text("path")}},
      {"open_store_updates", true, {}},
      {"open_terminal_with_install_command", false, {text("command")}},
      {"open_user_guide", false, {}},
      {"prepare_video_comparison",
       true,
       {text("mediaId"), text("requestId"), {"forceCompatible", Kind::Flag}},
       Mode::Task},
      {"probe_path", true, {text("path")}},
      {"recover_update_settings", true, {}},
      {"refresh_capabilities", true, {}},
      {"remove_media", true, {text("id")}},
      {"remove_model", true, {text("modelId")}},
      {"request_image_comparison", true, {text("mediaId")}},
      {"reveal_result", true, {text("path")}},
      {"save_recipe", true, {record("recipe", "Recipe")}},
      {"save_settings", true, {record("settings", "UiSettings")}},
      {"scan_media_folder", false, {text("path")}},
      {"select_media", true, {text("id")}},
      {"start_benchmark", true, {record("input", "StartBenchmarkInput")}},
      {"start_edit", true, {record("input", "StartEditInput")}},
      {"start_jobs", true, {record("input", "StartBatchInput")}},
      {"take_launch_intents", true, {}},
      {"uninstall_integrations", false, {}},
      {"update_status", true, {}},
  };
  return table;
}

// A value each kind accepts, so that the arguments before the one under test are supplied.
Json valid(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "x";
    case Kind::Texts:
      return Json::array({"x"});
    case Kind::Flag:
    case Kind::OptionalFlag:
      return false;
    case Kind::Record:
      break;
  }
  return Json::object();
}

struct Wrong {
  Json value;
  std::string given;  // as the reader names it
};

// Values of the wrong JSON type, each with the reader's name for it.
std::vector<Wrong> wrong(Kind kind) {
  std::vector<Wrong> out;
  switch (kind) {
    case Kind::Text:
      out = {{true, "boolean `true`"}, {Json::array({"x"}), "sequence"}};
      break;
    case Kind::Texts:
      out = {{"x", "string \"x\""}, {Json::object(), "map"}};
      break;
    case Kind::Flag:
    case Kind::OptionalFlag:
      out = {{"true", "string \"true\""}, {1, "integer `1`"}};
      break;
    case Kind::Record:
      out = {{7, "integer `7`"}, {"x", "string \"x\""}};
      break;
  }
  // Only an optional yes/no takes null as no value.
  if (kind != Kind::OptionalFlag) out.push_back({nullptr, "null"});
  return out;
}

std::string expected_type(const Arg& arg) {
  switch (arg.kind) {
    case Kind::Text:
      return "a string";
    case Kind::Texts:
      return "a sequence";
    case Kind::Flag:
    case Kind::OptionalFlag:
      return "a boolean";
    case Kind::Record:
      break;
  }
  return std::string("struct ") + arg.record;
}

std::string invalid(const Row& row, const Arg& arg, const std::string& reason) {
  return Json("invalid args `" + std::string(arg.key) + "` for command `" + row.name +
              "`: " + reason)
      .dump();
}

// A launcher that cannot open anything.
class BrokenLauncherApp : public testing::RecordingApp {
 public:
  Status open(std::string_view) override {
    return fail(AppError::io("no handler is registered for https"));
  }
};

class CommandTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_app_state();
    ASSERT_TRUE(created.has_value()) << format_app_error(created.error());
    state_ = *created;
  }

  CommandAnswer call(const std::string& name, const Json& payload) {
    CommandContext context{state_.get(), app_};
    return table_.dispatch(context, name, payload);
  }

  testing::TempHome home_;
  std::shared_ptr<AppState> state_;
  testing::RecordingApp app_;
  const CommandTable table_ = build_command_table();
};

TEST_F(CommandTableTest, TheNamesAreExactlyTheRowsAndNothingElse) {
  std::vector<std::string> names;
  for (const Row& row : rows()) names.push_back(row.name);
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 47u);
  EXPECT_EQ(table_.names(), names);

  size_t tasks = 0, with_state = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(table_.contains(row.name));
    // A task lends its worker back: a synchronous call meanwhile is not held up by it.
    EXPECT_EQ(table_.runs_long(row.name), row.mode == Mode::Task);
    tasks += row.mode == Mode::Task;
    with_state += row.state;
    // Only the exact name: letter case, a blank before or after make another name.
    std::string upper = row.name;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    for (const std::string& other : {upper, std::string(row.name) + " ",
                                     " " + std::string(row.name), std::string(row.name) + "\n"}) {
      const auto answer = call(other, Json::object());
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.json, Json("Command " + other + " not found").dump());
    }
  }
  EXPECT_EQ(tasks, 5u);
  EXPECT_EQ(with_state, 38u);
}

// Each named argument in its declared order: missing, it fails with its own key even when every
// later one is present; of the wrong type, it fails with the reader's text for its kind.
TEST_F(CommandTableTest, ArgumentsAreDecodedInOrderWithTheExactTexts) {
  size_t checked = 0;
  for (const Row& row : rows()) {
    for (size_t i = 0; i < row.args.size(); ++i) {
      const Arg& arg = row.args[i];
      SCOPED_TRACE(std::string(row.name) + " " + arg.key);
      Json before = Json::object();
      for (size_t j = 0; j < i; ++j) {
        ASSERT_NE(row.args[j].kind, Kind::Record) << "a record comes last";
        before[row.args[j].key] = valid(row.args[j].kind);
      }
      // Later arguments, present but wrong: an argument read out of order would fail on them.
      Json later = before;
      for (size_t j = i + 1; j < row.args.size(); ++j) later[row.args[j].key] = Json::array({7});

      if (arg.kind != Kind::OptionalFlag) {
        const auto missing = call(row.name, later);
        EXPECT_FALSE(missing.ok);
        EXPECT_EQ(missing.json,
                  invalid(row, arg,
                          "command " + std::string(row.name) + " missing required key " + arg.key));
        ++checked;
      }
      for (const Wrong& w : wrong(arg.kind)) {
        Json payload = later;
        payload[arg.key] = w.value;
        const auto answer = call(row.name, payload);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(
            answer.json,
            invalid(row, arg, "invalid type: " + w.given + ", expected " + expected_type(arg)))
            << payload.dump();
      }
      // The key is matched byte for byte.
      Json renamed = before;
      std::string upper = arg.key;
      upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
      renamed[upper] = valid(arg.kind);
      if (arg.kind != Kind::OptionalFlag) {
        EXPECT_EQ(call(row.name, renamed).json,
                  invalid(row, arg,
                          "command " + std::string(row.name) + " missing required key " + arg.key));
      }
    }
  }
  EXPECT_EQ(checked, 32u);
}

// Before start-up registers the state, exactly the commands that take it refuse, naming it.
TEST_F(CommandTableTest, OnlyTheCommandsThatTakeTheStateNeedItRegistered) {
  for (const Row& row : rows()) {
    if (!row.state) continue;
    SCOPED_TRACE(row.name);
    CommandContext context{nullptr, app_};
    const auto answer = table_.dispatch(context, row.name, Json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json,
              Json("invalid args `state` for command `" + std::string(row.name) +
                   "`: the application state must be registered before this command is used")
                  .dump());
  }
  // The others answer without it: with their first argument's failure, or their result.
  CommandContext context{nullptr, app_};
  EXPECT_EQ(
      table_.dispatch(context, "scan_media_folder", Json::object()).json,
      R"("invalid args `path` for command `scan_media_folder`: command scan_media_folder missing required key path")");
  EXPECT_TRUE(table_.dispatch(context, "ffmpeg_install_hint", Json::object()).ok);
}

// A command without named arguments answers the same whatever its payload holds.
TEST_F(CommandTableTest, CommandsWithoutNamedArgumentsIgnoreTheirPayload) {
  const Json payloads[] = {Json::object({{"id", 3}, {"paths", 7}, {"channel", nullptr}}),
                           Json::array({1, 2}), "x", nullptr};
  for (const Row& row : rows()) {
    if (!row.args.empty()) continue;
    SCOPED_TRACE(row.name);
    const auto plain = call(row.name, Json::object());
    EXPECT_FALSE(plain.json.starts_with("\"invalid args")) << plain.json;
    EXPECT_NE(plain.json, Json("Command " + std::string(row.name) + " not found").dump());
    for (const Json& payload : payloads) {
      const auto answer = call(row.name, payload);
      EXPECT_EQ(answer.ok, plain.ok) << payload.dump();
      // The diagnostics carry the time they were taken.
      if (std::string_view(row.name) != "diagnostic_summary") {
        EXPECT_EQ(answer.json, plain.json) << payload.dump();
      }
    }
  }
}

TEST_F(CommandTableTest, ARecordArgumentIsTakenAsAnObjectOrAsAnArray) {
  // No engine runs here, so the body refuses; both forms reach it with the same input.
  const auto object = call("start_benchmark", {{"input", {{"device", "cpu"}}}});
  const auto array = call("start_benchmark", {{"input", Json::array({"cpu"})}});
  EXPECT_FALSE(object.json.starts_with("\"invalid args")) << object.json;
  EXPECT_EQ(array.ok, object.ok);
  EXPECT_EQ(array.json, object.json);
  EXPECT_EQ(
      call("start_benchmark", {{"input", Json::array()}}).json,
      R"("invalid args `input` for command `start_benchmark`: invalid length 0, expected struct StartBenchmarkInput with 1 element")");
}

TEST_F(CommandTableTest, TheUserGuideOpensTheHelpMenusAddress) {
  const auto answer = call("open_user_guide", Json::object());
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(app_.records(), std::vector<Json>{Json({{"open", std::string(kUserGuideUrl)}})});
  // The menu item opens the same address.
  testing::RecordingApp menu;
  handle_menu_event(menu, "help.guide");
  EXPECT_EQ(menu.records(), app_.records());

  BrokenLauncherApp broken;
  CommandContext context{nullptr, broken};
  const auto refused = table_.dispatch(context, "open_user_guide", Json::object());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, R"("could not open the user guide: no handler is registered for https")");
}

TEST_F(CommandTableTest, CancelUpdateSetsTheFlagWhetherOrNotADownloadRuns) {
  ASSERT_FALSE(state_->update_state.update_cancel_requested.load());
  for (int i = 0; i < 2; ++i) {
    const auto answer = call("cancel_update", Json::object());
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
    EXPECT_TRUE(state_->update_state.update_cancel_requested.load());
  }
}

// Every command that takes a path refuses one that holds U+0000 (the system would stop at it and
// act on another file) or is relative (it would be resolved against wherever the program was
// started), naming the argument, before any file is touched.
TEST_F(CommandTableTest, EveryPathArgumentIsWholeAndFreeOfNul) {
  namespace fs = std::filesystem;
  using namespace std::string_literals;
  const fs::path dir = home_.root() / "files";
  testing::write_bytes(dir / "victim", "victim");
  testing::write_bytes(dir / ".victim", "hidden victim");
  // A folder that exists, for the rows whose path under test comes after the output folder.
  const std::string out = home_.root().string();

  auto batch = [&](const std::string& key, const std::string& path) {
    Json in = testing::checkpoint_batch_input({"m1"}, "/c/net.safetensors", out);
    in[key] = path;
    return Json{{"input", in}};
  };
  auto settings = [](const std::string& key, const std::string& path) {
    Json ui = Json::parse(json::to_json(default_ui_settings()));
    ui[key] = path;
    return Json{{"settings", ui}};
  };

  // The payload of a command whose only argument is the path.
  auto alone = [](const char* key) {
    return [key](const std::string& path) { return Json{{key, path}}; };
  };

  struct Row {
    const char* command;
    const char* argument;
    std::function<Json(const std::string&)> payload;
    // The settings rule that judges an FFmpeg path takes a NUL first, with its own text.
    std::string nul_text = "";
  };
  const std::vector<Row> rows = {
      {"add_media", "paths",
       [](const std::string& p) {
         return Json{{"paths", {"/ok/a.png", p}}, {"replace", true}};
       }},
      {"scan_media_folder", "path", alone("path")},
      {"open_result", "path", alone("path")},
      {"reveal_result", "path", alone("path")},
      {"probe_path", "path", alone("path")},
      {"import_catalog_model", "sourcePath",
       [](const std::string& p) {
         return Json{{"modelId", "span_photo_x4"}, {"sourcePath", p}, {"acceptedTerms", true}};
       }},
      {"export_benchmark", "destination", alone("destination")},
      {"start_jobs", "output_directory",
       [&](const std::string& p) { return batch("output_directory", p); }},
      {"start_jobs", "custom_model_path",
       [&](const std::string& p) { return batch("custom_model_path", p); }},
      {"start_jobs", "external_ffmpeg_path",
       [&](const std::string& p) { return batch("external_ffmpeg_path", p); },
       "the external FFmpeg path is invalid"},
      {"save_settings", "output_directory",
       [&](const std::string& p) { return settings("output_directory", p); }},
      {"save_settings", "external_ffmpeg_path",
       [&](const std::string& p) { return settings("external_ffmpeg_path", p); },
       "the external FFmpeg path is invalid"},
      {"save_settings", "custom_model_path",
       [&](const std::string& p) { return settings("custom_model_path", p); }},
      {"save_recipe", "custom_model_path",
       [](const std::string& p) {
         return Json{{"recipe",
                      {{"id", "r1"},
                       {"name", "Own checkpoint"},
                       {"task", "upscale"},
                       {"model_id", "__custom__"},
                       {"custom_model_path", p},
                       {"output_scale", 4},
                       {"tile_size", 256},
                       {"halo", 32},
                       {"precision", "fp32"},
                       {"safe_memory", false}}}};
       }},
  };
  const std::string nul = (dir / "victim").string() + "\0.json"s;
  const std::string hidden_nul = (dir / ".victim").string() + "\0x"s;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.argument);
    const std::string named = "the path in `"s + row.argument + "`";
    for (const std::string& path : {nul, hidden_nul}) {
      const auto answer = call(row.command, row.payload(path));
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(
          answer.json,
          Json(row.nul_text.empty() ? named + " contains a NUL character" : row.nul_text).dump());
    }
    for (const std::string path : {"reldir", "./a.png", "../x.json"}) {
      const auto answer = call(row.command, row.payload(path));
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.json, Json(named + " is not absolute: " + path).dump());
    }
  }
  // Nothing beside the names the paths were cut to was made, removed or changed.
  EXPECT_EQ(testing::read_bytes(dir / "victim"), "victim");
  EXPECT_EQ(testing::read_bytes(dir / ".victim"), "hidden victim");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  for (const char* made : {"reldir", "a.png", "x.json"})
    EXPECT_FALSE(fs::exists(fs::current_path() / made)) << made;
  EXPECT_TRUE(app_.records().empty());
  // Nothing refused was stored.
  const Json stored = Json::parse(call("get_snapshot", Json::object()).json);
  EXPECT_EQ(stored["settings"]["custom_model_path"], "");
  EXPECT_EQ(stored["recipes"], Json::array());
}

}  // namespace
}  // namespace brivane
