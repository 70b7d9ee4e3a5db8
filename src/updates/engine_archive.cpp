/*
 * Unpacks an engine payload as three pull-driven layers: the tar reader asks the gzip reader for
 * decoded bytes, and that one asks the part stream for compressed bytes and hashes them on the way
 * through. Everything runs forward once, so each layer keeps only its position. A caller
 * alternates next() with read_data() until next() gives nothing, then calls discard_rest() and
 * finally PartStream::finish(). Digests are compared only at the end of each part, so unpacked
 * data is provisional until finish() succeeds.
 */
#include "updates/engine_archive.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace brivane::payload {

namespace {

constexpr std::size_t kBlock = 512;
// GNU long names and pax records are held whole; anything this large is not a path.
constexpr std::uint64_t kMetadataLimit = std::uint64_t{1} << 20;

AppError data_error(std::string_view text) {
  return AppError::io(std::string(text));
}

// A name field without its NUL padding. A NUL inside the name is kept, so that the installer
// refuses it rather than a shorter name reaching the file system.
std::string_view field_text(const char* p, std::size_t n) {
  while (n > 0 && p[n - 1] == '\0') --n;
  return {p, n};
}

// Octal digits between optional leading spaces and a space or NUL terminator, or the GNU
// base-256 form (first byte 0x80 for a positive value, 0xFF for a negative one).
bool parse_number(const char* p, std::size_t n, std::int64_t& out) {
  const auto first = static_cast<unsigned char>(p[0]);
  if (first == 0x80 || first == 0xFF) {
    // A negative value starts as all ones, so the bytes shifted in below keep its sign in fields
    // shorter than eight bytes.
    std::uint64_t value = first == 0xFF ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 1; i < n; ++i) {
      // Only the last eight bytes fit the result; earlier ones must be plain sign filler. In a
      // 12-byte field, bytes 1 to 3 are checked and bytes 4 to 11 carry the value.
      if (i + 8 < n && static_cast<unsigned char>(p[i]) != (first == 0xFF ? 0xFF : 0))
        return false;  // does not fit 64 bits
      value = (value << 8) | static_cast<unsigned char>(p[i]);
    }
    out = static_cast<std::int64_t>(value);
    // The top bit of the result must agree with the marker byte, or a large positive number would
    // come out negative.
    return first == 0xFF ? out < 0 : out >= 0;
  }
  // A field of only spaces or NULs has no digits and counts as 0.
  std::size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  std::uint64_t value = 0;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    // A value below 2^60 times eight plus seven is at most 2^63 - 1, so the signed result cannot
    // turn negative.
    if (value >> 60) return false;
    value = value * 8 + static_cast<std::uint64_t>(p[i] - '0');
  }
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return false;
  out = static_cast<std::int64_t>(value);
  return true;
}

// The sum covers the whole header, with the eight bytes of the checksum field itself counted as
// spaces. An all-zero block therefore sums to 8 * 32 = 256 against a stored 0 and fails, which is
// why next() looks for the end block first.
bool checksum_matches(const char* block) {
  std::int64_t stored = 0;
  if (!parse_number(block + 148, 8, stored)) return false;
  std::int64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(block[i]);
    signed_sum += in_field ? ' ' : static_cast<signed char>(block[i]);
  }
  // Some old writers summed signed bytes.
  return stored == unsigned_sum || stored == signed_sum;
}

bool all_zero(const char* block) {
  return std::all_of(block, block + kBlock, [](char c) { return c == 0; });
}

bool parse_decimal(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps: with 1844674407370955161 so far, a next digit of
    // 5 gives exactly the 64-bit maximum and passes, while 6 is refused.
    if (value > (~std::uint64_t{0} - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// What the pax records before one entry state; an unset value leaves the header's own field in
// force.
struct PaxValues {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime;
};

// Records of the form "LEN key=value\n"; keys this reader does not use are passed over.
Status apply_pax(std::string_view data, PaxValues& pax) {
  const AppError bad = data_error("invalid pax extended header");
  while (!data.empty()) {
    const std::size_t space = data.find(' ');
    std::uint64_t length = 0;
    // LEN counts the whole record, its own digits and the newline included. For "11 path=ab\n" the
    // space is at 2, and the record is the 11 - 2 - 2 = 7 characters "path=ab". The size test must
    // come before the look at the last byte.
    if (space == std::string_view::npos || !parse_decimal(data.substr(0, space), length) ||
        length <= space + 1 || length > data.size() || data[length - 1] != '\n')
      return fail(bad);
    const std::string_view record = data.substr(space + 1, length - space - 2);
    data.remove_prefix(length);
    // The first '=' ends the key, so a value may itself contain '='.
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) return fail(bad);
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      // An empty value takes the header's own name back.
      pax.path = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "size") {
      std::uint64_t size = 0;
      if (!parse_decimal(value, size)) return fail(bad);
      pax.size = size;
    } else if (key == "mtime") {
      // Seconds, possibly with a fraction, which file times here do not keep.
      std::string_view whole = value.substr(0, value.find('.'));
      const bool negative = whole.starts_with('-');
      if (negative) whole.remove_prefix(1);
      std::uint64_t seconds = 0;
      // The 2^62 bound keeps both the cast and the negation in range. The fraction is cut off, so
      // "-1.5" becomes -1.
      if (!parse_decimal(whole, seconds) || seconds > (std::uint64_t{1} << 62)) return fail(bad);
      pax.mtime =
          negative ? -static_cast<std::int64_t>(seconds) : static_cast<std::int64_t>(seconds);
    }
  }
  return {};
}

}  // namespace

