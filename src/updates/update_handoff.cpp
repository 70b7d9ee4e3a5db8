/*
 * Turns a downloaded package into a running installer. start_update_installer makes a fresh folder
 * and start_copy does the rest in it: verified copy, look at the first bytes, detached start. What
 * is verified is the copy that runs, so a later change to the package has no effect on it.
 */
#include "updates/update_handoff.h"

#include <span>

#include "platform/file_streams.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "updates/update_verification.h"

namespace brivane {

namespace fs = std::filesystem;

namespace {

// One read may return fewer bytes than asked, hence the loop; a file shorter than `count` gives a
// shorter head, not an error.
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

// The literal is split because "\x7fE" would be read as one longer hex escape, E being a hex
// digit.
bool looks_like_program(std::string_view head) {
  return head.starts_with(
             "\x7f"
             "ELF") ||
         head.starts_with("#!");
}

Status start_update_installer(const fs::path& package, const DownloadFile& record,
                              std::string_view public_key, const std::vector<std::string>& args,
                              const fs::path& private_parent) {
  TRY_ASSIGN(const fs::path folder, platform::create_private_folder(private_parent, "installer-"));
  Status started = start_copy(package, record, public_key, args, folder);
  // Every failure in start_copy ends here, and the clean-up's own result is dropped so that the
  // first error is the one answered.
  if (!started) (void)platform::remove_tree(folder);
  return started;
}

}  // namespace brivane
