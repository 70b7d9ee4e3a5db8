/*
 * Runs tables of inputs through the functions of engine/protocol.h and compares the results.
 * Incoming lines are read by a strict reader, which refuses malformed ones, and by a forgiving
 * scan that recovers just the type, job and file of a line. Outgoing requests are compared
 * character for character with the text expected on the wire. The remaining tests cover loose
 * member reading, progress counts, rate limiting and the protocol version range.
 */
#include "engine/protocol.h"

#include <random>

#include <gtest/gtest.h>

#include "host/version.h"

namespace brivane {
namespace {

// A repeated type or data is refused at the top level, but inside data the last repeat wins, so k
// given as 1 and then 2 reads as 2. The array form needs a string first and at most one element
// after it. Absent data reads as null, which differs from an empty object.
TEST(ProtocolTest, EnvelopeReadingRules) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<WorkerEnvelope> expected;  // none: the line is not an envelope
  };
  // A bare {} in the table would default-construct the json member to null, and the case would
  // then expect the wrong data.
  const nlohmann::json empty_object = nlohmann::json::object();
  const Case cases[] = {
      {"type only", R"({"type":"warning"})", WorkerEnvelope{"warning", nullptr}},
      {"other members skipped whatever their value",
       R"({"type":"warning","data":{},"x":[1,{"y":2}]})", WorkerEnvelope{"warning", empty_object}},
      {"members in any order, white space around", " \t{\"data\":[1],\"type\":\"a\"}\r\n ",
       WorkerEnvelope{"a", {1}}},
      {"data of any kind", R"({"type":"t","data":"text"})", WorkerEnvelope{"t", "text"}},
      {"repeated key inside data keeps the last", R"({"type":"t","data":{"k":1,"k":2}})",
       WorkerEnvelope{"t", {{"k", 2}}}},
      {"array with type and data", R"(["job_started",{"job_id":"j"}])",
       WorkerEnvelope{"job_started", {{"job_id", "j"}}}},
      {"array with type only", R"(["worker_ready"])", WorkerEnvelope{"worker_ready", nullptr}},
      {"type twice", R"({"type":"a","type":"b"})", std::nullopt},
      {"data twice", R"({"type":"a","data":1,"data":2})", std::nullopt},
      {"data without type", R"({"data":{}})", std::nullopt},
      {"type not a string", R"({"type":3})", std::nullopt},
      {"text after the closing brace", R"({"type":"a"} x)", std::nullopt},
      {"two values on one line", R"({"type":"a"}{"type":"b"})", std::nullopt},
      {"empty line", "", std::nullopt},
      {"blank line", "  ", std::nullopt},
      {"number", "5", std::nullopt},
      {"string", R"("worker_ready")", std::nullopt},
      {"truncated", R"({"type":"a","data":{)", std::nullopt},
      {"empty array", "[]", std::nullopt},
      {"array of three", R"(["a",{},1])", std::nullopt},
      {"array starting with a number", "[1]", std::nullopt},
      {"plain text", "this is not a protocol line", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = worker_envelope_from_json(c.line);
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << read.error().text();
      EXPECT_EQ(*read, *c.expected);
    } else {
      EXPECT_FALSE(read.has_value());
    }
  }
}

// The scanner's reading of `line` fed in pieces cut at random.
EnvelopeHead scan_in_pieces(std::string_view line, std::mt19937& random) {
  EnvelopeHeadScanner scanner;
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t size = 1 + random() % 97;
    // substr shortens the last piece to what is left, so start may step past the end, where the
    // loop stops. With a line of 100 bytes and sizes 97 and 60, the second piece holds 3 bytes and
    // start ends at 157. An empty line is never fed at all.
    scanner.feed(line.substr(start, size));
    start += size;
  }
  return scanner.head();
}

