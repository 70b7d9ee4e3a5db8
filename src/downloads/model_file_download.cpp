/*
 * Carries one file from its URL to its final name, with the partial file as the only progress kept
 * from one attempt to the next. download_model_file runs download_attempt in a loop; each attempt
 * measures the partial file, asks for the missing bytes and hands the client an Attempt, whose
 * on_head opens the writer that on_body fills and finish releases. Attempts check only lengths, so
 * the digest of the whole partial file is compared after the loop, before install_partial_file
 * renames it into place.
 */
#include "downloads/model_file_download.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "catalog/model_library.h"
#include "downloads/download_events.h"
#include "downloads/download_rules.h"
#include "platform/file_streams.h"
#include "platform/files.h"

namespace brivane {

namespace fs = std::filesystem;

namespace {

// Clamps instead of wrapping: the largest value plus 1 stays the largest value, where plain
// addition gives 0. A wrapped count would look small and pass the size check in on_body.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

// Built in one place, so is_download_cancelled recognises a cancel whichever check noticed it.
AppError cancelled() {
  return AppError::download(std::string(kDownloadCancelled));
}

// The application's close cancels a download as the user's cancel does: its partial file stays
// for a resume at the next start.
bool cancel_requested(const AppState& state, const std::atomic<bool>& cancel) {
  return cancel.load() || state.closing->load();
}

class DiskPartialFile final : public PartialFile {
 public:
  explicit DiskPartialFile(platform::OutputFile file) : file_(std::move(file)) {}
  Status write(std::string_view bytes) override { return file_.write(bytes); }
  Status sync() override { return file_.sync(); }

 private:
  platform::OutputFile file_;
};

Status rename_with(const RenameFile& rename, const fs::path& from, const fs::path& to) {
  return rename ? rename(from, to) : platform::rename_file(from, to);
}

// One attempt's view of the answer: checks the head, picks the write mode, streams the body.
class Attempt final : public platform::HttpResponseHandler {
 public:
  // Keeps references to everything but the offset, so it must not outlive the download_attempt
  // call that creates it.
  Attempt(const ModelFileTransfer& file, const fs::path& partial, std::uint64_t offset,
          AppState& state, AppHandle& app, const std::atomic<bool>& cancel,
          const TransferSeams& seams)
      : file_(file),
        partial_(partial),
        offset_(offset),
        state_(state),
        app_(app),
        cancel_(cancel),
        seams_(seams) {}

  Status on_head(const platform::HttpResponseHead& head) override {
    if (cancel_requested(state_, cancel_)) return fail(cancelled());
    // validate_download_url saw only the original link, and a redirect may have led elsewhere, so
    // the answering address is checked too, before anything is written.
    auto final_url = platform::parse_absolute_url(head.url);
    if (!final_url || final_url->scheme != "https")
      return fail(AppError::download("model redirect left HTTPS"));
    if (head.status < 200 || head.status > 299)
      return fail(AppError::download("model server returned HTTP " +
                                     platform::http_status_text(head.status)));
    // A server that ignores the Range header answers 200 with the whole file. That is accepted:
    // the partial file is then created empty and counting starts at 0.
    const bool resumes = head.status == 206 && offset_ > 0;
    if (resumes) {
      // With 400 bytes present of a 1000-byte file, only "bytes 400-END/1000" with END from 400 to
      // 999 passes; appending another range would put bytes in the wrong place.
      auto range = head.header("Content-Range");
      if (!range || !content_range_matches(*range, offset_, file_.size))
        return fail(AppError::download("model server returned an invalid resume range"));
    }
    // Opened only after the head has passed its checks, because opening without append empties the
    // file. An HTTP error or a bad range thus leaves the earlier bytes for the next attempt.
    TRY_ASSIGN(writer_, seams_.open_partial(partial_, resumes));
    received_ = resumes ? offset_ : 0;
    last_reported_ = received_;
    return {};
  }

  Status on_body(std::string_view chunk) override {
    if (cancel_requested(state_, cancel_)) return fail(cancelled());
    received_ = saturating_add(received_, chunk.size());
    // The chunk that would carry the file past its size is never written.
    if (received_ > file_.size)
      return fail(AppError::download("model server sent more data than expected"));
    TRY(writer_->write(chunk));
    const std::uint64_t since = received_ > last_reported_ ? received_ - last_reported_ : 0;
    // With 1 MiB chunks of a 10 MiB file, reports come at 4, 8 and 10 MiB, the last because the
    // size is reached.
    if (since >= kProgressStep || received_ == file_.size) {
      emit_download_progress(state_, app_, file_.model_id, saturating_add(file_.base, received_),
                             file_.total);
      last_reported_ = received_;
    }
    return {};
  }

  // Also while nothing arrives, so that a cancel ends a stalled transfer.
  Status poll() override {
    if (cancel_requested(state_, cancel_)) return fail(cancelled());
    return {};
  }

  // After the whole body: flush to the disk, then the length must be the size.
  Status finish() {
    // Synced before the length is checked, so after a short body the bytes received are still
    // there to resume from.
    TRY(writer_->sync());
    writer_.reset();
    if (received_ != file_.size)
      return fail(AppError::download(
          fmt::format("connection ended at {} of {} bytes", received_, file_.size)));
    return {};
  }

