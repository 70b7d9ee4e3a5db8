/*
 * Checks the download of one model file end to end against a local HTTPS server, plus the step
 * that moves a finished partial file into place. Most tests describe a served file with offer(),
 * queue faults for its path, run the transfer through fetch() or fetch_text(), and then compare
 * the files on disk, the Range headers the server saw and the exact error text. The fixture's
 * cancel_ and seams_ are handed to the transfer by fetch(), so a test sets them up before the
 * call, or sets cancel_ from another thread. The install tests at the end skip the network and
 * call install_partial_file() directly with a rename of their own.
 */
#include "downloads/model_file_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "downloads/download_client.h"
#include "downloads/download_rules.h"
#include "host/version.h"
#include "platform/files.h"
#include "support/download_fixture.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using testing::Fault;

using testing::bytes_of;
using testing::kMiB;
using testing::size_or_zero;

// The text expected once the retries are used up. It carries the error of the last attempt only,
// so a test that queues different faults can tell which one was reported.
std::string four_attempts(const std::string& last) {
  return "download did not complete after four attempts: " + last;
}

// A partial file whose writes start failing once `budget` bytes were written through any file
// it opened, `failures` times in all.
struct FailingWrites {
  // Bytes that may still be written before the next failure. It counts down across files, not per
  // file.
  std::uint64_t budget;
  // Failures still to come; at 0 the wrapper passes writes straight through.
  int failures = 1;
};

// Wraps a real partial file and makes a write fail after a set number of bytes. The plan is shared
// because a retry opens a new partial file: budget and failure count have to outlive the object
// that used them.
class FailingPartialFile final : public PartialFile {
 public:
  FailingPartialFile(std::unique_ptr<PartialFile> real, std::shared_ptr<FailingWrites> plan)
      : real_(std::move(real)), plan_(std::move(plan)) {}
  Status write(std::string_view bytes) override {
    // Only a write that goes beyond the budget fails. One that ends exactly on it succeeds and
    // leaves a budget of 0, so the next non-empty write fails.
    if (plan_->failures > 0 && bytes.size() > plan_->budget) {
      --plan_->failures;
      // The part that still fits reaches the real file before the error, as on a disk that fills
      // up. The partial file therefore ends at a known offset, from which the next attempt has to
      // resume.
      TRY(real_->write(bytes.substr(0, plan_->budget)));
      // With the budget at 0, a further planned failure hits the first non-empty write of the next
      // attempt.
      plan_->budget = 0;
      return fail(AppError::io("No space left on device"));
    }
    // Counting stops with the last planned failure. The budget is 0 and unsigned by then, so
    // subtracting further would wrap around.
    if (plan_->failures > 0) plan_->budget -= bytes.size();
    return real_->write(bytes);
  }
  Status sync() override { return real_->sync(); }

 private:
  std::unique_ptr<PartialFile> real_;
  std::shared_ptr<FailingWrites> plan_;
};

// Adds to the shared download fixture a transfer description that matches the served bytes, a
// client that accepts the test server's certificate, and readers for what the transfer reported
// and requested.
class ModelFileDownloadTest : public testing::DownloadTest {
 protected:
  void SetUp() override {
    testing::DownloadTest::SetUp();
    // The waits between attempts are shortened except where they are the point.
    seams_.retry_wait_unit = std::chrono::milliseconds(10);
  }

  // A file the server serves at /<name>, and the transfer that installs it in the models folder.
  ModelFileTransfer offer(const std::string& name, const std::string& content) {
    // Digest, size and total all follow from the served content, so an unchanged transfer
    // succeeds. Tests that need a mismatch alter single fields afterwards, or serve different
    // bytes.
    server_.serve("/" + name, content);
    ModelFileTransfer file;
    file.model_id = "model-" + name;
    file.url = server_.url("/" + name);
    file.destination = models() / name;
    file.sha256 = sha256_hex(content);
    file.size = content.size();
    file.total = content.size();
    return file;
  }

  // Default options plus the test server's own CA file; without it the client would refuse the
  // server's certificate, as UntrustedServersAreRefused shows.
  DownloadClientOptions trusted() const {
    DownloadClientOptions options;
    options.extra_ca_file = server_.ca_file();
    return options;
  }

  // Builds a fresh client for each call, so no connection carries over from one fetch to the next.
  // Leaving out the options means trusted(), and a client that cannot be built comes back as an
  // ordinary failed Status.
  Status fetch(const ModelFileTransfer& file, std::optional<DownloadClientOptions> options = {}) {
    auto client = build_download_client(options.value_or(trusted()));
    if (!client) return fail(std::move(client.error()));
    return download_model_file(file, *client, *state_, app_, cancel_, seams_);
  }

