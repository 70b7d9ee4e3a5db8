#pragma once

// One catalog file from its HTTPS link into the model library: resumed from its partial file
// across up to four attempts, checked for size and SHA-256, and only then given its name.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "base/app_error.h"
#include "host/app_handle.h"
#include "platform/http_client.h"

namespace brivane {

struct ModelFileTransfer {
  std::string model_id;  // only named in the progress reports
  std::string url;
  // The installed file's full path; its folder is created when missing.
  std::filesystem::path destination;
  std::string sha256;
  std::uint64_t size = 0;
  // Progress counts base + this file's bytes against total (the whole model's).
  std::uint64_t base = 0;
  std::uint64_t total = 0;
};

// Where an attempt writes the body.
class PartialFile {
 public:
  virtual ~PartialFile() = default;
  virtual Status write(std::string_view bytes) = 0;
  // Flushes and forces the data to the disk.
  virtual Status sync() = 0;
};
using PartialFileOpener =
    std::function<Result<std::unique_ptr<PartialFile>>(const std::filesystem::path&, bool append)>;
using RenameFile =
    std::function<Status(const std::filesystem::path&, const std::filesystem::path&)>;

// The partial file on disk: appended to, or created empty.
Result<std::unique_ptr<PartialFile>> open_partial_file(const std::filesystem::path& path,
                                                       bool append);

// What tests replace to inject faults; the defaults are the real thing.
struct TransferSeams {
  PartialFileOpener open_partial = &open_partial_file;
  RenameFile rename;  // empty: rename(2)
  // The wait after failed attempt n is n of these.
  std::chrono::milliseconds retry_wait_unit{1000};
};

// Removes "<destination>.replaced", the previous file that an install interrupted after moving
// it aside leaves behind (model files are large). Only one download runs at a time, so outside
// an install any such file is stale. A failure to remove it is ignored.
void remove_stale_backup(const std::filesystem::path& destination);

// Removes a stale "<destination>.replaced" first. Succeeds at once when the destination already
// is the catalog's file. Otherwise transfers into the partial file (Download "download
// cancelled" once `cancel` or the state's `closing` is seen), verifies it and installs it.
// Reports progress through emit_download_progress and nothing else.
Status download_model_file(const ModelFileTransfer& file, platform::HttpClient& client,
                           AppState& state, AppHandle& app, const std::atomic<bool>& cancel,
                           const TransferSeams& seams = {});

// Moves the verified partial file to the destination, keeping an existing destination as
// "<destination>.replaced" until the move has succeeded and putting it back when it fails. Once
// the move has succeeded, no "<destination>.replaced" remains (a failure to remove is ignored).
Status install_partial_file(const std::filesystem::path& partial,
                            const std::filesystem::path& destination,
                            const RenameFile& rename = {});

}  // namespace brivane
