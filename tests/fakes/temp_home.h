#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/uuid.h"

namespace brivane::testing {

// A private home folder for one test: HOME, XDG_DATA_HOME and XDG_CONFIG_HOME point into a new
// temporary folder, which is removed (and the variables restored) when the object goes away.
class TempHome {
 public:
  TempHome() : root_(std::filesystem::temp_directory_path() / ("brivane-home-" + new_uuid_v4())) {
    std::filesystem::create_directories(root_);
    set("HOME", root_);
    set("XDG_DATA_HOME", root_ / "data");
    set("XDG_CONFIG_HOME", root_ / "config");
  }
  ~TempHome() {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The data root the program uses under this home.
  std::filesystem::path data_dir() const { return root_ / "data" / "Brivane" / "zudu"; }

 private:
  void set(const std::string& name, const std::filesystem::path& value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace brivane::testing
