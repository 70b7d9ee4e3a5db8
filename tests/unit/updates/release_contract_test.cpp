/*
 * Tests a release contract on its way from JSON to a download decision: reading it, validating it
 * against the running build, and working out what has to be fetched. The reading tests build a
 * good JSON object, spoil it and compare the whole error text. The validation tests share a
 * fixture whose identity and contract agree, so that a case changes only what it is about and
 * expects either "valid" or the text of one refusal. Several cases break two rules at once to pin
 * which refusal comes first.
 */
#include "updates/release_contract.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "updates/update_file_download.h"
#include "updates_test_support.h"

namespace brivane {
namespace {

using Json = nlohmann::json;

// 64 lower-case hex digits, the form validation accepts for a SHA-256 digest. Cases that need a
// bad digest replace it with one of another length, letter case or character.
const std::string kDigest(64, 'a');
const std::string kOtherDigest = std::string(63, '0') + "f";

// Keys follow the order of the array form of a download file: name, url, size, sha256, signature.
Json file_object(const std::string& name, std::uint64_t size, const std::string& sha256 = kDigest) {
  return {{"name", name},
          {"url", "https://example.invalid/" + name},
          {"size", size},
          {"sha256", sha256},
          {"signature", "c2ln"}};
}

// A complete contract without the optional engine key. It must stay readable as it is, since the
// refusal cases erase or replace single keys and expect exactly one resulting message.
Json contract_object() {
  return {{"channel", "beta"},     {"backend", "cuda"},    {"kind", "native"},
          {"protocol", 1},         {"engine_id", "eng-2"}, {"size", 1000},
          {"unpacked_size", 5000}, {"sha256", kDigest}};
}

Json engine_object(std::size_t parts = 2) {
  // Starts as an explicit array, because a default Json is null and zero parts would then not read
  // as a sequence.
  Json list = Json::array();
  for (std::size_t i = 0; i < parts; ++i)
    list.push_back(file_object("part" + std::to_string(i), 7));
  return {{"id", "eng-2"}, {"manifest", file_object("manifest.json", 3)}, {"parts", list}};
}

// Gives a fixed text on success, so a value that is accepted against expectation shows as a plain
// mismatch and error() is not called on a result that holds a value.
std::string read_error(const Json& value) {
  auto read = read_release_contract(value);
  return read ? std::string("(read)") : format_app_error(read.error());
}

TEST(ReleaseContractReading, ObjectAndArrayFormsReadTheSame) {
  Json object = contract_object();
  object["engine"] = engine_object();
  object["notes"] = {{"anything", true}};  // a key that names no field is skipped
  auto from_object = read_release_contract(object);
  ASSERT_TRUE(from_object.has_value()) << format_app_error(from_object.error());
  EXPECT_EQ(from_object->engine_id, "eng-2");
  EXPECT_EQ(from_object->protocol, 1u);
  ASSERT_TRUE(from_object->engine.has_value());
  EXPECT_EQ(from_object->engine->parts.size(), 2u);
  EXPECT_EQ(from_object->engine->manifest.name, "manifest.json");

  // Nested records may use the other form on their own.
  const Json manifest_array = {"manifest.json", "https://example.invalid/manifest.json", 3, kDigest,
                               "c2ln"};
  // An array record that holds an array manifest but parts still in object form: the form is
  // chosen per record, not once for the whole contract.
  const Json engine_array = {"eng-2", manifest_array, object["engine"]["parts"]};
  // Array elements are matched by position, so this order is part of the format: channel, backend,
  // kind, protocol, engine_id, size, unpacked_size, sha256, engine.
  const Json array = {"beta", "cuda", "native", 1, "eng-2", 1000, 5000, kDigest, engine_array};
  auto from_array = read_release_contract(array);
  ASSERT_TRUE(from_array.has_value()) << format_app_error(from_array.error());
  // Compared as JSON, which covers the nested manifest and parts in one step.
  EXPECT_EQ(json::to_json(*from_array->engine), json::to_json(*from_object->engine));
  EXPECT_EQ(from_array->sha256, from_object->sha256);

  Json eight = array;
  // Index 8 is the engine, the last of nine elements. Only this one may be left out of the array;
  // the refusal cases show that seven elements are too few.
  eight.erase(8);
  auto without_engine = read_release_contract(eight);
  ASSERT_TRUE(without_engine.has_value());
  EXPECT_FALSE(without_engine->engine.has_value());

  Json null_engine = contract_object();
  // An explicit null counts the same as an absent key: no engine package.
  null_engine["engine"] = nullptr;
  auto with_null = read_release_contract(null_engine);
  ASSERT_TRUE(with_null.has_value());
  EXPECT_FALSE(with_null->engine.has_value());
}

TEST(ReleaseContractReading, RefusalsAndTheirOrder) {
  struct Case {
    const char* name;
    // A function rather than a ready value, so that a row can start from a good contract and edit
    // it in a few statements.
    std::function<Json()> value;
    std::string message;
  };
  const Case cases[] = {
      {"no contract", [] { return Json(nullptr); },
       "invalid JSON: invalid type: null, expected struct ReleaseContract"},
      {"a string", [] { return Json("contract"); },
       "invalid JSON: invalid type: string \"contract\", expected struct ReleaseContract"},
      {"absent keys in declaration order",
       [] {
         // Both keys are absent but only channel is reported: the order of declaration decides,
         // not the order in which they were erased.
         Json c = contract_object();
         c.erase("sha256");
         c.erase("channel");
         return c;
       },
       "invalid JSON: missing field `channel`"},
      {"a wrong value before an absent key",
       [] {
         // A value of the wrong type is met while the keys are read, whereas an absent key is
         // noticed only at the end. So the bad size is reported although channel is absent too.
         Json c = contract_object();
         c.erase("channel");
         c["size"] = "1000";
         return c;
       },
       "invalid JSON: invalid type: string \"1000\", expected u64"},
      {"seven elements", [] { return Json{"beta", "cuda", "native", 1, "eng-2", 1000, 5000}; },
       "invalid JSON: invalid length 7, expected struct ReleaseContract with 9 elements"},
      {"ten elements",
       [] { return Json{"beta", "cuda", "native", 1, "eng-2", 1000, 5000, kDigest, nullptr, 1}; },
       "invalid JSON: invalid length 10, expected fewer elements in array"},
      {"protocol above u32",
       [] {
         // 2^32, one more than a u32 holds. It must be refused rather than cut to its low 32 bits,
         // which would give protocol 0.
         Json c = contract_object();
         c["protocol"] = 4294967296ull;
         return c;
       },
       "invalid JSON: invalid value: integer `4294967296`, expected u32"},
      {"negative size",
       [] {
         Json c = contract_object();
         // Must not wrap round to a huge unsigned size.
         c["size"] = -1;
         return c;
       },
       "invalid JSON: invalid value: integer `-1`, expected u64"},
      {"size with a fraction",
       [] {
         Json c = contract_object();
         // The value is whole, but it is stored as a floating point number, and that type is
         // refused whatever its fraction is.
         c["size"] = 1000.0;
         return c;
       },
       "invalid JSON: invalid type: floating point `1000.0`, expected u64"},
      {"size above u64",
       [] {
         // 2^64 does not fit any integer type of the JSON library, so the number has to come from
         // text. Parsing turns it into a double, which is why the message speaks of a floating
         // point and shows rounded digits.
         auto c = json::parse(R"({"channel":"beta","backend":"cuda","kind":"native","protocol":1,
             "engine_id":"e","size":18446744073709551616,"unpacked_size":1,"sha256":""})");
         return c ? *c : Json();
       },
       "invalid JSON: invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"an engine part of the wrong type",
       [] {
         Json c = contract_object();
         c["engine"] = engine_object();
         // An object where a list belongs; the message calls it a map.
         c["engine"]["parts"] = Json::object();
         return c;
       },
       "invalid JSON: invalid type: map, expected a sequence"},
      {"an engine manifest lacking its signature",
       [] {
         Json c = contract_object();
         c["engine"] = engine_object();
         // The message names the missing key alone, without the path through engine and manifest.
         c["engine"]["manifest"].erase("signature");
         return c;
       },
       "invalid JSON: missing field `signature`"},
      {"a short download file array",
       [] {
         Json c = contract_object();
         c["engine"] = engine_object();
         // Three elements make this the array form of a download file, which needs all five.
         // Unlike the contract, it has no optional last element.
         c["engine"]["manifest"] = Json{"m", "https://example.invalid/m", 3};
         return c;
       },
       "invalid JSON: invalid length 3, expected struct DownloadFile with 5 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.value()), c.message) << c.name;

  Json limits = contract_object();
  // The largest u32 and u64 values still read unchanged; the cases above go one past each of them.
  limits["protocol"] = 4294967295ull;
  limits["size"] = 18446744073709551615ull;
  auto read = read_release_contract(limits);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->protocol, 4294967295u);
  EXPECT_EQ(read->size, 18446744073709551615ull);
}

class ReleaseValidation : public ::testing::Test {
 protected:
  // Backend, kind and engine id are the same on both sides, so the contract is valid as built and
  // needs no engine package. Keep the two in step: a difference here would change the outcome of
  // most cases below.
  ReleaseValidation() {
    identity_.public_key = "a2V5";
    identity_.backend = "cuda";
    identity_.engine_id = "eng-1";
    identity_.kind = "native";
    contract_.channel = "beta";
    contract_.backend = "cuda";
    contract_.kind = "native";
    contract_.protocol = 1;
    contract_.engine_id = "eng-1";
    contract_.size = 1000;
    contract_.unpacked_size = 5000;
    contract_.sha256 = kDigest;
  }
  // Builds a package that passes the package checks for 1 to 64 parts. Names are numbered because
  // two files of one name are refused; url, size and digest may repeat.
  static EngineUpdate engine(const std::string& id, std::size_t parts = 1) {
    EngineUpdate e;
    e.id = id;
    e.manifest = {"manifest.json", "https://example.invalid/m", 3, kDigest, "c2ln"};
    for (std::size_t i = 0; i < parts; ++i)
      e.parts.push_back(
          {"part" + std::to_string(i), "https://example.invalid/p", 7, kDigest, "c2ln"});
    return e;
  }
  std::string outcome(const std::function<void(ReleaseContract&)>& change,
                      std::string_view channel = "beta", std::string_view version = "1.0.0") {
    // Works on a copy, so the changes of one case do not reach the next one in the same test.
    ReleaseContract c = contract_;
    change(c);
    auto valid = validate_release_contract(identity_, channel, version, c, name_limit_);
    return valid ? std::string("valid") : valid.error().text();
  }
  // A new engine's file of this name, as its manifest and as one of its parts, gives `expected`.
  void expect_engine_file_name(const std::string& name, const std::string& expected) {
    for (const bool in_manifest : {false, true}) {
      // Moving to eng-2 with a package of the same id makes this an engine the build must fetch.
      // Two parts are built so that parts[1] exists and the name is also tried on a part that is
      // not the first.
      const std::string text = outcome([&](ReleaseContract& r) {
        r.engine_id = "eng-2";
        r.engine = engine("eng-2", 2);
        (in_manifest ? r.engine->manifest.name : r.engine->parts[1].name) = name;
      });
      EXPECT_EQ(text, expected) << (in_manifest ? "as the manifest" : "as a part");
    }
  }

