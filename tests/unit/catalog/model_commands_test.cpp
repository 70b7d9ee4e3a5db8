/*
 * Runs the model commands through the real command table, against a temporary home and a launcher
 * that records what it is asked to do. Each call passes from `call` to `dispatch` with a context
 * made of the state and an app, and comes back as a flag plus JSON text, which the tests compare
 * literally. The catalog sits in the shared state, and its installed flags are only as fresh as
 * the last scan. A test that needs a model installed therefore writes the file first and then
 * calls `set_catalog`. The last test leaves the fixture catalog aside and reads the built-in one
 * through `bootstrap`.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/model_library.h"
#include "catalog_fixture.h"
#include "commands/dispatcher.h"
#include "fakes/recording_app.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kAlphaBytes;
using testing::kFaceBytes;
using testing::read_bytes;
using testing::write_bytes;

// A launcher that cannot open anything.
class BrokenLauncherApp : public testing::RecordingApp {
 public:
  // The link is ignored and an I/O error returned, so a test can see how a command words a
  // launcher failure: the text comes back with "I/O error: " in front.
  Status open(std::string_view) override {
    return fail(AppError::io("No application is registered for this link"));
  }
};

// Gives each test its own home, state and catalog. The members are built in the order they are
// declared, so `home_` has to stay first: `picked_` is derived from it, and it must exist before
// SetUp creates the state.
class ModelCommandsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use `state_` without
  // checking it for null.
  void SetUp() override {
    auto created = create_app_state();
    ASSERT_TRUE(created.has_value()) << format_app_error(created.error());
    state_ = *created;
    models_ = state_->paths.models_dir;
    set_catalog(testing::fixture_catalog());
  }

  // Replaces the whole catalog in the state. The scan runs on the private copy before it is
  // stored, so the flags match what lies in the library at this moment; files written afterwards
  // go unnoticed until something scans again.
  void set_catalog(CatalogManifest catalog) {
    refresh_installed_models(catalog, models_);
    **lock_state(state_->catalog) = std::move(catalog);
  }
  // Returns a copy made while the lock is held. The lock ends with the statement, so a test can
  // look at the result at leisure, but must call this again after a command to see its effect.
  CatalogManifest catalog() { return **lock_state(state_->catalog); }

  // The context is built anew for each call, and the app is a parameter so that a test can bring
  // its own recorder or a launcher that fails.
  CommandAnswer call(const std::string& name, json args, AppHandle& app) {
    CommandContext context{state_.get(), app};
    return table_.dispatch(context, name, args);
  }
  CommandAnswer call(const std::string& name, json args) { return call(name, args, app_); }

  // The answer of a refusal: its text as a JSON string.
  static std::string refusal(const std::string& text) { return json(text).dump(); }

  testing::TempHome home_;
  testing::RecordingApp app_;
  const CommandTable table_ = build_command_table();
  std::shared_ptr<AppState> state_;
  fs::path models_;
  // Only a path: nothing exists there until a test writes it, which lets each test choose the
  // content of the picked file.
  const fs::path picked_ = home_.root() / "Downloads" / "picked.pth";
};

// A first import with the right bytes must copy the file, set the flag and path in the shared
// catalog without the test rescanning, and announce the change once.
TEST_F(ModelCommandsTest, ImportCopiesAVerifiedCheckpointAndMarksItInstalled) {
  write_bytes(picked_, kAlphaBytes);
  auto answer =
      call("import_catalog_model",
           {{"modelId", "alpha"}, {"sourcePath", picked_.string()}, {"acceptedTerms", false}});
  ASSERT_TRUE(answer.ok) << answer.json;
  // A command that has nothing to return answers with the JSON value null, which arrives here as
  // the text "null".
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(read_bytes(models_ / "alpha.pth"), kAlphaBytes);
  // The import copies and does not move: the user's own file has to stay where it was picked.
  EXPECT_TRUE(fs::exists(picked_));
  EXPECT_TRUE(testing::import_leftovers(models_).empty());
  EXPECT_TRUE(catalog().models[0].installed);
  EXPECT_EQ(catalog().models[0].installed_path, (models_ / "alpha.pth").string());
  EXPECT_EQ(app_.events(), std::vector<std::string>{"state-changed"});

  // Picking the same checkpoint again, or the library's own copy, changes nothing.
  for (const fs::path& again : {picked_, models_ / "alpha.pth"}) {
    // In the second round the source is the destination itself. An import that opened the
    // destination for writing first would empty the file it was about to read.
    answer = call("import_catalog_model",
                  {{"modelId", "alpha"}, {"sourcePath", again.string()}, {"acceptedTerms", false}});
    EXPECT_TRUE(answer.ok) << again << answer.json;
  }
  EXPECT_EQ(read_bytes(models_ / "alpha.pth"), kAlphaBytes);
}

// No case changes the state, so they can share one fixture, and the checks after the loop cover
// all of them together.
TEST_F(ModelCommandsTest, ImportRefusals) {
  std::string changed = kAlphaBytes;
  // Flipping one bit keeps the size the same, so only the digest can tell this file from the right
  // one.
  changed[0] ^= 1;
  write_bytes(picked_, changed);
  // A complete checkpoint, but of another model: it has to be refused when offered as alpha.
  write_bytes(home_.root() / "face.pth", kFaceBytes);
  fs::create_directories(home_.root() / "a-folder");
  struct Case {
    const char* name;
    json args;
    std::string answer;
  };
  // A braced list made up of pairs that start with a string becomes a JSON object, so each inner
  // pair is one named argument. Where a case could fail for two reasons, the expected text fixes
  // which check comes first: face without accepted terms names a file that does not exist, yet the
  // answer speaks of the terms.
  const std::vector<Case> cases = {
      {"unknown model",
       {{"modelId", "nope"}, {"sourcePath", picked_.string()}, {"acceptedTerms", true}},
       refusal("unknown catalog model")},
      {"a video model",
       {{"modelId", "video_big"}, {"sourcePath", picked_.string()}, {"acceptedTerms", true}},
       refusal("unknown catalog model")},
      // The terms come first: the file is not even looked for.
      {"terms not accepted",
       {{"modelId", "face"}, {"sourcePath", "/no/such/file"}, {"acceptedTerms", false}},
       refusal("review and accept this checkpoint's stated terms before importing it")},
      {"missing file",
       {{"modelId", "alpha"},
        {"sourcePath", (home_.root() / "gone.pth").string()},
        {"acceptedTerms", false}},
       refusal("the selected checkpoint is unavailable")},
      // Not a whole path: refused before the file is looked for.
      {"empty path",
       {{"modelId", "alpha"}, {"sourcePath", ""}, {"acceptedTerms", false}},
       refusal("the path in `sourcePath` is empty")},
      {"relative path",
       {{"modelId", "alpha"}, {"sourcePath", "alpha.pth"}, {"acceptedTerms", false}},
       refusal("the path in `sourcePath` is not absolute: alpha.pth")},
      {"one changed byte",
       {{"modelId", "alpha"}, {"sourcePath", picked_.string()}, {"acceptedTerms", false}},
       refusal("the selected file does not match the catalog size and SHA-256 digest")},
      {"another model's file",
       {{"modelId", "alpha"},
        {"sourcePath", (home_.root() / "face.pth").string()},
        {"acceptedTerms", false}},
       refusal("the selected file does not match the catalog size and SHA-256 digest")},
      {"a folder",
       {{"modelId", "alpha"},
        {"sourcePath", (home_.root() / "a-folder").string()},
        {"acceptedTerms", false}},
       refusal("the selected file does not match the catalog size and SHA-256 digest")},
      {"terms given as text",
       {{"modelId", "alpha"}, {"sourcePath", picked_.string()}, {"acceptedTerms", "yes"}},
       refusal("invalid args `acceptedTerms` for command `import_catalog_model`: invalid type: "
               "string \"yes\", expected a boolean")},
  };
  for (const auto& c : cases) {
    auto answer = call("import_catalog_model", c.args);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.json, c.answer) << c.name;
  }
  // After ten refusals the library holds neither a checkpoint nor a partial copy, and no state
  // change was announced.
  EXPECT_TRUE(fs::is_empty(models_));
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(ModelCommandsTest, ImportKeepsAConflictingFileInTheLibrary) {
  // Written after the scan in SetUp, so nothing in the catalog tells of this file. The import has
  // to find it on disk.
  write_bytes(models_ / "alpha.pth", "somebody else's weights");
  write_bytes(picked_, kAlphaBytes);
  auto answer =
      call("import_catalog_model",
           {{"modelId", "alpha"}, {"sourcePath", picked_.string()}, {"acceptedTerms", false}});
  EXPECT_EQ(answer.json, refusal("a conflicting checkpoint already exists in Brivane's model "
                                 "library; remove it manually before importing"));
  // The import may not overwrite a file it does not recognise, even though the picked one is the
  // right checkpoint.
  EXPECT_EQ(read_bytes(models_ / "alpha.pth"), "somebody else's weights");
  EXPECT_TRUE(testing::import_leftovers(models_).empty());
}

// Face is the model whose import is refused without accepted terms, so this is the passing
// counterpart of that refusal. The second half checks that a catalog name cannot lead out of the
// library.
TEST_F(ModelCommandsTest, ImportWithAcceptedTermsAndAnUnsafeCatalogName) {
  write_bytes(picked_, kFaceBytes);
  auto answer =
      call("import_catalog_model",
           {{"modelId", "face"}, {"sourcePath", picked_.string()}, {"acceptedTerms", true}});
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_TRUE(catalog().models[1].installed);

  CatalogManifest unsafe = testing::fixture_catalog();
  // Joined to the models folder, this name would point at alpha.pth in the folder above, which is
  // the place the last check looks at.
  unsafe.models[0].filename = "../alpha.pth";
  set_catalog(unsafe);
  // The bytes are right and the terms accepted, which leaves the file name as the reason for the
  // refusal.
  write_bytes(picked_, kAlphaBytes);
  answer = call("import_catalog_model",
                {{"modelId", "alpha"}, {"sourcePath", picked_.string()}, {"acceptedTerms", true}});
  EXPECT_EQ(answer.json, refusal("model catalog contains an unsafe filename"));
  EXPECT_FALSE(fs::exists(models_.parent_path() / "alpha.pth"));
}

TEST_F(ModelCommandsTest, UpdateInstallationStopsImportsButNotRemovals) {
  write_bytes(picked_, kAlphaBytes);
  // Has to be written before the catalog is set again: the scan then marks face as installed, and
  // without that mark the removal would be refused.
  write_bytes(models_ / "face.pth", kFaceBytes);
  set_catalog(testing::fixture_catalog());
  // Only the flag is set. No installation is really running, so nothing holds the lock that a
  // removal waits for.
  state_->update_state.update_installing = true;
  auto import =
      call("import_catalog_model",
           {{"modelId", "alpha"}, {"sourcePath", picked_.string()}, {"acceptedTerms", true}});
  // The source file is correct and the terms are accepted, so the flag alone accounts for this
  // answer.
  EXPECT_EQ(import.json, refusal("An update is being installed"));
  EXPECT_FALSE(fs::exists(models_ / "alpha.pth"));
  // A removal only waits for the installation's lock; it holds no flag check of its own.
  auto remove = call("remove_model", {{"modelId", "face"}});
  EXPECT_TRUE(remove.ok) << remove.json;
}

TEST_F(ModelCommandsTest, RemoveDeletesTheFileAndRescans) {
  write_bytes(models_ / "alpha.pth", kAlphaBytes);
  write_bytes(models_ / "face.pth", kFaceBytes);
  // Scans again now that both files are there, so both models start out as installed.
  set_catalog(testing::fixture_catalog());
  auto answer = call("remove_model", {{"modelId", "alpha"}});
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  EXPECT_FALSE(fs::exists(models_ / "alpha.pth"));
  // Only the named model's file may go; its neighbour in the same folder stays.
  EXPECT_TRUE(fs::exists(models_ / "face.pth"));
  EXPECT_FALSE(catalog().models[0].installed);
  // The path is cleared along with the flag, so no entry keeps pointing at a deleted file.
  EXPECT_FALSE(catalog().models[0].installed_path.has_value());
  EXPECT_EQ(app_.events(), std::vector<std::string>{"state-changed"});

  // Installed at the last scan, deleted by hand since: the removal still succeeds and rescans.
  fs::remove(models_ / "face.pth");
  answer = call("remove_model", {{"modelId", "face"}});
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_FALSE(catalog().models[1].installed);
}

TEST_F(ModelCommandsTest, RemoveRefusals) {
  write_bytes(models_ / "alpha.pth", kAlphaBytes);
  set_catalog(testing::fixture_catalog());
  // Sets both values under one lock, which is released when the lambda returns and so before the
  // command is dispatched. An empty string stands for no job or no download.
  auto set_runtime = [&](std::string job, std::string download) {
    auto runtime = lock_state(state_->runtime).value();
    runtime->active_job_id = std::move(job);
    runtime->download_model_id = std::move(download);
  };
  struct Case {
    const char* name;
    std::string job, download, model;
    std::string answer;
  };
  // The first case sets a job and a download together and expects the text about processing, which
  // fixes the order of the two checks. In the second only the download is left. The remaining
  // cases run with both empty, so the model itself is the reason.
  const std::vector<Case> cases = {
      {"processing comes first", "job-1", "alpha", "alpha",
       refusal("finish or cancel processing before removing a model")},
      {"a download runs", "", "alpha", "alpha",
       refusal("wait for the current download to finish before removing a model")},
      {"unknown id", "", "", "nope", refusal("unknown image model")},
      {"a video model", "", "", "video_big", refusal("unknown image model")},
      {"not installed", "", "", "face", refusal("the model is not installed")},
  };
  for (const auto& c : cases) {
    set_runtime(c.job, c.download);
    auto answer = call("remove_model", {{"modelId", c.model}});
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.json, c.answer) << c.name;
  }
  // Alpha was installed throughout and named in two of the cases, yet its file is untouched.
  EXPECT_TRUE(fs::exists(models_ / "alpha.pth"));
  EXPECT_TRUE(app_.events().empty());

  // Clears what the last case could have left, so that the next call is not stopped by a job or a
  // download.
  set_runtime("", "");
  CatalogManifest unsafe = testing::fixture_catalog();
  unsafe.models[0].filename = "../alpha.pth";
  set_catalog(unsafe);
  {
    // The flag is set by hand so that the case does not depend on what the scan makes of a name
    // that leads out of the folder. The braces around it release the lock before the command runs.
    auto part = lock_state(state_->catalog).value();
    part->models[0].installed = true;
  }
  EXPECT_EQ(call("remove_model", {{"modelId", "alpha"}}).json,
            refusal("model catalog contains an unsafe filename"));
}

TEST_F(ModelCommandsTest, OpenLicenseChoosesTheLinkAndOpensOnlyHttps) {
  CatalogManifest links = testing::fixture_catalog();
  links.models[0].source_url = "https://example.org/alpha";
  links.models[0].license_url = "https://example.org/alpha/license";
  links.models[1].source_url = "https://example.org/face";
  // An empty licence link makes the command fall back to the source link.
  links.models[1].license_url = "";
  CatalogModel plain = links.models[0];
  plain.model_id = "plain";
  // The copied entry still has an HTTPS source link, yet the case expects a refusal: the fallback
  // applies to an empty licence link, not to an unsuitable one.
  plain.license_url = "http://example.org/license";
  CatalogModel capital = plain;
  capital.model_id = "capital";
  capital.license_url = "HTTPS://example.org/license";
  CatalogModel bare = plain;
  bare.model_id = "bare";
  bare.license_url = "https://";
  bare.source_url = "https:/";
  links.models.insert(links.models.end(), {plain, capital, bare});
  set_catalog(links);

  struct Case {
    const char* name;
    json args;
    std::string opened;  // empty: refused with `answer`
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"licence link", {{"modelId", "alpha"}}, "https://example.org/alpha/license", ""},
      {"source asked for",
       {{"modelId", "alpha"}, {"source", true}},
       "https://example.org/alpha",
       ""},
      {"source null",
       {{"modelId", "alpha"}, {"source", nullptr}},
       "https://example.org/alpha/license",
       ""},
      {"no licence link", {{"modelId", "face"}, {"source", false}}, "https://example.org/face", ""},
      {"just the scheme", {{"modelId", "bare"}}, "https://", ""},
      {"plain http", {{"modelId", "plain"}}, "", refusal("No HTTPS license link is available")},
      {"scheme in capitals",
       {{"modelId", "capital"}},
       "",
       refusal("No HTTPS license link is available")},
      {"source too short",
       {{"modelId", "bare"}, {"source", true}},
       "",
       refusal("No HTTPS license link is available")},
      {"unknown model", {{"modelId", "nope"}}, "", refusal("Unknown model")},
      {"a video model", {{"modelId", "video_big"}}, "", refusal("Unknown model")},
      {"source as text",
       {{"modelId", "alpha"}, {"source", "yes"}},
       "",
       refusal("invalid args `source` for command `open_model_license`: invalid type: string "
               "\"yes\", expected a boolean")},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so its records hold what this one call opened and nothing from
    // earlier cases.
    testing::RecordingApp app;
    auto answer = call("open_model_license", c.args, app);
    if (c.opened.empty()) {
      EXPECT_FALSE(answer.ok) << c.name;
      EXPECT_EQ(answer.json, c.answer) << c.name;
      // A refused link must not reach the launcher at all, not merely end in an error.
      EXPECT_TRUE(app.records().empty()) << c.name;
    } else {
      EXPECT_TRUE(answer.ok) << c.name << answer.json;
      const std::vector<json> opened = {{{"open", c.opened}}};
      EXPECT_EQ(app.records(), opened) << c.name;
    }
  }

  // The link itself is fine here, so the failure comes from the launcher, and the command has to
  // pass it on instead of answering with success.
  BrokenLauncherApp broken;
  EXPECT_EQ(call("open_model_license", {{"modelId", "alpha"}}, broken).json,
            refusal("I/O error: No application is registered for this link"));
}

// Start-up reads the built-in catalog and marks what the library on disk holds.
TEST(ModelCommandsBootstrapTest, TheSnapshotCarriesTheBuiltInCatalogWithInstalledFlags) {
  // The home and its files have to be in place before the state is created, since the installed
  // flags are taken from the disk at start-up.
  testing::TempHome home;
  const fs::path models = home.models_dir();
  testing::install_quick_model(home);
  // One byte short of the catalog size, so this model must not count as installed.
  testing::sparse_file(models / "RealESRGAN_x2plus.pth", 67061725 - 1);
  // The two files of the fp8 video model. The scan goes by size, so files of the right length are
  // enough, and their sum is the total expected below: 501324814 + 3391544696 = 3892869510.
  testing::sparse_file(models / "seedvr2_3b" / "ema_vae_fp16.safetensors", 501324814);
  testing::sparse_file(models / "seedvr2_3b" / "seedvr2_ema_3b_fp8_e4m3fn.safetensors", 3391544696);

  auto state = create_app_state();
  ASSERT_TRUE(state.has_value()) << format_app_error(state.error());
  testing::RecordingApp app;
  CommandContext context{state->get(), app};
  auto answer = build_command_table().dispatch(context, "bootstrap", json::object());
  ASSERT_TRUE(answer.ok) << answer.json;
  const json catalog = json::parse(answer.json)["catalog"];

  EXPECT_EQ(catalog["schema_version"], 2);
  // Compared with the parsed built-in text, so a new revision needs no change here. The model
  // counts below are written out and have to follow the catalog.
  EXPECT_EQ(catalog["catalog_revision"],
            catalog_manifest_from_json(builtin_catalog_text()).value().catalog_revision);
  ASSERT_EQ(catalog["models"].size(), 16u);
  ASSERT_EQ(catalog["video_models"].size(), 2u);
  std::vector<std::string> installed;
  for (const auto& m : catalog["models"]) {
    if (m["installed"]) {
      installed.push_back(m["model_id"]);
      const fs::path expected = models / m["filename"].get<std::string>();
      EXPECT_EQ(m["installed_path"], expected.string());
    } else {
      // For a model that is not installed the key is left out altogether; it does not appear as
      // null.
      EXPECT_FALSE(m.contains("installed_path")) << m["model_id"];
    }
  }
  // Exactly one image model is expected, which also shows that the file cut short by a byte was
  // not accepted.
  EXPECT_EQ(installed, std::vector<std::string>{"span_photo_x4"});

  const json& fp16 = catalog["video_models"][0];
  const json& fp8 = catalog["video_models"][1];
  EXPECT_EQ(fp16["model_id"], "seedvr2_3b");
  // The file it shares with the fp8 model is there, but its own network is not, and one missing
  // file is enough to leave a model uninstalled.
  EXPECT_FALSE(fp16["installed"]);
  EXPECT_FALSE(fp16.contains("installed_path"));
  // The total comes from the catalog's file list and is given even when the model is not
  // installed. It is larger than 32 bits can hold, so the sum needs a 64-bit type.
  EXPECT_EQ(fp16["total_size_bytes"], 7284343622u);
  EXPECT_TRUE(fp8["installed"]);
  // A video model consists of several files, so its path is the family folder and not a single
  // file.
  EXPECT_EQ(fp8["installed_path"], (models / "seedvr2_3b").string());
  EXPECT_EQ(fp8["total_size_bytes"], 3892869510u);
}

}  // namespace
}  // namespace brivane
