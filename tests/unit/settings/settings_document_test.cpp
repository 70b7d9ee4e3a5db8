/*
 * Checks how the settings document becomes JSON text and comes back, which files the start-up
 * loader accepts, and how a replace of the file behaves when it is cut short or fails. The disk
 * tests share one fixture of paths: they write raw bytes, call the loader or the replace function,
 * then compare the file contents and folder listing with what should be there. The loading tests
 * follow an order of sources: the document, then the previous copy if the document is absent, then
 * defaults overlaid with the older flat file. Table-driven tests reuse the same paths from case to
 * case, so each round has to overwrite or remove what the last one left.
 */
#include "settings/settings_document.h"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "platform/files.h"
#include "settings/replace_keeping_previous.h"
#include "settings/settings_validation.h"
#include "support/file_faults.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

// A data root and its product folder in a fresh temporary folder.
class SettingsFiles : public ::testing::Test {
 protected:
  // Creates just the product folder and its parents. The settings file, the older file one level
  // up and the default output folder are names without anything on disk, so a test starts from the
  // state of a first run and adds the files it needs.
  void SetUp() override {
    paths_.data_dir = root_ / "Brivane" / "zudu";
    paths_.settings_path = paths_.data_dir / "settings.json";
    paths_.legacy_settings_path = root_ / "Brivane" / "settings.json";
    paths_.default_output_dir = root_ / "Desktop";
    fs::create_directories(paths_.data_dir);
  }

  // Overwrites whatever file is at the path, which lets the loops reuse one name. The ASSERT ends
  // this helper but not the calling test, so after a failed write the test runs on and may report
  // further mismatches; look at the first failure.
  static void put(const fs::path& path, std::string_view bytes) {
    ASSERT_TRUE(platform::replace_file(path, bytes).has_value()) << path;
  }
  static std::string get(const fs::path& path) {
    return platform::read_file(path).value_or("<none>");
  }
  // Lists names directly inside the product folder, without descending. A set makes the comparison
  // independent of directory order, and comparing the whole set catches leftover siblings whose
  // names a test did not think to check.
  std::set<std::string> data_files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(paths_.data_dir))
      names.insert(e.path().filename().string());
    return names;
  }
  // Derived from settings_path, so it is meaningful only after SetUp has filled paths_.
  fs::path previous() const { return previous_sibling(paths_.settings_path); }

  // Has to stay declared before root_: members are initialised in declaration order, and root_
  // takes its value from temp_.path().
  testing::TempDir temp_{"brivane-settings-"};
  fs::path root_ = temp_.path();
  AppPaths paths_;
};

// Mixes set and unset values so that the written form shows both. The pins are listed with "video"
// before "upscale" to show that the output is sorted, one stage has no fidelity while the other
// has 0.7, and among the recipe's optional numbers jpeg_quality is set while video_crf stays empty
// and is written as null.
SettingsDocument sample_document() {
  SettingsDocument d;
  d.ui.task = "upscale";
  d.ui.fixes = {"jpeg"};
  d.ui.preset_pins = {{"video/photo/quick", "b"}, {"upscale/photo/best", "a"}};
  Recipe r;
  r.id = "r1";
  r.name = "Sharp";
  r.task = "upscale";
  r.model_id = "m";
  r.output_scale = 4;
  r.tile_size = 256;
  r.halo = 32;
  r.precision = "fp16";
  r.jpeg_quality = 90;
  r.stages = {{"upscale", "m", std::nullopt}, {"face_restore", "f", 0.7}};
  d.recipes = {r};
  return d;
}

