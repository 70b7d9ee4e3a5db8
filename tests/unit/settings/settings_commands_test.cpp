/*
 * Drives the settings and recipe commands by name through the real command table, against an
 * AppState built in a temporary home and a RecordingApp that keeps the menus and events it is
 * sent. A test usually calls start(), sends commands through call(), refusal() or expect_ok(), and
 * then compares three views of the result: the state as the bootstrap command reports it, the
 * document on disk, and the recorded menus and events. Files that start-up should find have to be
 * placed before start(), because loading and importing happen there. Calling start() again on the
 * same home acts as a restart. The later tests disturb the disk between saves with broken
 * documents, blocked names, links, pipes, half-finished swaps and overlapping threads.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "fakes/recording_app.h"
#include "platform/files.h"
#include "settings/replace_keeping_previous.h"
#include "settings/settings_document.h"
#include "settings/settings_service.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Compared as a whole string, so any change to the wording of the refusal, its punctuation
// included, has to be made here too.
const char* kNeedsRecovery =
    "Settings need recovery. The original file has been preserved; open Check for Updates… and "
    "press Recover settings before saving changes.";

// Gives only part of a recipe's fields; the keys left out are filled in when the command decodes
// it. Tests add or overwrite single keys on the returned object to reach one check at a time.
Json recipe_json(const std::string& id, const std::string& name = "Sharp",
                 const std::string& task = "upscale") {
  return {{"id", id},        {"name", name},        {"task", task},
          {"model_id", "m"}, {"output_scale", 4},   {"tile_size", 256},
          {"halo", 32},      {"precision", "fp32"}, {"safe_memory", false}};
}

// Builds a recipe directly, without the command's decoding, trimming or checks. The name follows
// from the id, so "3" gives "Recipe 3", which the menu and deletion tests rely on.
Recipe stored_recipe(const std::string& id) {
  Recipe r;
  r.id = id;
  r.name = "Recipe " + id;
  r.task = "upscale";
  r.model_id = "m";
  return r;
}

// The settings commands against a real state in a private home, with a recording window.
class SettingsCommands : public ::testing::Test {
 protected:
  // Files can be placed in the data folder before the state is built.
  fs::path data() const { return home_.data_dir(); }
  fs::path settings_file() const { return data() / "settings.json"; }
  // The older flat file has the same name but lies one folder above the data folder, so both can
  // exist at once.
  fs::path legacy_file() const { return data().parent_path() / "settings.json"; }
  // A failed ASSERT here leaves only this helper; the calling test is marked as failed but carries
  // on.
  static void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(platform::replace_file(path, bytes).has_value()) << path;
  }
  static std::string get(const fs::path& path) {
    return platform::read_file(path).value_or("<none>");
  }

  void start() {
    // A restart: the earlier run lets the data folder go first.
    state_.reset();
    // If this fails, state_ stays null, because the ASSERT below returns before it is assigned.
    auto created = create_app_state();
    ASSERT_TRUE(created.has_value()) << format_app_error(created.error());
    state_ = *created;
  }

  // Takes the same route as a real command: lookup by name, decoding of the arguments, then the
  // body. A refusal can therefore come from the decoder or from the command itself.
  CommandAnswer call(const std::string& name, Json args) {
    CommandContext context{state_.get(), app_};
    return table_.dispatch(context, name, args);
  }
  // The answer of a call that must fail: the error's display text.
  std::string refusal(const std::string& name, Json args) {
    // An error answer is a JSON string, so it is parsed to drop the quotes and escapes before
    // tests compare it. An unexpected success is reported and gives "", which then fails the
    // caller's comparison as well.
    auto answer = call(name, std::move(args));
    EXPECT_FALSE(answer.ok) << name << " answered " << answer.json;
    return answer.ok ? "" : Json::parse(answer.json).get<std::string>();
  }
  void expect_ok(const std::string& name, Json args) {
    auto answer = call(name, std::move(args));
    EXPECT_TRUE(answer.ok) << name << ": " << answer.json;
    // A command that succeeds without a result answers the JSON text null, so a stray return value
    // also counts as a failure.
    EXPECT_EQ(answer.json, "null");
  }

  // Reads the state through the bootstrap command instead of the fields of AppState, so the checks
  // also cover how settings and recipes are encoded. Each call takes a new snapshot.
  Json snapshot() {
    auto answer = call("bootstrap", Json::object());
    EXPECT_TRUE(answer.ok) << answer.json;
    return Json::parse(answer.json);
  }
  // The object returned by snapshot() lives until the end of the full expression, so indexing into
  // it and decoding in the same statement is valid. Keeping a reference to the element beyond that
  // statement would not be.
  UiSettings snapshot_settings() { return ui_settings_from_value(snapshot()["settings"]).value(); }
  std::vector<Recipe> snapshot_recipes() {
    return json::from_value<std::vector<Recipe>>(snapshot()["recipes"]).value();
  }
  std::vector<std::string> recipe_names() {
    std::vector<std::string> names;
    for (const auto& r : snapshot_recipes()) names.push_back(r.name);
    return names;
  }
  // Reads the recipes back from disk, not from memory. Comparing it with snapshot_recipes() shows
  // whether a save wrote what the state holds.
  std::vector<Recipe> file_recipes() {
    auto doc = load_settings_document(settings_file());
    EXPECT_TRUE(doc.has_value());
    return doc ? doc->recipes : std::vector<Recipe>{};
  }
  // Replaces the list in memory only, with ids "0" to count - 1. No file is written and no menu is
  // built, so a command has to run before either shows these recipes. The lock is let go on
  // return, before the test sends its next command.
  void store_recipes(std::size_t count) {
    auto recipes = lock_state(state_->recipes);
    ASSERT_TRUE(recipes.has_value());
    (*recipes)->clear();
    for (std::size_t i = 0; i < count; ++i) (*recipes)->push_back(stored_recipe(std::to_string(i)));
  }
  // Menus and events share one record list in the order they were sent; this picks out the menus,
  // so menus().back() is the one installed last.
  std::vector<Json> menus() const {
    std::vector<Json> out;
    for (const auto& r : app_.records())
      if (r.contains("menu")) out.push_back(r["menu"]);
    return out;
  }
  // Gives null when there is no Presets menu, so the size and item checks that follow fail.
  static Json presets_of(const Json& menu) {
    for (const auto& m : menu)
      if (m["label"] == "Presets") return m["items"];
    return nullptr;
  }

  // Members are destroyed in reverse order, so state_ lets go of its share of the application
  // state before the temporary home is taken down. Keep home_ declared ahead of state_.
  testing::TempHome home_;
  testing::RecordingApp app_;
  const CommandTable table_ = build_command_table();
  std::shared_ptr<AppState> state_;
};

// A start with nothing to load must not create settings.json, and it leaves the accelerator choice
// pending. The restart, import and interrupted-save tests expect that flag to be false, because
// there earlier settings were found.
TEST_F(SettingsCommands, FreshDataFolderStartsFromDefaultsAndWritesNothing) {
  start();
  UiSettings expected = default_ui_settings();
  // The output folder depends on the home, so it is taken from the state's own paths instead of
  // from the fixed defaults.
  expected.output_directory = state_->paths.default_output_dir.string();
  EXPECT_EQ(snapshot_settings(), expected);
  EXPECT_EQ(snapshot()["recipes"], Json::array());
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(state_->pick_accelerator_pending);
}

TEST_F(SettingsCommands, SettingsAndRecipesSurviveSaveAndRestartByteForByte) {
  start();
  UiSettings s = snapshot_settings();
  s.task = "video";
  s.video_codec = "ffv1";
  s.video_container = "mkv";
  s.fixes = {"noise", "faces"};
  s.preset_pins = {{"video/photo/best", "model-b"}};
  // The folder name holds a non-ASCII letter, so the path also checks that UTF-8 text comes
  // through the JSON and the file unchanged.
  s.custom_model_path = (home_.root() / "Zoë" / "ckpt.safetensors").string();
  expect_ok("save_settings", {{"settings", Json::parse(json::to_json(s))}});
  EXPECT_TRUE(app_.events().empty()) << "save_settings sends no event";
  EXPECT_EQ(snapshot_settings(), s);
  // Compares the whole text, so key order and formatting count as well as values.
  EXPECT_EQ(get(settings_file()), settings_document_to_json({1, s, {}}));

  // The outer spaces should go and the two inner ones stay: "  Night  walk " becomes "Night
  // walk".
  Json r = recipe_json("id-1", "  Night  walk ");
  r["stages"] = Json::array(
      {Json{{"kind", "restore"}, {"model_id", "r"}}, Json{{"kind", "upscale"}, {"model_id", "m"}}});
  r["jpeg_quality"] = 90;
  expect_ok("save_recipe", {{"recipe", r}});
  const std::string saved = get(settings_file());
  ASSERT_EQ(snapshot_recipes().size(), 1u);
  EXPECT_EQ(snapshot_recipes()[0].name, "Night  walk");
  // Saving a recipe rewrites the whole document, so the settings saved earlier must still be in
  // it.
  EXPECT_EQ(saved, settings_document_to_json({1, s, snapshot_recipes()}));

  // The next start reads back exactly what was written; saving again changes no byte.
  start();
  EXPECT_EQ(snapshot_settings(), s);
  EXPECT_EQ(snapshot_recipes(), file_recipes());
  EXPECT_FALSE(state_->pick_accelerator_pending);
  expect_ok("save_settings", {{"settings", snapshot()["settings"]}});
  EXPECT_EQ(get(settings_file()), saved);
  // A finished save leaves neither the previous copy nor the temporary file behind, even when it
  // replaced an existing document.
  EXPECT_FALSE(fs::exists(previous_sibling(settings_file())));
  EXPECT_FALSE(fs::exists(temporary_sibling(settings_file())));
}

TEST_F(SettingsCommands, PositionalSettingsArgumentReplacesTheWholeRecord) {
  start();
  // An array is read by field position: 110 is interface_scale, true is batch_mode and "denoise"
  // is task. Every later field takes its missing-key value, which is why the expectation starts
  // from ui_settings_missing_key_values().
  expect_ok("save_settings", {{"settings", Json::array({110, true, "denoise"})}});
  UiSettings expected = ui_settings_missing_key_values();
  expected.interface_scale = 110;
  expected.batch_mode = true;
  expected.task = "denoise";
  // Nothing is merged from the stored record: its output folder is gone too.
  EXPECT_EQ(snapshot_settings(), expected);
}

TEST_F(SettingsCommands, ArgumentsThatDoNotDecodeAreRefusedBeforeTheBodyRuns) {
  start();
  struct Case {
    const char* command;
    Json args;
    std::string answer;
  };
  // The 41 values of a valid record and one more.
  const auto written = nlohmann::ordered_json::parse(json::to_json(default_ui_settings()));
  Json long_array = Json::array();
  // ordered_json keeps the keys in the order they were written, while plain Json would sort them
  // by name and put values at the wrong positions. Dumping and parsing each value converts it from
  // one JSON type to the other. The extra 0 makes 42 elements, the length named in the expected
  // refusal.
  for (const auto& value : written) long_array.push_back(Json::parse(value.dump()));
  long_array.push_back(0);
  // 4294967296 is 2^32, one more than a u32 can hold. In the case with two bad keys the refusal is
  // about halo and not task, because Json sorts object keys by name and the decoder meets halo
  // first.
  const std::vector<Case> cases = {
      {"save_settings", Json::object(),
       "invalid args `settings` for command `save_settings`: command save_settings missing "
       "required key settings"},
      {"save_settings",
       {{"settings", {{"tile_size", 4294967296}}}},
       "invalid args `settings` for command `save_settings`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"save_settings",
       {{"settings", {{"output_directory", nullptr}}}},
       "invalid args `settings` for command `save_settings`: invalid type: null, expected a "
       "string"},
      {"save_settings",
       {{"settings", {{"task", 1}, {"halo", "32"}}}},
       "invalid args `settings` for command `save_settings`: invalid type: string \"32\", "
       "expected u32"},
      {"save_settings",
       {{"settings", long_array}},
       "invalid args `settings` for command `save_settings`: invalid length 42, expected fewer "
       "elements in array"},
      {"save_settings",
       {{"settings", "defaults"}},
       "invalid args `settings` for command `save_settings`: invalid type: string "
       "\"defaults\", expected struct UiSettings"},
      {"save_recipe",
       {{"recipe", 7}},
       "invalid args `recipe` for command `save_recipe`: invalid type: integer `7`, expected "
       "struct Recipe"},
      {"save_recipe",
       {{"recipe", {{"id", "r"}}}},
       "invalid args `recipe` for command `save_recipe`: missing field `name`"},
      {"save_recipe",
       {{"recipe", Json::array({"r", "n", "upscale"})}},
       "invalid args `recipe` for command `save_recipe`: invalid length 3, expected struct "
       "Recipe with 28 elements"},
      {"delete_recipe",
       {{"id", 1}},
       "invalid args `id` for command `delete_recipe`: invalid type: integer `1`, expected a "
       "string"},
  };
  // One snapshot before and one after all the cases is enough: a refused call that changed
  // anything would show at the end.
  const UiSettings before = snapshot_settings();
  for (const auto& c : cases) EXPECT_EQ(refusal(c.command, c.args), c.answer) << c.command;
  EXPECT_EQ(snapshot_settings(), before);
  EXPECT_TRUE(snapshot_recipes().empty());
  EXPECT_TRUE(app_.records().empty());
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(SettingsCommands, NothingChangesWhileAnUpdateIsBeingInstalled) {
  start();
  // Gives delete_recipe a real target, id "0", so a deletion that slipped past the flag would
  // change the count checked below.
  store_recipes(1);
  const UiSettings before = snapshot_settings();
  UiSettings changed = before;
  changed.halo = 64;
  const Json settings_arg = Json::parse(json::to_json(changed));

  state_->update_state.update_installing = true;
  EXPECT_EQ(refusal("save_settings", {{"settings", settings_arg}}), "An update is being installed");
  EXPECT_EQ(refusal("save_recipe", {{"recipe", recipe_json("new")}}),
            "An update is being installed");
  EXPECT_EQ(refusal("delete_recipe", {{"id", "0"}}), "An update is being installed");
  EXPECT_EQ(snapshot_settings(), before);
  EXPECT_EQ(snapshot_recipes().size(), 1u);
  EXPECT_TRUE(app_.records().empty());
  EXPECT_FALSE(fs::exists(settings_file()));

  // A command already waiting for the queue-runner lock when an installation starts is refused
  // once it gets the lock.
  state_->update_state.update_installing = false;
  std::string answer;
  {
    auto held = lock_state(state_->queue_runner_lock);
    ASSERT_TRUE(held.has_value());
    // Held in an optional so that reset() can release the lock at a chosen moment, before the
    // enclosing block ends.
    std::optional<LockGuard<Nothing>> runner(std::move(*held));
    // The thread writes answer by reference, so it may be read only after join().
    std::thread waiting([&] { answer = refusal("save_settings", {{"settings", settings_arg}}); });
    // Gives the other thread time to pass its first look at the flag and block on the lock. If it
    // is slower than 50 ms it finds the flag already up and is refused with the same text, so
    // timing cannot make the test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The flag must go up while the lock is still held. Raised after the release, it could come
    // too late, and the waiting command might save first.
    state_->update_state.update_installing = true;
    runner.reset();  // the installer lets go of the lock
    waiting.join();
  }
  EXPECT_EQ(answer, "An update is being installed");
  EXPECT_EQ(snapshot_settings(), before);

  // Once the flag is down the same command goes through.
  state_->update_state.update_installing = false;
  expect_ok("save_settings", {{"settings", settings_arg}});
  EXPECT_EQ(snapshot_settings(), changed);
}

TEST_F(SettingsCommands, SaveSettingsRefusals) {
  start();
  const UiSettings before = snapshot_settings();
  {
    auto runtime = lock_state(state_->runtime);
    ASSERT_TRUE(runtime.has_value());
    (*runtime)->active_job_id = "job-1";
  }
  // An empty object decodes, since missing keys are filled in, so this refusal comes from the
  // active job and not from the arguments.
  EXPECT_EQ(refusal("save_settings", {{"settings", Json::object()}}),
            "Finish or cancel the current queue before changing settings.");
  {
    auto runtime = lock_state(state_->runtime);
    (*runtime)->active_job_id.clear();
  }
  EXPECT_EQ(refusal("save_settings", {{"settings", {{"interface_scale", 90}}}}),
            "interface scale must be 100, 110, or 125 percent");
  // Only the codec is given. The container takes its missing-key value, which is not MKV, and so
  // the pair is refused.
  EXPECT_EQ(refusal("save_settings", {{"settings", {{"video_codec", "ffv1"}}}}),
            "Lossless FFV1 video requires the MKV container.");
  // These checks run before the state is touched, unlike a failed write, after which the change
  // stays in memory.
  EXPECT_EQ(snapshot_settings(), before);
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(SettingsCommands, RecipeNameTaskAndOutputChecks) {
  start();
  struct Case {
    const char* name;
    Json recipe;
    std::string result;  // the stored name, or the refusal
    bool stored;
  };
  std::string sixty_e_acute;
  for (int i = 0; i < 60; ++i) sixty_e_acute += "\u00e9";
  // Takes the recipe by value and returns the changed copy, so calls can be nested to set several
  // keys.
  auto with = [](Json r, const char* key, Json value) {
    r[key] = std::move(value);
    return r;
  };
  // Names are trimmed first and cut to 60 characters afterwards, with no second trim: 59 letters,
  // two spaces and "tail" keep the letters and one trailing space. Recipes accept ffv1 in mp4,
  // whereas save_settings refuses ffv1 without MKV. Each case needs an id of its own, because a
  // repeated id would replace a recipe instead of adding one.
  const std::vector<Case> cases = {
      {"trimmed", recipe_json("a", "  Two words  "), "Two words", true},
      {"Unicode space trimmed", recipe_json("b", "\u3000Wide\u00a0"), "Wide", true},
      {"cut to 60 characters", recipe_json("c", std::string(70, 'n')), std::string(60, 'n'), true},
      {"60 two-byte characters whole", recipe_json("d", sixty_e_acute), sixty_e_acute, true},
      {"space left at the cut", recipe_json("e", std::string(59, 'n') + "  tail"),
       std::string(59, 'n') + " ", true},
      {"empty output fields pass", with(recipe_json("f"), "output_format", ""), "Sharp", true},
      {"denoise", recipe_json("g", "Clean", "denoise"), "Clean", true},
      {"spaces only", recipe_json("h", "   "), "recipe name or task is invalid", false},
      {"task edit", recipe_json("i", "Edit", "edit"), "recipe name or task is invalid", false},
      {"task in capitals", recipe_json("j", "Up", "Upscale"), "recipe name or task is invalid",
       false},
      {"format jpeg", with(recipe_json("k"), "output_format", "jpeg"),
       "recipe contains unsupported output settings", false},
      {"jpeg quality 0", with(recipe_json("l"), "jpeg_quality", 0),
       "recipe contains unsupported output settings", false},
      {"crf 52", with(recipe_json("m"), "video_crf", 52),
       "recipe contains unsupported output settings", false},
      {"window 10", with(recipe_json("n"), "deflicker_window", 10),
       "recipe contains unsupported output settings", false},
      {"container avi", with(recipe_json("o"), "video_container", "avi"),
       "recipe contains unsupported output settings", false},
      {"ffv1 in mp4 is allowed for recipes",
       with(with(recipe_json("p"), "video_codec", "ffv1"), "video_container", "mp4"), "Sharp",
       true},
      {"stages out of order",
       with(recipe_json("q"), "stages",
            Json::array({Json{{"kind", "face_restore"}, {"model_id", "f"}},
                         Json{{"kind", "upscale"}, {"model_id", "m"}}})),
       "recipe stages do not match the selected task or stage order", false},
      {"own checkpoint by its whole path",
       with(with(recipe_json("s"), "model_id", "__custom__"), "custom_model_path",
            "/models/own.safetensors"),
       "Sharp", true},
      {"own checkpoint by a relative path",
       with(with(recipe_json("t"), "model_id", "__custom__"), "custom_model_path", "rel/model.pth"),
       "the path in `custom_model_path` is not absolute: rel/model.pth", false},
      {"blank stage model",
       with(recipe_json("r"), "stages",
            Json::array({Json{{"kind", "upscale"}, {"model_id", " "}}})),
       "recipe contains an invalid or unbounded stage list", false},
  };
  // Counts the recipes accepted so far. The cases share one state, so an accepted recipe must
  // raise the total by exactly one and a refused one must leave it alone.
  std::size_t stored = 0;
  for (const auto& c : cases) {
    const std::string id = c.recipe["id"];
    if (c.stored) {
      expect_ok("save_recipe", {{"recipe", c.recipe}});
      ++stored;
      auto recipes = snapshot_recipes();
      ASSERT_EQ(recipes.size(), stored) << c.name;
      // New recipes go to the end of the list, so the one just saved is the last.
      EXPECT_EQ(recipes.back().id, id) << c.name;
      EXPECT_EQ(recipes.back().name, c.result) << c.name;
      EXPECT_EQ(file_recipes(), recipes) << c.name;
    } else {
      EXPECT_EQ(refusal("save_recipe", {{"recipe", c.recipe}}), c.result) << c.name;
      EXPECT_EQ(snapshot_recipes().size(), stored) << c.name;
    }
  }
}

TEST_F(SettingsCommands, AtMostOneHundredRecipesAndReplacementKeepsThePlace) {
  start();
  // Starting from 99, one more recipe is accepted as the hundredth and the next new id is refused.
  store_recipes(99);
  expect_ok("save_recipe", {{"recipe", recipe_json("new-100")}});
  ASSERT_EQ(snapshot_recipes().size(), 100u);
  EXPECT_EQ(snapshot_recipes().back().id, "new-100");

  EXPECT_EQ(refusal("save_recipe", {{"recipe", recipe_json("new-101")}}), "recipe limit reached");
  EXPECT_EQ(snapshot_recipes().size(), 100u);

  // The list is full, but this id is already in it, so the save replaces a recipe instead of
  // adding one and the limit does not apply. Ids count from 0, so "5" sits at index 5 and must
  // stay there.
  expect_ok("save_recipe", {{"recipe", recipe_json("5", "Renamed")}});
  auto recipes = snapshot_recipes();
  ASSERT_EQ(recipes.size(), 100u);
  EXPECT_EQ(recipes[5].id, "5");
  EXPECT_EQ(recipes[5].name, "Renamed");
  // recipe_json() leaves this key out, so the value shows what decoding fills in.
  EXPECT_EQ(recipes[5].video_hdr_mode, "tone_map");
  EXPECT_EQ(file_recipes(), recipes);
}

TEST_F(SettingsCommands, RecipeChangesRebuildTheMenuAndAnnounceOnce) {
  start();
  expect_ok("save_recipe", {{"recipe", recipe_json("a", "Alpha")}});
  EXPECT_EQ(app_.events(), (std::vector<std::string>{"state-changed"}));
  ASSERT_EQ(menus().size(), 1u);
  Json presets = presets_of(menus().back());
  // Two built-in presets, a separator and the one recipe make four items. The built-in presets use
  // shortcuts 1 and 2, so the first recipe gets 3.
  ASSERT_EQ(presets.size(), 4u);
  EXPECT_EQ(presets[2], Json({{"separator", true}}));
  EXPECT_EQ(presets[3], Json({{"id", "preset.recipe.a"},
                              {"label", "Alpha"},
                              {"accelerator", "CmdOrCtrl+3"},
                              {"enabled", true}}));
  // The menu is installed before the page is told.
  EXPECT_TRUE(app_.records()[0].contains("menu"));

  // Deleting an id nobody has still rewrites the file, rebuilds the menu and announces it.
  fs::remove(settings_file());
  expect_ok("delete_recipe", {{"id", "nobody"}});
  EXPECT_EQ(app_.events().size(), 2u);
  EXPECT_EQ(menus().size(), 2u);
  // The file was removed above, so finding the recipe there again proves that this deletion wrote
  // it.
  EXPECT_EQ(file_recipes().size(), 1u);

  // Every recipe with the id goes.
  {
    // Makes the list a, b, a. The second "a" is pushed straight into the state because save_recipe
    // would replace the first one instead of adding a duplicate.
    auto recipes = lock_state(state_->recipes);
    (*recipes)->push_back(stored_recipe("b"));
    (*recipes)->push_back(stored_recipe("a"));
  }
  expect_ok("delete_recipe", {{"id", "a"}});
  EXPECT_EQ(recipe_names(), (std::vector<std::string>{"Recipe b"}));
  EXPECT_EQ(file_recipes(), snapshot_recipes());
  EXPECT_EQ(presets_of(menus().back()).back()["id"], "preset.recipe.b");
  EXPECT_EQ(app_.events().size(), 3u);
}

// A recipe's id and name reach the menu whole, a U+0000 inside them included: two recipes that
// differ only after it get two items with their own ids and labels.
TEST_F(SettingsCommands, MenuCarriesRecipeIdsAndNamesWhole) {
  start();
  // The lengths are passed explicitly, since building from a plain C string would stop at the zero
  // character. The id has 6 characters and the name 8, with the zero counted.
  const std::string nul_id = std::string("x\0evil", 6);
  const std::string nul_name = std::string("Nul\0Name", 8);
  expect_ok("save_recipe", {{"recipe", recipe_json("x", "Plain")}});
  expect_ok("save_recipe", {{"recipe", recipe_json(nul_id, nul_name)}});
  const Json presets = presets_of(menus().back());
  // Two built-in presets, a separator and two recipes. An id cut at the zero would become "x" and
  // match the recipe already saved, leaving only four items.
  ASSERT_EQ(presets.size(), 5u);
  EXPECT_EQ(presets[3]["id"], "preset.recipe.x");
  EXPECT_EQ(presets[3]["label"], "Plain");
  EXPECT_EQ(presets[4]["id"], "preset.recipe." + nul_id);
  EXPECT_EQ(presets[4]["label"], nul_name);
  EXPECT_EQ(presets[4]["accelerator"], "CmdOrCtrl+4");
}

TEST_F(SettingsCommands, MenuListsTheFirstSevenRecipes) {
  start();
  store_recipes(0);
  // Deleting an unknown id is used only to have the menu rebuilt, as store_recipes() does not do
  // that itself.
  expect_ok("delete_recipe", {{"id", "x"}});
  const Json empty = menus().back();
  std::vector<std::string> labels;
  for (const auto& m : empty) labels.push_back(m["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"File", "Presets", "View", "Window", "Help"}));
  // With no recipes the separator is left out as well, so the menu ends after the two built-in
  // presets.
  EXPECT_EQ(presets_of(empty), Json::array({Json{{"id", "preset.quick"},
                                                 {"label", "Quick Preset (Fast)"},
                                                 {"accelerator", "CmdOrCtrl+1"},
                                                 {"enabled", true}},
                                            Json{{"id", "preset.best"},
                                                 {"label", "Best Quality Preset"},
                                                 {"accelerator", "CmdOrCtrl+2"},
                                                 {"enabled", true}}}));
  EXPECT_EQ(empty[0]["items"][0]["label"], "Add Media\u2026");

  // Nine recipes are stored, "0" to "8", but only "0" to "6" may appear.
  store_recipes(9);
  expect_ok("delete_recipe", {{"id", "x"}});
  const Json presets = presets_of(menus().back());
  ASSERT_EQ(presets.size(), 2u + 1u + 7u);
  // Recipe items begin at index 3, after the two presets and the separator. Shortcuts run from 3
  // for recipe "0" to 9 for recipe "6", so seven recipes use up the remaining single digits.
  for (int k = 0; k < 7; ++k) {
    const Json& item = presets[3 + k];
    EXPECT_EQ(item["id"], "preset.recipe." + std::to_string(k));
    EXPECT_EQ(item["label"], "Recipe " + std::to_string(k));
    EXPECT_EQ(item["accelerator"], "CmdOrCtrl+" + std::to_string(k + 3));
  }
}

TEST_F(SettingsCommands, UnreadableFileBlocksEverySaveButTheStateStillChanges) {
  // This is well-formed JSON that the loader still does not accept, so the refusal does not depend
  // on a syntax error.
  const std::string broken = R"({"schema_version":2,"ui":{},"recipes":[]})";
  put(settings_file(), broken);
  put(data() / "data-version.json", "0.2.0");
  put(legacy_file(), R"({"device_id":"cuda"})");
  start();
  // Start-up runs on defaults and the older file's values, and leaves the marker alone.
  EXPECT_EQ(snapshot_settings().device_id, "cuda");
  EXPECT_EQ(get(data() / "data-version.json"), "0.2.0");

  UiSettings changed = snapshot_settings();
  changed.tile_size = 512;
  // The command changes the state before it tries to write, so an error answer here does not mean
  // the change was dropped; the next check finds it in memory.
  EXPECT_EQ(refusal("save_settings", {{"settings", Json::parse(json::to_json(changed))}}),
            kNeedsRecovery);
  EXPECT_EQ(snapshot_settings(), changed);

  EXPECT_EQ(refusal("save_recipe", {{"recipe", recipe_json("a")}}), kNeedsRecovery);
  // The recipe is in memory although its save was refused, and the refused deletion below takes it
  // out again.
  EXPECT_EQ(snapshot_recipes().size(), 1u);
  EXPECT_EQ(refusal("delete_recipe", {{"id", "a"}}), kNeedsRecovery);
  EXPECT_TRUE(snapshot_recipes().empty());
  EXPECT_TRUE(app_.records().empty()) << "no menu and no event after a failed save";

  // The preserved document must keep its exact bytes, and the refused saves must not have begun a
  // swap, so no sibling file may exist either.
  EXPECT_EQ(get(settings_file()), broken);
  EXPECT_FALSE(fs::exists(temporary_sibling(settings_file())));
  EXPECT_FALSE(fs::exists(previous_sibling(settings_file())));
}

TEST_F(SettingsCommands, FailedWriteKeepsTheChangeInMemoryAndTheOldFile) {
  start();
  expect_ok("save_recipe", {{"recipe", recipe_json("a", "Kept")}});
  const std::string saved = get(settings_file());
  // Puts a folder where the temporary file has to go. The folder inside it keeps it from being
  // empty, so a plain remove cannot clear it and the write fails.
  fs::create_directories(temporary_sibling(settings_file()) / "in-the-way");
  // Counted after the first successful save, so that only records added by the failed one would
  // show.
  const std::size_t records = app_.records().size();

  auto answer = call("save_recipe", {{"recipe", recipe_json("b", "Unsaved")}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(recipe_names(), (std::vector<std::string>{"Kept", "Unsaved"}));
  EXPECT_EQ(app_.records().size(), records) << "no menu and no event after a failed save";

  UiSettings changed = snapshot_settings();
  changed.halo = 8;
  EXPECT_FALSE(call("save_settings", {{"settings", Json::parse(json::to_json(changed))}}).ok);
  EXPECT_EQ(snapshot_settings(), changed);
  EXPECT_EQ(get(settings_file()), saved);

  // Once the way is clear the next save writes everything the state holds.
  fs::remove_all(temporary_sibling(settings_file()));
  expect_ok("save_settings", {{"settings", Json::parse(json::to_json(changed))}});
  // Only the settings were sent, yet "Unsaved" reaches the file too, because a save writes the
  // whole state.
  EXPECT_EQ(file_recipes(), snapshot_recipes());
  EXPECT_EQ(load_settings_document(settings_file())->ui, changed);
}

// Whatever was placed under a name a save writes or moves (the temporary file, the previous
// copy, the document itself) is never written through: the outside file keeps every byte, and
// settings.json ends as a regular file of its own holding the new document.
TEST_F(SettingsCommands, SavesNeverWriteThroughWhatIsPlacedAtTheirNames) {
  start();
  const fs::path temp = temporary_sibling(settings_file());
  const fs::path previous = previous_sibling(settings_file());
  enum class Kind { symbolic, hard, dangling, pipe };
  struct Case {
    const char* name;
    fs::path at;
    Kind kind;
  };
  const Case cases[] = {
      {"symbolic link at the temporary file", temp, Kind::symbolic},
      {"hard link at the temporary file", temp, Kind::hard},
      {"dangling link at the temporary file", temp, Kind::dangling},
      {"pipe at the temporary file", temp, Kind::pipe},
      {"symbolic link at the previous copy", previous, Kind::symbolic},
      {"hard link at the previous copy", previous, Kind::hard},
      {"pipe at the previous copy", previous, Kind::pipe},
      {"symbolic link at the document", settings_file(), Kind::symbolic},
      {"hard link at the document", settings_file(), Kind::hard},
  };
  // A document that loads, so that one reached through a link at settings.json passes the
  // recovery check and the save goes ahead.
  const std::string outside_bytes = settings_document_to_json({1, snapshot_settings(), {}});
  // Raised by 64 before each use, so the nine cases save 128, 192 and so on up to 640, and each
  // differs from the one before it.
  std::uint32_t tile_size = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::OutsideFile outside;
    // fs::remove takes away a link itself and not its target, and does not complain about a name
    // that is absent, so each case starts with all three names free.
    for (const auto& p : {settings_file(), temp, previous}) fs::remove(p);
    // When the obstacle is at one of the other names, a regular document is put in place so that
    // the save has something to replace. Otherwise the link itself takes the place of
    // settings.json.
    if (c.at != settings_file()) put(settings_file(), outside_bytes);
    switch (c.kind) {
      case Kind::symbolic:
      case Kind::hard:
        outside.link_at(c.at, outside_bytes, c.kind == Kind::hard);
        break;
      case Kind::dangling:
        // The target does not exist. A save that wrote through the link would create "not-yet",
        // and the listing of the outside folder below would show it.
        fs::create_symlink(outside.path().parent_path() / "not-yet", c.at);
        break;
      case Kind::pipe:
        // Opening a pipe for writing normally blocks until a reader appears, so a save that opened
        // it that way would hang the test instead of failing it.
        ASSERT_EQ(::mkfifo(c.at.c_str(), 0600), 0);
        break;
    }
    UiSettings changed = snapshot_settings();
    changed.tile_size = tile_size += 64;
    expect_ok("save_settings", {{"settings", Json::parse(json::to_json(changed))}});

    const bool linked = c.kind == Kind::symbolic || c.kind == Kind::hard;
    if (linked) {
      EXPECT_EQ(get(outside.path()), outside_bytes);
      // A hard link raises this count to 2. Back at 1, the name used for the case no longer refers
      // to the outside file.
      EXPECT_EQ(fs::hard_link_count(outside.path()), 1u);
    }
    std::vector<std::string> outside_names;
    for (const auto& e : fs::directory_iterator(outside.path().parent_path()))
      outside_names.push_back(e.path().filename().string());
    // "victim" exists only where link_at() was called; the dangling and pipe cases must leave the
    // outside folder empty.
    EXPECT_EQ(outside_names,
              linked ? std::vector<std::string>{"victim"} : std::vector<std::string>{})
        << "nothing made outside";
    // symlink_status looks at the name itself. Plain status would follow a link and report the
    // regular file behind it, hiding a link still in place.
    EXPECT_EQ(fs::symlink_status(settings_file()).type(), fs::file_type::regular);
    EXPECT_EQ(fs::hard_link_count(settings_file()), 1u);
    EXPECT_EQ(get(settings_file()), settings_document_to_json({1, changed, {}}));
    // Asking through symlink_status also catches a leftover dangling link, which fs::exists on the
    // bare path would report as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(previous)));
  }
}

TEST_F(SettingsCommands, OlderFlatFileIsImportedAtFirstStart) {
  put(legacy_file(), R"({"selected_model_id":"legacy-model","format_index":2,"halo":8})");
  start();
  UiSettings s = snapshot_settings();
  EXPECT_EQ(s.selected_model_id, "legacy-model");
  // The older file stores the format as a number, and index 2 is expected to become "tif". The
  // output folder is missing from that file and so comes from the state's paths.
  EXPECT_EQ(s.output_format, "tif");
  EXPECT_EQ(s.halo, 8u);
  EXPECT_EQ(s.output_directory, state_->paths.default_output_dir.string());
  EXPECT_FALSE(state_->pick_accelerator_pending);
  // The import changes the state only; settings.json appears with the first save.
  EXPECT_FALSE(fs::exists(settings_file()));
  // The older file is only ever read.
  expect_ok("save_settings", {{"settings", snapshot()["settings"]}});
  EXPECT_EQ(get(legacy_file()),
            R"({"selected_model_id":"legacy-model","format_index":2,"halo":8})");
}

// A save cut short after the document was moved aside and before the new one took its place:
// the next start must find the recipes, and later saves must keep them.
TEST_F(SettingsCommands, RecipesSurviveASaveInterruptedMidSwap) {
  start();
  expect_ok("save_recipe", {{"recipe", recipe_json("a", "First")}});
  expect_ok("save_recipe", {{"recipe", recipe_json("b", "Second")}});
  const std::string saved = get(settings_file());
  // Rebuilds the state on disk halfway through a swap: the whole document under the previous name,
  // the first 100 bytes of a new one under the temporary name, and nothing at settings.json.
  fs::rename(settings_file(), previous_sibling(settings_file()));
  put(temporary_sibling(settings_file()), saved.substr(0, 100));

  start();
  EXPECT_EQ(recipe_names(), (std::vector<std::string>{"First", "Second"}));
  EXPECT_FALSE(state_->pick_accelerator_pending);
  // Saves twice because the first save has to deal with the leftovers, and the second then
  // replaces a document that is back in its usual place. Nothing was edited, so the bytes must
  // equal those from before the interruption.
  for (int i = 0; i < 2; ++i) expect_ok("save_settings", {{"settings", snapshot()["settings"]}});
  EXPECT_EQ(get(settings_file()), saved);
  EXPECT_EQ(file_recipes().size(), 2u);
}

// The engine client saves without the queue-runner lock, so two saves can overlap; the file
// must still hold one whole document, and the one of the last save.
TEST_F(SettingsCommands, OverlappingSavesLeaveOneWholeDocument) {
  start();
  // Fifty recipes make the document longer, so each write covers more text while the savers
  // overlap.
  store_recipes(50);
  std::vector<std::thread> savers;
  // Counted atomically because all eight threads may add to it; it is checked once they have been
  // joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them, since they are joined before the test ends.
    savers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        {
          // The lock covers the edit only and is released before the save, so other threads can
          // edit and save in between. Since i stays below 20, t * 100 + i is different for each of
          // the 160 saves; thread 3 with i = 4 writes 304.
          auto settings = lock_state(state_->settings);
          (*settings)->edit_seed = static_cast<uint32_t>(t * 100 + i);
        }
        if (!save_settings_document(*state_)) ++failures;
      }
    });
  }
  for (auto& s : savers) s.join();
  EXPECT_EQ(failures, 0);
  auto doc = load_settings_document(settings_file());
  ASSERT_TRUE(doc.has_value()) << get(settings_file()).substr(0, 200);
  // Matching the final state is stricter than being readable: a save that copied the settings
  // early but reached the disk last would leave an older edit_seed in the file and fail here.
  EXPECT_EQ(doc->ui, snapshot_settings());
  EXPECT_EQ(doc->recipes.size(), 50u);
}

}  // namespace
}  // namespace brivane