  // The display text of a failed fetch, "" on success.
  std::string fetch_text(const ModelFileTransfer& file,
                         std::optional<DownloadClientOptions> options = {}) {
    // Success gives an empty string so that ASSERT_EQ(fetch_text(file), "") prints the actual
    // error when a download fails.
    auto result = fetch(file, std::move(options));
    return result ? "" : format_app_error(result.error());
  }

  // downloaded_bytes of every progress message so far.
  std::vector<std::uint64_t> progress() const {
    std::vector<std::uint64_t> done;
    // The event name is tested first, so the payload is looked into only for worker messages.
    for (const auto& r : app_.records())
      if (r.value("event", "") == "worker-message" && r["payload"]["type"] == "download-progress")
        done.push_back(r["payload"]["data"]["downloaded_bytes"].get<std::uint64_t>());
    return done;
  }

  // The Range header of each request for one path, in the order the server lists them; nullopt
  // stands for a request without the header. The length of the list is thus also the number of
  // attempts that reached that path.
  std::vector<std::optional<std::string>> ranges(const std::string& path) const {
    std::vector<std::optional<std::string>> seen;
    for (const auto& r : server_.requests())
      if (r.path == path) seen.push_back(r.range);
    return seen;
  }

  // Atomic because ACancelEndsAStalledTransfer sets it while the transfer reads it on another
  // thread.
  std::atomic<bool> cancel_{false};
  // Replaceable parts of the transfer: the unit of the retry waits, how the partial file is
  // opened, and how files are renamed.
  TransferSeams seams_;
};

TEST_F(ModelFileDownloadTest, FetchesAWholeFileReportingEveryFourMiB) {
  const std::string content = bytes_of(10 * kMiB);
  ModelFileTransfer file = offer("model.pth", content);
  // The second file of a model: counted after the first one's bytes.
  file.base = kMiB;
  // 1 MiB of earlier files plus the 10 MiB of this one, so the last report has to read 11 MiB, not
  // 10.
  file.total = 11 * kMiB;
  ASSERT_EQ(fetch_text(file), "");

  EXPECT_EQ(testing::read_bytes(file.destination), content);
  EXPECT_FALSE(fs::exists(partial_file_path(file.destination)));
  EXPECT_FALSE(fs::exists(path_with_suffix(file.destination, ".replaced")));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, std::nullopt);
  EXPECT_EQ(requests[0].user_agent, "Brivane/" BRIVANE_VERSION);
  // No compressed body may be asked for: the size, the digest and the resume offsets all count the
  // bytes of the file itself.
  EXPECT_EQ(requests[0].accept_encoding, std::nullopt);

  // One report per 4 MiB (chunks need not end on the boundary) and one at the end.
  const auto done = progress();
  // From 1 MiB the reports fall near 5 and 9 MiB, then at 11 MiB. The last 2 MiB are less than a
  // step and show up only in the final report.
  ASSERT_EQ(done.size(), 3u);
  // Starts at file.base, since the reported counts include the bytes of the files before this one.
  std::uint64_t previous = kMiB;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_GE(done[i] - previous, kProgressStep);
    // A report is made with the chunk that crosses the step, so it may overshoot a little. The 256
    // KiB bound also keeps two steps below 8.5 MiB, which leaves no room for a third one within
    // the 10 MiB.
    EXPECT_LT(done[i] - previous, kProgressStep + 256 * 1024);
    previous = done[i];
  }
  EXPECT_EQ(done[2], 11 * kMiB);
  const RuntimeStatus status = **lock_state(state_->runtime);
  EXPECT_EQ(status.download_progress, 100.0);
  EXPECT_EQ(status.status_detail, "Verified download \u00b7 100.0%");
}

TEST_F(ModelFileDownloadTest, ResumesFromThePartialFile) {
  const std::string content = bytes_of(10 * kMiB);
  const ModelFileTransfer file = offer("model.pth", content);
  // A true prefix of the content: the digest over the whole file matches only if the rest is
  // appended behind these 3 MiB (3145728 bytes).
  testing::write_bytes(partial_file_path(file.destination), content.substr(0, 3 * kMiB));
  ASSERT_EQ(fetch_text(file), "");
  EXPECT_EQ(testing::read_bytes(file.destination), content);
  EXPECT_EQ(ranges("/model.pth"), (std::vector<std::optional<std::string>>{"bytes=3145728-"}));
  // Counting goes on from the offset: 4 MiB more, then the end.
  const auto done = progress();
  ASSERT_EQ(done.size(), 2u);
  // 3 MiB already there plus a 4 MiB step. The remaining 3 MiB or less do not fill another step,
  // hence two reports in all.
  EXPECT_GE(done[0], 7 * kMiB);
  EXPECT_EQ(done[1], 10 * kMiB);
}