// The file form, byte for byte: two spaces a level, ": " after keys, empty lists as [] and {},
// no line break after the last bracket.
const char* kSampleFile = R"({
  "schema_version": 1,
  "ui": {
    "interface_scale": 100,
    "batch_mode": false,
    "task": "upscale",
    "selected_model_id": "",
    "selected_video_model_id": "frame_by_frame",
    "preprocess_model_id": "",
    "custom_model_path": "",
    "output_scale": 4,
    "output_directory": "",
    "output_format": "png",
    "preserve_metadata": true,
    "jpeg_quality": 98,
    "device_id": "cpu",
    "tile_size": 256,
    "halo": 32,
    "precision": "fp32",
    "safe_memory": false,
    "deflicker": false,
    "deflicker_window": 3,
    "video_container": "mp4",
    "video_codec": "auto",
    "automatic_video_format": true,
    "external_ffmpeg_path": "",
    "video_hdr_mode": "tone_map",
    "video_target_resolution": 0,
    "video_low_memory": true,
    "video_crf": 18,
    "neural_engine": true,
    "anonymous_update_count": true,
    "enable_face_model": false,
    "face_fidelity": 70,
    "enable_live_preview": true,
    "allow_unsafe_pickle_model": false,
    "quality": "",
    "content": "photo",
    "fixes": [
      "jpeg"
    ],
    "preset_pins": {
      "upscale/photo/best": "a",
      "video/photo/quick": "b"
    },
    "edit_model_id": "",
    "edit_max_dimension": 512,
    "edit_steps": 40,
    "edit_seed": 42
  },
  "recipes": [
    {
      "id": "r1",
      "name": "Sharp",
      "task": "upscale",
      "model_id": "m",
      "output_scale": 4,
      "tile_size": 256,
      "halo": 32,
      "precision": "fp16",
      "safe_memory": false,
      "video_model_id": "",
      "custom_model_path": "",
      "output_format": "",
      "preserve_metadata": null,
      "jpeg_quality": 90,
      "deflicker": null,
      "deflicker_window": null,
      "video_container": "",
      "video_codec": "",
      "video_hdr_mode": "tone_map",
      "video_target_resolution": 0,
      "video_low_memory": true,
      "video_crf": null,
      "enable_face_model": null,
      "face_fidelity": null,
      "stages": [
        {
          "kind": "upscale",
          "model_id": "m"
        },
        {
          "kind": "face_restore",
          "model_id": "f",
          "fidelity": 0.7
        }
      ],
      "quality": "",
      "content": "",
      "fixes": []
    }
  ]
})";

// Compares the text before reading it back, because a round trip alone would also pass if writer
// and reader changed together. The interface fields that the sample leaves alone appear with their
// defaults, such as jpeg_quality 98, so a changed default, field name or field order fails here as
// well.
TEST(SettingsDocumentForm, WrittenByteForByteAndReadBack) {
  const SettingsDocument d = sample_document();
  const std::string text = settings_document_to_json(d);
  EXPECT_EQ(text, kSampleFile);
  auto back = settings_document_from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, d);

  // A default document has no recipes, which shows that an empty list stays on one line as [] even
  // in the indented form.
  const std::string empty = settings_document_to_json(SettingsDocument{});
  EXPECT_TRUE(empty.starts_with("{\n  \"schema_version\": 1,\n  \"ui\": {\n"));
  EXPECT_TRUE(empty.ends_with("\n  \"recipes\": []\n}"));
}

// One file content and its expected outcome. The single flag serves two checks: the document loads
// if it is true, and recovery is reported as needed if it is false.
struct ShapeCase {
  const char* name;
  std::string bytes;
  bool loads;
};

