// Verifying and installing an engine payload: a tar.gz of about 2,000 files (half random, half
// repetitive text; about 200 MiB compressed) cut into 4 parts, with its manifest. Ours:
// verify_update_file over the manifest and every part, then install_engine_payload. The
// reference: `minisign -Vm` of the same five files, then `tar xzf` of the joined archive. The
// figure that matters is the ratio of the two wall times. Warm: every file in the page cache, as
// right after the download. Cold: the pages of every file both sides read dropped from the cache
// before each pass (untimed), as when an installation resumes from parts downloaded earlier.
#include <sodium.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/base64.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "page_cache.h"
#include "ratio_reporter.h"
#include "updates/engine_installer.h"
#include "updates/update_verification.h"

namespace {

namespace fs = std::filesystem;

// This count includes the worker script: write_archive adds that first and then numbers the data
// files 1 to 1,999. The manifest's file_count is built from the same constant.
constexpr int kFiles = 2000;
// 204,800 bytes is a multiple of both 8 and 512, so the random fill covers the whole buffer and a
// data file needs no tar padding.
constexpr std::size_t kFileSize = 200 << 10;
constexpr int kParts = 4;

std::string bytes_of(const unsigned char* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Builds one 512-byte ustar header. The offsets are fixed by the format, and numbers are stored as
// zero-padded octal text ending in a NUL. The name field holds 100 bytes, so a longer name would
// run into the mode field; the names used here are far shorter.
std::string tar_header(const std::string& name, std::size_t size, unsigned mode) {
  std::string b(512, '\0');
  std::memcpy(&b[0], name.data(), name.size());
  std::snprintf(&b[100], 8, "%07o", mode);
  std::snprintf(&b[108], 8, "%07o", 1000u);
  std::snprintf(&b[116], 8, "%07o", 1000u);
  // Eleven octal digits and the NUL fill the 12-byte field. A data file of 204,800 bytes becomes
  // "00000620000".
  std::snprintf(&b[124], 12, "%011zo", size);
  std::snprintf(&b[136], 12, "%011o", 1700000000u);
  b[156] = '0';
  // The literal is split because "\000" would be read as a single octal escape. Joined, the halves
  // give "ustar", a NUL and the version "00", which are the 8 bytes copied.
  std::memcpy(&b[257],
              "ustar\0"
              "00",
              8);
  // The checksum is defined over the header with its own field read as spaces, so the field is
  // blanked before the sum is taken.
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  // Six digits and a NUL take seven bytes; the eighth keeps its space from the memset above.
  std::snprintf(&b[148], 8, "%06o", sum);
  return b;
}

// Streams a gzip member to a file.
class GzipFile {
 public:
  explicit GzipFile(const fs::path& path) : out_(path, std::ios::binary) {
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
    // wrapper, which `tar xzf` needs.
    deflateInit2(&zs_, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  }
  // Feeds one string through deflate and writes out whatever is produced. A completely filled
  // output buffer means that more may be pending, so the loop ends only when a call leaves room.
  // By then the input is consumed, and the caller's string may go away.
  void write(const std::string& data, int flush = Z_NO_FLUSH) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    do {
      zs_.next_out = buffer_;
      zs_.avail_out = sizeof buffer_;
      deflate(&zs_, flush);
      out_.write(reinterpret_cast<char*>(buffer_), sizeof buffer_ - zs_.avail_out);
    } while (zs_.avail_out == 0);
  }
  // Must be the last call: it drains the compressor, writes the gzip trailer and frees zlib's
  // state. The file itself is flushed and closed when the object is destroyed.
  void finish() {
    write("", Z_FINISH);
    deflateEnd(&zs_);
  }

 private:
  std::ofstream out_;
  z_stream zs_{};
  unsigned char buffer_[1 << 16];
};

struct Fixture {
  // The paths below are derived from one another by their initialisers, so the declaration order
  // of root, payload and manifest matters.
  fs::path root = fs::temp_directory_path() / ("bench-payload-" + brivane::new_uuid_v4());
  fs::path payload = root / "payload";
  fs::path manifest = payload / "engine-manifest.json";
  fs::path joined = root / "engine.tar.gz";
  // The parts come first, in order, and the manifest last. Both benchmarks walk this list.
  std::vector<std::pair<fs::path, brivane::DownloadFile>> files;
  std::string public_key;
  // Counts file contents only, without tar headers or padding.
  std::uint64_t unpacked = 0;
  std::uint64_t compressed = 0;
  int runs = 0;

  // The order is fixed: sign_and_split reads the archive and the unpacked total that write_archive
  // leaves behind.
  Fixture() {
    fs::create_directories(payload);
    write_archive();
    sign_and_split();
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void write_archive() {
    GzipFile gz(joined);
    std::string content(kFileSize, '\0');
    // The seed must not be zero, since the xorshift steps below would then yield only zeros. Being
    // fixed, it gives the same file contents in every run.
    std::uint64_t x = 88172645463325252ull;
    auto add = [&](const std::string& name, const std::string& data, unsigned mode) {
      gz.write(tar_header(name, data.size(), mode));
      gz.write(data);
      // The outer remainder turns a full block of padding into none: the 10-byte script gets 502
      // zeros, a 204,800-byte file gets 0.
      gz.write(std::string((512 - data.size() % 512) % 512, '\0'));
      unpacked += data.size();
    };
    add("brivane-worker", "#!/bin/sh\n", 0755);
    for (int i = 1; i < kFiles; ++i) {
      // Odd numbers give 1,000 files of random bytes, which hardly shrink and so make up nearly
      // all of the compressed size; even numbers give 999 files of text.
      if (i % 2) {
        for (std::size_t k = 0; k + 8 <= content.size(); k += 8) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          std::memcpy(&content[k], &x, 8);
        }
      } else {
        content.clear();
        for (int line = 0; content.size() < kFileSize; ++line)
          content += "layer " + std::to_string(line % 97) + " weight block " + std::to_string(i) +
                     ": the same words again and again\n";
        // Cuts off the overshoot of the last line. It also leaves the buffer at full size, which
        // the random branch relies on in the next turn.
        content.resize(kFileSize);
      }
      add("lib/group" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".bin", content,
          0644);
    }
    // Two zero blocks of 512 bytes mark the end of a tar archive.
    gz.write(std::string(1024, '\0'));
    gz.finish();
  }

  // Produces the text of a Minisign signature file in its prehashed form: the "ED" tag says that
  // the Ed25519 signature covers the 64-byte BLAKE2b digest and not the data itself.
  std::string signature_of(const unsigned char* sk, const unsigned char* key_id,
                           const std::string& data) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
    const std::string trusted = "timestamp:1700000000\tfile:payload";
    // The second signature binds the trusted comment to the first one. It covers the raw signature
    // bytes followed by the comment without its label, so the same string has to be signed here
    // and printed below.
    const std::string global_message = bytes_of(sig, sizeof sig) + trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk);
    return "untrusted comment: signature\n" +
           brivane::base64_encode("ED" + bytes_of(key_id, 8) + bytes_of(sig, sizeof sig)) +
           "\ntrusted comment: " + trusted + "\n" +
           brivane::base64_encode(bytes_of(global, sizeof global)) + "\n";
  }