TEST_F(ModelFileDownloadTest, RestartsFromZeroWhenThePartialCannotBeResumed) {
  const std::string content = bytes_of(2 * kMiB);
  struct Case {
    std::string name;
    std::string partial;  // wrong bytes, so that appending to them would fail the digest
    bool server_ignores_range;
    std::optional<std::string> expected_range;
  };
  const Case cases[] = {
      // The server answers 200 to the Range request: the partial file is truncated.
      {"ignored.bin", std::string(kMiB, 'z'), true, "bytes=1048576-"},
      // Longer than the file: removed, and no Range is sent.
      {"longer.bin", std::string(2 * kMiB + 10, 'z'), false, std::nullopt},
  };
  for (const auto& c : cases) {
    const ModelFileTransfer file = offer(c.name, content);
    testing::write_bytes(partial_file_path(file.destination), c.partial);
    // Only the first case needs the fault. In the second the partial file is 10 bytes longer than
    // the 2 MiB file, which is noticed locally before any request.
    if (c.server_ignores_range) {
      Fault fault;
      fault.ignore_range = true;
      server_.push_fault("/" + c.name, fault);
    }
    ASSERT_EQ(fetch_text(file), "") << c.name;
    EXPECT_EQ(testing::read_bytes(file.destination), content) << c.name;
    // A list of one entry also shows that the restart took place within the first attempt and did
    // not use up a retry.
    EXPECT_EQ(ranges("/" + c.name), (std::vector<std::optional<std::string>>{c.expected_range}));
  }
}

// A destination with the right content ends the call early: no request, no message to the app, and
// neither the partial file nor the cancel flag plays a part.
TEST_F(ModelFileDownloadTest, AValidDestinationIsLeftAsItIs) {
  const std::string content = bytes_of(1000);
  ModelFileTransfer file = offer("model.pth", content);
  testing::write_bytes(file.destination, content);
  const fs::path partial = partial_file_path(file.destination);
  testing::write_bytes(partial, "left over");
  file.sha256 = sha256_hex(content);
  // An upper-case digest has to match as well. If letter case counted, the destination would look
  // invalid and the call would go on to the cancel flag.
  std::transform(file.sha256.begin(), file.sha256.end(), file.sha256.begin(), ::toupper);
  cancel_ = true;  // not even looked at
  ASSERT_EQ(fetch_text(file), "");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(app_.records().empty());
  EXPECT_EQ(testing::read_bytes(partial), "left over");
}

