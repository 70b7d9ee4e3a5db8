#pragma once

#include <cstdint>
#include <string>

#include "json/record.h"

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

// An object, or an array of the five values in this order.
constexpr auto json_record(json::Tag<DownloadFile>) {
  using F = DownloadFile;
  return json::record<F>("DownloadFile", json::field("name", &F::name), json::field("url", &F::url),
                         json::field("size", &F::size), json::field("sha256", &F::sha256),
                         json::field("signature", &F::signature))
      .with_array_form();
}

}  // namespace brivane
