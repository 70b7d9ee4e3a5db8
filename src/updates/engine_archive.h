#pragma once

// The reading side of an engine payload: the part files joined into one stream, one gzip member
// decoded from it, and a small tar reader over the decoded bytes. Our own reader, because the
// archive rules count on what general-purpose readers hide: where the archive ends, pax global
// headers and the exact type of every entry.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/app_error.h"
#include "base/sha256.h"
#include "platform/file_streams.h"

namespace brivane::payload {

// A part file that was verified and kept open, positioned at its start. Unpacking reads these
// same open files, never the paths again.
struct OpenPart {
  std::string filename;
  // Closed once the part has been read through.
  std::optional<platform::FileReader> file;
  std::uint64_t size = 0;
  std::string sha256;
};

// The open parts read one after another. Each part is hashed again as it is read, and a part
// whose bytes are no longer the ones verified fails with "payload checksum mismatch: <name>":
// what is unpacked is what was checked, even when a file is rewritten in place meanwhile.
class PartStream {
 public:
  explicit PartStream(std::vector<OpenPart>& parts) : parts_(parts) {}
  // Up to `size` bytes; 0 once the last part is exhausted.
  Result<std::size_t> read(char* out, std::size_t size);
  // Reads what the decoder left of every part into its digest only, and checks each part that
  // has not been checked yet.
  Status finish();

 private:
  Status close_current();

  std::vector<OpenPart>& parts_;
  std::size_t current_ = 0;
  std::uint64_t read_of_current_ = 0;
  std::optional<Sha256> sha_;
};

// One gzip member: its header is read at the first read, and reading to its end checks the
// CRC-32 and length trailer. Bytes after the member are never decoded.
class GzipReader {
 public:
  static constexpr std::size_t kInputBuffer = 32768;

  explicit GzipReader(PartStream& input);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Up to `size` decoded bytes; 0 only at the end of the member.
  Result<std::size_t> read(char* out, std::size_t size);

 private:
  PartStream& input_;
  z_stream zs_{};
  gz_header header_{};
  std::vector<unsigned char> in_;
  bool input_ended_ = false;
  bool done_ = false;
};

// An entry as the archive states it, after GNU long names and pax records were applied. The
// path keeps any NUL that the archive put inside a name.
struct TarEntry {
  std::string path;
  char type = '0';
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

class TarReader {
 public:
  explicit TarReader(GzipReader& input) : input_(input) {}

  // The next entry, or nothing at the end of the archive: its first all-zero block, or the end
  // of the decoded data on an entry boundary. The data of the entry before is skipped when it
  // was not read.
  Result<std::optional<TarEntry>> next();
  // The current entry's data, up to `size` bytes at a time; 0 at its end.
  Result<std::size_t> read_data(char* out, std::size_t size);
  // After the end: reads and discards the decoded bytes that follow the end block, at most
  // `limit`, and answers how many there were.
  Result<std::uint64_t> discard_rest(std::uint64_t limit);

 private:
  Result<std::size_t> read_full(char* out, std::size_t size);
  Status read_block(char* block);
  Result<std::string> read_metadata(std::uint64_t size);
  Status skip_padding();

  GzipReader& input_;
  std::uint64_t data_left_ = 0;
  std::uint64_t padding_ = 0;
};

}  // namespace brivane::payload
