#include "downloads/model_files_download.h"

#include <cstdint>
#include <filesystem>

#include "catalog/model_library.h"
#include "downloads/download_rules.h"
#include "downloads/model_file_download.h"

namespace brivane {

Status download_model_files(const std::string& model_id, std::string_view family,
                            const std::vector<ModelFile>& files, const std::atomic<bool>& cancel,
                            platform::HttpClient& client, AppState& state, AppHandle& app,
                            const TransferSeams& seams) {
  TRY_ASSIGN(const std::string folder, ensure_safe_filename(family));
  std::uint64_t total = 0;
  for (const auto& file : files) total += file.size_bytes;
  std::uint64_t done = 0;
  for (const auto& file : files) {
    // Between files only; a cancel (or the application's close) after the last file has no file
    // left to stop.
    if (cancel.load() || state.closing->load())
      return fail(AppError::download(std::string(kDownloadCancelled)));
    TRY_ASSIGN(const std::string name, ensure_safe_filename(file.filename));
    const std::filesystem::path destination = state.paths.models_dir / folder / name;
    // Also for a file that is already in place, which is not downloaded again.
    remove_stale_backup(destination);
    // A file another model of the family installed counts as done without being touched.
    if (!file_matches_catalog(destination, file.size_bytes, file.sha256)) {
      ModelFileTransfer transfer;
      transfer.model_id = model_id;
      transfer.url = file.download_url;
      transfer.destination = destination;
      transfer.sha256 = file.sha256;
      transfer.size = file.size_bytes;
      transfer.base = done;
      transfer.total = total;
      TRY(download_model_file(transfer, client, state, app, cancel, seams));
    }
    done += file.size_bytes;
  }
  return {};
}

}  // namespace brivane