// A line refused only for its nesting, or for the escape of half a surrogate pair, is still known
// by its type, job and file, so its outcome can be applied; what cannot be read stays empty. A
// line too long to keep is read the same way as it streams past, in pieces of any size.
TEST(ProtocolTest, TheHeadOfALineTheReaderRefused) {
  // The brackets are balanced and so valid JSON; only the depth of 200 gives the strict reader a
  // reason to refuse the line.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string preview(300000, 'Q');
  const struct {
    const char* name;
    std::string line;
    // The order is type, job, file. Empty text stands for a member that is absent, not text or not
    // fully read; the head does not tell these apart.
    EnvelopeHead head;
  } cases[] = {
      {"nested past the limit",
       R"({"type":"benchmark_completed","data":{"result":)" + deep + "}}",
       {"benchmark_completed", "", ""}},
      {"job after the deep member",
       R"({"data":{"result":)" + deep + R"(,"job_id":"j1"},"type":"job_completed"})",
       {"job_completed", "j1", ""}},
      {"array form",
       R"(["job_failed",{"job_id":"j2","x":)" + deep + "}]",
       {"job_failed", "j2", ""}},
      {"job id not text",
       R"({"type":"job_failed","data":{"job_id":7,"x":)" + deep + "}}",
       {"job_failed", "", ""}},
      {"cut short after the type",
       R"({"type":"job_failed","data":{"job_id":"j3")",
       {"job_failed", "j3", ""}},
      {"lone trailing surrogate before the file",
       R"({"data":{"error_message":"cannot decode \udcff","media_path":"/m/a.png"},)"
       R"("type":"media_probe_failed"})",
       {"media_probe_failed", "", "/m/a.png"}},
      {"lone leading surrogates in the job and the file",
       R"({"data":{"job_id":"j\ud800x","media_path":"/m/\ud83d\u0041"},"type":"job_failed"})",
       {"job_failed", "j\ufffdx", "/m/\ufffdA"}},
      {"a whole pair is kept",
       R"({"data":{"media_path":"/m/\ud83d\ude00"},"type":"media_info"})",
       {"media_info", "", "/m/\U0001F600"}},
      {"a probe answer in the engine's sorted form, its preview before its file",
       R"({"data":{"height":12,"jpeg_base64":")" + preview +
           R"(","media_kind":"image","media_path":"/m/b.png","width":16},"type":"media_info"})",
       {"media_info", "", "/m/b.png"}},
      {"an outcome padded after its job",
       R"({"data":{"job_id":"j4","output_path":"/o/a.png","padding":")" + preview +
           R"("},"type":"job_completed"})",
       {"job_completed", "j4", ""}},
      {"members of the same names deeper down are not the envelope's",
       R"({"data":{"stages":[{"type":"x","job_id":"j0","media_path":"/m/x.png"}],)"
       R"("nested":{"job_id":"j0"},"job_id":"j5"},"type":"progress"})",
       {"progress", "j5", ""}},
      {"quotes, brackets and names inside texts",
       R"({"data":{"note":"\"type\":\"job_failed\"}]{[\\","media_path":"/m/\"q\".png"},)"
       R"("type":"media_probe_failed"})",
       {"media_probe_failed", "", "/m/\"q\".png"}},
      {"a type of the array form after a deep data",
       R"(["media_info",{"x":)" + deep + R"(,"media_path":"/m/c.png"}])",
       {"media_info", "", "/m/c.png"}},
      {"type not text", R"({"type":3})", {"", "", ""}},
      {"plain text", "this is not a protocol line", {"", "", ""}},
      {"empty", "", {"", "", ""}},
  };
  // The fixed seed makes the cuts the same on every run, so a failure can be repeated. The
  // generator is shared by reference and moves on with each call, which gives every round its own
  // cuts.
  std::mt19937 random(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_envelope_head(c.line), c.head);
    for (int round = 0; round < 5; ++round) EXPECT_EQ(scan_in_pieces(c.line, random), c.head);
  }
  // Only what the scanner keeps can be too long: a path longer than any the engine sends, or one
  // that is not UTF-8, reads empty, as a text cut off by the line's end does.
  const std::string long_path = "/m/" + std::string(70000, 'p');
  EXPECT_EQ(scan_in_pieces(R"({"type":"media_info","data":{"media_path":")" + long_path + R"("}})",
                           random),
            (EnvelopeHead{"media_info", "", ""}));
  // An ordinary literal turns \xff into one real byte, which never occurs in UTF-8; a raw literal
  // would keep four characters. The escape ends at the dot because that is not a hex digit.
  EXPECT_EQ(
      scan_in_pieces("{\"type\":\"media_info\",\"data\":{\"media_path\":\"/m/\xff.png\"}}", random),
      (EnvelopeHead{"media_info", "", ""}));
  // The line ends inside the job id and before any type. The path was already closed by its quote
  // and survives, while the partial j6 must not pass for a whole id.
  EXPECT_EQ(scan_in_pieces(R"({"data":{"media_path":"/m/a.png","job_id":"j6)", random),
            (EnvelopeHead{"", "", "/m/a.png"}));
  // Nesting deeper than anything kept costs nothing.
  EXPECT_EQ(scan_in_pieces(std::string(1000000, '[') + std::string(1000000, ']'), random),
            (EnvelopeHead{"", "", ""}));
  // The cases are picked by position here and below: 0 is the one nested past the limit, 5 the
  // lone trailing surrogate. Inserting or moving cases ahead of them changes what is checked.
  EXPECT_FALSE(worker_envelope_from_json(cases[0].line).has_value());
  // The strict reading still refuses a lone surrogate.
  EXPECT_FALSE(worker_envelope_from_json(cases[5].line).has_value());
}

