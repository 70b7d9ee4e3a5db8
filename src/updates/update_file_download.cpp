#include "updates/update_file_download.h"

#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "updates/update_verification.h"

namespace brivane {

namespace fs = std::filesystem;

namespace {

AppError cancelled() {
  return validation_error(kUpdateDownloadCancelled);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool cancel_requested(const std::atomic<bool>& cancel, const UpdateFileSource& source) {
  return cancel.load() || (source.stop && source.stop->load());
}

// Streams the answer's body into the partial file, which it creates once the head is accepted.
class Transfer final : public platform::HttpResponseHandler {
 public:
  Transfer(const fs::path& partial, std::uint64_t size, const std::atomic<bool>& cancel,
           const UpdateFileSource& source, const UpdateProgress& progress)
      : partial_(partial), size_(size), cancel_(cancel), source_(source), progress_(progress) {}

  Status on_head(const platform::HttpResponseHead& head) override {
    if (cancel_requested(cancel_, source_)) return fail(cancelled());
    // A redirect reaches the handler only when the policy refused to follow it.
    if (is_redirect(head.status) && head.header("Location")) {
      // Resolved as the policy saw it: a scheme-relative target can carry credentials too.
      const auto resolved = platform::resolve_url(head.url, *head.header("Location"));
      const auto target =
          resolved ? platform::parse_absolute_url(*resolved) : std::optional<platform::UrlParts>();
      if (target && target->scheme != "https")
        return fail(AppError::network("refused a redirect to a non-HTTPS address"));
      if (target && (!target->user.empty() || !target->password.empty()))
        return fail(AppError::network("refused a redirect to an address with credentials"));
      return fail(AppError::network("too many redirects"));
    }
    if (head.status >= 400 && head.status <= 599)
      return fail(AppError::network("HTTP status " + platform::http_status_text(head.status)));
    TRY_ASSIGN(auto created, platform::OutputFile::create(partial_));
    file_ = std::make_unique<platform::OutputFile>(std::move(created));
    return {};
  }

  Status on_body(std::string_view chunk) override {
    if (cancel_requested(cancel_, source_)) return fail(cancelled());
    received_ += chunk.size();
    // Checked before writing, so the partial file never grows past the declared size.
    if (received_ > size_) return fail(validation_error(kUpdateExceededSize));
    TRY(file_->write(chunk));
    progress_(chunk.size());
    return {};
  }

  Status poll() override {
    if (cancel_requested(cancel_, source_)) return fail(cancelled());
    return {};
  }

  // Flushes the partial file to the disk and closes it.
  Status finish() {
    if (!file_) return {};
    TRY(file_->sync());
    file_.reset();
    return {};
  }

 private:
  const fs::path& partial_;
  const std::uint64_t size_;
  const std::atomic<bool>& cancel_;
  const UpdateFileSource& source_;
  const UpdateProgress& progress_;
  std::unique_ptr<platform::OutputFile> file_;
  std::uint64_t received_ = 0;
};

Status fetch_and_verify(const std::string& url, const DownloadFile& file, const fs::path& partial,
                        const fs::path& final_path, std::string_view public_key,
                        const std::atomic<bool>& cancel, const UpdateProgress& progress,
                        const UpdateFileSource& source) {
  TRY_ASSIGN(auto client, build_update_file_client(source.extra_ca_file, source.stop));
  {
    Transfer transfer(partial, file.size, cancel, source, progress);
    TRY(client.get(url, {}, transfer));
    TRY(transfer.finish());
  }
  // A cancellation that came with the last chunk still wins over a complete file.
  if (cancel_requested(cancel, source)) return fail(cancelled());
  TRY(verify_update_file(partial, file, public_key));
  // Only the regular file that was written and verified takes the final name.
  TRY(platform::regular_file_length(partial));
  return platform::rename_file(partial, final_path);
}

}  // namespace

bool is_safe_update_filename(std::string_view name, std::size_t name_limit) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.size() > name_limit || name_limit - name.size() < kUpdatePartialSuffix.size())
    return false;
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // C0 controls (NUL among them) and DEL, then the C1 controls U+0080 to U+009F as UTF-8.
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9f)
      return false;
  }
  return true;
}

bool update_redirect_policy(std::span<const std::string> visited, std::string_view target) {
  // `visited` holds the first address too: n of them mean n - 1 redirects so far.
  return visited.size() <= kUpdateRedirectLimit && platform::is_https_without_credentials(target);
}

Result<platform::HttpClient> build_update_file_client(
    const std::optional<fs::path>& extra_ca_file, std::shared_ptr<const std::atomic<bool>> stop) {
  platform::HttpClientOptions http;
  http.connect_timeout = std::chrono::seconds(15);
  http.total_timeout = std::chrono::seconds(3600);
  http.redirect_policy = &update_redirect_policy;
  http.extra_ca_file = extra_ca_file;
  http.stop = std::move(stop);
  return platform::HttpClient::create(std::move(http));
}

Status download_update_file(const fs::path& folder, const DownloadFile& file,
                            std::string_view public_key, const std::atomic<bool>& cancel,
                            const UpdateProgress& progress, const UpdateFileSource& source) {
  // Before anything is touched: a name whose partial file cannot exist would fail only after
  // the transfer, and its clean-up with it.
  if (!is_safe_update_filename(file.name, platform::file_name_limit(folder)))
    return fail(validation_error(kUnsafeUpdateFilename));
  auto url = platform::read_absolute_url(file.url);
  if (!url) return fail(validation_error(std::string(kInvalidDownloadUrl) + url.error()));
  if (url->scheme != "https") return fail(validation_error(kUpdateRequiresHttps));

  const fs::path final_path = folder / file.name;
  if (platform::regular_file_exists(final_path) &&
      verify_update_file(final_path, file, public_key)) {
    progress(file.size);
    return {};
  }

  fs::path partial = final_path;
  partial += kUpdatePartialSuffix;
  auto done =
      fetch_and_verify(file.url, file, partial, final_path, public_key, cancel, progress, source);
  if (!done) {
    // Gone whether it was complete, cut short or never made; the final name is not touched.
    (void)platform::remove_file_if_present(partial);
    return done;
  }
  return {};
}

Status remove_left_partial_files(const fs::path& folder) {
  return platform::remove_entries(folder, [](const fs::path& name, fs::file_type kind) {
    return name.native().ends_with(kUpdatePartialSuffix) && kind != fs::file_type::directory;
  });
}

}  // namespace brivane
