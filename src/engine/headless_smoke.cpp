/*
 * Works out which inference engine an installed host would run, checks it, and turns the result
 * into a JSON report and an exit code. The engine path is either the one handed in through the
 * setup or the first candidate that exists, built from the program's folder and, inside a mounted
 * image, from the image root. A failed search or check does not cut the run short: its text
 * travels on into the report as the status detail. The in-app report is built apart from that
 * path, purely from values its caller passes.
 */
#include "engine/headless_smoke.h"

#include <algorithm>
#include <charconv>

#include "engine/engine_check.h"
#include "engine/engine_location.h"
#include "engine/protocol.h"
#include "host/version.h"
#include "json/writer.h"
#include "platform/files.h"
#include "platform/path_text.h"

namespace brivane {

namespace {

constexpr std::chrono::seconds kDefaultTimeout{180};

// Both paths must already be canonical, since components are compared as they stand. Whole
// components count, so /mnt/app2/x is not inside /mnt/app although the text begins the same. A
// path equal to the root counts as inside.
bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // The end test comes first because a path shorter than the root runs out of components, and
    // its end iterator must not be read.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view build_platform_name() {
  return "linux";
}

std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::chrono::seconds parse_smoke_timeout(const char* value) {
  if (value == nullptr) return kDefaultTimeout;
  std::string_view text(value);
  // std::from_chars accepts no plus sign, so one is taken off here. With "++60" the second sign
  // stays and the digit test below turns the value down.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // std::all_of is true for an empty range, so "" and a lone "+" need their own test. The digit
  // test also refuses "-5" and " 60".
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultTimeout;
  uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // With only digits left, this catches a number too large for 64 bits: twenty nines give the
  // default of 180, not the cap of 1800.
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultTimeout;
  // "5" becomes 30, "600" stays 600 and "7200" becomes 1800.
  return std::chrono::seconds(std::clamp<uint64_t>(seconds, 30, 1800));
}

std::optional<std::filesystem::path> application_image_root(
    const std::optional<std::string>& appdir, const std::filesystem::path& program) {
  if (!appdir) return std::nullopt;
  auto root = platform::canonical_path(*appdir);
  auto exe = platform::canonical_path(program);
  // An APPDIR inherited from some other image does not contain this program, so it gives none, as
  // does a path that cannot be made canonical.
  if (!root || !exe || !inside(*exe, *root)) return std::nullopt;
  return *root;
}

std::vector<std::filesystem::path> headless_engine_candidates(
    const std::filesystem::path& exe_dir, const std::optional<std::filesystem::path>& image_root,
    std::string_view product_name) {
  // The order matters: run_headless_smoke takes the first candidate that exists.
  std::vector<std::filesystem::path> candidates{
      exe_dir / kEngineFolder / kWorkerExecutable,
      exe_dir / "resources" / kEngineFolder / kWorkerExecutable,
      exe_dir / kWorkerExecutable,
  };
  // The parent of "/" is "/" itself, so having a parent is not enough to show there is a folder
  // above. For /opt/x/bin this adds a path under /opt/x/Resources.
  if (exe_dir.has_parent_path() && exe_dir.parent_path() != exe_dir)
    candidates.push_back(exe_dir.parent_path() / "Resources" / kEngineFolder / kWorkerExecutable);
  if (image_root) {
    candidates.push_back(*image_root / "usr" / "lib" / product_name / kEngineFolder /
                         kWorkerExecutable);
    candidates.push_back(*image_root / "usr" / "lib" / "brivane-zudu" / kEngineFolder /
                         kWorkerExecutable);
  }
  return candidates;
}

int run_headless_smoke(const HeadlessSmokeSetup& setup, std::FILE* out, std::FILE* err) {
  // With an active engine the search is skipped altogether, so an error held in program_path then
  // has no effect.
  std::optional<std::filesystem::path> engine = setup.active_engine;
  std::string failure;
  if (!engine) {
    if (!setup.program_path) {
      failure = "could not locate the installed desktop host: " + setup.program_path.error().text();
    } else {
      const std::filesystem::path exe_dir = setup.program_path->parent_path();
      const auto root = application_image_root(setup.appdir, *setup.program_path);
      for (auto& candidate : headless_engine_candidates(exe_dir, root, setup.product_name)) {
        if (is_existing_file(candidate)) {
          engine = std::move(candidate);
          break;
        }
      }
      if (!engine) failure = "the installed desktop host is missing its bundled inference engine";
    }
  }

  std::optional<EngineInfo> info;
  // The engine path stays set when the check fails, so worker_path still names the engine that was
  // tried. It is null only when none was found.
  if (engine) {
    auto checked = check_engine_executable(*engine, setup.timeout);
    if (checked)
      info = std::move(*checked);
    else
      failure = std::move(checked.error());
  }

  const bool passed = info.has_value();
  // Values that are not known are written as null rather than left out, so the report has the same
  // keys whether or not the check passed.
  nlohmann::json report = {
      {"app", kClientName},
      {"architecture", build_architecture()},
      {"engine_id", passed ? nlohmann::json(info->engine_id) : nlohmann::json(nullptr)},
      {"engine_version", passed ? nlohmann::json(info->engine_version) : nlohmann::json(nullptr)},
      {"managed_by_store", setup.package_full_name.has_value()},
      {"mode", "headless-installed-host"},
      {"package_identity", text_or_null(setup.package_full_name)},
      {"passed", passed},
      {"platform", build_platform_name()},
      {"protocol_version",
       passed ? nlohmann::json(info->protocol_version) : nlohmann::json(nullptr)},
      {"status_detail", passed
                            ? std::string("The installed C++ host completed a protocol handshake "
                                          "with the bundled inference engine.")
                            : failure},
      {"status_title", passed ? "Ready" : "Engine unavailable"},
      {"version", kAppVersion},
      {"worker", passed ? "ready" : "failed"},
      {"worker_path",
       engine ? nlohmann::json(platform::path_to_text(*engine)) : nlohmann::json(nullptr)},
  };

  // Written before anything is printed: if the file cannot be written, the run answers 1 with
  // nothing on out, even when the engine passed.
  if (setup.report_path) {
    if (auto written = write_smoke_report(*setup.report_path, report); !written) {
      std::fprintf(err, "could not write the installed-host smoke report: %s\n",
                   written.error().text().c_str());
      return 1;
    }
  }
  const std::string text = json::dump(report, json::Style::Indented);
  std::fprintf(out, "%s\n", text.c_str());
  std::fflush(out);
  return passed ? 0 : 1;
}

nlohmann::json in_app_smoke_report(bool passed, std::string_view worker, std::string_view title,
                                   std::string_view detail) {
  return {{"app", kClientName},      {"architecture", build_architecture()},
          {"passed", passed},        {"platform", build_platform_name()},
          {"status_detail", detail}, {"status_title", title},
          {"version", kAppVersion},  {"worker", worker}};
}

Status write_smoke_report(const std::filesystem::path& path, const nlohmann::json& report) {
  // A bare name such as report.json has no parent path, so there is no folder to create.
  if (path.has_parent_path()) TRY(platform::create_dirs(path.parent_path()));
  return platform::replace_file(path, json::dump(report, json::Style::Indented));
}

}  // namespace brivane