// nlohmann::json keeps object members sorted by key, so model_path given before kind still goes
// out after it. Number forms count as well: 2048 stays an integer and 2.0 keeps its decimal point.
// The newline in the probe's path goes out as a backslash and an n, so the request stays on one
// line.
TEST(ProtocolTest, RequestsAreCompactWithSortedMembersAtEveryDepth) {
  struct Case {
    const char* name;
    nlohmann::json request;
    std::string wire;
  };
  const Case cases[] = {
      {"capabilities", worker_request("capabilities_request"),
       R"({"data":{},"type":"capabilities_request"})"},
      {"shutdown", worker_request("shutdown_request"), R"({"data":{},"type":"shutdown_request"})"},
      {"handshake", handshake_request(),
       R"({"data":{"client_name":"Brivane","client_version":")" BRIVANE_VERSION
       R"(","protocol_version":1},)"
       R"("type":"handshake_request"})"},
      {"probe",
       worker_request(
           "media_probe_request",
           {{"media_path", "/m/a\nb.png"}, {"max_dimension", 2048}, {"external_ffmpeg", ""}}),
       R"({"data":{"external_ffmpeg":"","max_dimension":2048,"media_path":"/m/a\nb.png"},)"
       R"("type":"media_probe_request"})"},
      {"nested objects and numbers",
       worker_request("job_request", {{"stages", {{{"model_path", "p"}, {"kind", "upscale"}}}},
                                      {"face_fidelity", 0.7},
                                      {"preview_max_fps", 2.0}}),
       R"({"data":{"face_fidelity":0.7,"preview_max_fps":2.0,"stages":[{"kind":"upscale",)"
       R"("model_path":"p"}]},"type":"job_request"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = worker_request_text(c.request);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.wire);
  }
  // The byte ff is not valid UTF-8, so the request can be built as a value but not written as JSON
  // text. The failure has to come back as an error, not as an exception.
  auto broken = worker_request_text(worker_request("probe", {{"media_path", "\xff"}}));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), ErrorKind::Json);
}