  // Writes the data with its signature beside it, where the Minisign tool looks by default, and
  // records what verify_update_file is given: size, SHA-256 and the whole signature text in
  // base64.
  void add_file(const fs::path& path, const std::string& data, const unsigned char* sk,
                const unsigned char* key_id) {
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<long>(data.size()));
    const std::string signature = signature_of(sk, key_id, data);
    std::ofstream(path.string() + ".minisig") << signature;
    files.push_back({path,
                     {path.filename().string(), "", data.size(), brivane::sha256_hex(data),
                      brivane::base64_encode(signature)}});
  }

  void sign_and_split() {
    // A result of 1 only means that the library was already initialised, so just negative values
    // stop the program.
    if (sodium_init() < 0) std::abort();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], key_id[8];
    crypto_sign_keypair(pk, sk);
    // The same 8 bytes go into the public key and into each signature, which is how Minisign
    // matches the two.
    randombytes_buf(key_id, sizeof key_id);
    const std::string key_text =
        "untrusted comment: minisign public key\n" +
        brivane::base64_encode("Ed" + bytes_of(key_id, 8) + bytes_of(pk, sizeof pk)) + "\n";
    std::ofstream(root / "key.pub") << key_text;
    public_key = brivane::base64_encode(key_text);

    std::ifstream in(joined, std::ios::binary);
    const std::string archive{std::istreambuf_iterator<char>(in), {}};
    compressed = archive.size();
    // Rounding up lets four parts cover every byte: an archive of 10 bytes would give a step of 3
    // and pieces of 3, 3, 3 and 1.
    const std::size_t step = archive.size() / kParts + 1;
    std::string parts;
    for (int i = 0; i < kParts; ++i) {
      const std::string piece = archive.substr(i * step, step);
      const std::string name = "engine.part" + std::to_string(i + 1);
      add_file(payload / name, piece, sk, key_id);
      parts += std::string(i ? "," : "") + R"({"filename":")" + name + R"(","size":)" +
               std::to_string(piece.size()) + R"(,"sha256":")" + brivane::sha256_hex(piece) +
               R"("})";
    }
    // The manifest can only be written now, because it lists the size and digest of each finished
    // part.
    add_file(manifest,
             R"({"schema_version":1,"format":"tar.gz.parts","backend":"CPU","file_count":)" +
                 std::to_string(kFiles) + R"(,"unpacked_bytes":)" + std::to_string(unpacked) +
                 R"(,"parts":[)" + parts + "]}",
             sk, key_id);
  }

  // A fresh parent folder for one run's engine.
  fs::path next_parent() {
    // The counter is shared by all benchmarks in the process, so no pass reuses another's folder
    // name.
    fs::path parent = root / ("run-" + std::to_string(runs++));
    fs::create_directories(parent);
    return parent;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A fresh parent folder for the pass; cold, the fixture's files dropped from the page cache.
fs::path prepare_pass(bool cold) {
  Fixture& f = fixture();
  const fs::path parent = f.next_parent();
  if (cold) bench::drop_from_page_cache(f.root);
  return parent;
}

void verify_and_install(benchmark::State& state, bool cold) {
  Fixture& f = fixture();
  brivane::InstallEnvironment env = brivane::InstallEnvironment::system();
  // What the installer prints goes to the null device, so the speed of a terminal does not enter
  // the timing.
  env.out = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path parent = prepare_pass(cold);
    state.ResumeTiming();
    for (const auto& [path, file] : f.files) {
      if (!brivane::verify_update_file(path, file, f.public_key)) state.SkipWithError("verify");
    }
    auto installed = brivane::install_engine_payload(f.manifest, f.payload, parent / "engine", env);
    if (!installed) state.SkipWithError(installed.error().text().c_str());
    state.PauseTiming();
    // Each pass unpacks about 400 MB, so the tree is removed, untimed, before the next one.
    fs::remove_all(parent);
    state.ResumeTiming();
  }
  std::fclose(env.out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.compressed));
}

