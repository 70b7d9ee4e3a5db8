#include "updates/release_contract.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "base/text.h"
#include "updates/semver.h"
#include "updates/update_file_download.h"

namespace brivane {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

bool compatible(const UpdateBuildIdentity& identity, std::string_view channel,
                const SemVer& version, const ReleaseContract& c) {
  if (channel != "beta" && channel != "stable") return false;
  if (c.channel != channel) return false;
  if (channel == "stable" && !version.pre_release.empty()) return false;
  if (c.backend != identity.backend || c.kind != identity.kind) return false;
  if (c.protocol != 1 || c.engine_id.empty()) return false;
  if (c.size == 0 || c.size > kMaxPackageSize) return false;
  if (c.unpacked_size == 0) return false;
  return c.sha256.size() == 64;
}

bool identity_sound(const ReleaseContract& c) {
  // The length was a compatibility matter; here the digits must be lower-case hexadecimal,
  // since the file check compares that form and upper case would fail every download.
  return is_valid_engine_id(c.engine_id) && is_lower_hex_digest(c.sha256) &&
         c.unpacked_size <= kMaxUnpackedSize;
}

// A file name as a Windows volume compares it: letter case ignored, trailing dots and blanks
// dropped.
std::string stored_name_key(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return unicode_lower(name);
}

// Whether every file of the engine package lands on a name of its own in the updates folder:
// not the application package's, not another file's, and not the partial file of either.
bool engine_names_distinct(const EngineUpdate& engine) {
  std::set<std::string> taken;
  auto claim = [&taken](std::string_view name) {
    std::string partial(name);
    partial += kUpdatePartialSuffix;
    return taken.insert(stored_name_key(name)).second &&
           taken.insert(stored_name_key(partial)).second;
  };
  if (!claim(kApplicationPackageName) || !claim(engine.manifest.name)) return false;
  return std::all_of(engine.parts.begin(), engine.parts.end(),
                     [&claim](const DownloadFile& part) { return claim(part.name); });
}

// Whether every file of the engine package has a name that the download may use, so that a
// release it would refuse half-way (after completing other files) is never offered.
bool engine_names_safe(const EngineUpdate& engine, std::size_t name_limit) {
  auto safe = [name_limit](const DownloadFile& file) {
    return is_safe_update_filename(file.name, name_limit);
  };
  return safe(engine.manifest) && std::all_of(engine.parts.begin(), engine.parts.end(), safe);
}

bool engine_package_sound(const EngineUpdate& engine) {
  if (engine.parts.size() > kMaxEngineParts) return false;
  if (!engine_names_distinct(engine)) return false;
  if (engine.manifest.size > kMaxEngineManifestSize) return false;
  if (!is_lower_hex_digest(engine.manifest.sha256)) return false;
  return std::all_of(engine.parts.begin(), engine.parts.end(), [](const DownloadFile& part) {
    return part.size != 0 && part.size <= kMaxEnginePartSize && is_lower_hex_digest(part.sha256);
  });
}

}  // namespace

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<ReleaseContract> read_release_contract(const nlohmann::json& value) {
  return json::from_value<ReleaseContract>(value);
}

Status validate_release_contract(const UpdateBuildIdentity& identity, std::string_view channel,
                                 std::string_view version, const ReleaseContract& contract,
                                 std::size_t name_limit) {
  auto parsed = parse_semver(version);
  if (!parsed) return fail(validation_error(parsed.error()));
  if (!compatible(identity, channel, *parsed, contract))
    return fail(validation_error(kReleaseIncompatible));
  if (!identity_sound(contract)) return fail(validation_error(kReleaseIdentityInvalid));
  if (contract.engine && !engine_names_safe(*contract.engine, name_limit))
    return fail(validation_error(kUnsafeUpdateFilename));
  if (contract.engine && !engine_package_sound(*contract.engine))
    return fail(validation_error(kEnginePackageInvalid));
  const bool runs_with_ours = contract.engine_id == identity.engine_id;
  const bool brings_its_own = contract.engine && contract.engine->id == contract.engine_id;
  if (!runs_with_ours && !brings_its_own) return fail(validation_error(kReleaseNeedsEngine));
  return {};
}

const EngineUpdate* engine_package_needed(const UpdateBuildIdentity& identity,
                                          const ReleaseContract& contract) {
  if (!contract.engine) return nullptr;
  const EngineUpdate& engine = *contract.engine;
  if (engine.id != contract.engine_id || engine.id == identity.engine_id) return nullptr;
  return &engine;
}

std::uint64_t update_download_size(const UpdateBuildIdentity& identity,
                                   const ReleaseContract& contract) {
  std::uint64_t total = contract.size;
  if (const EngineUpdate* engine = engine_package_needed(identity, contract)) {
    total = saturating_add(total, engine->manifest.size);
    for (const auto& part : engine->parts) total = saturating_add(total, part.size);
  }
  return total;
}

}  // namespace brivane
