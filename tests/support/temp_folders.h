#pragma once

// Temporary folders for tests and benchmarks, each removed with everything in it when its
// object goes away, and the small file helpers the tests use with them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/scoped_env.h"

namespace brivane::testing {

// A fresh folder named `prefix` and a random suffix under the system's temporary folder.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "brivane-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const {
    return path_ / child;
  }

 private:
  std::filesystem::path path_;
};

// A file in a folder of its own and links to it, hard or symbolic, placed where the program is
// about to write: what an attacker might leave there. Tests check the file stays as it was.
class OutsideFile {
 public:
  // Writes `bytes` to the file and places a link to it at `link`, its parent folders made first.
  void link_at(const std::filesystem::path& link, std::string_view bytes, bool hard) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  TempDir dir_{"brivane-outside-"};
  std::filesystem::path path_ = dir_ / "victim";
};

// A private home folder: HOME, XDG_DATA_HOME and XDG_CONFIG_HOME point into a new temporary
// folder; the variables are restored, then the folder removed, when the object goes away.
class TempHome {
 public:
  TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  // The data root the program uses under this home.
  std::filesystem::path data_dir() const { return root() / "data" / "Brivane" / "zudu"; }
  // The model library the program uses under this home.
  std::filesystem::path models_dir() const { return root() / "data" / "Brivane" / "models"; }

 private:
  TempDir dir_{"brivane-home-"};
  ScopedEnv env_;
};

// Writes the bytes, making the parent folders first.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
// The file's bytes; empty when it cannot be read.
std::string read_bytes(const std::filesystem::path& path);
// A shell script with this body, executable by its owner.
void write_script(const std::filesystem::path& path, std::string_view body);
// A file of `size` bytes that takes no disk space, the parent folders made first: a model file
// for the program, which looks at the size alone.
void sparse_file(const std::filesystem::path& path, std::uintmax_t size);
// The Quick model installed in the home's model library, a file of its catalog size; answers
// its path.
std::filesystem::path install_quick_model(const TempHome& home);

}  // namespace brivane::testing