// The reference: the Minisign tool on each of the five files, then tar on the joined archive.
void minisign_and_tar_reference(benchmark::State& state, bool cold) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path parent = prepare_pass(cold);
    state.ResumeTiming();
    for (const auto& entry : f.files) {
      // Without a signature option, minisign reads the .minisig file next to the data. The quotes
      // keep a temporary path with spaces in one argument.
      const std::string command = "minisign -Vq -p '" + (f.root / "key.pub").string() + "' -m '" +
                                  entry.first.string() + "'";
      if (std::system(command.c_str()) != 0) state.SkipWithError("minisign");
    }
    const std::string untar = "tar xzf '" + f.joined.string() + "' -C '" + parent.string() + "'";
    if (std::system(untar.c_str()) != 0) state.SkipWithError("tar");
    state.PauseTiming();
    fs::remove_all(parent);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.compressed));
}

void BM_VerifyAndInstall(benchmark::State& state) {
  verify_and_install(state, false);
}
void BM_MinisignAndTarReference(benchmark::State& state) {
  minisign_and_tar_reference(state, false);
}
void BM_VerifyAndInstallCold(benchmark::State& state) {
  verify_and_install(state, true);
}
void BM_MinisignAndTarReferenceCold(benchmark::State& state) {
  minisign_and_tar_reference(state, true);
}

// Real time is needed because the reference works in child processes, whose CPU time is not
// charged to this one.
BENCHMARK(BM_MinisignAndTarReference)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_VerifyAndInstall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MinisignAndTarReferenceCold)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_VerifyAndInstallCold)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void print_archive(const bench::RatioReporter&) {
  const Fixture& f = fixture();
  std::printf("\narchive: %llu bytes compressed, %llu unpacked, %d files, %d parts\n",
              static_cast<unsigned long long>(f.compressed),
              static_cast<unsigned long long>(f.unpacked), kFiles, kParts);
}

}  // namespace

int main(int argc, char** argv) {
  // Builds the archive and signatures up front, so that no benchmark pays for them.
  fixture();
  bench::run_with_ratios(&argc, argv,
                         {{"BM_VerifyAndInstall", "BM_MinisignAndTarReference"},
                          {"BM_VerifyAndInstallCold", "BM_MinisignAndTarReferenceCold"}},
                         print_archive);
}
