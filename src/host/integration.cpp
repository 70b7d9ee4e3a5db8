/*
 * Adds the Brivane submenu to the file manager's context menu and takes it away again.
 * registry_writes lists the registry entries, and the install passes each to the registry tool as
 * a reg-style argument list. An install writes the picker script, then the entries, then a marker
 * file; integration_status judges by that marker alone. An uninstall deletes the keys first and
 * then the whole integrations folder, marker included.
 */
#include "host/integration.h"

#include <vector>

#include "host/app_paths.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/path_text.h"

namespace brivane {

namespace {

// Each name here has to match a key built by verb_key: verb_key("Quick") ends in
// BrivaneZudu.Quick. A new verb needs an entry here, in registry_writes and in the key list of
// uninstall_integrations.
constexpr char kSubCommands[] =
    "BrivaneZudu.Active;BrivaneZudu.Quick;BrivaneZudu.Best;BrivaneZudu.Picker";
constexpr char kFilesKey[] = "HKCU\\Software\\Classes\\*\\shell\\BrivaneZudu";
constexpr char kFoldersKey[] = "HKCU\\Software\\Classes\\Directory\\shell\\BrivaneZudu";

std::string verb_key(std::string_view verb) {
  return "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\CommandStore\\shell"
         "\\BrivaneZudu." +
         std::string(verb);
}

std::string applies_to() {
  static const char* const kExtensions[] = {
      ".png",  ".jpg", ".jpeg", ".webp", ".bmp", ".tif",  ".tiff", ".dng", ".mp4", ".mov",
      ".m4v",  ".avi", ".mkv",  ".webm", ".mpg", ".mpeg", ".mpe",  ".vob", ".ts",  ".mts",
      ".m2ts", ".wmv", ".asf",  ".flv",  ".f4v", ".3gp",  ".3g2",  ".ogv", ".divx"};
  std::string out;
  for (const char* ext : kExtensions) {
    // The separator goes before every term but the first, giving System.FileExtension:=.png OR
    // System.FileExtension:=.jpg and so on.
    if (!out.empty()) out += " OR ";
    out += "System.FileExtension:=";
    out += ext;
  }
  return out;
}

struct RegistryWrite {
  std::string key;
  std::optional<std::string> value;  // none: the key's default value
  std::string data;
};

std::vector<RegistryWrite> registry_writes(std::string_view program, std::string_view script) {
  // The quotes keep a program path with spaces in one piece, both in the icon reference and at the
  // head of a command.
  const std::string quoted = "\"" + std::string(program) + "\"";
  const std::string icon = quoted + ",0";
  // AppliesTo limits the files entry to the listed extensions; the folders entry has no such
  // filter.
  std::vector<RegistryWrite> w = {
      {kFilesKey, "MUIVerb", "Enhance with Brivane"},
      {kFilesKey, "Icon", icon},
      {kFilesKey, "SubCommands", kSubCommands},
      {kFoldersKey, "MUIVerb", "Enhance with Brivane"},
      {kFoldersKey, "Icon", icon},
      {kFoldersKey, "SubCommands", kSubCommands},
      {kFilesKey, "MultiSelectModel", "Player"},
      {kFilesKey, "AppliesTo", applies_to()},
  };
  // Three verbs start the program directly with the clicked item in place of %1; Picker starts the
  // script, which adds the options itself.
  const struct {
    const char* verb;
    const char* label;
    std::string command;
  } verbs[] = {
      {"Active", "Active App Settings", quoted + " --auto-start \"%1\""},
      {"Quick", "Quick Preset (Fast)", quoted + " --preset quick --auto-start \"%1\""},
      {"Best", "Best Quality Preset", quoted + " --preset best --auto-start \"%1\""},
      {"Picker", "Choose Recipe\u2026",
       "powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"" + std::string(script) +
           "\" \"%1\""},
  };
  // Each verb takes three writes: its label as the default value, its icon, and its command line
  // in the command subkey. With the eight entries above that makes twenty.
  for (const auto& v : verbs) {
    w.push_back({verb_key(v.verb), std::nullopt, v.label});
    w.push_back({verb_key(v.verb), "Icon", icon});
    w.push_back({verb_key(v.verb) + "\\command", std::nullopt, v.command});
  }
  return w;
}

}  // namespace

Result<std::filesystem::path> integrations_dir() {
  TRY_ASSIGN(auto product, product_dir());
  return product / "zudu" / "integrations";
}

Result<std::filesystem::path> integration_marker_path() {
  TRY_ASSIGN(auto dir, integrations_dir());
  return dir / "installed";
}

platform::FileRegistry system_registry() {
  auto dir = integrations_dir();
  // Without a per-user folder the registry is built on an empty path, since the return type leaves
  // no room for an error.
  return platform::FileRegistry(dir ? *dir / "registry.json" : std::filesystem::path());
}

Status write_integration_file(const std::filesystem::path& target, std::string_view bytes) {
  if (!target.has_parent_path()) return fail(AppError::config("integration path has no parent"));
  TRY(platform::create_dirs(target.parent_path()));
  return platform::replace_file(target, bytes);
}

// Inside a PowerShell single-quoted string a doubled quote stands for one, so the path
// /opt/it's/app is written as '/opt/it''s/app'.
std::string recipe_picker_script(std::string_view program_path) {
  std::string quoted = "'";
  for (char c : program_path) {
    if (c == '\'')
      quoted += "''";
    else
      quoted.push_back(c);
  }
  quoted += "'";
  // The script tests SelectedIndex, so its numbers depend on the order of the Items.Add lines: 0
  // adds no preset, 1 adds quick and 2 adds best. Closing the form without OK exits before
  // anything is started.
  return "Add-Type -AssemblyName System.Windows.Forms\n"
         "[System.Windows.Forms.Application]::EnableVisualStyles()\n"
         "$form = New-Object System.Windows.Forms.Form\n"
         "$form.Text = 'Brivane'\n"
         "$form.Width = 390\n"
         "$form.Height = 190\n"
         "$form.StartPosition = 'CenterScreen'\n"
         "$choice = New-Object System.Windows.Forms.ComboBox\n"
         "$choice.DropDownStyle = 'DropDownList'\n"
         "$choice.Left = 20\n"
         "$choice.Top = 25\n"
         "$choice.Width = 335\n"
         "[void]$choice.Items.Add('Active App Settings')\n"
         "[void]$choice.Items.Add('Quick Preset (Fast)')\n"
         "[void]$choice.Items.Add('Best Quality Preset')\n"
         "$choice.SelectedIndex = 0\n"
         "$form.Controls.Add($choice)\n"
         "$button = New-Object System.Windows.Forms.Button\n"
         "$button.Text = 'Enhance'\n"
         "$button.Left = 270\n"
         "$button.Top = 75\n"
         "$button.DialogResult = [System.Windows.Forms.DialogResult]::OK\n"
         "$form.AcceptButton = $button\n"
         "$form.Controls.Add($button)\n"
         "if ($form.ShowDialog() -ne [System.Windows.Forms.DialogResult]::OK) { exit 0 }\n"
         "$arguments = @()\n"
         "if ($choice.SelectedIndex -eq 1) { $arguments += '--preset'; $arguments += 'quick' }\n"
         "if ($choice.SelectedIndex -eq 2) { $arguments += '--preset'; $arguments += 'best' }\n"
         "$arguments += '--auto-start'\n"
         "foreach ($item in $args) { $arguments += '\"' + $item + '\"' }\n"
         "Start-Process -FilePath " +
         quoted + " -ArgumentList ($arguments -join ' ')\n";
}

Result<IntegrationStatus> integration_status() {
  TRY_ASSIGN(auto marker, integration_marker_path());
  IntegrationStatus status;
  status.platform = "linux";
  status.installed = platform::path_exists(marker);
  status.summary = status.installed
                       ? "Explorer Quick, Best, active-settings, and recipe-picker actions are "
                         "installed for this account."
                       : "Optional file-manager actions are not installed.";
  status.command_name = "brivane-next";
  return status;
}

Result<std::string> current_program_path() {
  // On Linux /proc/self/exe is a link to the running program's file, so resolving it gives the
  // real path.
  TRY_ASSIGN(auto path, platform::canonical_path("/proc/self/exe"));
  return platform::path_to_text(path);
}

Result<IntegrationStatus> install_integrations(platform::RegistryTool& registry,
                                               std::string_view program_path) {
  TRY_ASSIGN(auto dir, integrations_dir());
  TRY(platform::create_dirs(dir));
  const auto script = dir / "recipe_picker.ps1";
  // Written before the registry entries because the Picker command points at this file.
  TRY(write_integration_file(script, recipe_picker_script(program_path)));
  for (const auto& w : registry_writes(program_path, platform::path_to_text(script))) {
    std::vector<std::string> args = {"add", w.key};
    // In reg's syntax /v names a value and /ve means the key's default one. The /f added below
    // overwrites without asking, so installing again replaces earlier entries.
    if (w.value) {
      args.push_back("/v");
      args.push_back(*w.value);
    } else {
      args.push_back("/ve");
    }
    args.insert(args.end(), {"/d", w.data, "/f"});
    TRY_ASSIGN(int code, registry.run(args));
    if (code != 0)
      return fail(AppError::config("could not register Explorer integration key " + w.key));
  }
  // Written last: when a first install stops at an earlier step there is no marker, and the status
  // stays not installed.
  TRY(write_integration_file(dir / "installed", "Brivane\n"));
  return integration_status();
}

Result<IntegrationStatus> uninstall_integrations(platform::RegistryTool& registry) {
  for (const std::string& key :
       {std::string(kFilesKey), std::string(kFoldersKey), verb_key("Active"), verb_key("Quick"),
        verb_key("Best"), verb_key("Picker")}) {
    TRY_ASSIGN(int code, registry.run({"delete", key, "/f"}));
    // reg delete also returns 1 for a key that is missing, so a second uninstall, or one after a
    // partial install, still gets through.
    if (code != 0 && code != 1)
      return fail(AppError::config("could not remove Explorer integration key " + key));
  }
  // The folder goes after the keys: system_registry keeps its registry.json there, and when a key
  // cannot be removed the marker stays, so the status still reads installed.
  TRY_ASSIGN(auto dir, integrations_dir());
  // A link is removed itself, never what it points to.
  TRY(platform::remove_tree(dir));
  return integration_status();
}

}  // namespace brivane