// A member that is missing or of the wrong kind reads as zero or empty text, so a caller cannot
// tell it from a real zero or empty text.
TEST(ProtocolTest, LenientMemberReaders) {
  const nlohmann::json data = nlohmann::json::parse(
      R"({"neg":-3,"frac":2.5,"big":18446744073709551615,"text":"t","flag":true,"n":7})");
  EXPECT_EQ(read_u64_field(data, "neg"), 0u);
  EXPECT_EQ(read_u64_field(data, "frac"), 0u);
  // This is the largest 64-bit unsigned value; a detour through double would round it up to 2^64.
  EXPECT_EQ(read_u64_field(data, "big"), 18446744073709551615u);
  EXPECT_EQ(read_u64_field(data, "text"), 0u);
  EXPECT_EQ(read_u64_field(data, "missing"), 0u);
  EXPECT_EQ(read_f64_field(data, "neg"), -3.0);
  EXPECT_EQ(read_f64_field(data, "frac"), 2.5);
  EXPECT_EQ(read_f64_field(data, "n"), 7.0);
  EXPECT_EQ(read_f64_field(data, "flag"), 0.0);
  EXPECT_EQ(read_text_field(data, "text"), "t");
  EXPECT_EQ(read_text_field(data, "n"), "");
  EXPECT_EQ(read_text_field(nlohmann::json::array({"text"}), "text"), "");
  EXPECT_EQ(read_u64_field(nullptr, "n"), 0u);

  struct Case {
    const char* data;
    bool reached;
  };
  // A total of 0 is never reached, even by 5. Otherwise done must be an integer of at least total:
  // 5.0 does not count although it equals 5, and -5 must not wrap round to a huge unsigned number.
  const Case counts[] = {
      {R"({"done":5,"total":0})", false},
      {R"({"done":5,"total":5})", true},
      {R"({"done":6,"total":5})", true},
      {R"({"done":4,"total":5})", false},
      {R"({"done":5.0,"total":5})", false},
      {R"({"done":-5,"total":5})", false},
      {R"({"total":5})", false},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(counts_reached(nlohmann::json::parse(c.data), "done", "total"), c.reached);
  }
}

TEST(ProtocolTest, RateGate) {
  using std::chrono::milliseconds;
  // The zero time point serves as a real time of passing: an empty slot is told by the optional
  // having no value, not by a zero time.
  const Instant t0{};
  const auto interval = milliseconds(80);
  std::optional<Instant> slot;
  EXPECT_TRUE(pass_interval(slot, t0, false, interval));  // empty slot
  EXPECT_FALSE(pass_interval(slot, t0 + milliseconds(50), false, interval));
  EXPECT_EQ(slot, t0);  // a refusal leaves the slot
  EXPECT_TRUE(pass_interval(slot, t0 + milliseconds(51), true, interval));  // forced
  // This is exactly 80 ms after the forced pass at 51, and a full interval is enough.
  EXPECT_TRUE(pass_interval(slot, t0 + milliseconds(131), false, interval));
  // 100 lies 31 ms before the last pass at 131, so the elapsed time is negative. The call is
  // refused and the slot keeps the later time.
  EXPECT_FALSE(pass_interval(slot, t0 + milliseconds(100), false, interval));  // clock went back
  EXPECT_EQ(slot, t0 + milliseconds(131));
}

TEST(ProtocolTest, MismatchTextAndRange) {
  EXPECT_EQ(protocol_mismatch_text(2, 3), "inference protocol mismatch: app 1, engine 2\u20133");
  EXPECT_EQ(protocol_mismatch_text(0, 0), "inference protocol mismatch: app 1, engine 0\u20130");
  EXPECT_TRUE(protocol_range_includes_ours(1, 3));
  EXPECT_TRUE(protocol_range_includes_ours(0, 1));
  EXPECT_FALSE(protocol_range_includes_ours(2, 3));
  EXPECT_FALSE(protocol_range_includes_ours(0, 0));
}

}  // namespace
}  // namespace brivane
