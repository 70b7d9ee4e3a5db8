#include "commands/dispatcher.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "fakes/recording_app.h"

namespace brivane {
namespace {

struct Pair {
  std::string name;
  uint32_t count = 0;
};
constexpr auto json_record(json::Tag<Pair>) {
  return json::record<Pair>("Pair", json::field("name", &Pair::name),
                            json::field("count", &Pair::count))
      .with_array_form();
}

// Bodies that echo their decoded arguments, so each decoding rule shows in the answer.
CommandTable test_table() {
  CommandTable table;
  auto no_state = false;
  table.add(
      "add_media",
      [](CommandContext&, const CommandArgs& a) -> Result<std::string> {
        TRY_ASSIGN(auto paths, a.get<std::vector<std::string>>("paths"));
        TRY_ASSIGN(bool replace, a.get<bool>("replace"));
        return answer(nlohmann::json{{"paths", paths}, {"replace", replace}});
      },
      no_state);
  table.add(
      "open_model_license",
      [](CommandContext&, const CommandArgs& a) -> Result<std::string> {
        TRY_ASSIGN(auto id, a.get<std::string>("modelId"));
        TRY_ASSIGN(auto source, a.optional_flag("source"));
        return answer(
            nlohmann::json{{"id", id}, {"source", source ? nlohmann::json(*source) : nullptr}});
      },
      no_state);
  table.add(
      "save_pair",
      [](CommandContext&, const CommandArgs& a) -> Result<std::string> {
        TRY_ASSIGN(auto pair, a.get<Pair>("pair"));
        return answer(pair);
      },
      no_state);
  table.add(
      "nothing", [](CommandContext&, const CommandArgs&) { return answer_null(); }, no_state);
  table.add(
      "refuse",
      [](CommandContext&, const CommandArgs&) -> Result<std::string> {
        return fail(validation_error("An update is being installed"));
      },
      no_state);
  table.add(
      "missing_file",
      [](CommandContext&, const CommandArgs&) -> Result<std::string> {
        return fail(AppError::io_errno(ENOENT));
      },
      no_state);
  table.add(
      "empty_config",
      [](CommandContext&, const CommandArgs&) -> Result<std::string> {
        return fail(AppError::config(""));
      },
      no_state);
  table.add(
      "throws",
      [](CommandContext&, const CommandArgs&) -> Result<std::string> {
        throw std::runtime_error("library failure");
      },
      no_state);
  table.add("needs_state", [](CommandContext&, const CommandArgs&) { return answer_null(); });
  return table;
}

TEST(DispatchTest, AnswersAndErrorTexts) {
  struct Case {
    const char* name;
    const char* payload;
    bool ok;
    const char* answer;
  };
  const Case cases[] = {
      {"add_media", R"({"paths":["a.png"],"replace":false,"stray":1})", true,
       R"({"paths":["a.png"],"replace":false})"},
      {"add_media", "{}", false,
       R"("invalid args `paths` for command `add_media`: command add_media missing required key paths")"},
      {"add_media", "[]", false,
       R"("invalid args `paths` for command `add_media`: command add_media missing required key paths")"},
      {"add_media", R"({"paths":["a.png"],"replace":"yes"})", false,
       R"("invalid args `replace` for command `add_media`: invalid type: string \"yes\", expected a boolean")"},
      {"add_media", R"({"paths":"a.png","replace":true})", false,
       R"("invalid args `paths` for command `add_media`: invalid type: string \"a.png\", expected a sequence")"},
      {"add_media", R"({"paths":[1],"replace":true})", false,
       R"("invalid args `paths` for command `add_media`: invalid type: integer `1`, expected a string")"},
      {"open_model_license", R"({"modelId":"m"})", true, R"({"id":"m","source":null})"},
      {"open_model_license", R"({"modelId":"m","source":null})", true,
       R"({"id":"m","source":null})"},
      {"open_model_license", R"({"modelId":"m","source":true})", true,
       R"({"id":"m","source":true})"},
      {"open_model_license", R"({"modelId":"m","source":1})", false,
       R"("invalid args `source` for command `open_model_license`: invalid type: integer `1`, expected a boolean")"},
      {"open_model_license", R"({"modelId":null})", false,
       R"("invalid args `modelId` for command `open_model_license`: invalid type: null, expected a string")"},
      {"save_pair", R"({"pair":{"name":"x","count":2}})", true, R"({"name":"x","count":2})"},
      {"save_pair", R"({"pair":["x",2]})", true, R"({"name":"x","count":2})"},
      {"save_pair", R"({"pair":"x"})", false,
       R"("invalid args `pair` for command `save_pair`: invalid type: string \"x\", expected struct Pair")"},
      {"save_pair", R"({"pair":{"name":"x"}})", false,
       R"("invalid args `pair` for command `save_pair`: missing field `count`")"},
      {"nothing", R"({"id":3})", true, "null"},
      {"refuse", "{}", false, R"("An update is being installed")"},
      {"missing_file", "{}", false, "\"I/O error: No such file or directory (os error 2)\""},
      {"empty_config", "{}", false, R"("")"},
      {"throws", "{}", false, R"("library failure")"},
      {"Add_media", "{}", false, R"("Command Add_media not found")"},
      {"add_media ", "{}", false, R"("Command add_media  not found")"},
      {"needs_state", "{}", false,
       R"("invalid args `state` for command `needs_state`: the application state must be registered before this command is used")"},
  };
  const auto table = test_table();
  testing::RecordingApp app;
  CommandContext context{nullptr, app};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.payload);
    auto result = table.dispatch(context, c.name, nlohmann::json::parse(c.payload));
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.json, c.answer);
  }
}

}  // namespace
}  // namespace brivane
