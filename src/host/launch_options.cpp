/*
 * Turns a command line into LaunchOptions. parse_launch_options walks the arguments once, left to
 * right, setting options as it meets them and giving file arguments to add_launch_file. That
 * places a file through resolve_launch_path, or records it as unplaced when no absolute path can
 * be formed. launch_refusal turns the unplaced files into a message for the user. Parsing itself
 * reports no errors: unknown options and unusable values are skipped.
 */
#include "host/launch_options.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/path_join.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/files.h"

namespace brivane {

void add_launch_file(LaunchOptions& options, const std::string& argument,
                     const std::string& working_dir) {
  auto& files = options.intent.files;
  // Files beyond the limit are dropped without a record, so launch_refusal does not mention them
  // either.
  if (files.size() >= kMaxLaunchFiles) return;
  if (is_blank(argument)) return;
  if (auto path = resolve_launch_path(working_dir, argument))
    files.push_back(std::move(*path));
  else
    options.unplaced_files.push_back(argument);
}

std::optional<std::string> resolve_launch_path(const std::string& working_dir,
                                               const std::string& argument) {
  // One absolute path is enough: an absolute argument needs no working folder, while photo.png
  // with an empty working folder cannot be placed.
  if (!is_absolute_native_path(argument) && !is_absolute_native_path(working_dir))
    return std::nullopt;
  std::string joined = utf8_lossy(join_native_path(working_dir, argument));
  auto resolved = platform::canonical_path(std::filesystem::path(joined));
  // A path that cannot be resolved is still returned in its joined form. So is one whose resolved
  // form is not UTF-8, which keeps the result valid text.
  if (!resolved || !is_valid_utf8(resolved->native())) return joined;
  return resolved->native();
}

std::optional<std::string> launch_refusal(const LaunchOptions& options) {
  const auto& unplaced = options.unplaced_files;
  if (unplaced.empty()) return std::nullopt;
  std::string named = "\u201c" + unplaced.front() + "\u201d";
  // Three unplaced files give the first one's name followed by "and 2 more".
  if (unplaced.size() > 1) named += fmt::format(" and {} more", unplaced.size() - 1);
  return "Brivane cannot open " + named +
         ": the folder it was started from cannot be read (it may have been removed). Give the "
         "file's full path, or start Brivane from a folder that exists.";
}

LaunchOptions parse_launch_options(const std::vector<std::string>& raw_args,
                                   const std::string& working_dir) {
  LaunchOptions options;
  bool rest_are_files = false;
  for (size_t i = 0; i < raw_args.size(); ++i) {
    // Arguments that are not UTF-8 are read with replacement characters.
    const std::string arg = utf8_lossy(raw_args[i]);
    if (rest_are_files) {
      add_launch_file(options, arg, working_dir);
      continue;
    }
    if (arg == "--") {
      rest_are_files = true;
    } else if (arg == "--preset" || arg == "--recipe") {
      if (i + 1 >= raw_args.size()) continue;  // no value: ignored
      // The next argument is consumed whatever it looks like: in --preset --auto-start the second
      // word is the value, matches no preset and leaves auto_start unset.
      const std::string value = utf8_lossy(raw_args[++i]);
      if (arg == "--preset") {
        std::string preset = ascii_lower(value);
        // The last valid value wins and others change nothing: --preset BEST --preset slow leaves
        // best.
        if (preset == "quick" || preset == "best") options.intent.preset = std::move(preset);
      } else {
        std::string_view trimmed = trim_unicode(value);
        if (!trimmed.empty())
          options.intent.recipe = std::string(first_chars(trimmed, kMaxRecipeNameChars));
      }
    } else if (arg == "--auto-start") {
      options.intent.auto_start = true;
    } else if (arg == "--smoke-test") {
      options.smoke_test = true;
    } else if (arg == "--headless-smoke-test") {
      options.headless_smoke_test = true;
    } else if (arg == "--install-integrations") {
      options.integration_action = IntegrationAction::Install;
    } else if (arg == "--uninstall-integrations") {
      options.integration_action = IntegrationAction::Uninstall;
    } else if (!arg.empty() && arg.front() == '-') {
      // Unknown options, a lone "-", launcher extras such as -psn_…: ignored.
    } else {
      add_launch_file(options, arg, working_dir);
    }
  }
  return options;
}

LaunchOptions launch_options_from_list(const std::vector<std::string>& argv,
                                       const std::string& working_dir) {
  // An empty list has no program path to skip, and begin() + 1 below would be invalid on it.
  if (argv.empty()) return {};
  return parse_launch_options(std::vector<std::string>(argv.begin() + 1, argv.end()), working_dir);
}

}  // namespace brivane