// Runs raw file contents through the loader and the recovery check. An object may have its members
// in any order and carry unknown ones, but schema_version, ui and recipes must each appear exactly
// once. The array form is positional, so [1,{},[]] means schema 1, empty ui and no recipes, and
// two or four elements are refused.
TEST_F(SettingsFiles, DocumentShapesThatLoadAndThatDoNot) {
  const std::string doc = R"({"schema_version":1,"ui":{},"recipes":[]})";
  // Holds the nine members a recipe cannot do without, so that the cases built from it test the
  // list around the recipe and not the recipe itself.
  const std::string recipe =
      R"({"id":"r","name":"n","task":"upscale","model_id":"m","output_scale":4,"tile_size":256,)"
      R"("halo":32,"precision":"fp32","safe_memory":false})";
  // The schema must be the integer 1: 1.0 is refused as a floating-point number and "1" as text.
  // An empty array is accepted for ui because that record has a positional form too, where absent
  // elements take their missing-key values. In the UTF-8 case, byte C3 announces a two-byte
  // character but 28 is not a continuation byte.
  const std::vector<ShapeCase> cases = {
      {"object", doc, true},
      {"members in any order", R"({"recipes":[],"ui":[],"schema_version":1})", true},
      {"white space around", " \t\r\n" + doc + "\r\n\t ", true},
      {"extra member", R"({"schema_version":1,"ui":{},"recipes":[],"theme":{"a":[1]}})", true},
      {"array of three", R"([1,{},[]])", true},
      {"a recipe", R"({"schema_version":1,"ui":{},"recipes":[)" + recipe + "]}", true},
      {"array of two", R"([1,{}])", false},
      {"array of four", R"([1,{},[],0])", false},
      {"schema 2", R"({"schema_version":2,"ui":{},"recipes":[]})", false},
      {"schema 0", R"({"schema_version":0,"ui":{},"recipes":[]})", false},
      {"schema as text", R"({"schema_version":"1","ui":{},"recipes":[]})", false},
      {"schema 1.0", R"({"schema_version":1.0,"ui":{},"recipes":[]})", false},
      {"no recipes", R"({"schema_version":1,"ui":{}})", false},
      {"no ui", R"({"schema_version":1,"recipes":[]})", false},
      {"no schema", R"({"ui":{},"recipes":[]})", false},
      {"repeated ui", R"({"schema_version":1,"ui":{},"ui":{},"recipes":[]})", false},
      {"recipes not a list", R"({"schema_version":1,"ui":{},"recipes":{}})", false},
      {"recipe without id", R"({"schema_version":1,"ui":{},"recipes":[{"name":"n"}]})", false},
      {"recipe list with a trailing comma",
       R"({"schema_version":1,"ui":{},"recipes":[)" + recipe + ",]}", false},
      {"ui field of the wrong type", R"({"schema_version":1,"ui":{"halo":"32"},"recipes":[]})",
       false},
      {"trailing text", doc + " x", false},
      {"two documents", doc + doc, false},
      {"byte-order mark", "\xEF\xBB\xBF" + doc, false},
      {"not UTF-8",
       R"({"schema_version":1,"ui":{"task":")" + std::string("\xC3\x28") + R"("},"recipes":[]})",
       false},
      {"empty file", "", false},
      {"null", "null", false},
  };
  for (const auto& c : cases) {
    put(paths_.settings_path, c.bytes);
    EXPECT_EQ(load_settings_document(paths_.settings_path).has_value(), c.loads) << c.name;
    // The recovery check must be the exact opposite of loading for a file that exists. If they
    // drifted apart, a broken file could be passed over silently, or a good one offered for
    // recovery.
    EXPECT_EQ(settings_need_recovery(paths_.settings_path), !c.loads) << c.name;
  }
}

// Covers the two states that file contents cannot express. With nothing at the path there is
// nothing to recover, whereas something that exists but cannot be read as a file counts as
// damaged.
TEST_F(SettingsFiles, RecoveryIsNeededOnlyForAFileThatIsThereAndDoesNotLoad) {
  EXPECT_FALSE(settings_need_recovery(paths_.settings_path));
  // Creating a child folder turns settings.json itself into a directory, so the path exists while
  // reading it fails.
  fs::create_directories(paths_.settings_path / "inside");
  EXPECT_TRUE(settings_need_recovery(paths_.settings_path));
}

// Loading on a first run must have no side effect on disk, hence the folder listing taken before
// and compared after the call.
TEST_F(SettingsFiles, NoFilesGiveDefaultsWithTheDefaultOutputFolderAndWriteNothing) {
  const auto before = data_files();
  LoadedSettings loaded = load_or_import_settings(paths_);
  UiSettings expected = default_ui_settings();
  // The default output folder is not part of the default settings. The loader fills it in from the
  // paths when it starts from defaults, so the expected value has to do the same.
  expected.output_directory = paths_.default_output_dir.string();
  EXPECT_EQ(loaded.settings, expected);
  EXPECT_TRUE(loaded.recipes.empty());
  EXPECT_EQ(data_files(), before);
}

