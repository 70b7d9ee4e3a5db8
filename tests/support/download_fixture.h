#pragma once

// What the download tests share: a private home with an application state in it, the local
// HTTPS server that serves the model files, an application handle that records every event,
// and seeded file contents.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "fakes/https_server.h"
#include "fakes/recording_app.h"
#include "support/temp_folders.h"

namespace brivane::testing {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// `size` bytes of a fixed pseudo-random sequence; another seed gives other bytes.
std::string bytes_of(std::size_t size, std::uint64_t seed = 1);
// The file's size; 0 when it is not there.
std::uint64_t size_or_zero(const std::filesystem::path& path);

class DownloadTest : public ::testing::Test {
 public:  // table cases act on the fixture
  void SetUp() override;

  std::filesystem::path models() const { return state_->paths.models_dir; }

  TempHome home_;
  HttpsServer server_;
  RecordingApp app_;
  std::shared_ptr<AppState> state_;
};

}  // namespace brivane::testing
