#pragma once

// Fixtures for the update and engine payload tests: Minisign keys and signatures, a small writer
// of tar archives (raw blocks of any type, pax and GNU records) and gzip members.

#include <sodium.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/app_error.h"
#include "base/base64.h"
#include "support/temp_folders.h"

namespace brivane {
// Failures show the error's variant and text instead of its bytes.
inline void PrintTo(const AppError& error, std::ostream* os) {
  *os << app_error_debug(error);
}
}  // namespace brivane

namespace brivane::testing {

// The error of a failed call; a call that succeeded gives a text that no expectation names.
template <class T>
AppError error_of(const Result<T>& result) {
  return result ? AppError::config("(the call succeeded)") : result.error();
}

inline std::string bytes_of(const unsigned char* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// A Minisign key pair made with libsodium; its texts are built the way the tool writes them.
struct TestKey {
  unsigned char key_id[8];
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  TestKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    randombytes_buf(key_id, sizeof key_id);
  }

  std::string public_key_text() const {
    return "untrusted comment: minisign public key\n" +
           base64_encode("Ed" + bytes_of(key_id, 8) + bytes_of(pk, sizeof pk)) + "\n";
  }
  // The field as the build carries it: the text, base64-encoded once more.
  std::string public_key() const { return base64_encode(public_key_text()); }

  std::string signature_text(const std::string& content, bool legacy = false,
                             const std::string& trusted = "timestamp:1700000000\tfile:update",
                             std::string_view algorithm = "") const {
    unsigned char sig[crypto_sign_BYTES];
    if (legacy) {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(content.data()),
                           content.size(), sk);
    } else {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest,
                         reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                         nullptr, 0);
      crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
    }
    const std::string global_message = bytes_of(sig, sizeof sig) + trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk);
    const std::string alg(algorithm.empty() ? (legacy ? "Ed" : "ED") : algorithm);
    return "untrusted comment: signature from minisign secret key\n" +
           base64_encode(alg + bytes_of(key_id, 8) + bytes_of(sig, sizeof sig)) +
           "\ntrusted comment: " + trusted + "\n" + base64_encode(bytes_of(global, sizeof global)) +
           "\n";
  }
  std::string signature(const std::string& content) const {
    return base64_encode(signature_text(content));
  }
};

// One tar header block as a writer would produce it; the fields are public so that a test can
// bend any of them before the block is written.
struct TarHeader {
  std::string name;
  char type = '0';
  std::uint32_t mode = 0644;
  std::uint64_t size = 0;
  std::int64_t mtime = 1700000000;
  std::string linkname;
  std::string prefix;
  // POSIX ustar; the GNU writer's form is "ustar  \0".
  std::string magic = std::string(
      "ustar\0"
      "00",
      8);
  bool good_checksum = true;

  std::string block() const {
    std::string b(512, '\0');
    std::memcpy(&b[0], name.data(), std::min<std::size_t>(name.size(), 100));
    octal(b, 100, 8, mode);
    octal(b, 108, 8, 1000);
    octal(b, 116, 8, 1000);
    octal(b, 124, 12, size);
    octal(b, 136, 12, static_cast<std::uint64_t>(mtime));
    b[156] = type;
    std::memcpy(&b[157], linkname.data(), std::min<std::size_t>(linkname.size(), 100));
    std::memcpy(&b[257], magic.data(), std::min<std::size_t>(magic.size(), 8));
    std::memcpy(&b[345], prefix.data(), std::min<std::size_t>(prefix.size(), 155));
    std::memset(&b[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : b) sum += c;
    if (!good_checksum) sum += 1;
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum);
    std::memcpy(&b[148], field, 7);
    return b;
  }

 private:
  static void octal(std::string& b, std::size_t at, std::size_t width, std::uint64_t value) {
    std::string digits(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0 && value;) {
      digits[i] = static_cast<char>('0' + (value & 7));
      value >>= 3;
    }
    std::memcpy(&b[at], digits.data(), digits.size());
  }
};

// Builds an archive block by block.
class TarWriter {
 public:
  TarWriter& header(const TarHeader& h) {
    bytes_ += h.block();
    return *this;
  }
  TarWriter& data(std::string_view content) {
    bytes_ += content;
    bytes_.append((512 - content.size() % 512) % 512, '\0');
    return *this;
  }
  TarWriter& file(const std::string& name, std::string_view content, std::uint32_t mode = 0644,
                  std::int64_t mtime = 1700000000) {
    TarHeader h;
    h.name = name;
    h.mode = mode;
    h.size = content.size();
    h.mtime = mtime;
    return header(h).data(content);
  }
  // An entry without data: a folder, a link, a device.
  TarWriter& special(const std::string& name, char type, const std::string& link = "") {
    TarHeader h;
    h.name = name;
    h.type = type;
    h.linkname = link;
    return header(h);
  }
  // A pax record set ('x' for the next entry, 'g' global) from "key=value" texts.
  TarWriter& pax(char type, const std::vector<std::string>& records) {
    std::string body;
    for (const auto& r : records) {
      // The length counts its own digits.
      std::size_t length = r.size() + 3;
      while (std::to_string(length).size() + r.size() + 2 != length) ++length;
      body += std::to_string(length) + " " + r + "\n";
    }
    TarHeader h;
    h.name = "PaxHeaders/entry";
    h.type = type;
    h.size = body.size();
    return header(h).data(body);
  }
  // A GNU long name ('L') or long link ('K') record for the next entry.
  TarWriter& gnu_long(char type, const std::string& text) {
    TarHeader h;
    h.name = "././@LongLink";
    h.type = type;
    h.size = text.size() + 1;
    h.magic = std::string("ustar  \0", 8);
    return header(h).data(text + std::string(1, '\0'));
  }
  // The two zero blocks that end an archive.
  TarWriter& end() {
    bytes_.append(1024, '\0');
    return *this;
  }
  TarWriter& raw(std::string_view bytes) {
    bytes_ += bytes;
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// One gzip member; level 0 stores the data, so equal-length inputs give equal-length members.
inline std::string gzip(std::string_view data, int level = 6) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace brivane::testing