// A stored document with automatic_video_format false has not been migrated yet: loading sets the
// flag, and a codec of "av1" becomes "auto" while "hevc" stays as chosen. Once the flag is true,
// "av1" is taken as a deliberate choice and kept.
TEST_F(SettingsFiles, StoredDocumentIsUsedWithTheOneTimeCodecMigration) {
  struct Case {
    const char* ui;
    const char* codec;
  };
  // The last case has no flag at all. A missing flag reads as false, not as its default of true,
  // so that document is migrated like the first one.
  const std::vector<Case> cases = {
      {R"({"automatic_video_format":false,"video_codec":"av1"})", "auto"},
      {R"({"automatic_video_format":false,"video_codec":"hevc"})", "hevc"},
      {R"({"automatic_video_format":true,"video_codec":"av1"})", "av1"},
      {R"({"video_codec":"av1"})", "auto"},
  };
  // Names a device different from the default "cpu", so if the loader consulted this file despite
  // a readable document, the device check below would show it.
  put(paths_.legacy_settings_path, R"({"device_id":"cuda"})");
  for (const auto& c : cases) {
    put(paths_.settings_path,
        std::string(R"({"schema_version":1,"recipes":[],"ui":)") + c.ui + "}");
    LoadedSettings loaded = load_or_import_settings(paths_);
    EXPECT_TRUE(loaded.settings.automatic_video_format) << c.ui;
    EXPECT_EQ(loaded.settings.video_codec, c.codec) << c.ui;
    // A readable document wins over the older file and over the default output folder.
    EXPECT_EQ(loaded.settings.device_id, "cpu") << c.ui;
    // The ui objects here have no output_directory. A document that loads keeps the resulting
    // empty text, and the default folder is not substituted for it.
    EXPECT_EQ(loaded.settings.output_directory, "") << c.ui;
  }
  // The migration reaches the file only with the next save.
  EXPECT_NE(get(paths_.settings_path).find("\"av1\""), std::string::npos);

  put(paths_.settings_path, settings_document_to_json(sample_document()));
  EXPECT_EQ(load_or_import_settings(paths_).recipes, sample_document().recipes);
}

