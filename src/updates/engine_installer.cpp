#include "updates/engine_installer.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/sha256.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/file_lock.h"
#include "platform/file_status.h"
#include "platform/file_streams.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace brivane {

namespace fs = std::filesystem;
using payload::OpenPart;

namespace {

constexpr std::uint64_t kSpaceMargin = std::uint64_t{16} << 20;
constexpr std::size_t kHashBuffer = std::size_t{1} << 20;
constexpr std::size_t kWriteBuffer = std::size_t{1} << 18;
constexpr std::uint64_t kTrailingAllowed = std::uint64_t{1} << 20;

constexpr std::string_view kBadEntry = "unsafe, duplicate, or non-file engine archive entry";
constexpr std::string_view kExceeds = "engine archive exceeds its manifest";
constexpr std::string_view kIncomplete = "engine archive is incomplete";

AppError refusal(std::string_view text) {
  return AppError::io(std::string(text));
}

// "<what> `<path>`: <the system's text>", so that a full disk says so.
AppError failure_at(std::string_view what, const fs::path& path, int err) {
  return AppError::io(std::string(what) + " `" + path.string() +
                      "`: " + AppError::io_errno(err).text());
}

// A failed step of writing one unpacked file: "failed to unpack `<path>`: " and what the system
// said, so that a full disk says so.
Status unpacking(const fs::path& dest, Status step) {
  if (step) return {};
  return fail(AppError::io("failed to unpack `" + dest.string() + "`: " + step.error().text()));
}

// The plain names of a path that is_safe_relative_path accepted: "." and empty pieces dropped.
std::vector<std::string_view> plain_components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The text that two entries naming the same file share: plain components, lower-cased.
std::string duplicate_key(std::string_view path) {
  std::string key;
  for (std::string_view name : plain_components(path)) {
    if (!key.empty()) key += '/';
    key += name;
  }
  return unicode_lower(key);
}

bool lies_within(const fs::path& inner, const fs::path& root) {
  auto [r, i] = std::mismatch(root.begin(), root.end(), inner.begin(), inner.end());
  return r == root.end();
}

// Verifies one part by its exact length and digest and hands it back open at its start.
Result<OpenPart> open_verified_part(const fs::path& payload_dir, const payload::Part& part) {
  OpenPart open;
  open.filename = part.filename;
  open.size = part.size;
  open.sha256 = part.sha256;
  TRY_ASSIGN(platform::FileReader file,
             platform::FileReader::open(payload_dir / part.filename, {.sequential = true}));
  TRY_ASSIGN(const platform::FileStatus status, file.status());
  if (status.size != part.size) return fail(refusal("incomplete payload: " + part.filename));
  Sha256 sha;
  std::vector<char> buffer(kHashBuffer);
  for (;;) {
    TRY_ASSIGN(const std::size_t n, file.read(buffer));
    if (n == 0) break;
    sha.update(buffer.data(), n);
  }
  if (digest_hex(finish_sha256(std::move(sha))) != part.sha256)
    return fail(refusal("payload checksum mismatch: " + part.filename));
  TRY(file.rewind());
  open.file = std::move(file);
  return open;
}

// Writes one accepted entry's data below the staging folder (`root`, resolved).
Status unpack_entry(payload::TarReader& tar, const payload::TarEntry& entry,
                    const fs::path& staging, const fs::path& root, std::vector<char>& buffer) {
  fs::path dest = staging;
  const auto components = plain_components(entry.path);
  for (std::string_view name : components) {
    if (name == "..") return fail(refusal("engine archive escaped its destination"));
    dest /= name;
  }
  if (components.empty()) return fail(refusal("engine archive escaped its destination"));

  const fs::path parent = dest.parent_path();
  if (auto made = platform::create_dirs(parent); !made)
    return fail(AppError::io("failed to create `" + parent.string() +
                             "`: " + platform::system_reason(made.error())));
  auto resolved = platform::canonical_path(parent);
  if (!resolved || !lies_within(*resolved, root))
    return fail(refusal("trying to unpack outside of destination path: " + root.string()));

  if (platform::entry_exists(dest)) TRY(unpacking(dest, platform::remove_file(dest)));
  // Executable entries stay executable (the worker must start); an entry without owner-write
  // is read-only for everyone. Never a set-id or sticky bit; the umask applies.
  unsigned mode = (entry.mode & 0111) ? 0755 : 0644;
  if (!(entry.mode & 0200)) mode &= ~0222u;
  auto file = platform::NewFile::create(dest, mode);
  if (!file) return unpacking(dest, std::unexpected(file.error()));
  for (;;) {
    // A read that fails is the archive's fault and says so itself.
    TRY_ASSIGN(const std::size_t n, tar.read_data(buffer.data(), buffer.size()));
    if (n == 0) break;
    TRY(unpacking(dest, file->write(std::string_view(buffer.data(), n))));
  }
  TRY(unpacking(dest, file->set_modified(entry.mtime == 0 ? 1 : entry.mtime)));
  // Not flushed one by one: the swap is what makes the new engine count, and a crash before it
  // leaves only a staging folder that the next start removes.
  return unpacking(dest, file->close());
}

bool is_folder_no_follow(const fs::path& path) {
  auto status = platform::link_status(path);
  return status && status->kind == platform::FileKind::folder;
}

// Whether `name` is `prefix` followed by a process identifier in decimal without leading zeros.
bool is_leftover_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  if (name.empty() || name.size() > 9 || name.front() == '0') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_worker_at_root(const fs::path& staging) {
  return platform::regular_file_exists(staging / "brivane-worker.exe") ||
         platform::regular_file_exists(staging / "brivane-worker");
}

Status swap_into_place(const fs::path& staging, const fs::path& engine_dir, const fs::path& backup,
                       const InstallEnvironment& env) {
  if (platform::entry_exists(engine_dir)) TRY(env.rename(engine_dir, backup));
  auto moved = env.rename(staging, engine_dir);
  if (moved) {
    if (platform::entry_exists(backup)) TRY(platform::remove_tree(backup));
    return {};
  }
  if (platform::entry_exists(backup)) TRY(env.rename(backup, engine_dir));
  return moved;
}

// The staging and backup folders in `parent`: real folders only, never a link that leads
// elsewhere under such a name.
struct Leftovers {
  std::vector<fs::path> staging;
  std::vector<fs::path> backups;
  bool empty() const { return staging.empty() && backups.empty(); }
};

Result<Leftovers> find_leftovers(const fs::path& parent) {
  Leftovers found;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool staging = is_leftover_name(name, kStagingPrefix);
    if (!staging && !is_leftover_name(name, kBackupPrefix)) continue;
    if (!is_folder_no_follow(it->path())) continue;
    (staging ? found.staging : found.backups).push_back(it->path());
  }
  if (ec == std::errc::no_such_file_or_directory) return found;
  if (ec) return fail(failure_at("failed to read", parent, ec.value()));
  return found;
}

