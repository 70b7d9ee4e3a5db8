#include "downloads/download_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace brivane {
namespace {

TEST(ContentRangeMatches, AcceptsOnlyTheRangeThatContinuesTheFile) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string value;
    std::uint64_t offset;
    std::uint64_t size;
    bool expected;
  };
  const Case cases[] = {
      {"bytes 100-999/1000", 100, 1000, true},
      {"bytes 100-499/1000", 100, 1000, true},  // a shorter range; the body decides the rest
      {"bytes 100-100/1000", 100, 1000, true},
      {"bytes +100-+999/+1000", 100, 1000, true},
      {"bytes 100-1000/1000", 100, 1000, false},  // end not below the size
      {"bytes 0-999/1000", 100, 1000, false},     // start is not the offset
      {"bytes 100-99/1000", 100, 1000, false},    // end below start
      {"bytes 100-999/1001", 100, 1000, false},
      {"bytes 100-999/*", 100, 1000, false},
      {"bytes */1000", 100, 1000, false},
      {"bytes 100-999", 100, 1000, false},   // no "/"
      {"bytes 100/1000", 100, 1000, false},  // no "-"
      {"bytes ++100-999/1000", 100, 1000, false},
      {"bytes -100-999/1000", 100, 1000, false},
      {"bytes +-999/1000", 100, 1000, false},
      {"bytes 100- 999/1000", 100, 1000, false},
      {" bytes 100-999/1000", 100, 1000, false},  // nothing is trimmed
      {"bytes 100-999/1000 ", 100, 1000, false},
      {"Bytes 100-999/1000", 100, 1000, false},
      {"bytes=100-999/1000", 100, 1000, false},
      {"bytes", 0, 1000, false},
      {"", 0, 1000, false},
      {"bytes 18446744073709551615-18446744073709551615/18446744073709551615", max, max, false},
      {"bytes 18446744073709551616-1/2", 0, 2, false},  // overflow, not wrapped to 0
      {"bytes 0-18446744073709551617/2", 0, 2, false},
      {"bytes 0-1/18446744073709551618", 0, 2, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(content_range_matches(c.value, c.offset, c.size), c.expected) << c.value;
}

TEST(ValidateDownloadUrl, ChecksInOrderAndTheFirstFailureDecides) {
  const std::string digest(64, 'a');
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  const std::string invalid = "model catalog contains an invalid URL";
  const std::string not_https = "model downloads require HTTPS";
  const std::string credentials = "model download URLs must not contain credentials";
  const std::string entry = "model catalog is missing a valid size or SHA-256 digest";
  struct Case {
    std::string link;
    std::uint64_t size;
    std::string digest;
    std::string expected;  // empty: accepted
  };
  const Case cases[] = {
      {"https://example.org/model.pth", 10, digest, ""},
      {"HTTPS://Example.org/model.pth", 10, upper, ""},
      {"not a url", 0, "", invalid},
      {"", 10, digest, invalid},
      {"/model.pth", 10, digest, invalid},
      {"ftp://example.org/model.pth", 0, "", not_https},  // parses, then refused
      {"http://example.org/model.pth", 0, "", not_https},
      {"https://user@example.org/model.pth", 0, "", credentials},
      {"https://:secret@example.org/model.pth", 10, digest, credentials},
      {"https://user:secret@example.org/model.pth", 10, digest, credentials},
      {"https://example.org/model.pth", 0, digest, entry},
      {"https://example.org/model.pth", 10, std::string(63, 'a'), entry},
      {"https://example.org/model.pth", 10, std::string(65, 'a'), entry},
      {"https://example.org/model.pth", 10, std::string(63, 'a') + "g", entry},
      {"https://example.org/model.pth", 10, "", entry},
  };
  for (const auto& c : cases) {
    auto result = validate_download_url(c.link, c.size, c.digest);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << c.link;
    } else {
      ASSERT_FALSE(result.has_value()) << c.link;
      EXPECT_EQ(result.error(), AppError::validation(c.expected)) << c.link;
    }
  }
}