// The older file is laid over the defaults member by member: a value of the wrong type or outside
// its range is dropped on its own and the rest still count. A file that is not one JSON object
// contributes nothing. It never supplies recipes.
TEST_F(SettingsFiles, OlderFlatFileIsImportedWhenNoDocumentLoads) {
  struct Case {
    const char* name;
    std::string legacy;
    // Edits a copy of the defaults into the expected result. An empty body therefore means that
    // the input must leave no trace.
    std::function<void(UiSettings&)> expect;
  };
  // The oversized numbers guard against narrowing before the range check: 4294967808 is 2^32 +
  // 512, so cutting it to 32 bits would give 512, a tile size that is otherwise accepted. In the
  // halo case, 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds.
  const std::vector<Case> cases = {
      {"every member",
       R"({"selected_model_id":"m","custom_model_path":"/c.pth","output_directory":"",)"
       R"("output_scale":2,"jpeg_quality":90,"tile_size":512,"halo":16,)"
       R"("preserve_metadata":false,"safe_memory":true,"device_id":"cuda:1",)"
       R"("precision":"fp16","format_index":1,"other":5})",
       [](UiSettings& s) {
         s.selected_model_id = "m";
         s.custom_model_path = "/c.pth";
         // An empty text is a value, not an absence: it replaces the default output folder already
         // placed in the expected settings. A relative path, in a later case, is refused and
         // leaves that folder standing.
         s.output_directory = "";
         s.output_scale = 2;
         s.jpeg_quality = 90;
         s.tile_size = 512;
         s.halo = 16;
         s.preserve_metadata = false;
         s.safe_memory = true;
         s.device_id = "cuda:1";
         s.precision = "fp16";
         // The older file stores the format as a position in a list: 1 gives "jpg" here and 3
         // gives "webp" below, while -1, 9 and 1.0 leave the default.
         s.output_format = "jpg";
       }},
      {"format 3", R"({"format_index":3})", [](UiSettings& s) { s.output_format = "webp"; }},
      {"format past the list", R"({"format_index":9})", [](UiSettings&) {}},
      {"negative format", R"({"format_index":-1,"output_format":"tif"})", [](UiSettings&) {}},
      {"fractional format", R"({"format_index":1.0})", [](UiSettings&) {}},
      {"exponent number", R"({"tile_size":5e2})", [](UiSettings&) {}},
      // A number the settings rules refuse keeps the default, so that the next save succeeds.
      {"numbers beyond 32 bits", R"({"tile_size":4294967808,"jpeg_quality":18446744073709551615})",
       [](UiSettings&) {}},
      {"numbers outside their ranges",
       R"({"output_scale":9,"jpeg_quality":0,"tile_size":31,"halo":257})", [](UiSettings&) {}},
      {"numbers at the ends of their ranges",
       R"({"output_scale":8,"jpeg_quality":1,"tile_size":2048,"halo":256})",
       [](UiSettings& s) {
         // These are the outermost values still accepted. The neighbours 9, 0 and 257 are refused
         // in the case above, so together the two cases pin where the limits lie.
         s.output_scale = 8;
         s.jpeg_quality = 1;
         s.tile_size = 2048;
         s.halo = 256;
       }},
      {"one number out of range, the others taken", R"({"output_scale":3,"jpeg_quality":101})",
       [](UiSettings& s) { s.output_scale = 3; }},
      // A path that is not whole would be resolved against wherever the program started.
      {"relative paths", R"({"output_directory":"out","custom_model_path":"c.pth"})",
       [](UiSettings&) {}},
      {"an unknown precision", R"({"precision":"FP16"})", [](UiSettings&) {}},
      {"precision bf16", R"({"precision":"bf16"})", [](UiSettings& s) { s.precision = "bf16"; }},
      {"number past 64 bits", R"({"halo":18446744073709551616})", [](UiSettings&) {}},
      {"flag as text", R"({"preserve_metadata":"false","safe_memory":1})", [](UiSettings&) {}},
      {"text as number", R"({"device_id":3,"output_directory":null})", [](UiSettings&) {}},
      {"a JSON array", R"([{"device_id":"cuda"}])", [](UiSettings&) {}},
      {"not JSON", R"({"device_id":"cuda")", [](UiSettings&) {}},
      {"text after the value", R"({"device_id":"cuda"} {})", [](UiSettings&) {}},
  };
  // An unreadable document behaves like none: defaults plus the older file.
  put(paths_.settings_path, "{broken");
  for (const auto& c : cases) {
    put(paths_.legacy_settings_path, c.legacy);
    UiSettings expected = default_ui_settings();
    // Has to come before c.expect, because a case may override the folder, as the first one does
    // with an empty text.
    expected.output_directory = paths_.default_output_dir.string();
    c.expect(expected);
    LoadedSettings loaded = load_or_import_settings(paths_);
    EXPECT_EQ(loaded.settings, expected) << c.name;
    EXPECT_TRUE(validate_settings(loaded.settings)) << c.name;
    EXPECT_TRUE(loaded.recipes.empty()) << c.name;
  }
  // After all these imports the broken document still has its original bytes. Loading must not
  // overwrite it, since the recovery check works from the file on disk.
  EXPECT_EQ(get(paths_.settings_path), "{broken");
}

// Walks through the order of sources using values that tell them apart. The previous copy has one
// recipe and device "cpu", the older file has no recipes and device "cuda", so the two checks in
// each step show which source was read.
TEST_F(SettingsFiles, PreviousCopyStandsInOnlyWhenTheDocumentIsGone) {
  const SettingsDocument saved = sample_document();
  put(previous(), settings_document_to_json(saved));
  put(paths_.legacy_settings_path, R"({"device_id":"cuda"})");

  // Gone: the previous copy is the last saved state.
  EXPECT_EQ(load_or_import_settings(paths_).recipes, saved.recipes);
  EXPECT_EQ(load_or_import_settings(paths_).settings, saved.ui);

  // There but unreadable: it waits for recovery, and the previous copy does not mask that.
  put(paths_.settings_path, "{");
  EXPECT_TRUE(load_or_import_settings(paths_).recipes.empty());
  EXPECT_EQ(load_or_import_settings(paths_).settings.device_id, "cuda");

  // Gone, and the previous copy unreadable too: defaults and the older file.
  fs::remove(paths_.settings_path);
  put(previous(), "[");
  EXPECT_TRUE(load_or_import_settings(paths_).recipes.empty());
  EXPECT_EQ(load_or_import_settings(paths_).settings.device_id, "cuda");
}