// Puts right what ended installations left, while this process holds the installation lock:
// no installation runs, so every leftover is stale whatever process identifier it carries.
Status recover_leftovers(const fs::path& parent, Leftovers leftovers) {
  // Killed between the swap's two renames: the old engine waits in its backup folder. With
  // more than one backup there is no telling which engine was the last, so none is removed.
  // A backup that cannot be put back stays for the next try.
  const fs::path engine = parent / "engine";
  Status result;
  if (!platform::entry_exists(engine)) {
    if (leftovers.backups.size() == 1)
      result = platform::rename_file(leftovers.backups.front(), engine);
    leftovers.backups.clear();
  }
  for (const auto& folders : {leftovers.staging, leftovers.backups}) {
    for (const fs::path& folder : folders) {
      Status removed = platform::remove_tree(folder);
      if (!removed && result) result = std::move(removed);
    }
  }
  return result;
}

// Held by an installation into `parent` for its whole run; empty when another holds it.
Result<std::optional<platform::FileLock>> take_install_lock(const fs::path& parent) {
  return platform::FileLock::try_lock(parent / kInstallLockName);
}

}  // namespace

Status recover_interrupted_installations(const fs::path& parent) {
  TRY_ASSIGN(Leftovers leftovers, find_leftovers(parent));
  // The lock file is made only where there is something to put right.
  if (leftovers.empty()) return {};
  TRY_ASSIGN(std::optional<platform::FileLock> lock, take_install_lock(parent));
  // An installation runs: its folders are in use, not left over.
  if (!lock) return {};
  // Looked at again under the lock: an installation that ended meanwhile may have cleared up.
  TRY_ASSIGN(leftovers, find_leftovers(parent));
  return recover_leftovers(parent, std::move(leftovers));
}

InstallEnvironment InstallEnvironment::system() {
  InstallEnvironment env;
  env.free_space = [](const fs::path& path) { return platform::free_space(path); };
  env.rename = [](const fs::path& from, const fs::path& to) {
    return platform::rename_file(from, to);
  };
  return env;
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty()) return false;
  // A NUL would end the name early at the file system: what is created would not be what was
  // checked.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (path.front() == '/') return false;
  const std::string_view first = path.substr(0, path.find('/'));
  if (first == ".") return false;
  const auto names = plain_components(path);
  return std::none_of(names.begin(), names.end(), [](std::string_view n) { return n == ".."; });
}

