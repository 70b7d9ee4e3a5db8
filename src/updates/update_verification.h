#pragma once

#include <filesystem>
#include <string_view>

#include "base/app_error.h"
#include "updates/download_file.h"

namespace brivane {

inline constexpr std::string_view kUpdateSizeOrChecksumFailed =
    "Update size or checksum verification failed";
inline constexpr std::string_view kUpdateSignatureFailedPrefix =
    "Update signature verification failed: ";

// Proves that the file is exactly the release's: its size, its SHA-256 (compared with the
// declared text byte for byte, so upper-case digits never match) and a prehashed Minisign
// signature made with `public_key`. Key and signature arrive base64-encoded. Everything that can
// be refused without the file is refused before it is opened; the file is then read once, and
// neither changed nor removed. Validation errors carry the decoders' and verifier's messages;
// Io errors the system's.
Status verify_update_file(const std::filesystem::path& path, const DownloadFile& file,
                          std::string_view public_key);

// The same check made while the file is copied into `target`, a new file (mode 0700; an existing
// one is refused, a link never followed), so that the bytes checked are exactly the bytes the
// copy holds. The copy is flushed to disk. After a failure `target` is the caller's to remove.
Status copy_verified_update_file(const std::filesystem::path& source,
                                 const std::filesystem::path& target, const DownloadFile& file,
                                 std::string_view public_key);

}  // namespace brivane