// ---- PartStream

Status PartStream::close_current() {
  OpenPart& part = parts_[current_];
  Sha256 sha = sha_ ? std::move(*sha_) : Sha256();
  sha_.reset();
  const bool same =
      read_of_current_ == part.size && digest_hex(finish_sha256(std::move(sha))) == part.sha256;
  part.file.reset();
  ++current_;
  read_of_current_ = 0;
  if (!same) return fail(data_error("payload checksum mismatch: " + part.filename));
  return {};
}

Result<std::size_t> PartStream::read(char* out, std::size_t size) {
  while (current_ < parts_.size()) {
    if (!sha_) sha_.emplace();
    TRY_ASSIGN(const std::size_t n, parts_[current_].file->read(std::span<char>(out, size)));
    // A read of 0 bytes means the end of this part, so `size` must not be 0. The part is checked
    // here, before any byte of the next one is handed out.
    if (n == 0) {
      TRY(close_current());
      continue;
    }
    sha_->update(out, n);
    read_of_current_ += n;
    return n;
  }
  return 0;
}

// The decoder stops at the end of its gzip member and may never make the empty read that triggers
// a part's check; reading on to the end forces it for the remaining parts.
Status PartStream::finish() {
  std::vector<char> buffer(std::size_t{1} << 16);
  for (;;) {
    TRY_ASSIGN(const std::size_t n, read(buffer.data(), buffer.size()));
    if (n == 0) return {};
  }
}

// ---- GzipReader

GzipReader::GzipReader(PartStream& input) : input_(input), in_(kInputBuffer) {
  // 16 + 15: a gzip wrapper only, with the largest window.
  inflateInit2(&zs_, 16 + MAX_WBITS);
  // zlib sets header_.done to 1 once the gzip header is complete, which lets read() tell a bad
  // header from a bad body.
  inflateGetHeader(&zs_, &header_);
}

GzipReader::~GzipReader() {
  inflateEnd(&zs_);
}

Result<std::size_t> GzipReader::read(char* out, std::size_t size) {
  if (done_ || size == 0) return 0;
  zs_.next_out = reinterpret_cast<Bytef*>(out);
  zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
  const uInt wanted = zs_.avail_out;
  // Loops until at least one byte is decoded, since inflate may consume input without producing
  // output and a return of 0 must mean the end.
  while (zs_.avail_out == wanted) {
    // Input left from an earlier call is used up first. After the input has ended inflate still
    // runs, because it may hold output not yet delivered.
    if (zs_.avail_in == 0 && !input_ended_) {
      TRY_ASSIGN(const std::size_t n, input_.read(reinterpret_cast<char*>(in_.data()), in_.size()));
      zs_.next_in = in_.data();
      zs_.avail_in = static_cast<uInt>(n);
      input_ended_ = n == 0;
    }
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      done_ = true;
      break;
    }
    if (rc == Z_OK) continue;
    // No progress was possible with the input at hand; the next turn fetches more.
    if (rc == Z_BUF_ERROR && !input_ended_) continue;
    if (header_.done != 1) return fail(data_error("invalid gzip header"));
    // zlib reports trailer mismatches and broken deflate data with the same code, so only its
    // message text separates them.
    if (rc == Z_DATA_ERROR && zs_.msg &&
        (std::strcmp(zs_.msg, "incorrect data check") == 0 ||
         std::strcmp(zs_.msg, "incorrect length check") == 0))
      return fail(data_error("corrupt gzip stream does not have a matching checksum"));
    if (rc == Z_DATA_ERROR) return fail(data_error("corrupt deflate stream"));
    if (rc == Z_MEM_ERROR) return fail(data_error("out of memory while decompressing"));
    return fail(data_error("unexpected end of gzip stream"));
  }
  return static_cast<std::size_t>(wanted - zs_.avail_out);
}

// ---- TarReader

