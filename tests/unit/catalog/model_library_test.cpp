/*
 * Tests the library functions beneath the commands directly, on temporary folders. They differ in
 * how closely they look: the scan goes by file type and size, `file_matches_catalog` also compares
 * the SHA-256 digest, and `copy_verified_checkpoint` checks the copy it has made before that copy
 * gets its final name. Links are not followed to a model in any of the three. The POSIX headers
 * serve two tests, one that compares a file's identity before and after a refused copy and one
 * that makes a write fail halfway.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/model_library.h"
#include "catalog_fixture.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using testing::fixture_catalog;
using testing::kAlphaBytes;
using testing::kDit8Bytes;
using testing::kDitBytes;
using testing::kVaeBytes;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

TEST(LibraryScanTest, AnImageModelIsInstalledOnlyAsAPlainFileOfItsExactSize) {
  struct Case {
    const char* name;
    // Puts the case's files into an empty models folder.
    std::function<void(const fs::path& models)> lay;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"exact size", [](const fs::path& d) { write_bytes(d / "alpha.pth", kAlphaBytes); }, true},
      {"other bytes, same size",
       [](const fs::path& d) {
         // The right length with the wrong content still counts as installed: the scan does not
         // read the file, so it cannot notice this.
         write_bytes(d / "alpha.pth", std::string(kAlphaBytes.size(), 'x'));
       },
       true},
      {"one byte short",
       [](const fs::path& d) { write_bytes(d / "alpha.pth", kAlphaBytes.substr(1)); }, false},
      {"one byte long", [](const fs::path& d) { write_bytes(d / "alpha.pth", kAlphaBytes + "!"); },
       false},
      {"a folder of that name", [](const fs::path& d) { fs::create_directories(d / "alpha.pth"); },
       false},
      {"a link to a file of the right size",
       [](const fs::path& d) {
         // The target has the right bytes and size, so a scan that followed the link would report
         // the model as installed.
         write_bytes(d / "elsewhere" / "weights", kAlphaBytes);
         fs::create_symlink(d / "elsewhere" / "weights", d / "alpha.pth");
       },
       false},
      {"a broken link", [](const fs::path& d) { fs::create_symlink(d / "gone", d / "alpha.pth"); },
       false},
      {"nothing", [](const fs::path&) {}, false},
  };
  for (const auto& c : cases) {
    // A new folder for every case, so that nothing laid by one case can satisfy the next.
    TempDir models;
    c.lay(models.path());
    CatalogManifest catalog = fixture_catalog();
    // A stale flag from an earlier scan is replaced either way.
    catalog.models[0].installed = !c.installed;
    // A leftover path has to be replaced as well: by the real one when the file is found, by no
    // value when it is not.
    catalog.models[0].installed_path = "/stale";
    refresh_installed_models(catalog, models.path());
    EXPECT_EQ(catalog.models[0].installed, c.installed) << c.name;
    if (c.installed) {
      EXPECT_EQ(catalog.models[0].installed_path, (models / "alpha.pth").string()) << c.name;
    } else {
      EXPECT_FALSE(catalog.models[0].installed_path.has_value()) << c.name;
    }
  }
}

// Two video models keep their files in one folder, and vae.bin belongs to both. The test removes
// files one at a time to show which model each one affects.
TEST(LibraryScanTest, VideoModelsShareTheirFamilyFolderAndItsCommonFile) {
  TempDir models;
  const fs::path family = models / "fam";
  write_bytes(family / "dit.bin", kDitBytes);
  write_bytes(family / "dit8.bin", kDit8Bytes);
  write_bytes(family / "vae.bin", kVaeBytes);
  CatalogManifest catalog = fixture_catalog();
  refresh_installed_models(catalog, models.path());
  for (const auto& v : catalog.video_models) {
    EXPECT_TRUE(v.installed) << v.model_id;
    EXPECT_EQ(v.installed_path, family.string()) << v.model_id;
  }
  // The shared file counts in both totals.
  EXPECT_EQ(catalog.video_models[0].total_size_bytes, kDitBytes.size() + kVaeBytes.size());
  // Each total is the model's own network plus the shared file, so adding both totals would count
  // vae.bin twice.
  EXPECT_EQ(catalog.video_models[1].total_size_bytes, kDit8Bytes.size() + kVaeBytes.size());

  // Without the shared file neither model is complete, although both networks are still there.
  fs::remove(family / "vae.bin");
  refresh_installed_models(catalog, models.path());
  for (const auto& v : catalog.video_models) {
    EXPECT_FALSE(v.installed) << v.model_id;
    EXPECT_FALSE(v.installed_path.has_value()) << v.model_id;
  }

  // Only its own network missing: the other model of the family stays installed.
  write_bytes(family / "vae.bin", kVaeBytes);
  // This file is listed by the second model only, so the first must not be affected.
  fs::remove(family / "dit8.bin");
  refresh_installed_models(catalog, models.path());
  EXPECT_TRUE(catalog.video_models[0].installed);
  EXPECT_FALSE(catalog.video_models[1].installed);

  // A model without files is complete as it stands.
  catalog.video_models[1].files.clear();
  refresh_installed_models(catalog, models.path());
  // The file dit8.bin is still missing at this point. With an empty list there is nothing left to
  // miss, so the model counts as installed with a total of 0.
  EXPECT_TRUE(catalog.video_models[1].installed);
  EXPECT_EQ(catalog.video_models[1].total_size_bytes, 0u);
}

TEST(FileMatchesCatalogTest, Cases) {
  TempDir dir;
  write_bytes(dir / "right", kAlphaBytes);
  std::string changed = kAlphaBytes;
  // One flipped bit in the middle leaves the size unchanged, so the file has to be read and hashed
  // to be refused.
  changed[changed.size() / 2] ^= 1;
  write_bytes(dir / "changed", changed);
  write_bytes(dir / "empty", "");
  fs::create_symlink(dir / "right", dir / "link");
  fs::create_directories(dir / "folder");
  const std::string digest = sha256_hex(kAlphaBytes);
  std::string upper = digest;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values, which
  // a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    fs::path path;
    uint64_t size;
    std::string digest;
    bool matches;
  };
  // The folder case passes size 0 and the digest of no bytes, so code that took a folder for an
  // empty file would accept it. The last case has a real empty file and its digest written out,
  // which makes it independent of `sha256_hex`.
  const std::vector<Case> cases = {
      {"the right file", dir / "right", kAlphaBytes.size(), digest, true},
      {"digest in upper case", dir / "right", kAlphaBytes.size(), upper, true},
      {"one changed byte", dir / "changed", kAlphaBytes.size(), digest, false},
      {"size off by one", dir / "right", kAlphaBytes.size() + 1, digest, false},
      {"digest one digit short", dir / "right", kAlphaBytes.size(), digest.substr(1), false},
      {"missing file", dir / "missing", kAlphaBytes.size(), digest, false},
      {"a link to the right file", dir / "link", kAlphaBytes.size(), digest, false},
      {"a folder", dir / "folder", 0, sha256_hex(""), false},
      {"empty file", dir / "empty", 0,
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_matches_catalog(c.path, c.size, c.digest), c.matches) << c.name;
}

TEST(EnsureSafeFilenameTest, OnlyOnePlainNameOnEveryPlatform) {
  // Names close to the forbidden ones that still pass: "ab:c" has two letters before the colon and
  // so is no drive prefix, and "..." is an ordinary name, unlike "." and "..". A leading blank is
  // kept as it is.
  for (const char* name : {"HAT-S_SRx4.pth", "seedvr2_3b", "a.b", "ab:c", "...", " x"}) {
    auto checked = ensure_safe_filename(name);
    ASSERT_TRUE(checked.has_value()) << name;
    EXPECT_EQ(*checked, name);
  }
  // Backslashes and drive prefixes are refused even where the system would allow them in a name,
  // so a catalog is judged the same way on every platform.
  for (const char* name : {"", ".", "..", "a/b", "a/", "/a", "a\\b", "\\a", "a\\", "../x",
                           "C:", "c:x", "Z:model.pth", "\\\\server\\share\\x", "\\\\?\\C:\\x"}) {
    auto checked = ensure_safe_filename(name);
    ASSERT_FALSE(checked.has_value()) << name;
    EXPECT_EQ(checked.error(), AppError::validation("model catalog contains an unsafe filename"))
        << name;
  }
}

TEST(FindCatalogModelTest, FirstExactMatchAmongImageModelsOnly) {
  CatalogManifest catalog = fixture_catalog();
  // Makes a second entry with the same id. The new name tells the two apart, and appending an
  // element of the vector to itself is allowed by the standard.
  catalog.models.push_back(catalog.models[0]);
  catalog.models.back().name = "second alpha";
  const CatalogModel* found = find_catalog_model(catalog.models, "alpha");
  ASSERT_NE(found, nullptr);
  // Compares addresses, not contents: the result has to be the first entry in the vector itself.
  // Such a pointer is valid only until the vector grows, which is why the lookup comes after the
  // append.
  EXPECT_EQ(found, &catalog.models[0]);
  EXPECT_EQ(find_catalog_model(catalog.models, "Alpha"), nullptr);
  EXPECT_EQ(find_catalog_model(catalog.models, "video_big"), nullptr);
  EXPECT_EQ(find_catalog_model({}, "alpha"), nullptr);
}

class CopyVerifiedCheckpointTest : public ::testing::Test {
 protected:
  // Size and digest are always those of alpha, so the content of the source and what lies at the
  // destination decide the outcome.
  Status copy(const fs::path& source) {
    return copy_verified_checkpoint(source, destination_, kAlphaBytes.size(),
                                    sha256_hex(kAlphaBytes));
  }

  TempDir dir_;
  // These paths build on one another and on `dir_`, so the order of declaration has to stay.
  const fs::path library_ = dir_ / "models";
  const fs::path destination_ = library_ / "alpha.pth";
  const fs::path source_ = dir_ / "download" / "alpha.pth";

  void SetUp() override {
    write_bytes(source_, kAlphaBytes);
    fs::create_directories(library_);
  }
};

TEST_F(CopyVerifiedCheckpointTest, CopiesUnderTheFinalNameAndLeavesNothingElse) {
  ASSERT_TRUE(copy(source_).has_value());
  EXPECT_EQ(read_bytes(destination_), kAlphaBytes);
  EXPECT_TRUE(fs::exists(source_));
  // Counts the entries in the library. A single one means that the copy left no temporary file
  // beside the checkpoint.
  EXPECT_EQ(std::distance(fs::directory_iterator(library_), fs::directory_iterator()), 1);
}

TEST_F(CopyVerifiedCheckpointTest, ACopyThatDoesNotVerifyNeverTakesTheName) {
  // The source changed after it was checked: same size, other bytes.
  write_bytes(source_, std::string(kAlphaBytes.size(), 'x'));
  auto copied = copy(source_);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(),
            AppError::validation("the imported copy failed its SHA-256 verification"));
  // Neither the final name nor a temporary file may remain once the copy has failed its check.
  EXPECT_TRUE(fs::is_empty(library_));
}

// Whatever occupies the destination stays as it is. If it is the right file the call succeeds
// without copying; anything else, including a link to the right file, is reported as a conflict.
TEST_F(CopyVerifiedCheckpointTest, WhatIsAlreadyThereIsKept) {
  const std::string conflict =
      "a conflicting checkpoint already exists in Brivane's model library; remove it manually "
      "before importing";
  struct Case {
    const char* name;
    std::function<void()> lay;
    std::string error;  // empty: succeeds without copying
  };
  const std::vector<Case> cases = {
      {"the right file", [&] { write_bytes(destination_, kAlphaBytes); }, ""},
      {"another file", [&] { write_bytes(destination_, "older weights"); }, conflict},
      {"other bytes of the right size",
       [&] { write_bytes(destination_, std::string(kAlphaBytes.size(), 'y')); }, conflict},
      {"a link to the right file", [&] { fs::create_symlink(source_, destination_); }, conflict},
      {"a broken link", [&] { fs::create_symlink(dir_ / "gone", destination_); }, conflict},
  };
  for (const auto& c : cases) {
    // The cases share one library, so it is emptied before each. Links are removed themselves,
    // without touching their targets, so `source_` survives.
    fs::remove_all(library_);
    fs::create_directories(library_);
    c.lay();
    struct stat before;
    // `lstat` describes the entry itself. Plain `stat` would follow the links, and would fail on
    // the broken one.
    ASSERT_EQ(::lstat(destination_.c_str(), &before), 0) << c.name;
    auto copied = copy(source_);
    if (c.error.empty()) {
      EXPECT_TRUE(copied.has_value()) << c.name;
    } else {
      ASSERT_FALSE(copied.has_value()) << c.name;
      EXPECT_EQ(copied.error(), AppError::validation(c.error)) << c.name;
    }
    struct stat after;
    ASSERT_EQ(::lstat(destination_.c_str(), &after), 0) << c.name;
    // An unchanged inode shows that no new file was moved over the name, and the unchanged time
    // below that the old one was not written to again.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.name;
    EXPECT_TRUE(testing::import_leftovers(library_).empty()) << c.name;
  }
}

TEST_F(CopyVerifiedCheckpointTest, TheLibrarysOwnCopyIsAlreadyInPlace) {
  write_bytes(destination_, kAlphaBytes);
  // Source and destination are the same file, so the call has to recognise it as already in place;
  // copying it onto itself could destroy it.
  EXPECT_TRUE(copy(destination_).has_value());
  EXPECT_EQ(read_bytes(destination_), kAlphaBytes);
}

TEST_F(CopyVerifiedCheckpointTest, ADestinationWithoutAFolderIsRefused) {
  // A bare file name has an empty parent path, so there is no folder to put a copy in, and the
  // call refuses it instead of using the current directory.
  auto copied =
      copy_verified_checkpoint(source_, "alpha.pth", kAlphaBytes.size(), sha256_hex(kAlphaBytes));
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), AppError::validation("model destination is invalid"));
}

// Files may grow only to a few bytes while it lives: a write past that fails as on a full disk.
class FileSizeLimit {
 public:
  // The limit applies to the whole process, so an object of this class should live only as long as
  // the call under test.
  explicit FileSizeLimit(rlim_t bytes) {
    // By default this signal ends the process. Once it is ignored, a write past the limit returns
    // an error that the code under test can handle.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    // Only the soft limit is lowered. The hard one stays, because an ordinary process could not
    // raise it again afterwards.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The old limit comes back before the old handler, so there is no moment when the low limit
  // meets a handler that would end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(CopyVerifiedCheckpointTest, AFailedCopyLeavesNoTemporaryFile) {
  const std::string big(256 * 1024, 'w');
  // The source has to be written before the limit applies, since its 262144 bytes are far more
  // than the 4096 allowed later.
  write_bytes(source_, big);
  Status copied;
  {
    // The copy breaks off after at most 4096 bytes. The block ends right after the call, so the
    // test's own output is not held to the limit.
    FileSizeLimit limit(4096);
    copied = copy_verified_checkpoint(source_, destination_, big.size(), sha256_hex(big));
  }
  ASSERT_FALSE(copied.has_value());
  // The kind tells a failed write from a failed digest check, which would be a validation error.
  EXPECT_EQ(copied.error().kind(), ErrorKind::Io) << copied.error().text();
  EXPECT_TRUE(fs::is_empty(library_));
}

}  // namespace
}  // namespace brivane
