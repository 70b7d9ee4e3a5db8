#pragma once

// One file of an update release from its HTTPS address into the updates folder: streamed to
// "<name>.partial", counted chunk by chunk, verified, and only then given its name. No resume:
// a file is either already there and valid, or fetched again from its first byte.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "platform/http_client.h"
#include "updates/download_file.h"

namespace brivane {

inline constexpr std::string_view kUnsafeUpdateFilename = "Unsafe update filename";
inline constexpr std::string_view kInvalidDownloadUrl = "Invalid download URL: ";
inline constexpr std::string_view kUpdateRequiresHttps = "Update downloads require HTTPS";
inline constexpr std::string_view kUpdateDownloadCancelled = "Update download cancelled";
inline constexpr std::string_view kUpdateExceededSize =
    "Update exceeded its declared download size";
inline constexpr std::string_view kUpdatePartialSuffix = ".partial";
// The data folder's folder that downloaded update files are kept in.
inline constexpr std::string_view kUpdatesFolderName = "updates";
// Redirects followed within one request; the next one fails it.
inline constexpr std::size_t kUpdateRedirectLimit = 10;

// Whether `name` is one plain file name: not empty, not "." or "..", free of "/", "\" and ":",
// so that no reading (Windows or POSIX) makes it leave the updates folder, free of control
// characters (C0, DEL and C1), so that no call cuts it short at a NUL or shows it garbled, and
// short enough that its partial file ("<name>.partial") can exist where names may have at most
// `name_limit` bytes (platform::file_name_limit of the updates folder).
bool is_safe_update_filename(std::string_view name, std::size_t name_limit);

// Follows a redirect only to an https address without credentials and only while fewer than
// kUpdateRedirectLimit redirects were followed.
bool update_redirect_policy(std::span<const std::string> visited, std::string_view target);

// The client of one update file: https only, no User-Agent, 15 s to connect, 3600 s for the
// whole request, update_redirect_policy. Network error when it cannot be built.
Result<platform::HttpClient> build_update_file_client(
    const std::optional<std::filesystem::path>& extra_ca_file,
    std::shared_ptr<const std::atomic<bool>> stop = nullptr);

// Receives the byte count of every body chunk written, and the declared size of a file found
// already valid.
using UpdateProgress = std::function<void(std::uint64_t)>;

struct UpdateFileSource {
  // PEM certificates trusted besides the system's (a local test server's authority).
  std::optional<std::filesystem::path> extra_ca_file;
  // The program's closing (AppState::closing): read as `cancel` is, and ends the request.
  std::shared_ptr<const std::atomic<bool>> stop;
};

// Brings `file` into `folder` (which exists) as `folder/name`, verified with `public_key`. A
// file already there that verifies is kept without any request, whatever `cancel` says.
// Otherwise the body goes to the partial file, which is flushed, verified and renamed over the
// final name; on any failure the partial file is removed and the final name left as it was.
// `cancel` is read at least every 200 ms while the request runs and once more before the
// verification. Refusals are Validation errors, file-system failures Io, transport failures and
// answers 400-599 Network.
Status download_update_file(const std::filesystem::path& folder, const DownloadFile& file,
                            std::string_view public_key, const std::atomic<bool>& cancel,
                            const UpdateProgress& progress, const UpdateFileSource& source = {});

// Removes the partial files ("<name>.partial", not a folder) that downloads of a run that was
// killed left in `folder`; nothing when the folder does not exist. Only for a start that holds the
// data folder's lock, when no download of its own can be writing them: nothing resumes them, and
// each would stay until a later download of the same file replaced it. The first failure is
// answered after the others were tried.
Status remove_left_partial_files(const std::filesystem::path& folder);

}  // namespace brivane
