#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "host/app_handle.h"
#include "json/record.h"

namespace brivane {

// How to install FFmpeg on this platform, as the page shows it.
struct FfmpegInstallHint {
  std::string command;
  std::string note;
  std::string system;
};

constexpr auto json_record(json::Tag<FfmpegInstallHint>) {
  using H = FfmpegInstallHint;
  return json::record<H>("FfmpegInstallHint", json::field("command", &H::command),
                         json::field("note", &H::note), json::field("system", &H::system));
}

// The two ways a search path is written: ";" with double quotes and backslashes (Windows), or
// ":" with forward slashes (POSIX).
enum class PathStyle { Windows, Posix };

// Every entry of a search-path value, in order, empty ones included. Windows: ";" ends an entry
// except between double quotes, and the quotes are dropped. POSIX: ":" ends an entry.
std::vector<std::string> split_search_path(std::string_view value, PathStyle style);

// `program` in the folder `entry`: a separator goes between them unless the entry already ends
// with one (or, on Windows, is a bare drive such as "C:").
std::string join_search_entry(std::string_view entry, std::string_view program, PathStyle style);

// The paths to look at for `program`, in order: each search-path entry, then `folders`. Empty
// entries are skipped: a bare name would be looked up in the current folder, where any program
// could have been planted.
std::vector<std::string> program_candidates(std::optional<std::string_view> search_path,
                                            const std::vector<std::string>& folders,
                                            std::string_view program, PathStyle style);

// The FFmpeg programs on this computer: PATH, then /usr/local/bin, /usr/bin and /snap/bin; only
// existing files (links followed), each text once, in the order found.
std::vector<std::string> detect_external_ffmpeg();

// Same as detect_external_ffmpeg with a given PATH value and folders (for tests).
std::vector<std::string> find_programs(std::optional<std::string_view> search_path,
                                       const std::vector<std::string>& folders,
                                       std::string_view program);

FfmpegInstallHint ffmpeg_install_hint();

// Runs the install command of ffmpeg_install_hint in a new terminal window, which stays open
// afterwards. Any other text is refused: the page can only run what the back end proposes.
Status open_terminal_with_install_command(std::string_view command);

// Opens the FFmpeg project's download page in the browser.
Status open_ffmpeg_download_page(AppHandle& app);

}  // namespace brivane
