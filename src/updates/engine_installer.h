#pragma once

// Installs an engine payload as an engine folder: the manifest and every part are checked
// first, the archive is unpacked into a staging folder beside the engine folder and tested
// against the manifest, and only then swapped into place. A refusal leaves the old engine as it
// was and no staging folder behind.
//
// Every failure is an Io error: the installer's own refusals carry a fixed lower-case text,
// failures of the system, the decoder and the tar reader their own.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "updates/engine_archive.h"
#include "updates/engine_manifest.h"

namespace brivane {

// What the installer asks of the system, replaceable so that tests can inject a full volume or
// a failing rename. The defaults are the platform's.
struct InstallEnvironment {
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_space;
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Where the "Verifying <name>" lines go.
  std::FILE* out = stdout;
  // Runs once every part has been verified, before anything on disk changes.
  std::function<void()> after_verification;
  // Runs after each archive entry has been unpacked into the staging folder.
  std::function<void()> after_entry;

  static InstallEnvironment system();
};

// The folders beside the engine folder while an installation runs, each name followed by the
// installing process's identifier.
inline constexpr std::string_view kStagingPrefix = "engine.installing-";
inline constexpr std::string_view kBackupPrefix = "engine.previous-";
// The file beside the engine folder that an installation holds locked for its whole run. It
// stays when the installation ends: removing it could let two installations hold locks on two
// different files of one name.
inline constexpr std::string_view kInstallLockName = "engine.lock";

// Puts right what installations into `parent`'s engine folder left when their process ended in
// the middle. While an installation holds the lock nothing is touched; otherwise every staging
// and backup folder is stale, whatever process identifier its name carries: when `engine` is
// missing and exactly one backup folder exists, it becomes `engine` again; then the staging
// and backup folders are removed. Only real folders count: a link under such a name is left
// alone, as is everything it leads to. A missing `parent` is no error; the first failure is
// returned after everything else was done.
Status recover_interrupted_installations(const std::filesystem::path& parent);

// Not empty, every component a plain name (no root, no "..", no "." first; both separators
// split), and no backslash, colon or NUL anywhere. Only the text is looked at.
bool is_safe_relative_path(std::string_view path);

Status install_engine_payload(const std::filesystem::path& manifest,
                              const std::filesystem::path& payload_dir,
                              const std::filesystem::path& engine_dir,
                              const InstallEnvironment& env = InstallEnvironment::system());

// Unpacks the joined open parts into `staging` (which exists and is empty), tests the result
// against the manifest's counts, then swaps it in for `engine_dir` through `backup`.
Status extract_engine_archive(std::vector<payload::OpenPart>& parts, std::uint64_t file_count,
                              std::uint64_t unpacked_bytes, const std::filesystem::path& staging,
                              const std::filesystem::path& engine_dir,
                              const std::filesystem::path& backup,
                              const InstallEnvironment& env = InstallEnvironment::system());

}  // namespace brivane