TEST(PartialFilePath, ReplacesTheExtensionOrAddsDownload) {
  struct Case {
    std::string destination;
    std::string expected;
  };
  const Case cases[] = {
      {"/models/model.pth", "/models/model.pth.part"},
      {"/models/weights", "/models/weights.download.part"},
      {"/models/.profile", "/models/.profile.download.part"},
      {"/models/..", "/models/...download.part"},
      {"/models/fam/a.b.safetensors", "/models/fam/a.b.safetensors.part"},
      {"/models/name.\xff", "/models/name.download.part"},  // extension not UTF-8
  };
  for (const auto& c : cases)
    EXPECT_EQ(partial_file_path(c.destination).string(), c.expected) << c.destination;
  EXPECT_EQ(path_with_suffix("/models/model.pth", ".replaced").string(),
            "/models/model.pth.replaced");
}

TEST(HttpsRedirectPolicy, FollowsHttpsUntilTenAddressesWereVisited) {
  std::vector<std::string> visited{"https://a.example/1"};
  EXPECT_TRUE(https_redirect_policy(visited, "https://b.example/file"));
  EXPECT_FALSE(https_redirect_policy(visited, "http://b.example/file"));
  EXPECT_FALSE(https_redirect_policy(visited, "ftp://b.example/file"));
  EXPECT_FALSE(https_redirect_policy(visited, "not a url"));
  // Credentials in the address would be sent to its host.
  EXPECT_FALSE(https_redirect_policy(visited, "https://user:secret@b.example/file"));
  EXPECT_FALSE(https_redirect_policy(visited, "https://user@b.example/file"));
  EXPECT_FALSE(https_redirect_policy(visited, "https://:secret@b.example/file"));
  visited.resize(9, "https://a.example/hop");
  EXPECT_TRUE(https_redirect_policy(visited, "https://b.example/file"));  // the ninth redirect
  visited.resize(10, "https://a.example/hop");
  EXPECT_FALSE(https_redirect_policy(visited, "https://b.example/file"));
}

TEST(EnsureFreeSpace, NeedsTheMissingBytesAndAFifteenPercentMargin) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t present, size, free;
    std::string expected;  // empty: passes
  };
  const Case cases[] = {
      {0, 1'000'000'000, 1'100'000'000,
       "not enough disk space: need about 1150 MB more, but only 1100 MB is free"},
      {500'000'000, 1'000'000'000, 1'100'000'000, ""},  // 575 MB required
      {0, 1'000'000'000, 1'150'000'000, ""},            // equal passes
      {0, 1'000'000'000, 1'149'999'999,
       "not enough disk space: need about 1150 MB more, but only 1149 MB is free"},
      {1'000'000'000, 1'000'000'000, 0, ""},
      // The product saturates instead of wrapping to a small number.
      {0, max / 2, 100'000'000'000'000'000,
       "not enough disk space: need about 184467440737 MB more, but only 100000000000 MB is "
       "free"},
  };
  for (const auto& c : cases) {
    auto result = ensure_free_space(c.present, c.size, c.free);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << c.size << " " << c.free;
    } else {
      ASSERT_FALSE(result.has_value()) << c.size << " " << c.free;
      EXPECT_EQ(result.error(), AppError::download(c.expected));
    }
  }
}

TEST(HttpStatusText, NamesTheCodeWithItsReasonPhrase) {
  const std::pair<long, std::string> cases[] = {
      {200, "200 OK"},
      {206, "206 Partial Content"},
      {302, "302 Found"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {413, "413 Payload Too Large"},
      {416, "416 Range Not Satisfiable"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {425, "425 Too Early"},
      {428, "428 Precondition Required"},
      {429, "429 Too Many Requests"},
      {431, "431 Request Header Fields Too Large"},
      {451, "451 Unavailable For Legal Reasons"},
      {503, "503 Service Unavailable"},
      {506, "506 Variant Also Negotiates"},
      {507, "507 Insufficient Storage"},
      {508, "508 Loop Detected"},
      {510, "510 Not Extended"},
      {511, "511 Network Authentication Required"},
      {306, "306 <unknown status code>"},
      {423, "423 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(platform::http_status_text(code), text);
}

}  // namespace
}  // namespace brivane
