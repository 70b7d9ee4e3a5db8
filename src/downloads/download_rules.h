#pragma once

// The rules of one model file's transfer that need neither the network nor the disk: which
// links and catalog entries are usable, which resume answers are acceptable, where the partial
// file lies, which redirects are followed, and whether the volume has room.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "host/version.h"

namespace brivane {

// Sent with every request of a model download.
inline constexpr std::string_view kDownloadUserAgent = "Brivane/" BRIVANE_VERSION;
inline constexpr int kDownloadAttempts = 4;
// Progress is reported each time this many more bytes have arrived, and at the end.
inline constexpr std::uint64_t kProgressStep = 4 * 1024 * 1024;
inline constexpr std::string_view kDownloadCancelled = "download cancelled";

// Checks, in this order: an absolute URL; scheme https with a host; no user name or password;
// a size above 0 and a digest of 64 hexadecimal digits. Each failure is its own Validation
// error.
Status validate_download_url(const std::string& link, std::uint64_t size, std::string_view digest);

// Whether a Content-Range value answers a resume from `offset` of a file of `size` bytes:
// exactly "bytes START-END/TOTAL" with START == offset, START <= END < size and TOTAL == size.
bool content_range_matches(std::string_view value, std::uint64_t offset, std::uint64_t size);

// Where the file grows before it is verified: the extension replaced by itself followed by
// ".part" (model.pth -> model.pth.part), "download.part" for a name without one (weights ->
// weights.download.part).
std::filesystem::path partial_file_path(const std::filesystem::path& destination);

// The path's whole text followed by `suffix`.
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Follows a redirect to an https address while fewer than ten addresses have been visited, so
// at most nine redirects in a row; never one to any other scheme, nor to an address carrying a
// user name or password.
bool https_redirect_policy(std::span<const std::string> visited, std::string_view target);

// Refuses (Download error, in whole MB) when the volume's `free` bytes are fewer than what is
// still missing of the file plus a 15% margin.
Status ensure_free_space(std::uint64_t present, std::uint64_t size, std::uint64_t free);

// Whether the error is the one that a set cancel flag ends a download with.
bool is_download_cancelled(const AppError& error);

}  // namespace brivane
