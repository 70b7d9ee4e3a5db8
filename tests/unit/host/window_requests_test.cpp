/*
 * Tests the text formats exchanged with the page: dialog options coming in, dialog answers and
 * drag-and-drop payloads going out, and path joining with JSON on both sides. read_dialog_request
 * checks the options and gives either a filled request or a validation error. The request's
 * multiple flag later decides the shape of dialog_answer_json. Refusals are compared by how their
 * text begins, so the wording is part of what these tests fix.
 */
#include "host/window_requests.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

TEST(DialogRequestTest, ReadsEveryOption) {
  auto request = read_dialog_request(
      R"({"kind":"open","multiple":true,"directory":false,"title":"Pick",)"
      R"("defaultPath":"/home/u/Pictures","filters":[{"name":"Images and video",)"
      R"("extensions":["png","m2ts","3fr"]},{"name":"JSON","extensions":["json"]}]})");
  ASSERT_TRUE(request) << format_app_error(request.error());
  EXPECT_EQ(request->kind, DialogKind::Open);
  EXPECT_TRUE(request->multiple);
  EXPECT_FALSE(request->directory);
  EXPECT_EQ(request->title, "Pick");
  EXPECT_EQ(request->default_path, "/home/u/Pictures");
  ASSERT_EQ(request->filters.size(), 2u);
  // Each extension gets *. in front, and the patterns are joined with spaces inside the brackets.
  EXPECT_EQ(dialog_filter_text(request->filters[0]), "Images and video (*.png *.m2ts *.3fr)");
  EXPECT_EQ(dialog_filter_text(request->filters[1]), "JSON (*.json)");
}

TEST(DialogRequestTest, OptionalFieldsMayBeAbsentOrNull) {
  // A null title reads like a missing one. multiple and filters are absent here and become false
  // and an empty list.
  auto request = read_dialog_request(R"({"kind":"save","title":null,"defaultPath":""})");
  ASSERT_TRUE(request) << format_app_error(request.error());
  EXPECT_EQ(request->kind, DialogKind::Save);
  EXPECT_FALSE(request->multiple);
  EXPECT_FALSE(request->title);
  EXPECT_FALSE(request->default_path);  // an empty default is no default
  EXPECT_TRUE(request->filters.empty());
}