 private:
  const ModelFileTransfer& file_;
  const fs::path& partial_;
  const std::uint64_t offset_;
  AppState& state_;
  AppHandle& app_;
  const std::atomic<bool>& cancel_;
  const TransferSeams& seams_;
  std::unique_ptr<PartialFile> writer_;
  std::uint64_t received_ = 0;
  std::uint64_t last_reported_ = 0;
};

Status download_attempt(const ModelFileTransfer& file, const fs::path& partial,
                        platform::HttpClient& client, AppState& state, AppHandle& app,
                        const std::atomic<bool>& cancel, const TransferSeams& seams) {
  std::uint64_t offset = 0;
  // Only a regular file is resumed; a link there is replaced by a new file when it is opened.
  if (auto length = platform::regular_file_length(partial)) {
    if (*length <= file.size) {
      offset = *length;
    } else {
      // A partial file longer than the whole cannot be the start of it, so it goes and the
      // transfer begins at 0.
      TRY(platform::remove_file(partial));
    }
  }
  // All bytes are present, so no request is made; the digest check after the loop still applies.
  if (offset == file.size) return {};
  std::vector<std::string> headers;
  if (offset > 0) headers.push_back(fmt::format("Range: bytes={}-", offset));
  Attempt attempt(file, partial, offset, state, app, cancel, seams);
  TRY(client.get(file.url, headers, attempt));
  return attempt.finish();
}

// Waits `length`, ending early once a cancel arrives (the next attempt then sees it).
void wait_unless_cancelled(std::chrono::milliseconds length, const AppState& state,
                           const std::atomic<bool>& cancel) {
  // The steady clock keeps a change of the system time from stretching the wait, and sleeps of at
  // most 50 ms let a cancel be noticed soon.
  const auto deadline = std::chrono::steady_clock::now() + length;
  while (!cancel_requested(state, cancel)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(50)));
  }
}

}  // namespace

Result<std::unique_ptr<PartialFile>> open_partial_file(const fs::path& path, bool append) {
  auto file = append ? platform::OutputFile::open_append(path) : platform::OutputFile::create(path);
  if (!file) return fail(std::move(file.error()));
  return std::unique_ptr<PartialFile>(std::make_unique<DiskPartialFile>(std::move(*file)));
}

void remove_stale_backup(const fs::path& destination) {
  (void)platform::remove_file_if_present(path_with_suffix(destination, ".replaced"));
}

Status download_model_file(const ModelFileTransfer& file, platform::HttpClient& client,
                           AppState& state, AppHandle& app, const std::atomic<bool>& cancel,
                           const TransferSeams& seams) {
  TRY(validate_download_url(file.url, file.size, file.sha256));
  remove_stale_backup(file.destination);
  // Checked before the free space, so a file already in place succeeds even on a full volume.
  if (file_matches_catalog(file.destination, file.size, file.sha256)) return {};
  const fs::path partial = partial_file_path(file.destination);
  if (!file.destination.has_parent_path())
    return fail(validation_error("model destination has no parent"));
  TRY(platform::create_dirs(file.destination.parent_path()));

  // An overlong partial file counts as nothing present, since download_attempt will delete it.
  std::uint64_t present = 0;
  if (auto length = platform::regular_file_length(partial); length && *length <= file.size)
    present = *length;
  TRY_ASSIGN(const std::uint64_t free, platform::free_space(file.destination.parent_path()));
  TRY(ensure_free_space(present, file.size, free));

  // Errors other than a cancel are retried alike, an HTTP status as much as a lost connection.
  // With the default unit the waits are 1, 2 and 3 seconds; the fourth failure returns without
  // waiting.
  for (int n = 1;; ++n) {
    if (cancel_requested(state, cancel)) return fail(cancelled());
    auto attempt = download_attempt(file, partial, client, state, app, cancel, seams);
    if (attempt) break;
    if (is_download_cancelled(attempt.error())) return fail(std::move(attempt.error()));
    if (n == kDownloadAttempts)
      return fail(AppError::download("download did not complete after four attempts: " +
                                     format_app_error(attempt.error())));
    // Earlier failures are dropped: only the last attempt's counts.
    wait_unless_cancelled(seams.retry_wait_unit * n, state, cancel);
  }

  // Measured again by path, because that path is what gets hashed and renamed. The cancel flag is
  // not read from here on.
  TRY_ASSIGN(const std::uint64_t length, platform::regular_file_length(partial));
  if (length != file.size)
    return fail(AppError::download(
        fmt::format("download size mismatch: expected {}, received {}", file.size, length)));
  TRY_ASSIGN(const std::string digest, platform::sha256_file(partial));
  // A full-length file with a wrong digest has to go: download_attempt would skip the request for
  // it, and each later run would fail here again.
  if (!digest_equal(digest, file.sha256)) {
    (void)platform::remove_file(partial);
    return fail(
        AppError::download("download checksum mismatch; the untrusted partial file was removed"));
  }
  return install_partial_file(partial, file.destination, seams.rename);
}

Status install_partial_file(const fs::path& partial, const fs::path& destination,
                            const RenameFile& rename) {
  // Whatever took the partial file's name since it was written is not installed.
  TRY(platform::regular_file_length(partial));
  const fs::path backup = path_with_suffix(destination, ".replaced");
  // Noted before anything moves, because after the first rename the destination's absence no
  // longer tells whether there is a file to put back.
  const bool existed = platform::file_length(destination).has_value();
  if (existed) {
    if (platform::file_length(backup)) TRY(platform::remove_file(backup));
    TRY(rename_with(rename, destination, backup));
  }
  if (auto moved = rename_with(rename, partial, destination); !moved) {
    // The error returned is that of the failed move, whether or not the old file could be put
    // back. The partial file keeps its name, so a later call can install it without fetching it
    // again.
    if (existed) (void)rename_with(rename, backup, destination);
    return moved;
  }
  // Also a backup that an interrupted earlier install left while the destination was away.
  remove_stale_backup(destination);
  return {};
}

}  // namespace brivane