// A kill during an install leaves the replaced model under "<name>.replaced" (gigabytes): the
// next download of the file removes it, whatever state the kill left the other names in.
TEST_F(ModelFileDownloadTest, AKillDuringAnInstallLeavesNoStaleCopyAfterTheNextDownload) {
  const std::string content = bytes_of(300000);
  struct Case {
    const char* name;
    bool destination_valid;  // else the destination is away
    bool partial_complete;   // else there is no partial file
    std::size_t requests;
  };
  const Case cases[] = {
      {"after the destination was moved aside", false, true, 0},
      {"after the new file took the name", true, false, 0},
      {"with the destination away and nothing downloaded", false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelFileTransfer file = offer("model.pth", content);
    const fs::path partial = partial_file_path(file.destination);
    const fs::path backup = path_with_suffix(file.destination, ".replaced");
    // All cases use the same three names, so whatever the case before left behind has to go first.
    for (const auto& p : {file.destination, partial, backup}) fs::remove(p);
    testing::write_bytes(backup, "the replaced model");
    if (c.destination_valid) testing::write_bytes(file.destination, content);
    // A complete partial file is verified and installed without asking the server, which is why
    // this case expects 0 requests.
    if (c.partial_complete) testing::write_bytes(partial, content);
    // The server's request list grows over all cases, so each case compares the difference.
    const auto requests_before = server_.requests().size();

    ASSERT_EQ(fetch_text(file), "");
    EXPECT_EQ(testing::read_bytes(file.destination), content);
    // symlink_status looks at the name itself, so even a link whose target is gone would count as
    // a leftover.
    EXPECT_FALSE(fs::exists(fs::symlink_status(backup)));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(server_.requests().size() - requests_before, c.requests);
  }
}

TEST_F(ModelFileDownloadTest, ADigestMismatchRemovesThePartialWithoutRetrying) {
  const std::string content = bytes_of(1000);
  ModelFileTransfer file = offer("model.pth", content);
  // The server sends exactly the announced number of bytes and only the digest is wrong, so the
  // failure can come from nothing but the final check.
  file.sha256 = sha256_hex("something else");
  const std::string text = "download checksum mismatch; the untrusted partial file was removed";
  EXPECT_EQ(fetch_text(file), text);
  EXPECT_EQ(server_.count_requests("/model.pth"), 1u);
  EXPECT_FALSE(fs::exists(partial_file_path(file.destination)));
  EXPECT_FALSE(fs::exists(file.destination));

  // A complete partial file is checked without a request, and removed alike.
  testing::write_bytes(partial_file_path(file.destination), content);
  EXPECT_EQ(fetch_text(file), text);
  // Still 1 from the first fetch: the second one judged the partial file on disk without
  // contacting the server.
  EXPECT_EQ(server_.count_requests("/model.pth"), 1u);
  EXPECT_FALSE(fs::exists(partial_file_path(file.destination)));
}

// Client errors such as 404 are retried just like server errors. The four codes differ so that the
// text proves the last answer, 503, is the one reported.
TEST_F(ModelFileDownloadTest, FourFailedAttemptsWaitSixSecondsAndReportOnlyTheLast) {
  // Back to whole seconds, since this test measures the waits: the three pauses between four
  // attempts must add up to at least six units.
  seams_.retry_wait_unit = std::chrono::milliseconds(1000);
  const ModelFileTransfer file = offer("model.pth", bytes_of(1000));
  for (int code : {500, 404, 429, 503}) server_.push_fault("/model.pth", Fault::answer(code));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_text(file), four_attempts("model server returned HTTP 503 Service Unavailable"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_EQ(server_.count_requests("/model.pth"), 4u);
  EXPECT_FALSE(fs::exists(file.destination));
}

TEST_F(ModelFileDownloadTest, ADroppedConnectionIsResumed) {
  const std::string content = bytes_of(3 * kMiB);
  const ModelFileTransfer file = offer("model.pth", content);
  // The first answer breaks off after 1 MiB. Those 1048576 bytes stay in the partial file, so the
  // second request starts at exactly that offset.
  server_.push_fault("/model.pth", Fault::drop(kMiB));
  ASSERT_EQ(fetch_text(file), "");
  EXPECT_EQ(testing::read_bytes(file.destination), content);
  EXPECT_EQ(ranges("/model.pth"),
            (std::vector<std::optional<std::string>>{std::nullopt, "bytes=1048576-"}));
}

TEST_F(ModelFileDownloadTest, RefusesEveryUnacceptableResumeRange) {
  const std::string content = bytes_of(1000);
  const std::string refused = four_attempts("model server returned an invalid resume range");
  const std::string values[] = {
      "bytes 100-1000/1000", "bytes 0-999/1000", "bytes 100-999/*", "bytes */1000", "",
      "items 100-999/1000"};
  int n = 0;
  for (const auto& value : values) {
    const std::string name = "range" + std::to_string(n++) + ".bin";
    const ModelFileTransfer file = offer(name, content);
    testing::write_bytes(partial_file_path(file.destination), content.substr(0, 100));
    Fault fault;
    fault.content_range = value;
    // One fault for each of the four attempts; with fewer, a later attempt would get a proper
    // answer and succeed.
    for (int i = 0; i < 4; ++i) server_.push_fault("/" + name, fault);
    EXPECT_EQ(fetch_text(file), refused) << value;
    // The refused body must not be appended. The first 100 bytes are still good and stay for a
    // later call.
    EXPECT_EQ(testing::read_bytes(partial_file_path(file.destination)), content.substr(0, 100))
        << value;
  }
}

TEST_F(ModelFileDownloadTest, AShorterRangeEndsEarlyAndTheNextAttemptGoesOn) {
  const std::string content = bytes_of(1000);
  const ModelFileTransfer file = offer("model.pth", content);
  testing::write_bytes(partial_file_path(file.destination), content.substr(0, 100));
  Fault fault;
  fault.content_range = "bytes 100-499/1000";
  // The rest of the file is 900 bytes, but 100-499 covers only 400, so the body is cut by 500 to
  // agree with its header. The range itself is acceptable, and the next attempt asks from 500.
  fault.length_change = -500;
  server_.push_fault("/model.pth", fault);
  ASSERT_EQ(fetch_text(file), "");
  EXPECT_EQ(testing::read_bytes(file.destination), content);
  EXPECT_EQ(ranges("/model.pth"),
            (std::vector<std::optional<std::string>>{"bytes=100-", "bytes=500-"}));
}

TEST_F(ModelFileDownloadTest, AServerFileShorterThanTheCatalogEndsIn416) {
  const std::string content = bytes_of(1000);
  ModelFileTransfer file = offer("model.pth", content.substr(0, 900));
  file.sha256 = sha256_hex(content);
  // The catalog claims 1000 bytes while the server holds 900. The first attempt receives all 900
  // and ends early; the three others ask from offset 900, where the server has nothing left, and
  // get 416.
  file.size = file.total = 1000;
  EXPECT_EQ(fetch_text(file),
            four_attempts("model server returned HTTP 416 Range Not Satisfiable"));
  EXPECT_EQ(ranges("/model.pth"), (std::vector<std::optional<std::string>>{
                                      std::nullopt, "bytes=900-", "bytes=900-", "bytes=900-"}));
  EXPECT_EQ(testing::read_bytes(partial_file_path(file.destination)), content.substr(0, 900));

  // The first attempt's own failure, when it is the last.
  const ModelFileTransfer other = offer("short.bin", content);
  for (int i = 0; i < 4; ++i) {
    Fault shorter;
    shorter.length_change = -10;
    // Each retry is answered with the body from the start, not from byte 990, so all four attempts
    // fail in the same way at 990 bytes.
    shorter.ignore_range = true;
    server_.push_fault("/short.bin", shorter);
  }
  EXPECT_EQ(fetch_text(other), four_attempts("connection ended at 990 of 1000 bytes"));
}

TEST_F(ModelFileDownloadTest, AnOversizeBodyNeverGrowsThePartialPastTheSize) {
  // The extra bytes arrive together with the file's last ones, which are then not written.
  const std::string content = bytes_of(2 * kMiB + 7);
  const ModelFileTransfer file = offer("model.pth", content);
  Fault longer;
  longer.length_change = 100;
  for (int i = 0; i < 4; ++i) server_.push_fault("/model.pth", longer);
  EXPECT_EQ(fetch_text(file), four_attempts("model server sent more data than expected"));
  const fs::path partial = partial_file_path(file.destination);
  ASSERT_TRUE(fs::exists(partial));
  // Strictly smaller matters: a partial file of the full size would count as complete and be
  // checked without a request, and the four requests expected below would not happen.
  EXPECT_LT(fs::file_size(partial), content.size());
  EXPECT_EQ(server_.count_requests("/model.pth"), 4u);
  EXPECT_EQ(testing::read_bytes(partial), content.substr(0, fs::file_size(partial)));
  EXPECT_FALSE(fs::exists(file.destination));
}

TEST_F(ModelFileDownloadTest, RedirectsFollowNineHopsAndNeverLeaveHttps) {
  const std::string content = bytes_of(1000);
  const ModelFileTransfer target = offer("model.pth", content);
  // Nine redirects, relative and absolute, end at the file.
  for (int i = 1; i <= 9; ++i) {
    const std::string next = i == 9 ? "/model.pth" : "/nine" + std::to_string(i + 1);
    // Odd hops redirect to a relative path and even ones to an absolute URL; hops 3, 6 and 9 use
    // 307, the others 302.
    server_.redirect("/nine" + std::to_string(i), i % 2 ? next : server_.url(next),
                     i % 3 ? 302 : 307);
  }
  ModelFileTransfer nine = target;
  nine.url = server_.url("/nine1");
  ASSERT_EQ(fetch_text(nine), "");
  EXPECT_EQ(testing::read_bytes(nine.destination), content);
  EXPECT_EQ(server_.count_requests("/nine9"), 1u);
  EXPECT_EQ(server_.count_requests("/model.pth"), 1u);

  struct Case {
    std::string start;
    std::string text;
  };
  // One hop more than allowed: nine redirects lead to /ten10, whose own redirect is no longer
  // followed and becomes the reported 302.
  for (int i = 1; i <= 10; ++i)
    server_.redirect("/ten" + std::to_string(i),
                     i == 10 ? "/model.pth" : "/ten" + std::to_string(i + 1));
  server_.redirect("/loop", "/loop", 301);
  server_.redirect("/plain", server_.plain_url("/model.pth"));
  std::string with_credentials = server_.url("/model.pth");
  // Inserts the user name and password right behind the "//", in front of the host, so the
  // redirect differs from an acceptable one only by its credentials.
  with_credentials.insert(with_credentials.find("//") + 2, "user:secret@");
  server_.redirect("/credentials", with_credentials);
  const Case cases[] = {
      {"/ten1", four_attempts("model server returned HTTP 302 Found")},
      {"/loop", four_attempts("model server returned HTTP 301 Moved Permanently")},
      {"/plain", four_attempts("model server returned HTTP 302 Found")},
      {"/credentials", four_attempts("model server returned HTTP 302 Found")},
  };
  for (const auto& c : cases) {
    ModelFileTransfer file = target;
    // Each case needs its own destination: target's already holds the valid file from the nine-hop
    // fetch, and the call would succeed without a request.
    file.destination = models() / ("redirected" + c.start);
    file.url = server_.url(c.start);
    EXPECT_EQ(fetch_text(file), c.text) << c.start;
  }
  EXPECT_EQ(server_.count_requests("/ten10"), 4u);  // its redirect is the answer
  // Each attempt sends the first request and follows nine redirects, 10 requests in all; four
  // attempts make 40.
  EXPECT_EQ(server_.count_requests("/loop"), 40u);
  // Still the single request of the nine-hop fetch: none of the refused redirects reached the
  // file.
  EXPECT_EQ(server_.count_requests("/model.pth"), 1u);
  EXPECT_EQ(server_.plain_connections(), 0u);
}

TEST_F(ModelFileDownloadTest, AStalledServerFailsTheAttemptAndTheNextResumes) {
  DownloadClientOptions options = trusted();
  options.stall_timeout = std::chrono::seconds(1);
  const std::string content = bytes_of(2 * kMiB);
  const ModelFileTransfer file = offer("model.pth", content);
  Fault before_head;
  before_head.stall_before_head = true;
  // Faults are used up in the order they are queued. The first attempt stalls after 1 MiB, the
  // second before any header and so adds nothing, which is why the second and third requests carry
  // the same range.
  server_.push_fault("/model.pth", Fault::stall(kMiB));
  server_.push_fault("/model.pth", before_head);
  ASSERT_EQ(fetch_text(file, options), "");
  EXPECT_EQ(testing::read_bytes(file.destination), content);
  EXPECT_EQ(ranges("/model.pth"), (std::vector<std::optional<std::string>>{
                                      std::nullopt, "bytes=1048576-", "bytes=1048576-"}));

  // Stalled every time: the last attempt's text names the stall.
  const ModelFileTransfer stuck = offer("stuck.bin", content);
  for (int i = 0; i < 4; ++i) server_.push_fault("/stuck.bin", before_head);
  const std::string text = fetch_text(stuck, options);
  // Only the start is compared, because the rest of the text comes from the network layer.
  EXPECT_TRUE(text.starts_with(four_attempts("network error: "))) << text;
}

TEST_F(ModelFileDownloadTest, ACancelEndsAStalledTransfer) {
  // No stall bound at all: only the cancel can end this transfer.
  DownloadClientOptions options = trusted();
  options.stall_timeout = std::chrono::seconds(0);
  const std::string content = bytes_of(2 * kMiB);
  const ModelFileTransfer file = offer("model.pth", content);
  server_.push_fault("/model.pth", Fault::stall(kMiB));
  // The future returned by std::async waits for its thread when destroyed. With the stall bound
  // off only cancel_ ends that thread, so the test must not return before setting it.
  auto running = std::async(std::launch::async, [&] { return fetch_text(file, options); });
  const fs::path partial = partial_file_path(file.destination);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits until the first 1 MiB is on disk, so that the cancel arrives while the transfer is
  // waiting for data and not before it has begun. The deadline keeps a broken transfer from
  // blocking the loop.
  while (size_or_zero(partial) != kMiB && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Not an assertion: the transfer must be cancelled whatever happened.
  EXPECT_EQ(size_or_zero(partial), kMiB);
  cancel_ = true;
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the cancel was not noticed while nothing arrived";
  EXPECT_EQ(running.get(), "download cancelled");
  EXPECT_EQ(server_.count_requests("/model.pth"), 1u);
  EXPECT_EQ(fs::file_size(partial), kMiB);  // kept for the next call
}

// Unlike with a valid destination, here there is something to download, so the flag is honoured
// before the first request goes out.
TEST_F(ModelFileDownloadTest, ACancelBeforeTheCallSendsNothing) {
  const ModelFileTransfer file = offer("model.pth", bytes_of(1000));
  cancel_ = true;
  EXPECT_EQ(fetch_text(file), "download cancelled");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(fs::is_directory(models()));
}

TEST_F(ModelFileDownloadTest, AFailedWriteIsRetriedFromWhatWasWritten) {
  const std::string content = bytes_of(3 * kMiB);
  const ModelFileTransfer file = offer("model.pth", content);
  // The failure comes after 1 MiB + 5 = 1048581 bytes, an offset on no round boundary, and the
  // second request has to name precisely that number.
  auto plan = std::make_shared<FailingWrites>(FailingWrites{kMiB + 5});
  // Called again when an attempt opens the partial file. The real file is wrapped anew each time,
  // while the captured plan stays the same one.
  seams_.open_partial = [plan](const fs::path& path,
                               bool append) -> Result<std::unique_ptr<PartialFile>> {
    TRY_ASSIGN(auto real, open_partial_file(path, append));
    return std::unique_ptr<PartialFile>(
        std::make_unique<FailingPartialFile>(std::move(real), plan));
  };
  ASSERT_EQ(fetch_text(file), "");
  EXPECT_EQ(testing::read_bytes(file.destination), content);
  EXPECT_EQ(ranges("/model.pth"),
            (std::vector<std::optional<std::string>>{std::nullopt, "bytes=1048581-"}));

  // Failing every time: the last attempt's I/O error is the text.
  const ModelFileTransfer full = offer("full.bin", content);
  // The lambda in seams_ holds the same plan, so these changes apply to the next fetch: with no
  // budget and four failures, each attempt fails at its first non-empty write.
  plan->budget = 0;
  plan->failures = 4;
  EXPECT_EQ(fetch_text(full), four_attempts("I/O error: No space left on device"));
}

TEST_F(ModelFileDownloadTest, RefusalsBeforeAnyRequest) {
  const std::string content = bytes_of(1000);
  const ModelFileTransfer served = offer("model.pth", content);
  // A regular file in the place of a folder, so that creating the destination's parent below it
  // fails with an I/O error.
  testing::write_bytes(home_.root() / "blocker", "a file where a folder should be");
  struct Case {
    std::string name;
    std::string url;
    fs::path destination;
    ErrorKind kind;
    std::string text;  // the display text, or its start for the system's own texts
  };
  const Case cases[] = {
      {"http", server_.plain_url("/model.pth"), models() / "a.pth", ErrorKind::Validation,
       "model downloads require HTTPS"},
      {"no parent", served.url, "model.pth", ErrorKind::Validation,
       "model destination has no parent"},
      {"parent", served.url, home_.root() / "blocker" / "sub" / "model.pth", ErrorKind::Io,
       "I/O error: "},
  };
  for (const auto& c : cases) {
    ModelFileTransfer file = served;
    file.url = c.url;
    file.destination = c.destination;
    // fetch() rather than fetch_text(), because the kind of the error is checked too. The texts
    // also lack the four-attempts prefix: these refusals are not retried.
    auto result = fetch(file);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(format_app_error(result.error()).starts_with(c.text))
        << c.name << ": " << format_app_error(result.error());
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(server_.plain_connections(), 0u);
  EXPECT_FALSE(fs::exists(models() / "a.pth.part"));
}

TEST_F(ModelFileDownloadTest, UntrustedServersAreRefused) {
  testing::HttpsServer wrong_host("other.invalid");
  testing::HttpsServer unknown_authority;
  const std::string content = bytes_of(1000);
  wrong_host.serve("/model.pth", content);
  unknown_authority.serve("/model.pth", content);
  // The authority of wrong_host is accepted here, so only the host name in its certificate can be
  // the reason for refusing it. The other case is the reverse: trusted() names the CA of server_,
  // not that of unknown_authority.
  DownloadClientOptions trusts_wrong_host;
  trusts_wrong_host.extra_ca_file = wrong_host.ca_file();
  struct Case {
    std::string name;
    testing::HttpsServer& server;
    DownloadClientOptions options;
  };
  const Case cases[] = {
      {"wrong host", wrong_host, trusts_wrong_host},
      {"unknown authority", unknown_authority, trusted()},
  };
  for (const auto& c : cases) {
    // offer() only supplies the fields here; the URL is then pointed at the server under test.
    ModelFileTransfer file = offer("model.pth", content);
    file.url = c.server.url("/model.pth");
    const std::string text = fetch_text(file, c.options);
    EXPECT_TRUE(text.starts_with(four_attempts("network error: "))) << c.name << ": " << text;
    // The connection is given up during the TLS handshake, before any HTTP request is sent.
    EXPECT_TRUE(c.server.requests().empty()) << c.name;
    EXPECT_FALSE(fs::exists(file.destination)) << c.name;
  }
}

// Works on three fixed names in a temporary home. They have to agree with the suffixes the install
// uses, as backup() is where the tests look for the file moved aside.
class InstallPartialFileTest : public ::testing::Test {
 protected:
  fs::path destination() const { return home_.root() / "model.pth"; }
  fs::path partial() const { return home_.root() / "model.pth.part"; }
  fs::path backup() const { return home_.root() / "model.pth.replaced"; }

  testing::TempHome home_;
};

TEST_F(InstallPartialFileTest, KeepsThePreviousFileUntilTheNewOneIsInPlace) {
  struct Case {
    std::string name;
    std::optional<std::string> previous;
    std::optional<std::string> leftover_backup;
    bool final_rename_fails;
    std::string destination_after;
  };
  const Case cases[] = {
      {"new", std::nullopt, std::nullopt, false, "new"},
      {"replaces", "old", std::nullopt, false, "new"},
      {"leftover backup", "old", "older", false, "new"},
      // Killed after the destination was moved aside: the old file waits under the backup name.
      {"leftover backup, destination away", std::nullopt, "old", false, "new"},
      {"restores", "old", std::nullopt, true, "old"},
  };
  for (const auto& c : cases) {
    // Clears what the case before left. The partial file needs no removal, since it is written
    // afresh below.
    fs::remove(destination());
    fs::remove(backup());
    testing::write_bytes(partial(), "new");
    if (c.previous) testing::write_bytes(destination(), *c.previous);
    if (c.leftover_backup) testing::write_bytes(backup(), *c.leftover_backup);
    RenameFile rename = [&](const fs::path& from, const fs::path& to) -> Status {
      // Only the move of the new file fails. Moving the old file aside and back starts from other
      // names and goes through, so the restore itself can be observed.
      if (c.final_rename_fails && from == partial())
        return fail(AppError::io("rename refused by the test"));
      return platform::rename_file(from, to);
    };
    auto result = install_partial_file(partial(), destination(), rename);
    EXPECT_EQ(result.has_value(), !c.final_rename_fails) << c.name;
    EXPECT_EQ(testing::read_bytes(destination()), c.destination_after) << c.name;
    // Holds for the failing case as well: there the backup was renamed back to the destination.
    EXPECT_FALSE(fs::exists(backup())) << c.name;
    EXPECT_EQ(fs::exists(partial()), c.final_rename_fails) << c.name;
  }
}

TEST_F(InstallPartialFileTest, OnlyARegularFileIsInstalled) {
  const testing::OutsideFile victim;
  testing::write_bytes(destination(), "old");
  // The partial name is a symbolic link (the last argument would ask for a hard one). Installing
  // it would put a link where the model belongs, so it is refused and the old file, the link's
  // target and its content stay as they are.
  victim.link_at(partial(), "victim", false);
  const auto result = install_partial_file(partial(), destination(), {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "not a regular file: " + partial().string());
  EXPECT_EQ(fs::symlink_status(destination()).type(), fs::file_type::regular);
  EXPECT_EQ(testing::read_bytes(destination()), "old");
  EXPECT_EQ(testing::read_bytes(victim.path()), "victim");
}

// Whatever an attacker placed at the partial file's name, the download writes a file of its own
// and installs that; the file outside stays as it was, byte for byte.
TEST_F(ModelFileDownloadTest, APartialNameHoldingALinkIsReplacedNotWrittenThrough) {
  const std::string content = bytes_of(300000);
  const testing::OutsideFile victim;
  struct Case {
    const char* name;
    std::string victim;
    bool hard;
  };
  const Case cases[] = {
      {"symbolic link to an unrelated file", "precious bytes", false},
      // A resume would trust these as the file's start and fetch only the rest.
      {"symbolic link to a file holding the model's start", content.substr(0, 1000), false},
      {"symbolic link to a file longer than the model", std::string(400000, 'v'), false},
      {"hard link", "precious bytes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFileTransfer file = offer("x.bin", content);
    // Without this the valid file installed by the case before would end the fetch at once, and
    // the link would not be touched.
    fs::remove(file.destination);
    const fs::path partial = partial_file_path(file.destination);
    victim.link_at(partial, c.victim, c.hard);
    ASSERT_EQ(fetch_text(file), "");
    EXPECT_EQ(testing::read_bytes(victim.path()), c.victim);
    EXPECT_EQ(fs::symlink_status(file.destination).type(), fs::file_type::regular);
    EXPECT_EQ(testing::read_bytes(file.destination), content);
    // Asks about the link itself; following it would give the state of the outside file instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
    // The requests of all cases add up under one path, so the last one belongs to this case. No
    // Range means that nothing read through the link was taken as the file's start.
    EXPECT_EQ(ranges("/x.bin").back(), std::nullopt);
  }
}

TEST_F(ModelFileDownloadTest, AFailedInstallRestoresThePreviousFile) {
  const std::string content = bytes_of(1000);
  const ModelFileTransfer file = offer("model.pth", content);
  // Does not match the expected digest, so the download goes ahead and the install has an old file
  // to move aside.
  testing::write_bytes(file.destination, "an older version");
  const fs::path partial = partial_file_path(file.destination);
  seams_.rename = [&](const fs::path& from, const fs::path& to) -> Status {
    if (from == partial) return fail(AppError::io("rename refused by the test"));
    return platform::rename_file(from, to);
  };
  // The bare error without the four-attempts prefix: a failed install ends the call and is not
  // retried as a failed transfer would be.
  EXPECT_EQ(fetch_text(file), "I/O error: rename refused by the test");
  EXPECT_EQ(testing::read_bytes(file.destination), "an older version");
  EXPECT_EQ(testing::read_bytes(partial), content);  // verified, and kept for the next call
}

}  // namespace
}  // namespace brivane
