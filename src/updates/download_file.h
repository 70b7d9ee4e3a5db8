#pragma once

#include <cstdint>
#include <string>

namespace brivane {

// One file of a release to fetch and verify: the application package, or an engine package's
// manifest or part.
struct DownloadFile {
  // The name it is stored under in the updates folder.
  std::string name;
  std::string url;
  // Exact byte size.
  std::uint64_t size = 0;
  // SHA-256 as published; compared with the 64 lower-case hexadecimal digits of the file's own.
  std::string sha256;
  // The Minisign signature text, itself base64-encoded.
  std::string signature;
};

}  // namespace brivane
