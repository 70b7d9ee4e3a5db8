/*
 * Keeps a small JSON record of an engine switch that awaits confirmation and settles it at a later
 * start. Writing saves the marker's old bytes and the awaited version; settling reads them back,
 * restores the marker when the running version differs, and then drops the record. The functions
 * share no state in memory, only the files in data_dir.
 */
#include "updates/pending_activation.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/files.h"

namespace brivane {

namespace fs = std::filesystem;

namespace {

fs::path record_path(const fs::path& data_dir) {
  return data_dir / kPendingActivationRecord;
}

Status remove_if_present(const fs::path& path) {
  return platform::remove_file_if_present(path);
}

}  // namespace

Status write_pending_activation(const fs::path& data_dir, const PendingActivation& record) {
  // The previous bytes may be anything; base64 keeps them exact inside the JSON text.
  const nlohmann::json value = {
      {"previous",
       record.previous ? nlohmann::json(base64_encode(*record.previous)) : nlohmann::json(nullptr)},
      {"version", record.version}};
  return platform::replace_file(record_path(data_dir), json::dump(value));
}

Result<std::optional<PendingActivation>> read_pending_activation(const fs::path& data_dir) {
  const fs::path path = record_path(data_dir);
  // Absence is a success holding an empty optional, which keeps it apart from a record that fails
  // to read.
  if (!platform::path_exists(path)) return std::optional<PendingActivation>{};
  TRY_ASSIGN(const std::string text, platform::read_file(path));
  TRY_ASSIGN(const nlohmann::json value, json::parse(text));
  const auto invalid = [] {
    return fail(AppError::json("the pending engine activation record is not valid"));
  };
  if (!value.is_object()) return invalid();
  const auto version = value.find("version");
  const auto previous = value.find("previous");
  if (version == value.end() || !version->is_string() || previous == value.end() ||
      !(previous->is_null() || previous->is_string()))
    return invalid();
  PendingActivation record;
  record.version = version->get<std::string>();
  if (previous->is_string()) {
    TRY_ASSIGN(record.previous, base64_decode(previous->get<std::string>()));
  }
  return std::optional<PendingActivation>(std::move(record));
}

Status drop_pending_activation(const fs::path& data_dir) {
  return remove_if_present(record_path(data_dir));
}

Status settle_pending_activation(const fs::path& data_dir, std::string_view running_version) {
  auto record = read_pending_activation(data_dir);
  // The caller gets the read error; a failure to drop the bad record is ignored so that it cannot
  // replace that error.
  if (!record) {
    (void)drop_pending_activation(data_dir);
    return fail(std::move(record.error()));
  }
  if (!*record) return {};
  const PendingActivation& pending = **record;
  // The texts are compared exactly: a record for 2.1.0 met by a running 2.0.0 undoes the switch.
  if (pending.version != running_version) {
    const fs::path marker = data_dir / kActiveEngineMarker;
    if (pending.previous) {
      // The marker is put back before the record is dropped: if the process ends in between, the
      // next start still finds the record and can repeat the same write.
      TRY(platform::replace_file(marker, *pending.previous));
    } else {
      TRY(remove_if_present(marker));
    }
  }
  return drop_pending_activation(data_dir);
}

}  // namespace brivane