Result<std::size_t> TarReader::read_full(char* out, std::size_t size) {
  // A single read may return fewer bytes than asked, so this gathers until full; a short count
  // means the decoded data ended.
  std::size_t got = 0;
  while (got < size) {
    TRY_ASSIGN(const std::size_t n, input_.read(out + got, size - got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

Status TarReader::read_block(char* block) {
  TRY_ASSIGN(const std::size_t n, read_full(block, kBlock));
  if (n != kBlock) return fail(data_error("failed to read entire block"));
  return {};
}

Status TarReader::skip_padding() {
  char pad[kBlock];
  // padding_ is at most 511, so it fits the buffer, and 0 reads nothing.
  TRY_ASSIGN(const std::size_t n, read_full(pad, static_cast<std::size_t>(padding_)));
  if (n != padding_) return fail(data_error("failed to read entire block"));
  padding_ = 0;
  return {};
}

Result<std::string> TarReader::read_metadata(std::uint64_t size) {
  if (size > kMetadataLimit) return fail(data_error("archive metadata record is too large"));
  std::string data(static_cast<std::size_t>(size), '\0');
  data_left_ = size;
  // The outer remainder matters for exact multiples: 1000 bytes need 512 - 488 = 24 of padding,
  // while 1024 need 0 rather than 512.
  padding_ = (kBlock - size % kBlock) % kBlock;
  std::size_t got = 0;
  while (got < data.size()) {
    TRY_ASSIGN(const std::size_t n, read_data(data.data() + got, data.size() - got));
    got += n;
  }
  TRY(skip_padding());
  return data;
}

Result<std::size_t> TarReader::read_data(char* out, std::size_t size) {
  if (data_left_ == 0) return 0;
  // Capped at the entry's remaining data, so a caller never reads into the padding or the next
  // header.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, data_left_));
  TRY_ASSIGN(const std::size_t n, input_.read(out, want));
  if (n == 0) return fail(data_error("failed to read entire block"));
  data_left_ -= n;
  return n;
}

Result<std::optional<TarEntry>> TarReader::next() {
  // Whatever the caller left of the entry before.
  char skip[kBlock * 16];
  while (data_left_ > 0) TRY(read_data(skip, sizeof skip));
  TRY(skip_padding());

  // Metadata records come before the entry they describe, so their values outlive a turn of the
  // loop but not this call.
  PaxValues pax;
  std::optional<std::string> long_name;
  for (;;) {
    char block[kBlock];
    TRY_ASSIGN(const std::size_t n, read_full(block, kBlock));
    if (n == 0) return std::optional<TarEntry>();
    if (n != kBlock) return fail(data_error("failed to read entire block"));
    // Only the first zero block is consumed; whatever follows it is left for discard_rest().
    if (all_zero(block)) return std::optional<TarEntry>();
    if (!checksum_matches(block)) return fail(data_error("archive header checksum mismatch"));

    std::int64_t mode = 0;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    if (!parse_number(block + 100, 8, mode) || !parse_number(block + 124, 12, size) || size < 0 ||
        !parse_number(block + 136, 12, mtime))
      return fail(data_error("invalid number in archive header"));
    const char type = block[156];
    const auto stated = static_cast<std::uint64_t>(size);

    // Only these types are absorbed here. Others, a pax global header among them, come out as
    // entries for the caller to judge.
    if (type == 'x' || type == 'L' || type == 'K') {
      TRY_ASSIGN(std::string data, read_metadata(stated));
      if (type == 'x') {
        TRY(apply_pax(data, pax));
      } else if (type == 'L') {
        long_name = std::string(field_text(data.data(), data.size()));
      }
      // 'K', a long link target, matters to no entry this reader accepts.
      continue;
    }

    TarEntry entry;
    entry.type = type;
    entry.mode = static_cast<std::uint32_t>(mode & 07777);
    entry.mtime = pax.mtime.value_or(mtime);
    // A pax size replaces the header's and also decides below how much data belongs to the entry.
    entry.size = pax.size.value_or(stated);
    if (pax.path) {
      entry.path = *pax.path;
    } else if (long_name) {
      entry.path = *long_name;
    } else {
      // POSIX ustar splits a long name into prefix and name; the GNU form keeps other fields
      // where the prefix would be.
      const std::string_view name = field_text(block, 100);
      const std::string_view prefix = field_text(block + 345, 155);
      // The sixth byte must be NUL, which the GNU magic does not have. Prefix "a/b" and name "c"
      // give "a/b/c".
      if (std::memcmp(block + 257, "ustar\0", 6) == 0 && !prefix.empty()) {
        entry.path.assign(prefix);
        entry.path += '/';
      }
      entry.path += name;
    }
    data_left_ = entry.size;
    padding_ = (kBlock - entry.size % kBlock) % kBlock;
    return std::optional<TarEntry>(std::move(entry));
  }
}

// The caller passes its allowance plus one, so a larger surplus shows in the count. A result below
// `limit` means the gzip member was read to its end, its trailer check included.
Result<std::uint64_t> TarReader::discard_rest(std::uint64_t limit) {
  char buffer[8192];
  std::uint64_t count = 0;
  while (count < limit) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - count));
    TRY_ASSIGN(const std::size_t n, input_.read(buffer, want));
    if (n == 0) break;
    count += n;
  }
  return count;
}

}  // namespace brivane::payload
