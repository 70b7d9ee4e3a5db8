/*
 * Finds FFmpeg programs by turning a search path and extra folders into candidate paths, then
 * testing each one on disk. The same candidate list locates a terminal emulator, in which the
 * proposed install command can be run. Splitting and joining are pure text work for either path
 * style, while the lookups that touch the disk use the POSIX style. The install text comes from
 * one function, which the launcher also compares against before it runs anything.
 */
#include "queue/external_ffmpeg.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "platform/file_status.h"
#include "platform/process.h"

namespace brivane {

namespace {

constexpr std::string_view kInstallCommand = "sudo apt install ffmpeg";
constexpr std::string_view kTerminalError = "could not open a terminal for the install command: ";

// Terminal emulators tried in order, with the option that makes each run a program with its
// arguments.
struct Terminal {
  std::string_view name;
  std::string_view run_option;
};
constexpr Terminal kTerminals[] = {{"x-terminal-emulator", "-e"},
                                   {"gnome-terminal", "--"},
                                   {"konsole", "-e"},
                                   {"xfce4-terminal", "-x"},
                                   {"xterm", "-e"}};

// An unset PATH gives nothing, while an empty one gives an empty view. Both end up adding no
// candidates.
std::optional<std::string_view> path_variable() {
  const char* value = std::getenv("PATH");
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// Unlike the FFmpeg search, this one also requires permission to execute, because the result is
// started at once.
std::optional<std::string> find_terminal_program(std::string_view name) {
  for (const auto& candidate : program_candidates(path_variable(), {}, name, PathStyle::Posix)) {
    if (platform::regular_file_exists(candidate) && platform::may_execute(candidate))
      return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> split_search_path(std::string_view value, PathStyle style) {
  std::vector<std::string> entries;
  std::string entry;
  if (style == PathStyle::Posix) {
    for (char c : value) {
      if (c == ':') {
        entries.push_back(std::move(entry));
        // A moved-from string has an unspecified value, so it is cleared before the next entry is
        // collected.
        entry.clear();
      } else {
        entry.push_back(c);
      }
    }
  } else {
    // Quotes toggle a state and are not copied: "C:\a;b";D:\c splits into C:\a;b and D:\c.
    bool quoted = false;
    for (char c : value) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ';' && !quoted) {
        entries.push_back(std::move(entry));
        entry.clear();
      } else {
        entry.push_back(c);
      }
    }
  }
  // The last entry has no separator after it, so it is added here. An empty value therefore gives
  // one empty entry, and /a: gives /a and an empty one.
  entries.push_back(std::move(entry));
  return entries;
}

std::string join_search_entry(std::string_view entry, std::string_view program, PathStyle style) {
  std::string joined(entry);
  if (!entry.empty()) {
    const char last = entry.back();
    bool separated = last == '/';
    if (style == PathStyle::Windows) {
      // A drive letter with a colon takes no separator: C: and x.exe join to C:x.exe, which
      // Windows resolves in that drive's current folder, whereas C:\x.exe would mean its root.
      const bool bare_drive =
          entry.size() == 2 && entry[1] == ':' &&
          ((entry[0] >= 'A' && entry[0] <= 'Z') || (entry[0] >= 'a' && entry[0] <= 'z'));
      separated = separated || last == '\\' || bare_drive;
    }
    if (!separated) joined.push_back(style == PathStyle::Windows ? '\\' : '/');
  }
  joined.append(program);
  return joined;
}

std::vector<std::string> program_candidates(std::optional<std::string_view> search_path,
                                            const std::vector<std::string>& folders,
                                            std::string_view program, PathStyle style) {
  std::vector<std::string> candidates;
  if (search_path) {
    for (const auto& entry : split_search_path(*search_path, style)) {
      if (!entry.empty()) candidates.push_back(join_search_entry(entry, program, style));
    }
  }
  // These folders are joined without the empty check above, so callers should pass non-empty ones.
  for (const auto& folder : folders)
    candidates.push_back(join_search_entry(folder, program, style));
  return candidates;
}

std::vector<std::string> find_programs(std::optional<std::string_view> search_path,
                                       const std::vector<std::string>& folders,
                                       std::string_view program) {
  std::vector<std::string> found;
  for (const auto& candidate :
       program_candidates(search_path, folders, program, PathStyle::Posix)) {
    if (!platform::regular_file_exists(candidate)) continue;
    // Duplicates are compared as the converted text that is returned. With /usr/bin both in PATH
    // and in the fixed folders, /usr/bin/ffmpeg is listed once, at its PATH position. Two links to
    // one file remain separate entries.
    std::string text = utf8_lossy(candidate);
    if (std::find(found.begin(), found.end(), text) == found.end())
      found.push_back(std::move(text));
  }
  return found;
}

std::vector<std::string> detect_external_ffmpeg() {
  return find_programs(path_variable(), {"/usr/local/bin", "/usr/bin", "/snap/bin"}, "ffmpeg");
}

FfmpegInstallHint ffmpeg_install_hint() {
  return {std::string(kInstallCommand), "Open a new terminal afterwards so PATH is refreshed.",
          "Linux"};
}

Status open_terminal_with_install_command(std::string_view command) {
  // The shell line is built from this hint and not from the argument. Its semicolon starts the
  // follow-up shell even when the install fails, and /bin/sh stands in when SHELL is unset or
  // empty.
  const FfmpegInstallHint hint = ffmpeg_install_hint();
  if (command != hint.command) return fail(validation_error("unexpected install command"));

  // The first emulator found decides the outcome: if it cannot be started, the error is returned
  // and later ones are not tried.
  for (const Terminal& terminal : kTerminals) {
    auto program = find_terminal_program(terminal.name);
    if (!program) continue;
    platform::SpawnOptions options;
    options.program = *program;
    // Only the hint's own text reaches the shell; the user's shell then keeps the window open.
    options.args = {std::string(terminal.run_option), "/bin/sh", "-c",
                    hint.command + "; exec \"${SHELL:-/bin/sh}\""};
    options.stdin_mode = platform::Stdio::Inherit;
    options.stdout_mode = platform::Stdio::Inherit;
    options.stderr_mode = platform::Stdio::Inherit;
    auto child = platform::ChildProcess::spawn(options);
    if (!child) return fail(AppError::config(std::string(kTerminalError) + child.error().text()));
    // Not waited for here; a thread reaps the terminal when the user closes it.
    try {
      // The thread takes ownership of the process, so the child object outlives this call. The
      // thread constructor reports failure by throwing, which is turned into a Status here.
      std::thread([process = std::move(*child)]() mutable { (void)process.wait(); }).detach();
    } catch (const std::system_error& e) {
      return fail(AppError::config(std::string(kTerminalError) + e.what()));
    }
    return {};
  }
  return fail(AppError::config(
      std::string(kTerminalError) +
      "no terminal emulator was found (x-terminal-emulator, gnome-terminal, konsole, "
      "xfce4-terminal, xterm)"));
}

Status open_ffmpeg_download_page(AppHandle& app) {
  auto opened = app.open("https://ffmpeg.org/download.html");
  if (!opened) {
    return fail(
        AppError::config("could not open the FFmpeg download page: " + opened.error().text()));
  }
  return {};
}

}  // namespace brivane
