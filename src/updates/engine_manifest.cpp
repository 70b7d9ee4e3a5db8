/*
 * Turns manifest text into a Manifest and checks the limits that parsing leaves out. Parsing
 * reaches read_part_list through the Codec specialisation for the part vector, while the two
 * predicates are separate steps, so a Manifest that parsed can still be unsupported or carry
 * unusable parts.
 */
#include "updates/engine_manifest.h"

#include <algorithm>
#include <array>

namespace brivane::payload {

bool read_payload_part(json::Reader& reader, Part& out) {
  return json::Codec<Part>::read(reader, out);
}

bool read_part_list(json::Reader& reader, std::vector<Part>& out) {
  const int c = reader.peek();
  if (c != '[') return json::detail::mismatch(reader, c, "a sequence");
  if (!reader.enter()) return false;
  out.clear();
  bool first = true;
  for (;;) {
    const json::Reader::Step step = reader.next_element(first);
    if (step == json::Reader::Step::Error) return false;
    if (step == json::Reader::Step::End) break;
    // The element is appended before it is read, so after a failure `out` ends with a part that
    // may be half filled; use the list only when true is returned.
    if (!read_payload_part(reader, out.emplace_back())) return false;
  }
  reader.leave();
  return reader.end_array();
}

Result<Manifest> parse_engine_manifest(std::string_view bytes) {
  return json::from_json<Manifest>(bytes);
}

bool manifest_is_supported(const Manifest& m) {
  static constexpr std::array<std::string_view, 4> kBackends = {"CPU", "MPS", "CUDA", "ROCM"};
  // The uint64_t operand makes the shift 64 bits wide: 100 << 30 is 107374182400, too large for a
  // 32-bit int.
  return m.schema_version == 1 && m.format == "tar.gz.parts" &&
         std::find(kBackends.begin(), kBackends.end(), m.backend) != kBackends.end() &&
         !m.parts.empty() && m.parts.size() <= 64 && m.file_count >= 1 && m.file_count <= 100000 &&
         m.unpacked_bytes >= 1 && m.unpacked_bytes <= (std::uint64_t{100} << 30);
}

bool part_size_and_digest_are_valid(const Part& part) {
  if (part.size < 1 || part.size > 2147483647) return false;
  return part.sha256.size() == 64 &&
         std::all_of(part.sha256.begin(), part.sha256.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace brivane::payload
