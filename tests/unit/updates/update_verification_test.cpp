/*
 * Exercises verify_update_file with a file on disk, a DownloadFile that describes it and a
 * base64-encoded public key, and compares the exact error of each refusal. The first fixture signs
 * fixed content with a fresh in-process key; its tests then bend the bytes, the digest, the
 * signature or the key and keep the rest valid, so that an error points at one check. The expected
 * errors imply an order: key and signature format, opening the file, size and digest, then the
 * signature itself. The second fixture repeats the main outcomes with keys and signatures from the
 * minisign command, which must be on the PATH.
 */
#include "updates/update_verification.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/sha256.h"
#include "updates/minisign.h"
#include "updates_test_support.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::read_bytes;
using testing::TempDir;
using testing::TestKey;
using testing::write_bytes;

class UpdateVerificationTest : public ::testing::Test {
 protected:
  UpdateVerificationTest() { write_bytes(file_, content_); }

  // Describes the content passed in, not what is on disk, so a test can make the two disagree. The
  // signature is made over the same content and is therefore valid for it.
  DownloadFile described(const std::string& content) const {
    return {"application.update", "https://example.invalid/a", content.size(), sha256_hex(content),
            key_.signature(content)};
  }
  Status verify(const DownloadFile& file, const fs::path& path) const {
    return verify_update_file(path, file, key_.public_key());
  }

  // Declaration order matters: file_ is built from dir_, and the constructor body writes content_
  // to file_ once all four exist.
  TempDir dir_;
  TestKey key_;
  // 3145740 bytes: 3 MiB plus 12, so a reader that works in 1 MiB chunks also meets a short last
  // one.
  const std::string content_ = std::string(3 * (1 << 20) + 5, 'u') + "release";
  const fs::path file_ = dir_ / "application.update";
};

AppError validation(std::string_view text) {
  return AppError::validation(std::string(text));
}

TEST_F(UpdateVerificationTest, TheReleasedFilePassesAndAnyOtherBytesFail) {
  const DownloadFile released = described(content_);
  EXPECT_TRUE(verify(released, file_).has_value());
  // Verification leaves the file as it was.
  EXPECT_EQ(read_bytes(file_), content_);

  std::string changed = content_;
  // Flips the lowest bit of a middle byte, 'u' to 't'. The length stays the same, so only the
  // digest can reveal this case, while the other two also change the size.
  changed[changed.size() / 2] ^= 1;
  struct Case {
    const char* name;
    std::string on_disk;
  };
  const Case cases[] = {
      {"one byte appended", content_ + "x"},
      {"one byte missing", content_.substr(0, content_.size() - 1)},
      {"one byte changed", changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file_, c.on_disk);
    EXPECT_EQ(error_of(verify(released, file_)), validation(kUpdateSizeOrChecksumFailed));
  }
}

TEST_F(UpdateVerificationTest, TheDeclaredDigestIsComparedAsLowerCaseText) {
  DownloadFile upper = described(content_);
  // Only the letters a to f change, so the digest still names the same bytes. The cast to unsigned
  // char is needed because toupper is undefined for negative values.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(error_of(verify(upper, file_)), validation(kUpdateSizeOrChecksumFailed));
}

TEST_F(UpdateVerificationTest, SignatureFailuresAtTheEndCarryThePrefix) {
  const std::string failed =
      "Update signature verification failed: The signature verification failed";
  DownloadFile other_content = described(content_);
  // Signed by the same key, so the key id matches, and size and digest still fit the file; only
  // the final signature check can fail.
  other_content.signature = key_.signature("other content");
  EXPECT_EQ(error_of(verify(other_content, file_)), validation(failed));

  // Only the trusted comment edited: the global signature no longer holds.
  std::string text = key_.signature_text(content_);
  const auto at = text.find("timestamp:1700000000");
  // The replaced text is 20 characters, 10 for "timestamp:" and 10 digits, so the layout of the
  // signature text is unchanged.
  text.replace(at, 20, "timestamp:1700000001");
  DownloadFile edited_comment = described(content_);
  edited_comment.signature = base64_encode(text);
  EXPECT_EQ(error_of(verify(edited_comment, file_)), validation(failed));
}