// The states an interruption can leave between the steps of a replace: whichever it is, the
// next start reads a complete document and the next replace completes.
TEST_F(SettingsFiles, InterruptedReplaceLeavesALoadableDocument) {
  SettingsDocument old_doc = sample_document();
  SettingsDocument new_doc = sample_document();
  // The recipe name is the marker for which version was loaded: "Sharp" for the old document and
  // "Newer" for the new one.
  new_doc.recipes[0].name = "Newer";
  const std::string old_text = settings_document_to_json(old_doc);
  const std::string new_text = settings_document_to_json(new_doc);
  const fs::path temp = temporary_sibling(paths_.settings_path);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* loads;  // which recipe name the next start sees
  };
  // The states are built by hand from the three names involved, so no real interruption is needed.
  // In the second and fourth the temporary file is complete, yet "Sharp" is expected: the loader
  // must not take a document from the temporary name. In the fourth the previous copy is what
  // saves the user's settings.
  const std::vector<Case> cases = {
      {"half-written temporary file",
       [&] {
         put(paths_.settings_path, old_text);
         put(temp, new_text.substr(0, new_text.size() / 2));
       },
       "Sharp"},
      {"previous copy made, not yet swapped",
       [&] {
         put(paths_.settings_path, old_text);
         put(previous(), old_text);
         put(temp, new_text);
       },
       "Sharp"},
      {"swapped, previous copy not yet removed",
       [&] {
         put(paths_.settings_path, new_text);
         put(previous(), old_text);
       },
       "Newer"},
      {"document moved aside, new one not yet in place",
       [&] {
         put(previous(), old_text);
         put(temp, new_text);
       },
       "Sharp"},
  };
  for (const auto& c : cases) {
    // Clears what the previous round left, since an extra file would turn one state into another.
    // Removing a name that does not exist is not an error for fs::remove.
    for (const auto& p : {paths_.settings_path, previous(), temp}) fs::remove(p);
    c.arrange();
    auto loaded = load_or_import_settings(paths_);
    // Stops the test when the count is wrong, because the next line indexes the first recipe.
    ASSERT_EQ(loaded.recipes.size(), 1u) << c.name;
    EXPECT_EQ(loaded.recipes[0].name, c.loads) << c.name;

    // Saves back what was loaded, as a program would after such a start, while the leftovers of
    // this state are still on disk. The replace has to cope with them and must consume or remove
    // the temporary file.
    SettingsDocument again{1, loaded.settings, loaded.recipes};
    const std::string text = settings_document_to_json(again);
    ASSERT_TRUE(replace_file_keeping_previous(paths_.settings_path, text).has_value()) << c.name;
    EXPECT_EQ(get(paths_.settings_path), text) << c.name;
    EXPECT_FALSE(fs::exists(temp)) << c.name;
  }
}

TEST_F(SettingsFiles, ReplaceKeepsNoPreviousCopyOnceItHasSucceeded) {
  const fs::path target = paths_.settings_path;
  // The first replace has no target to keep, so a missing file must not count as a failure.
  ASSERT_TRUE(replace_file_keeping_previous(target, "first").has_value());
  EXPECT_EQ(get(target), "first");
  EXPECT_EQ(data_files(), (std::set<std::string>{"settings.json"}));

  ASSERT_TRUE(replace_file_keeping_previous(target, "second").has_value());
  EXPECT_EQ(get(target), "second");
  EXPECT_EQ(data_files(), (std::set<std::string>{"settings.json"}));

  // A stale previous copy and temporary file from an interrupted replace are dealt with.
  put(previous(), "stale");
  // Longer than "third" on purpose: if the old temporary file were reused without being emptied
  // first, its tail would follow the five new bytes in the target.
  put(temporary_sibling(target), "stale and longer than the new content");
  ASSERT_TRUE(replace_file_keeping_previous(target, "third").has_value());
  EXPECT_EQ(get(target), "third");
  EXPECT_EQ(data_files(), (std::set<std::string>{"settings.json"}));
}

