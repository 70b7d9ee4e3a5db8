/*
 * Runs real downloads against a local HTTPS server and checks what is left in a temporary folder,
 * what progress was reported and which requests arrived. A test publishes content with offer(),
 * which also builds the matching record, then may alter the record, queue a server fault or place
 * files in the folder. Next, fetch_text() runs the download with the fixture's key, cancel flag
 * and progress callback, and yields an empty string on success. Progress reports pile up under a
 * mutex because a download may run on another thread than the checks.
 */
#include "updates/update_file_download.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "fakes/https_server.h"
#include "updates/update_verification.h"
#include "updates_test_support.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::read_bytes;
using testing::write_bytes;

constexpr std::size_t kMiB = 1024 * 1024;

// Fills the string from a shift-and-xor generator, so equal arguments give equal bytes on each
// run. The multiplier is odd, so a nonzero seed gives a nonzero start; seed 0 would leave the
// state at zero and yield only zero bytes.
std::string bytes_of_size(std::size_t size, std::uint64_t seed = 7) {
  std::string s(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull * seed;
  for (auto& c : s) {
    // The commas run the three steps in order, each on the result of the one before. Bits shifted
    // out of the unsigned value are simply dropped.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Waits for a condition that another thread brings about; false after a generous deadline.
template <class Condition>
bool eventually(Condition condition) {
  // A steady clock keeps the deadline unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    // Looked at only after the condition has failed, so a condition that holds on a late poll
    // still counts as success.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// GoogleTest builds a new fixture for each test, so folder, server and reports start afresh there.
// Within one test they carry over from fetch to fetch, which the loops over cases have to allow
// for.
class UpdateFileDownloadTest : public ::testing::Test {
 protected:
  // The server offers `content` at /<name>; the record describes it as a release would.
  DownloadFile offer(const std::string& name, const std::string& content) {
    server_.serve("/" + name, content);
    // Size, hash and signature all come from the same content. A test that wants one check to fail
    // changes just that field, or has the server send something else.
    return {name, server_.url("/" + name), content.size(), sha256_hex(content),
            key_.signature(content)};
  }

  // Blocks until the download ends. The server's own CA file is handed over so that its
  // certificate can be accepted.
  Status fetch(const DownloadFile& file) {
    UpdateFileSource source;
    source.extra_ca_file = server_.ca_file();
    return download_update_file(
        dir_.path(), file, key_.public_key(), cancel_,
        [this](std::uint64_t n) { record_progress(n); }, source);
  }
  // Folds success and failure into one string, so a single comparison checks both the outcome and
  // the exact wording.
  std::string fetch_text(const DownloadFile& file) {
    auto done = fetch(file);
    return done ? "" : format_app_error(done.error());
  }

  // The hook runs with the mutex held, so it must not call progress() or progressed(): std::mutex
  // cannot be locked twice by one thread.
  void record_progress(std::uint64_t n) {
    std::lock_guard held(mutex_);
    progress_.push_back(n);
    if (on_progress_) on_progress_(n);
  }
  // Returns a copy made under the lock, so the caller can walk it while a download goes on
  // appending.
  std::vector<std::uint64_t> progress() {
    std::lock_guard held(mutex_);
    return progress_;
  }
  // Sums the reports of the whole test, not just of the latest fetch. The 64-bit start value makes
  // the addition 64-bit too.
  std::uint64_t progressed() {
    auto p = progress();
    return std::accumulate(p.begin(), p.end(), std::uint64_t{0});
  }

  fs::path partial(const DownloadFile& file) const {
    return dir_ / (file.name + std::string(kUpdatePartialSuffix));
  }

  testing::TempDir dir_;
  testing::TestKey key_;
  testing::HttpsServer server_;
  // Atomic because a test may set it while the download runs on another thread. It stays set until
  // the test clears it.
  std::atomic<bool> cancel_{false};
  std::mutex mutex_;
  std::vector<std::uint64_t> progress_;
  // Empty unless a test sets it, which has to happen before the fetch starts, as the assignment
  // itself takes no lock. It then stays for later fetches of that test.
  std::function<void(std::uint64_t)> on_progress_;
};

TEST_F(UpdateFileDownloadTest, StreamsTheBodyCountingEveryChunk) {
  const std::string content = bytes_of_size(6 * kMiB + 3);
  const DownloadFile file = offer("application.update", content);
  // A stale partial file of an interrupted run is truncated, not appended to.
  write_bytes(partial(file), std::string(7 * kMiB, 'z'));

  ASSERT_EQ(fetch_text(file), "");
  // The stale partial was 7 MiB, longer than the new content, so writing over it without
  // truncation would leave a tail of 'z' and fail here.
  EXPECT_EQ(read_bytes(dir_ / "application.update"), content);
  EXPECT_FALSE(fs::exists(partial(file)));

  // One report per chunk as it arrived: many of them, none empty, adding up to the file.
  const auto reports = progress();
  // 6 MiB + 3 is 6291459 bytes; divided by 262144 that gives 24, so at least 25 reports are
  // needed. One report at the end would not pass.
  EXPECT_GT(reports.size(), content.size() / (256 * 1024));
  for (auto n : reports) EXPECT_GT(n, 0u);
  EXPECT_EQ(progressed(), content.size());

  // A plain GET: none of the program's own headers.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].user_agent, std::nullopt);
  // Without a Range header the whole body is asked for again; the stale partial file is not
  // resumed.
  EXPECT_EQ(requests[0].range, std::nullopt);
}

TEST_F(UpdateFileDownloadTest, AValidFileIsReusedWithoutTrafficAndADamagedOneReplaced) {
  const std::string content = bytes_of_size(300 * 1024);
  const DownloadFile file = offer("engine-part-1", content);
  write_bytes(dir_ / file.name, content);
  cancel_ = true;  // not looked at for a file that is already valid
  ASSERT_EQ(fetch_text(file), "");
  EXPECT_TRUE(server_.requests().empty());
  // Reuse still reports the full size, 307200 bytes, in one step, so a caller's total comes out
  // the same as after a transfer. The braces make a vector of one element, not one of that length.
  EXPECT_EQ(progress(), std::vector<std::uint64_t>{content.size()});

  cancel_ = false;
  std::string damaged = content;
  // Flipping one bit keeps the size, so a comparison of sizes alone would take the damaged file
  // for the valid one.
  damaged[10] ^= 1;
  write_bytes(dir_ / file.name, damaged);
  // While the new copy arrives, the damaged one stays where it was.
  on_progress_ = [&](std::uint64_t) { EXPECT_EQ(read_bytes(dir_ / file.name), damaged); };
  ASSERT_EQ(fetch_text(file), "");
  // The count covers both fetches: none from the first, one from the second.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(read_bytes(dir_ / file.name), content);
}

TEST_F(UpdateFileDownloadTest, RefusesUnsafeNamesAndAddressesBeforeAnyRequest) {
  const std::string content = "package";
  // Gives the name cases a working URL and the URL cases a good name, so each case has just one
  // reason to be refused.
  const DownloadFile good = offer("application.update", content);
  struct Case {
    std::string name;
    std::string url;
    std::string expected_prefix;
  };
  // The name with a NUL needs its length spelled out, 18 + 1 + 1 = 20, since building from a plain
  // literal would stop at the NUL. The bytes c2 85 are the UTF-8 form of the control character
  // U+0085. The 248-byte name fits a folder by itself and fails only once the partial suffix is
  // added.
  const Case cases[] = {
      {"", good.url, "Unsafe update filename"},
      {".", good.url, "Unsafe update filename"},
      {"..", good.url, "Unsafe update filename"},
      {"sub/application.update", good.url, "Unsafe update filename"},
      {"sub\\application.update", good.url, "Unsafe update filename"},
      {"C:application.update", good.url, "Unsafe update filename"},
      {std::string("application.update\0x", 20), good.url, "Unsafe update filename"},
      {"application.update\n", good.url, "Unsafe update filename"},
      {"application\x7fupdate", good.url, "Unsafe update filename"},
      {"application\xc2\x85update", good.url, "Unsafe update filename"},
      // Its partial file's name would pass the folder's limit of 255 bytes.
      {std::string(248, 'p'), good.url, "Unsafe update filename"},
      {std::string(300, 'p'), good.url, "Unsafe update filename"},
      {"application.update", server_.plain_url("/application.update"),
       "Update downloads require HTTPS"},
      {"application.update", "ftp://127.0.0.1/application.update",
       "Update downloads require HTTPS"},
      {"application.update", "not a url", "Invalid download URL: "},
      {"application.update", "", "Invalid download URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.url);
    DownloadFile file = good;
    file.name = c.name;
    file.url = c.url;
    const std::string text = fetch_text(file);
    EXPECT_TRUE(text.starts_with(c.expected_prefix)) << text;
    // A prefix ending in a colon and space must be followed by some detail, whose wording is left
    // open.
    if (c.expected_prefix.ends_with(": ")) {
      EXPECT_GT(text.size(), c.expected_prefix.size());
    }
  }
  // Checked once after the loop, so a request, connection or file caused by any of the cases would
  // show up here.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(server_.plain_connections(), 0u);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// A name that a system call would cut short at its NUL names the completed package: refused
// before anything is touched, so the package stays, byte for byte.
TEST_F(UpdateFileDownloadTest, ANameHoldingANulNeverTouchesTheCompletedPackage) {
  const std::string content = bytes_of_size(1000);
  ASSERT_EQ(fetch_text(offer("application.update", content)), "");
  const std::string cut("application.update\0x", 20);
  // The last name ends right at its NUL, 18 + 1 = 19 bytes, so nothing after the NUL is needed for
  // the refusal.
  for (const std::string& name : {cut, cut + ".partial", std::string("application.update\0", 19)}) {
    const DownloadFile part = offer(name, "engine part");
    EXPECT_EQ(fetch_text(part), "Unsafe update filename");
  }
  EXPECT_EQ(read_bytes(dir_ / "application.update"), content);
  // Counts the folder's entries: the package alone, with no partial file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
  // The one request belongs to the first, successful download.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(UpdateFileDownloadTest, ABodyMustBeExactlyTheDeclaredSize) {
  const std::string content = bytes_of_size(2 * kMiB);
  struct Case {
    // Applied to the server's answer only; the record keeps the true size of the content.
    std::int64_t length_change;
    std::string expected;
  };
  const Case cases[] = {
      {0, ""},
      {+1, "Update exceeded its declared download size"},
      {-1, std::string(kUpdateSizeOrChecksumFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length_change);
    // Changes of 0, +1 and -1 give part-1, part-2 and part-0. Separate names keep a case from
    // finding the file an earlier one completed.
    const DownloadFile file = offer("part-" + std::to_string(c.length_change + 1), content);
    Fault fault;
    fault.length_change = c.length_change;
    server_.push_fault("/" + file.name, fault);
    EXPECT_EQ(fetch_text(file), c.expected);
    EXPECT_FALSE(fs::exists(partial(file)));
    // The final name may appear only in the case that expects no error.
    EXPECT_EQ(fs::exists(dir_ / file.name), c.expected.empty());
  }
}

TEST_F(UpdateFileDownloadTest, RedirectsStayOnHttpsAndWithinTheLimit) {
  const std::string content = bytes_of_size(1000);
  const DownloadFile target = offer("application.update", content);
  // /hop0 -> /hop1 -> ... -> /hop9 -> the file: ten redirects.
  for (int i = 0; i < 10; ++i)
    server_.redirect("/hop" + std::to_string(i),
                     i == 9 ? target.url : server_.url("/hop" + std::to_string(i + 1)));
  // Puts an eleventh redirect in front of the ten, one more than the limit allows.
  server_.redirect("/one-more", server_.url("/hop0"));
  server_.redirect("/to-plain", server_.plain_url("/application.update"));
  // Credentials in the target would be sent to its host.
  std::string with_credentials = target.url;
  // Inserting just behind the two slashes puts the credentials before the host, where a URL
  // carries them.
  with_credentials.insert(with_credentials.find("//") + 2, "user:secret@");
  server_.redirect("/with-credentials", with_credentials);
  // A scheme-relative target keeps the scheme but can name credentials.
  server_.redirect("/relative-with-credentials",
                   with_credentials.substr(with_credentials.find("//")));
  // A relative target keeps the scheme.
  server_.redirect("/relative", "/application.update");

  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"/hop0", ""},
      {"/relative", ""},
      {"/one-more", "network error: too many redirects"},
      {"/to-plain", "network error: refused a redirect to a non-HTTPS address"},
      {"/with-credentials", "network error: refused a redirect to an address with credentials"},
      {"/relative-with-credentials",
       "network error: refused a redirect to an address with credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this, the file completed by an earlier case would be found valid and reused, and the
    // cases that expect a refusal would succeed without following a redirect.
    fs::remove(dir_ / target.name);
    DownloadFile file = target;
    file.url = server_.url(c.path);
    EXPECT_EQ(fetch_text(file), c.expected);
    EXPECT_EQ(fs::exists(dir_ / target.name), c.expected.empty());
    EXPECT_FALSE(fs::exists(partial(target)));
  }
  // The redirect to plain HTTP has to be refused before a connection is opened, not after.
  EXPECT_EQ(server_.plain_connections(), 0u);
  // Only the two that end there reached the file.
  EXPECT_EQ(server_.count_requests("/application.update"), 2u);
}

TEST_F(UpdateFileDownloadTest, AnOversizedAnswerHeaderIsNamedAsSuch) {
  const DownloadFile file = offer("application.update", "package");
  Fault huge;
  // Only the header is inflated; record and content still match, so the size of the header is the
  // sole reason to fail.
  huge.header_padding = 2 * kMiB;
  server_.push_fault("/application.update", huge);
  EXPECT_EQ(fetch_text(file), "network error: the server's response header was too large");
  EXPECT_FALSE(fs::exists(partial(file)));
  EXPECT_FALSE(fs::exists(dir_ / file.name));
}

TEST_F(UpdateFileDownloadTest, AnErrorAnswerLeavesNoPartialAndKeepsTheFinalFile) {
  const DownloadFile file = offer("application.update", "new package");
  // These bytes do not match the record, so the existing file cannot be reused and a request is
  // made.
  write_bytes(dir_ / file.name, "old damaged package");
  server_.push_fault("/application.update", Fault::answer(404));
  EXPECT_EQ(fetch_text(file), "network error: HTTP status 404 Not Found");
  EXPECT_FALSE(fs::exists(partial(file)));
  // Even a file that fails its checks stays until a verified one can take its place.
  EXPECT_EQ(read_bytes(dir_ / file.name), "old damaged package");
}

TEST_F(UpdateFileDownloadTest, CancellationIsSeenWhileTheServerSendsNothing) {
  const std::string content = bytes_of_size(2 * kMiB);
  struct Case {
    std::string name;
    Fault fault;
    // The state the transfer must reach before the cancellation.
    bool wait_for_bytes;
  };
  Fault silent;
  silent.stall_before_head = true;
  // One case cancels in the middle of the body, the other before a response header has come, so
  // the flag must be noticed in both waits.
  const Case cases[] = {
      {"stalled", Fault::stall(512 * 1024), true},
      {"silent", silent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left the flag raised, which would cancel this download before it reached the
    // wanted state.
    cancel_ = false;
    const DownloadFile file = offer(c.name, content);
    server_.push_fault("/" + file.name, c.fault);
    // fetch_text() blocks, so it needs a thread of its own. The async policy matters: a deferred
    // call would not start before get().
    auto running = std::async(std::launch::async, [&] { return fetch_text(file); });
    if (c.wait_for_bytes) {
      // Reports are not cleared between cases, so a further case that waits for bytes would need a
      // count of its own.
      ASSERT_TRUE(eventually([&] { return progressed() > 0; }));
      EXPECT_TRUE(fs::exists(partial(file)));
    } else {
      ASSERT_TRUE(eventually([&] { return server_.count_requests("/" + file.name) == 1; }));
    }
    cancel_ = true;
    // Confirms that the download came back within the limit before get() is called, which would
    // wait without one.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(running.get(), "Update download cancelled");
    EXPECT_FALSE(fs::exists(partial(file)));
    EXPECT_FALSE(fs::exists(dir_ / file.name));
  }
}

TEST_F(UpdateFileDownloadTest, CancellationAfterTheLastChunkStillWins) {
  const std::string content = bytes_of_size(100 * 1024);
  const DownloadFile file = offer("application.update", content);
  std::uint64_t seen = 0;
  on_progress_ = [&](std::uint64_t n) {
    seen += n;
    // Raised on the report that completes the 102400 bytes, when the body is all there but the
    // file has not yet taken its final name. The flag therefore has to be looked at again after
    // the last chunk.
    if (seen == content.size()) cancel_ = true;
  };
  EXPECT_EQ(fetch_text(file), "Update download cancelled");
  EXPECT_FALSE(fs::exists(partial(file)));
  EXPECT_FALSE(fs::exists(dir_ / file.name));
}

TEST_F(UpdateFileDownloadTest, AFileThatFailsItsSignatureIsNotKept) {
  const std::string content = bytes_of_size(4096);
  DownloadFile file = offer("application.update", content);
  // Made with the right key but over other bytes. Size and hash still match, so only the signature
  // check can refuse the file.
  file.signature = key_.signature("other content");
  const std::string text = fetch_text(file);
  EXPECT_EQ(text, std::string(kUpdateSignatureFailedPrefix) + "The signature verification failed");
  EXPECT_FALSE(fs::exists(partial(file)));
  EXPECT_FALSE(fs::exists(dir_ / file.name));
}

// A link placed at the partial name is replaced, never written through: the file it points to
// stays as it was, byte for byte, whether the download then verifies or not.
TEST_F(UpdateFileDownloadTest, APartialNameHoldingALinkIsReplacedNotWrittenThrough) {
  const std::string content = bytes_of_size(300000);
  const testing::OutsideFile victim;
  struct Case {
    const char* name;
    bool good_signature;
    bool hard;
    std::string expected;
  };
  const std::string bad_signature =
      std::string(kUpdateSignatureFailedPrefix) + "The signature verification failed";
  const Case cases[] = {
      {"symbolic link, verified download", true, false, ""},
      {"symbolic link, bad signature", false, false, bad_signature},
      {"hard link, verified download", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFile file = offer("application.update", content);
    if (!c.good_signature) file.signature = key_.signature("other content");
    // Clears the result of the previous case; a valid file there would be reused and the link at
    // the partial name left untested.
    fs::remove(dir_ / file.name);
    victim.link_at(partial(file), "precious bytes", c.hard);
    EXPECT_EQ(fetch_text(file), c.expected);
    EXPECT_EQ(read_bytes(victim.path()), "precious bytes");
    // A hard link at the partial name counts as a second name of the victim. A count of 1 shows
    // that this name is gone and that the finished file is not the victim itself.
    EXPECT_EQ(fs::hard_link_count(victim.path()), 1u);
    // symlink_status() looks at the link itself, so a link left behind is seen even if its target
    // is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial(file))));
    if (c.expected.empty()) {
      // Moving the link to the final name would also make the content readable there; the type
      // check rules that out.
      EXPECT_EQ(fs::symlink_status(dir_ / file.name).type(), fs::file_type::regular);
      EXPECT_EQ(read_bytes(dir_ / file.name), content);
    } else {
      EXPECT_FALSE(fs::exists(dir_ / file.name));
    }
  }
}

}  // namespace
}  // namespace brivane