Status extract_engine_archive(std::vector<OpenPart>& parts, std::uint64_t file_count,
                              std::uint64_t unpacked_bytes, const fs::path& staging,
                              const fs::path& engine_dir, const fs::path& backup,
                              const InstallEnvironment& env) {
  TRY_ASSIGN(const fs::path root, platform::canonical_path(staging));
  payload::PartStream stream(parts);
  payload::GzipReader gzip(stream);
  payload::TarReader tar(gzip);
  std::vector<char> buffer(kWriteBuffer);
  std::set<std::string> seen;
  std::uint64_t total = 0;
  std::uint64_t count = 0;
  for (;;) {
    TRY_ASSIGN(const std::optional<payload::TarEntry> entry, tar.next());
    if (!entry) break;
    if (!is_valid_utf8(entry->path))
      return fail(
          refusal("only Unicode paths are supported on Windows: " + utf8_lossy(entry->path)));
    if (!is_safe_relative_path(entry->path)) return fail(refusal(kBadEntry));
    if (entry->type != '0' && entry->type != '\0') return fail(refusal(kBadEntry));
    if (!seen.insert(duplicate_key(entry->path)).second) return fail(refusal(kBadEntry));
    if (entry->size > ~std::uint64_t{0} - total) return fail(refusal("engine size overflow"));
    total += entry->size;
    if (total > unpacked_bytes) return fail(refusal(kExceeds));
    if (++count > file_count) return fail(refusal(kExceeds));
    TRY(unpack_entry(tar, *entry, staging, root, buffer));
    if (env.after_entry) env.after_entry();
  }
  TRY_ASSIGN(const std::uint64_t trailing, tar.discard_rest(kTrailingAllowed + 1));
  if (trailing > kTrailingAllowed) return fail(refusal("excess trailing engine archive data"));
  // Whatever the decoder did not need is read for the digests alone, so that every part is
  // proven unchanged before anything is swapped in.
  TRY(stream.finish());
  if (count != file_count || total != unpacked_bytes) return fail(refusal(kIncomplete));
  if (!has_worker_at_root(staging)) return fail(refusal(kIncomplete));
  return swap_into_place(staging, engine_dir, backup, env);
}

Status install_engine_payload(const fs::path& manifest_path, const fs::path& payload_dir,
                              const fs::path& engine_dir, const InstallEnvironment& env) {
  TRY_ASSIGN(const std::string text, platform::read_file(manifest_path));
  auto parsed = payload::parse_engine_manifest(text);
  if (!parsed) return fail(AppError::io(parsed.error().text()));
  const payload::Manifest& manifest = *parsed;
  if (!payload::manifest_is_supported(manifest)) return fail(refusal(payload::kInvalidManifest));

  // "engine" alone lies in the current folder; a root or an empty path has no parent. A
  // trailing separator names the same folder.
  fs::path target = engine_dir;
  while (target.has_relative_path() && !target.has_filename()) target = target.parent_path();
  if (!target.has_relative_path()) return fail(refusal("missing engine parent"));
  if (target.filename() != "engine")
    return fail(refusal("engine destination must be an engine directory"));
  // Absolute, so that every path an error names is the full one.
  std::error_code ec;
  const fs::path parent = fs::absolute(target, ec).parent_path();
  if (ec) return fail(AppError::io_errno(ec.value()));
  TRY_ASSIGN(const std::uint64_t free_bytes, env.free_space(parent));
  if (free_bytes < manifest.unpacked_bytes + kSpaceMargin)
    return fail(refusal("not enough free space to install the inference engine"));

  std::vector<OpenPart> parts;
  std::vector<std::string_view> names;
  for (const payload::Part& part : manifest.parts) {
    const bool acceptable = is_safe_relative_path(part.filename) &&
                            plain_components(part.filename).size() == 1 &&
                            std::find(names.begin(), names.end(), part.filename) == names.end() &&
                            payload::part_size_and_digest_are_valid(part);
    if (!acceptable) return fail(refusal(payload::kInvalidPart));
    names.push_back(part.filename);
    std::fprintf(env.out, "Verifying %s\n", part.filename.c_str());
    std::fflush(env.out);
    TRY_ASSIGN(OpenPart open, open_verified_part(payload_dir, part));
    parts.push_back(std::move(open));
  }
  if (env.after_verification) env.after_verification();

  // One installation into this folder at a time, holding the lock until it ends, however it
  // ends: what lies here under the leftover names while nobody holds it was left by an
  // installation that ended in the middle, whatever process identifier its name carries.
  TRY_ASSIGN(std::optional<platform::FileLock> lock, take_install_lock(parent));
  if (!lock) return fail(refusal("another engine installation is running"));
  // What a killed installation left is put right first; what cannot be is left for the next
  // start, and this installation goes on without it.
  if (auto leftovers = find_leftovers(parent); leftovers)
    (void)recover_leftovers(parent, std::move(*leftovers));
  const std::string pid = std::to_string(platform::current_process_id());
  const fs::path staging = parent / (std::string(kStagingPrefix) + pid);
  const fs::path backup = parent / (std::string(kBackupPrefix) + pid);
  if (platform::entry_exists(staging))
    return fail(refusal("a previous engine installation requires recovery"));
  TRY(platform::create_folder(staging, 0755));

  auto result = extract_engine_archive(parts, manifest.file_count, manifest.unpacked_bytes, staging,
                                       parent / "engine", backup, env);
  if (platform::entry_exists(staging)) (void)platform::remove_tree(staging);
  return result;
}

}  // namespace brivane