  // The running build, against which the contract is judged.
  UpdateBuildIdentity identity_;
  ReleaseContract contract_;
  // The longest name of the updates folder, as most Linux file systems have it.
  std::size_t name_limit_ = 255;
};

// Pins which of four refusals a flaw leads to, with values on both sides of each limit. The split
// is not by field: an unpacked size of 0 is incompatible, while one above 128 GiB is an invalid
// identity.
TEST_F(ReleaseValidation, GroupsAndTheirBoundaries) {
  const std::string valid = "valid";
  const std::string incompatible(kReleaseIncompatible);
  const std::string identity(kReleaseIdentityInvalid);
  const std::string package(kEnginePackageInvalid);
  const std::string needs_engine(kReleaseNeedsEngine);
  struct Case {
    const char* name;
    std::function<void(ReleaseContract&)> change;
    std::string expected;
  };
  // For the contract's own digest, a wrong length is incompatible but a wrong character at the
  // right length is an invalid identity. The engine id splits the same way: empty is incompatible,
  // too long or with a dot or blank is an invalid identity. In the rows that keep eng-1, the
  // package is checked even though the build already has that engine.
  const Case cases[] = {
      {"as built", [](ReleaseContract&) {}, valid},
      {"size at 32 GiB", [](ReleaseContract& c) { c.size = 34359738368ull; }, valid},
      {"size above 32 GiB", [](ReleaseContract& c) { c.size = 34359738369ull; }, incompatible},
      {"size 0", [](ReleaseContract& c) { c.size = 0; }, incompatible},
      {"unpacked at 128 GiB", [](ReleaseContract& c) { c.unpacked_size = 137438953472ull; }, valid},
      {"unpacked above 128 GiB", [](ReleaseContract& c) { c.unpacked_size = 137438953473ull; },
       identity},
      {"unpacked 0", [](ReleaseContract& c) { c.unpacked_size = 0; }, incompatible},
      {"protocol 2", [](ReleaseContract& c) { c.protocol = 2; }, incompatible},
      {"protocol u32 max", [](ReleaseContract& c) { c.protocol = 4294967295u; }, incompatible},
      {"other backend", [](ReleaseContract& c) { c.backend = "rocm"; }, incompatible},
      {"other kind", [](ReleaseContract& c) { c.kind = "store"; }, incompatible},
      {"other channel", [](ReleaseContract& c) { c.channel = "stable"; }, incompatible},
      {"empty engine id", [](ReleaseContract& c) { c.engine_id = ""; }, incompatible},
      {"engine id of 129", [](ReleaseContract& c) { c.engine_id = std::string(129, 'e'); },
       identity},
      {"engine id with a dot", [](ReleaseContract& c) { c.engine_id = "eng.1"; }, identity},
      {"engine id with a blank", [](ReleaseContract& c) { c.engine_id = "eng 1"; }, identity},
      {"digest of 63", [](ReleaseContract& c) { c.sha256 = std::string(63, 'a'); }, incompatible},
      {"digest of 65", [](ReleaseContract& c) { c.sha256 = std::string(65, 'a'); }, incompatible},
      {"digest holding g", [](ReleaseContract& c) { c.sha256 = std::string(63, 'a') + "g"; },
       identity},
      // Upper case would pass here and fail every download's file check afterwards.
      {"digest in upper case", [](ReleaseContract& c) { c.sha256 = std::string(64, 'A'); },
       identity},
      {"64 parts", [](ReleaseContract& c) { c.engine = engine("eng-1", 64); }, valid},
      {"65 parts", [](ReleaseContract& c) { c.engine = engine("eng-1", 65); }, package},
      {"no parts, empty manifest",
       [](ReleaseContract& c) {
         // An empty manifest and an empty list of parts are both allowed, whereas a part of size 0
         // is refused below.
         c.engine = engine("eng-1", 0);
         c.engine->manifest.size = 0;
       },
       valid},
      {"manifest of 1 MiB",
       [](ReleaseContract& c) {
         c.engine = engine("eng-1");
         // 1048576 is 2^20 bytes, the last size accepted for a manifest; the next row adds one
         // byte.
         c.engine->manifest.size = 1048576;
       },
       valid},
      {"manifest above 1 MiB",
       [](ReleaseContract& c) {
         c.engine = engine("eng-1");
         c.engine->manifest.size = 1048577;
       },
       package},
      {"part of 0",
       [](ReleaseContract& c) {
         c.engine = engine("eng-1");
         c.engine->parts[0].size = 0;
       },
       package},
      {"part of 2^31-1",
       [](ReleaseContract& c) {
         c.engine = engine("eng-1");
         // 2^31-1, the largest signed 32-bit value, is the last size accepted for a part.
         c.engine->parts[0].size = 2147483647;
       },
       valid},
      {"part of 2^31",
       [](ReleaseContract& c) {
         c.engine = engine("eng-1");
         c.engine->parts[0].size = 2147483648ull;
       },
       package},
      {"part digest in upper case",
       [](ReleaseContract& c) {
         c.engine = engine("eng-1");
         c.engine->parts[0].sha256 = std::string(64, 'B');
       },
       package},
      {"manifest digest too short",
       [](ReleaseContract& c) {
         c.engine = engine("eng-1");
         c.engine->manifest.sha256 = "ab";
       },
       package},
      {"other engine without a package", [](ReleaseContract& c) { c.engine_id = "eng-2"; },
       needs_engine},
      {"other engine with its package",
       [](ReleaseContract& c) {
         c.engine_id = "eng-2";
         c.engine = engine("eng-2");
       },
       valid},
      {"other engine, package of ours",
       [](ReleaseContract& c) {
         c.engine_id = "eng-2";
         // The release runs with eng-2 but brings eng-1. A package of the wrong id helps as little
         // as none, so the refusal is the same as without a package.
         c.engine = engine("eng-1");
       },
       needs_engine},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.change), c.expected) << c.name;
}

// All files of an update share one folder, so two names clash if a file system could take them for
// the same file. The names reserved by the application package and by partial files count as taken
// too.
TEST_F(ReleaseValidation, EngineFilesNeedNamesOfTheirOwnInTheUpdatesFolder) {
  const std::string package(kEnginePackageInvalid);
  struct Case {
    const char* name;
    std::string manifest;
    std::vector<std::string> parts;
    std::string expected;
  };
  // In the second row m.part is close to m.partial, the partial file of m, but not equal to it,
  // and partial alone is a name of its own. In the refused rows, p1 next to p1.partial would have
  // the download of p1 write over the other file.
  const Case cases[] = {
      {"distinct names", "manifest.json", {"engine.part1", "engine.part2"}, "valid"},
      {"names that differ by more than a suffix", "m", {"m.part", "partial"}, "valid"},
      {"a part named like the application package",
       "manifest.json",
       {"application.update"},
       package},
      {"the manifest named like the application package", "application.update", {"p1"}, package},
      {"the application package in other letters",
       "manifest.json",
       {"Application.UPDATE"},
       package},
      {"two parts of one name", "manifest.json", {"p1", "p1"}, package},
      {"a part named like the manifest", "manifest.json", {"manifest.json"}, package},
      {"names differing only in letter case", "manifest.json", {"p1", "P1"}, package},
      {"a trailing dot, which Windows drops", "manifest.json", {"p1", "p1."}, package},
      {"a trailing blank, which Windows drops", "manifest.json", {"p1", "p1 "}, package},
      {"another file's partial file", "manifest.json", {"p1", "p1.partial"}, package},
      {"the application package's partial file",
       "manifest.json",
       {"application.update.partial"},
       package},
  };
  for (const auto& c : cases) {
    const std::string text = outcome([&c](ReleaseContract& r) {
      r.engine_id = "eng-2";
      // Starts with no parts, so that the list holds exactly the names of the case.
      r.engine = engine("eng-2", 0);
      r.engine->manifest.name = c.manifest;
      for (const auto& name : c.parts)
        r.engine->parts.push_back({name, "https://example.invalid/p", 7, kDigest, "c2ln"});
    });
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

// A name the download would refuse is refused by the check already, so that no release is
// offered whose download ends half-way. A NUL would also cut the name short in every system
// call: "application.update\0x" names the completed application package.
TEST_F(ReleaseValidation, EngineFileNamesHoldingControlCharactersAreUnsafe) {
  using namespace std::string_literals;
  const std::string unsafe(kUnsafeUpdateFilename);
  struct Case {
    const char* name;
    std::string file_name;
    std::string expected;
  };
  // The s suffix keeps the bytes after a NUL; a plain literal would end there and test a different
  // name. C1 controls are U+0080 to U+009F, two bytes each in UTF-8 from c2 80 to c2 9f, so c2 a0
  // is the first one past them. Bytes above 0x7f are therefore not refused as such, as the
  // accented name shows.
  const Case cases[] = {
      {"NUL", "application.update\0x"s, unsafe},
      {"NUL at the end", "engine.part\0"s, unsafe},
      {"start of heading", "engine\x01part", unsafe},
      {"tab", "engine\tpart", unsafe},
      {"line feed", "engine.part\n", unsafe},
      {"carriage return", "engine\rpart", unsafe},
      {"unit separator", "engine\x1fpart", unsafe},
      {"delete", "engine\x7fpart", unsafe},
      {"first C1 control", "engine\xc2\x80part", unsafe},
      {"last C1 control", "engine\xc2\x9fpart", unsafe},
      {"slash", "sub/engine.part", unsafe},
      {"backslash", "sub\\engine.part", unsafe},
      {"colon", "C:engine.part", unsafe},
      {"dot dot", "..", unsafe},
      {"blank", "engine part", "valid"},
      {"no-break space, the first character after the C1 controls", "engine\xc2\xa0part", "valid"},
      {"letters beyond ASCII", "moteur-\xc3\xa9t\xc3\xa9", "valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_engine_file_name(c.file_name, c.expected);
  }
  // Also before the other tests of the package, and for a package this build would not fetch.
  EXPECT_EQ(outcome([](ReleaseContract& r) {
              // 65 parts alone would give the package refusal, so the unsafe name must be found
              // before the parts are counted.
              r.engine = engine("eng-1", 65);
              // The last of the 65 parts, beyond the 64 that are allowed, is still looked at.
              r.engine->parts[64].name = "p\n";
            }),
            unsafe);
}

// A file whose partial file ("<name>.partial") could not be made in the updates folder would
// fail only after the files before it were fetched: such a name is refused at the check, by its
// length in bytes against the folder's own limit.
TEST_F(ReleaseValidation, NamesWhosePartialFileCannotExistAreUnsafe) {
  const std::string unsafe(kUnsafeUpdateFilename);
  struct Case {
    const char* name;
    std::size_t limit;
    std::string file_name;
    std::string expected;
  };
  // Two bytes each in UTF-8.
  const std::string e_acute = "\xc3\xa9";
  // 123 letters of two bytes are 246 bytes. One p makes 247, and with the 8 bytes of ".partial"
  // exactly 255; a second p makes 256.
  std::string accented;
  for (int i = 0; i < 123; ++i) accented += e_acute;
  // The rule is name length + 8 <= limit: 135 + 8 = 143 fits a limit of 143, 136 + 8 does not. The
  // last row has a limit below 8, where computing limit - 8 in an unsigned type would wrap round
  // and let long names through.
  const Case cases[] = {
      {"247 bytes: the partial file's name has 255", 255, std::string(247, 'p'), "valid"},
      {"248 bytes: the partial file's name would have 256", 255, std::string(248, 'p'), unsafe},
      {"255 bytes: the name itself fits, its partial file does not", 255, std::string(255, 'p'),
       unsafe},
      {"longer than the limit", 255, std::string(300, 'p'), unsafe},
      {"counted in bytes, not characters", 255, accented + "p", "valid"},
      {"one byte more in UTF-8", 255, accented + "pp", unsafe},
      {"a file system with shorter names", 143, std::string(135, 'p'), "valid"},
      {"one byte past its limit", 143, std::string(136, 'p'), unsafe},
      {"a limit shorter than the partial suffix", 7, "p", unsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // outcome() reads this member, so it has to be set before the check. GoogleTest builds a new
    // fixture for each test, so the other tests keep 255.
    name_limit_ = c.limit;
    expect_engine_file_name(c.file_name, c.expected);
  }
}

TEST_F(ReleaseValidation, VersionAndChannel) {
  const auto same = [](ReleaseContract&) {};
  const auto stable = [](ReleaseContract& c) { c.channel = "stable"; };
  const std::string incompatible(kReleaseIncompatible);
  // A pre-release version is fine on beta and refused on stable. Build metadata, the part after a
  // plus sign, does not make a version a pre-release, so stable takes it.
  EXPECT_EQ(outcome(same, "beta", "2.0.0-beta.1"), "valid");
  EXPECT_EQ(outcome(stable, "stable", "2.0.0-beta.1"), incompatible);
  EXPECT_EQ(outcome(stable, "stable", "2.0.0+build.7"), "valid");
  EXPECT_EQ(outcome(same, "beta", "2.0.0+build.7"), "valid");
  EXPECT_EQ(outcome(same, "nightly"), incompatible);
  // Contract and requested channel agree here, yet the capital letter is refused: being equal is
  // not enough.
  EXPECT_EQ(outcome([](ReleaseContract& c) { c.channel = "Beta"; }, "Beta"), incompatible);
  // A malformed version is reported even when other groups would fail too.
  EXPECT_EQ(outcome([](ReleaseContract& c) { c.size = 0; }, "beta", "v2.0.0"),
            "unexpected character 'v' while parsing major version number");
}

TEST_F(ReleaseValidation, OnlyTheReleasesOwnNewEngineCountsInTheDownload) {
  ReleaseContract c = contract_;
  // Without a package, the download is the application alone.
  EXPECT_EQ(update_download_size(identity_, c), 1000u);
  c.engine = engine("eng-1", 2);
  // The build already has this engine.
  EXPECT_EQ(engine_package_needed(identity_, c), nullptr);
  EXPECT_EQ(update_download_size(identity_, c), 1000u);
  c.engine_id = "eng-2";
  c.engine = engine("eng-2", 2);
  // The result points into the contract passed in, not at a copy, so it must not be used after
  // that contract is gone or its engine is replaced.
  EXPECT_EQ(engine_package_needed(identity_, c), &*c.engine);
  // Application 1000, manifest 3 and two parts of 7 each: 1017 bytes.
  EXPECT_EQ(update_download_size(identity_, c), 1000u + 3 + 7 + 7);
  // A release that runs with our engine but carries a package of another id fetches nothing:
  // that package would be installed under the wrong id.
  c.engine_id = "eng-1";
  c.engine = engine("eng-3", 2);
  // The contract is valid all the same, so code that fetches has to ask engine_package_needed()
  // and not merely look whether a package is present.
  ASSERT_TRUE(validate_release_contract(identity_, "beta", "1.0.0", c, 255).has_value());
  EXPECT_EQ(engine_package_needed(identity_, c), nullptr);
  EXPECT_EQ(update_download_size(identity_, c), 1000u);
}

}  // namespace
}  // namespace brivane