// Makes the replace fail at different steps and expects the same result each time: an Io error,
// the old contents in the target, and no previous copy left behind as a file.
TEST_F(SettingsFiles, FailedReplaceLeavesTheTargetAsItWas) {
  const fs::path target = paths_.settings_path;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    platform::ContentWriter write;
  };
  // A writer that succeeds, for the cases where the obstacle is on disk and not in the writing.
  auto writes_new = [](platform::FileSink& sink) { return sink.write("new"); };
  // Both folder obstacles contain a child, so they cannot be cleared by removing a single empty
  // directory. The third case hands over "ne" before failing, so there is partial output to clean
  // up. In the fourth, the limit of 2 bytes is below the 11 bytes written and is lifted again when
  // the writer returns.
  const std::vector<Case> cases = {
      {"a folder where the temporary file goes",
       [&] { fs::create_directories(temporary_sibling(target) / "x"); }, writes_new},
      {"a folder where the previous copy goes", [&] { fs::create_directories(previous() / "x"); },
       writes_new},
      {"the writer fails half-way", [] {},
       [](platform::FileSink& sink) -> Status {
         TRY(sink.write("ne"));
         return fail(AppError::io("disk full"));
       }},
      // As on a full volume: the system refuses the write itself.
      {"the volume refuses the write", [] {},
       [](platform::FileSink& sink) -> Status {
         testing::ScopedFileSizeLimit cap(2);
         return sink.write("new content");
       }},
  };
  for (const auto& c : cases) {
    // Needs remove_all because some cases leave folders with contents, on which fs::remove would
    // throw.
    for (const auto& p : {target, previous(), temporary_sibling(target)}) fs::remove_all(p);
    put(target, "old");
    c.arrange();
    auto replaced = replace_file_keeping_previous_with(target, c.write);
    ASSERT_FALSE(replaced.has_value()) << c.name;
    EXPECT_EQ(replaced.error().kind(), ErrorKind::Io) << c.name;
    EXPECT_EQ(get(target), "old") << c.name;
    // No temporary file stays; a folder someone made under its name is not touched.
    if (std::string_view(c.name) == "a folder where the temporary file goes")
      EXPECT_TRUE(fs::is_directory(temporary_sibling(target) / "x")) << c.name;
    else
      EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_sibling(target)))) << c.name;
    // Asks for a regular file, not for mere existence, because the second case puts a folder under
    // this name and that folder may stay.
    EXPECT_FALSE(fs::is_regular_file(previous())) << c.name;
  }
  // Depends on the size-limit case being the last in the table; a case added after it would change
  // which writer runs here. The expected text shows that the error names the temporary file, since
  // that is where the bytes go, and not the target.
  auto refused = replace_file_keeping_previous_with(target, cases.back().write);
  EXPECT_EQ(refused.error(), AppError::io("write " + temporary_sibling(target).string() +
                                          ": File too large (os error 27)"));
  // The failing writer's own error comes back unchanged.
  EXPECT_EQ(
      replace_file_keeping_previous_with(
          target, [](platform::FileSink&) -> Status { return fail(AppError::io("disk full")); })
          .error(),
      AppError::io("disk full"));

  // A folder standing at the target itself: it is not replaced and nothing is moved.
  fs::remove_all(target);
  fs::create_directories(target / "x");
  auto into_folder = replace_file_keeping_previous(target, "new");
  ASSERT_FALSE(into_folder.has_value());
  EXPECT_EQ(into_folder.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(target / "x"));
  // The target folder must not have been moved aside to make room: in that case it would now stand
  // under the previous copy's name.
  EXPECT_FALSE(fs::exists(previous()));
}

}  // namespace
}  // namespace brivane