TEST(DialogRequestTest, RefusesMalformedOptionsNamingTheFault) {
  struct Case {
    const char* options;
    const char* message;
  };
  // Wrong types are refused, not converted: 0 is no false and "yes" is no true. A missing kind, an
  // unknown one and a number get the same message. multiple and directory are valid on their own
  // but not together with save.
  const Case cases[] = {
      {"{not json", "invalid dialog options: invalid JSON: "},
      {"[]", "invalid dialog options: expected an object"},
      {"{}", "invalid dialog options: \"kind\" must be \"open\" or \"save\""},
      {R"({"kind":"delete"})", "invalid dialog options: \"kind\" must be \"open\" or \"save\""},
      {R"({"kind":1})", "invalid dialog options: \"kind\" must be \"open\" or \"save\""},
      {R"({"kind":"open","multiple":"yes"})",
       "invalid dialog options: \"multiple\" must be true or false"},
      {R"({"kind":"open","directory":0})",
       "invalid dialog options: \"directory\" must be true or false"},
      {R"({"kind":"open","title":5})", "invalid dialog options: \"title\" must be a text"},
      {R"({"kind":"open","defaultPath":["/"]})",
       "invalid dialog options: \"defaultPath\" must be a text"},
      {R"({"kind":"open","filters":{}})", "invalid dialog options: \"filters\" must be a list"},
      {R"({"kind":"open","filters":["png"]})",
       "invalid dialog options: each filter must be an object"},
      {R"({"kind":"open","filters":[{"extensions":["png"]}]})",
       "invalid dialog options: a filter's \"name\" must be a text"},
      {R"({"kind":"open","filters":[{"name":"x","extensions":"png"}]})",
       "invalid dialog options: a filter's \"extensions\" must be a list"},
      // Pattern and list syntax inside an extension would widen what the filter admits.
      {R"({"kind":"open","filters":[{"name":"x","extensions":["*"]}]})",
       "invalid dialog options: a filter's extensions must be plain texts such as \"png\""},
      {R"({"kind":"open","filters":[{"name":"x","extensions":["png *"]}]})",
       "invalid dialog options: a filter's extensions must be plain texts such as \"png\""},
      {R"({"kind":"open","filters":[{"name":"x","extensions":[""]}]})",
       "invalid dialog options: a filter's extensions must be plain texts such as \"png\""},
      {R"({"kind":"save","multiple":true})",
       "invalid dialog options: a save dialog chooses one file"},
      {R"({"kind":"save","directory":true})",
       "invalid dialog options: a save dialog chooses one file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto request = read_dialog_request(c.options);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().kind(), ErrorKind::Validation);
    // rfind with position 0 finds the message only at the very start, so this is a prefix test.
    // The first row needs it, because its message ends before the description of the JSON fault.
    EXPECT_EQ(request.error().text().rfind(c.message, 0), 0u) << request.error().text();
  }
}

TEST(DialogRequestTest, AnswerTakesTheShapeThePageExpects) {
  DialogRequest single;
  DialogRequest several;
  several.multiple = true;
  const std::vector<std::string> two = {"/a/one.png", "/b/t\"w\u00f6.jpg"};
  EXPECT_EQ(dialog_answer_json(single, {}), "null");
  EXPECT_EQ(dialog_answer_json(several, {}), "null");
  EXPECT_EQ(dialog_answer_json(single, {"/a/one.png"}), R"("/a/one.png")");
  // multiple decides the shape, not the number of paths, so one path still comes in a list.
  EXPECT_EQ(dialog_answer_json(several, {"/a/one.png"}), R"(["/a/one.png"])");
  // The quote inside the name is escaped, while the letter outside ASCII stays as it is.
  EXPECT_EQ(dialog_answer_json(several, two), "[\"/a/one.png\",\"/b/t\\\"w\u00f6.jpg\"]");
}

TEST(JoinPathTest, JoinsWithThePlatformRule) {
  struct Case {
    const char* parts;
    const char* answer;
  };
  // The parts are joined from left to right: a part that starts with / replaces what came before,
  // and no parts give an empty text. The expected values follow the POSIX rule.
  const Case cases[] = {
      {R"(["/home/u/Pictures","Brivane Results"])", R"("/home/u/Pictures/Brivane Results")"},
      {R"(["/home/u/","a","b.png"])", R"("/home/u/a/b.png")"},
      {R"(["/home/u","/etc"])", R"("/etc")"},
      {R"(["relative"])", R"("relative")"},
      {R"([])", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts);
    auto answer = join_path_answer(c.parts);
    ASSERT_TRUE(answer) << format_app_error(answer.error());
    EXPECT_EQ(*answer, c.answer);
  }
  // No JSON at all, an object, a list with a number or null in it, and a bare text: just a list of
  // texts is accepted.
  for (const char* bad : {"", "{\"a\":1}", "[\"a\",1]", "[null]", "\"a\""}) {
    SCOPED_TRACE(bad);
    auto answer = join_path_answer(bad);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text().rfind("invalid path parts: ", 0), 0u);
  }
}

TEST(DragDropPayloadTest, CarriesTheKindAndThePaths) {
  EXPECT_EQ(drag_drop_payload(DragDropKind::Enter, {"/x/a b.png", "/y/\"q\".mp4"}),
            R"({"type":"enter","paths":["/x/a b.png","/y/\"q\".mp4"]})");
  // paths is written as an empty list, not left out, when there are none.
  EXPECT_EQ(drag_drop_payload(DragDropKind::Over, {}), R"({"type":"over","paths":[]})");
  EXPECT_EQ(drag_drop_payload(DragDropKind::Leave, {}), R"({"type":"leave","paths":[]})");
  EXPECT_EQ(drag_drop_payload(DragDropKind::Drop, {"/z"}), R"({"type":"drop","paths":["/z"]})");
}

}  // namespace
}  // namespace brivane
