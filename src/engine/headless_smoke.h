#pragma once

// The two smoke-test modes' pieces that need no application state: the time-out variable, the
// search for the installed host's engine, and the reports.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.h"

namespace brivane {

// What the reports name as the platform and processor the program is built for.
std::string_view build_platform_name();
std::string_view build_architecture();

// BRIVANE_SMOKE_TIMEOUT_SECONDS: an unsigned decimal (an optional "+", then digits only) raised
// to at least 30 and capped at 1800; 180 when unset or not such a number.
std::chrono::seconds parse_smoke_timeout(const char* value);

// The root of a mounted application image: the canonical APPDIR when the canonical program path
// lies inside it (component by component), else none.
std::optional<std::filesystem::path> application_image_root(
    const std::optional<std::string>& appdir, const std::filesystem::path& program);

// Where an installed host keeps its engine, in the order they are tried.
std::vector<std::filesystem::path> headless_engine_candidates(
    const std::filesystem::path& exe_dir, const std::optional<std::filesystem::path>& image_root,
    std::string_view product_name);

// Everything the headless check takes from its surroundings.
struct HeadlessSmokeSetup {
  std::chrono::seconds timeout{180};
  // The engine an update activated, which wins over the host's own.
  std::optional<std::filesystem::path> active_engine;
  std::optional<std::string> package_full_name;
  Result<std::filesystem::path> program_path;
  std::optional<std::string> appdir;
  std::string product_name;
  std::optional<std::filesystem::path> report_path;
};

// Finds the engine, checks it, prints the report (and writes it when a path is given), and
// answers the exit code: 0 when the check passed, else 1.
int run_headless_smoke(const HeadlessSmokeSetup& setup, std::FILE* out, std::FILE* err);

// The in-app watchdog's report.
nlohmann::json in_app_smoke_report(bool passed, std::string_view worker, std::string_view title,
                                   std::string_view detail);

// Creates the missing parent folders and writes the report indented by two spaces, keys in
// byte order, without a trailing line break.
Status write_smoke_report(const std::filesystem::path& path, const nlohmann::json& report);

}  // namespace brivane
