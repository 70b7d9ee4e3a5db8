#pragma once

// The hand-off of a verified application package to its installer. There is no Windows
// installer here: a Linux release's package is itself a program (an ELF executable or a script
// starting with "#!"), which is started detached with the release's installer arguments.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "updates/download_file.h"

namespace brivane {

inline constexpr std::string_view kPackageNotAProgram =
    "The update package is not a program that this system can start";

// Whether the file's first bytes mark an ELF executable or a "#!" script.
bool looks_like_program(std::string_view head);

// Copies `package` into a new private folder (mode 0700) under `private_parent`, checking the
// copy's size, digest and signature as it is written, refuses a copy that is not a program
// (kPackageNotAProgram), and starts it in its own session with its standard streams on /dev/null
// and `args`. Nothing of the package is held in memory beyond one read buffer. On success the
// copy's folder stays (the installer runs from it); on failure it is removed.
Status start_update_installer(const std::filesystem::path& package, const DownloadFile& record,
                              std::string_view public_key, const std::vector<std::string>& args,
                              const std::filesystem::path& private_parent);

}  // namespace brivane