TEST_F(UpdateVerificationTest, RefusalsBeforeTheFileIsOpened) {
  // Each case is run against a missing file: a refusal that needs no file must not be an I/O
  // error.
  const fs::path missing = dir_ / "missing.update";
  const TestKey other_key;
  const std::string legacy = base64_encode(key_.signature_text(content_, true));
  std::string no_prefix = key_.signature_text(content_);
  // The search includes the newline so that it cannot match inside "untrusted comment: ". Adding 1
  // keeps that newline, and 17 is the length of "trusted comment: ".
  no_prefix.replace(no_prefix.find("\ntrusted comment: ") + 1, 17, "trusted: ");
  struct Case {
    const char* name;
    std::string public_key;
    std::string signature;
    std::string message;
  };
  const std::string good_key = key_.public_key();
  const std::string good_signature = key_.signature(content_);
  const std::string bare_key_line =
      key_.public_key_text().substr(key_.public_key_text().find('\n') + 1);
  // A valid key record is 42 bytes: 2 of algorithm, 8 of key id, 32 of key. "Ed" plus 39 is one
  // short, while "Xy" plus 40 has the right length and so reaches the algorithm check. Symbol 42
  // is the appended '*', and symbol 32 at offset 9 is the space after "untrusted". In "TR==" the R
  // has the value 17, whose low four bits must be zero in a one-byte group but are 0001.
  const Case cases[] = {
      {"signature from another key", good_key, other_key.signature(content_),
       std::string(minisign::kDifferentKey)},
      {"legacy signature", good_key, legacy, std::string(minisign::kLegacyRefused)},
      {"empty public key", "", good_signature, std::string(minisign::kInvalidEncoding)},
      {"key line without its comment line", base64_encode(bare_key_line), good_signature,
       std::string(minisign::kInvalidEncoding)},
      {"key record of the wrong length",
       base64_encode("c\n" + base64_encode("Ed" + std::string(39, 'k')) + "\n"), good_signature,
       std::string(minisign::kInvalidEncoding)},
      {"key line that is not base64", base64_encode("c\nnot base64!\n"), good_signature,
       std::string(minisign::kInvalidEncoding)},
      {"key of another algorithm",
       base64_encode("c\n" + base64_encode("Xy" + std::string(40, 'k')) + "\n"), good_signature,
       std::string(minisign::kUnsupportedAlgorithm)},
      {"signature of another algorithm", good_key,
       base64_encode(key_.signature_text(content_, false, "t", "XD")),
       std::string(minisign::kUnsupportedAlgorithm)},
      {"signature without its trusted comment prefix", good_key, base64_encode(no_prefix),
       std::string(minisign::kInvalidEncoding)},
      {"signature cut after two lines", good_key,
       base64_encode(key_.signature_text(content_).substr(
           0, key_.signature_text(content_).find("\ntrusted") + 1)),
       std::string(minisign::kInvalidEncoding)},
      {"signature field that is not base64", good_key, good_signature + "*",
       "Invalid symbol 42, offset " + std::to_string(good_signature.size()) + "."},
      {"the Minisign text itself instead of its base64", good_key, key_.signature_text(content_),
       "Invalid symbol 32, offset 9."},
      {"public key that is not UTF-8 once decoded", base64_encode("c\xE2\x82"), good_signature,
       "incomplete utf-8 byte sequence from index 1"},
      {"signature that is not UTF-8 once decoded", good_key, base64_encode("\xFFsig"),
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"public key with stray bits", "TR==", good_signature, "Invalid last symbol 82, offset 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFile file = described(content_);
    file.signature = c.signature;
    auto result = verify_update_file(missing, file, c.public_key);
    // Must stop the test here, since a successful result has no error to read on the next line.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), validation(c.message));
  }
}

TEST_F(UpdateVerificationTest, AMissingFileWithAGoodKeyIsAnIoError) {
  auto result = verify(described(content_), dir_ / "missing.update");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_EQ(result.error().text(), "open " + (dir_ / "missing.update").string() +
                                       ": No such file or directory (os error 2)");
}

TEST_F(UpdateVerificationTest, AnEmptyFileCanBeTheRelease) {
  write_bytes(file_, "");
  EXPECT_TRUE(verify(described(""), file_).has_value());
}

TEST_F(UpdateVerificationTest, KeysWrittenWithCrLfLinesRead) {
  std::string text = key_.public_key_text();
  text.insert(text.find('\n'), "\r");
  // The position is taken after the first insertion and points at the final newline, so both lines
  // now end in CR LF.
  text.insert(text.size() - 1, "\r");
  EXPECT_TRUE(verify_update_file(file_, described(content_), base64_encode(text)).has_value());
}

// Keys and signatures made by the Minisign tool itself.
class MinisignToolTest : public ::testing::Test {
 protected:
  // Returns 0 only when the command ran and succeeded; a tool that is not installed gives a
  // nonzero status.
  static int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
  }

  // Overwrites file_ and its .minisig on each call, so the file on disk matches the latest call
  // only. The flags go at the end of the command line.
  DownloadFile signed_file(const std::string& content, const std::string& flags = "") {
    write_bytes(file_, content);
    EXPECT_EQ(run("minisign -S -s '" + (dir_ / "key").string() + "' -m '" + file_.string() +
                  "' -t 'release 1.2.3' " + flags),
              0);
    return {"update", "", content.size(), sha256_hex(content),
            base64_encode(read_bytes(file_.string() + ".minisig"))};
  }

  void SetUp() override {
    // -W creates the key without a password, so that signing never waits for a prompt. A failure
    // here keeps the test body from running.
    ASSERT_EQ(run("minisign -G -W -p '" + (dir_ / "key.pub").string() + "' -s '" +
                  (dir_ / "key").string() + "'"),
              0);
    public_key_ = base64_encode(read_bytes(dir_ / "key.pub"));
  }

  TempDir dir_;
  fs::path file_ = dir_ / "update.bin";
  std::string public_key_;
};

TEST_F(MinisignToolTest, ItsSignaturesVerifyAndItsRefusalsAreOurs) {
  const std::string content(1 << 20, 'm');
  const DownloadFile file = signed_file(content);
  EXPECT_TRUE(verify_update_file(file_, file, public_key_).has_value());

  // The tool's signature over other bytes of the same length and digest as declared.
  DownloadFile stale = signed_file(content + "!");
  // signed_file left the longer content on disk. Restoring the file and overwriting size and
  // digest lets the stale signature get as far as the signature check.
  write_bytes(file_, content);
  stale.size = content.size();
  stale.sha256 = sha256_hex(content);
  EXPECT_EQ(error_of(verify_update_file(file_, stale, public_key_)),
            validation("Update signature verification failed: The signature verification failed"));

  const DownloadFile legacy = signed_file(content, "-l");
  EXPECT_EQ(error_of(verify_update_file(file_, legacy, public_key_)),
            validation(minisign::kLegacyRefused));

  TestKey ours;
  // The file on disk is still the signed content, so the foreign key is the only mismatch.
  EXPECT_EQ(error_of(verify_update_file(file_, file, ours.public_key())),
            validation(minisign::kDifferentKey));
}

}  // namespace
}  // namespace brivane
