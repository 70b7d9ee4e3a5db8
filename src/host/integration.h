#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "json/record.h"
#include "platform/registry.h"

namespace brivane {

// Whether the file-manager entries are installed for this account.
struct IntegrationStatus {
  std::string platform;
  bool installed = false;
  std::string summary;
  std::string command_name;
};

constexpr auto json_record(json::Tag<IntegrationStatus>) {
  using S = IntegrationStatus;
  return json::record<S>("IntegrationStatus", json::field("platform", &S::platform),
                         json::field("installed", &S::installed),
                         json::field("summary", &S::summary),
                         json::field("command_name", &S::command_name));
}

// Where the integration keeps its files: "Brivane/zudu/integrations" under the per-user folder.
Result<std::filesystem::path> integrations_dir();
Result<std::filesystem::path> integration_marker_path();

// Writes one file through a temporary sibling that replaces it, its folder made first.
Status write_integration_file(const std::filesystem::path& target, std::string_view bytes);

// The picker script with the program path filled in.
std::string recipe_picker_script(std::string_view program_path);

// The registry the running program uses: a file in the integrations folder on this platform.
platform::FileRegistry system_registry();

Result<IntegrationStatus> integration_status();
// `program_path` is the running program's canonical path as text.
Result<IntegrationStatus> install_integrations(platform::RegistryTool& registry,
                                               std::string_view program_path);
Result<IntegrationStatus> uninstall_integrations(platform::RegistryTool& registry);

// The running program's own canonical path as text.
Result<std::string> current_program_path();

}  // namespace brivane
