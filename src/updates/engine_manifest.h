#pragma once

// The manifest of an engine payload: one gzip-compressed tar archive of an engine folder, cut
// into part files. Read strictly: every key is known, present once, and nothing follows.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "json/record.h"

namespace brivane::payload {

struct Part {
  // A single plain name inside the payload folder.
  std::string filename;
  std::uint64_t size = 0;
  // 64 lower-case hexadecimal digits.
  std::string sha256;

  bool operator==(const Part&) const = default;
};

struct Manifest {
  std::uint32_t schema_version = 0;
  std::string format;
  std::string backend;
  // The regular files in the archive and the sum of their sizes; exact after unpacking and
  // upper bounds while unpacking.
  std::uint64_t file_count = 0;
  std::uint64_t unpacked_bytes = 0;
  // In the order their bytes are joined.
  std::vector<Part> parts;

  bool operator==(const Manifest&) const = default;
};

constexpr auto json_record(json::Tag<Part>) {
  return json::record<Part>("Part", json::field("filename", &Part::filename),
                            json::field("size", &Part::size), json::field("sha256", &Part::sha256))
      .with_array_form()
      .deny_unknown_fields();
}

// One part at the reader's position, as an object or as an array of its three values.
bool read_payload_part(json::Reader& reader, Part& out);
// The array at the reader's position, element by element in order, with no limit on their
// number; the first element that cannot be read ends it with that element's error.
bool read_part_list(json::Reader& reader, std::vector<Part>& out);

}  // namespace brivane::payload

namespace brivane::json {

// The manifest's list of parts is read through read_part_list.
template <>
struct Codec<std::vector<payload::Part>> {
  static constexpr std::string_view expected = "a sequence";
  static bool read(Reader& r, std::vector<payload::Part>& out) {
    return payload::read_part_list(r, out);
  }
  static bool from_value(const nlohmann::json& v, std::vector<payload::Part>& out,
                         std::string& error) {
    if (!v.is_array()) return detail::value_mismatch(v, expected, error);
    out.clear();
    for (const auto& item : v)
      if (!Codec<payload::Part>::from_value(item, out.emplace_back(), error)) return false;
    return true;
  }
  static void write(Writer& w, const std::vector<payload::Part>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<payload::Part>::write(w, item);
    w.end_array();
  }
};

}  // namespace brivane::json

namespace brivane::payload {

constexpr auto json_record(json::Tag<Manifest>) {
  using M = Manifest;
  using json::field;
  return json::record<M>("Manifest", field("schema_version", &M::schema_version),
                         field("format", &M::format), field("backend", &M::backend),
                         field("file_count", &M::file_count),
                         field("unpacked_bytes", &M::unpacked_bytes), field("parts", &M::parts))
      .with_array_form()
      .deny_unknown_fields();
}

inline constexpr std::string_view kInvalidManifest =
    "unsupported or invalid engine payload manifest";
inline constexpr std::string_view kInvalidPart = "invalid or duplicate engine payload part";

// The manifest file's bytes as one Manifest; a failure is the JSON reader's error, ending with
// " at line L column C". The constraints below are not applied here.
Result<Manifest> parse_engine_manifest(std::string_view bytes);

// Schema 1, "tar.gz.parts", one of the four backends, 1 to 64 parts, 1 to 100000 files and 1
// byte to 100 GiB unpacked.
bool manifest_is_supported(const Manifest& manifest);

// The size and digest rules of one part (1 byte to 2^31 - 1; 64 digits 0-9 a-f). Its name's
// rules need the names before it and are the installer's.
bool part_size_and_digest_are_valid(const Part& part);

}  // namespace brivane::payload
