#include "updates/update_handoff.h"

#include <cerrno>
#include <cstdlib>
#include <span>
#include <system_error>

#include "platform/file_streams.h"
#include "platform/process.h"
#include "updates/update_verification.h"

namespace brivane {

namespace fs = std::filesystem;

namespace {

Result<std::string> read_head(const fs::path& path, std::size_t count) {
  TRY_ASSIGN(auto file, platform::FileReader::open(path, {.follow_links = false}));
  std::string head(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    TRY_ASSIGN(const std::size_t n, file.read(std::span(head.data() + got, count - got)));
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  return head;
}

// mkdtemp makes the folder with mode 0700, under a name nobody could have prepared.
Result<fs::path> make_private_folder(const fs::path& parent) {
  std::string pattern = (parent / "installer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(AppError::io_errno(errno));
  return fs::path(pattern);
}

Status start_copy(const fs::path& package, const DownloadFile& record, std::string_view public_key,
                  const std::vector<std::string>& args, const fs::path& folder) {
  const fs::path copy = folder / "installer";
  TRY(copy_verified_update_file(package, copy, record, public_key));
  TRY_ASSIGN(const std::string head, read_head(copy, 4));
  if (!looks_like_program(head))
    return fail(AppError::validation(std::string(kPackageNotAProgram)));
  platform::SpawnOptions options;
  options.program = copy.string();
  options.args = args;
  options.working_dir = folder;
  TRY(platform::spawn_detached(options));
  return {};
}

}  // namespace

bool looks_like_program(std::string_view head) {
  return head.starts_with(
             "\x7f"
             "ELF") ||
         head.starts_with("#!");
}

Status start_update_installer(const fs::path& package, const DownloadFile& record,
                              std::string_view public_key, const std::vector<std::string>& args,
                              const fs::path& private_parent) {
  TRY_ASSIGN(const fs::path folder, make_private_folder(private_parent));
  Status started = start_copy(package, record, public_key, args, folder);
  if (!started) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  return started;
}

}  // namespace brivane
