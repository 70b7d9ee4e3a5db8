/*
 * Makes WebM playback copies of videos with a separate converter process and keeps them in a
 * temporary folder that is reused between calls. A copy is looked up by a name derived from its
 * source's path and metadata; on a miss the converter writes into a nested folder and the finished
 * file is renamed into place. While it runs, the calling thread polls for reasons to stop it and
 * two reader threads empty its pipes. Closing the cache sets a flag, cancels the registered
 * request and then waits for the conversion lock, so the folder is removed only when no copy is
 * being made.
 */
#include "queue/playback_cache.h"

#include <array>
#include <cstdio>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "base/line_splitter.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/utf8.h"
#include "json/reader.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/path_text.h"

namespace brivane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCancelled = "Playback conversion cancelled.";
constexpr std::string_view kCacheFull =
    "Playback cache is full. Restart Brivane to clear temporary playback copies; saved exports "
    "remain available.";
// Names the default time_limit of 1800 seconds as 30 minutes; the text does not follow a changed
// limit.
constexpr std::string_view kTooLong =
    "Playback conversion exceeded 30 minutes. Open the saved video in an external player.";
constexpr std::string_view kOverBudget =
    "Playback copy exceeded its disk budget. Open the saved video in an external player.";
constexpr std::string_view kNoVideo = "Playback converter produced no video.";
constexpr std::string_view kProgressEvent = "video-comparison-progress";

constexpr size_t kBufferSize = 8 * 1024;
constexpr size_t kKeptErrorBytes = 8192;
// A progress line longer than this is dropped rather than held in memory without bound.
constexpr size_t kMaxProgressLine = 1024 * 1024;
// How long the converter's pipes are still read once it has ended.
constexpr std::chrono::milliseconds kConverterPipeDrain{2000};

AppError io_from(const std::error_code& ec) {
  return AppError::io(ec.message());
}

}  // namespace

// The folder held so far is deleted before the new path is taken over. Without the self check,
// assigning an object to itself would delete its own folder. The exchange leaves the other object
// empty, so its destructor removes nothing.
TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// An empty path means that nothing is owned, as after a move. A failed removal is ignored, since
// this also runs in the destructor.
void TempFolder::remove() noexcept {
  if (path_.empty()) return;
  (void)platform::remove_tree(path_);
  path_.clear();
}

Result<TempFolder> TempFolder::create(const fs::path& parent, std::string_view prefix) {
  TRY_ASSIGN(fs::path made, platform::create_private_folder(parent, prefix));
  return TempFolder(std::move(made));
}

Result<std::string> playback_cache_name(const fs::path& source) {
  TRY_ASSIGN(const platform::FileStatus info, platform::file_status(source));
  // Nanoseconds since 1970 written from seconds and the nanosecond part, so no count overflows;
  // a time before 1970 counts 0.
  std::string modified = "0";
  if (info.modified_seconds > 0) {
    char nanos[16];
    // The zero padding keeps the digits in place: 12 seconds and 5 nanoseconds give "12000000005",
    // where unpadded text would give "125", the same as 1 second and 25 nanoseconds.
    std::snprintf(nanos, sizeof nanos, "%09ld", static_cast<long>(info.modified_nanoseconds));
    modified = std::to_string(info.modified_seconds) + nanos;
  } else if (info.modified_seconds == 0) {
    modified = std::to_string(info.modified_nanoseconds);
  }
  // A source whose size or modification time changes gets a new name, so its old copy is no longer
  // found; that copy stays until the whole folder goes.
  const std::string key = "playback-v2:" + platform::path_to_text(source) + ":" +
                          std::to_string(info.size) + ":" + modified;
  return sha256_hex(key) + ".webm";
}

std::uint64_t directory_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // is_regular_file follows links, so a link to a file would pass without the second test.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto size = it->file_size(entry_ec);
    // A file can vanish between the listing and this call. The size returned on failure is the
    // largest possible value, and adding it would wrap the total.
    if (!entry_ec) total += size;
  }
  return total;
}

std::optional<nlohmann::json> progress_payload(std::string_view line, std::string_view request_id,
                                               std::string_view media_id) {
  auto value = json::parse(line);
  if (!value) return std::nullopt;
  nlohmann::json payload = std::move(*value);
  if (payload.is_null()) payload = nlohmann::json::object();
  if (!payload.is_object()) return std::nullopt;
  // Set after parsing, so fields of the same name in the converter's line are replaced by the
  // identifiers of this request.
  payload["request_id"] = request_id;
  payload["media_id"] = media_id;
  return payload;
}

void read_converter_progress(const PlaybackProgress& progress, platform::PipeReader output) {
  std::array<char, kBufferSize> buffer;
  LineSplitter lines(kMaxProgressLine);
  auto on_line = [&](LineSplitter::Event event, std::string_view line) {
    // A line that is not UTF-8, not JSON or too long is dropped; reading goes on, because
    // closing the pipe early would end a conversion that is otherwise going well.
    if (event != LineSplitter::Event::Line || !is_valid_utf8(line)) return;
    if (auto payload = progress_payload(line, progress.request_id, progress.media_id))
      progress.sink.emit(kProgressEvent, *payload);
  };
  try {
    while (true) {
      auto got = output.read(std::span<char>(buffer));
      if (!got || *got == 0) break;
      lines.feed(std::string_view(buffer.data(), *got), on_line);
    }
    // A last line without its line feed still counts.
    lines.finish(on_line);
  } catch (...) {
    // A failing sink or allocation ends the forwarding, never the program.
  }
}

std::string drain_converter_stderr(platform::PipeReader errors) {
  std::array<char, kBufferSize> buffer;
  std::string kept;
  while (true) {
    auto got = errors.read(std::span<char>(buffer));
    if (!got || *got == 0) break;
    // Only the part that still fits is kept: with 8000 bytes held and 500 read, 192 are added. The
    // loop goes on reading after that.
    if (kept.size() < kKeptErrorBytes)
      kept.append(buffer.data(), std::min(*got, kKeptErrorBytes - kept.size()));
  }
  if (!is_valid_utf8(kept)) return {};
  return kept;
}

Status run_playback_converter(const platform::SpawnOptions& converter,
                              const fs::path& conversion_dir, const CancelFlag& cancel,
                              const PlaybackProgress& progress, const PlaybackLimits& limits) {
  platform::SpawnOptions options = converter;
  options.stdin_mode = platform::Stdio::Null;
  options.stdout_mode = platform::Stdio::Pipe;
  options.stderr_mode = platform::Stdio::Pipe;
  // Its input is the null device, so it would never notice a program that was killed.
  options.end_with_parent = true;
  TRY_ASSIGN(platform::ChildProcess child, platform::ChildProcess::spawn(options));

  auto stop = [&child] {
    (void)child.kill();
    (void)child.wait(platform::GroupOnExit::Kill);
  };
  // Once the converter has ended its pipes are read for a short while at most: a process it
  // left behind may hold them open.
  auto reads = std::make_shared<platform::ReadBound>();
  platform::PipeReader converter_out = std::move(*child.take_stdout());
  platform::PipeReader converter_err = std::move(*child.take_stderr());
  (void)converter_out.keep_bound(reads);
  (void)converter_err.keep_bound(reads);

  // Declared outside the try block so that the handler can join the first thread when starting the
  // second one fails.
  std::thread progress_thread;
  std::thread error_thread;
  // Written by the error thread alone and read only after its join, so it needs no lock.
  std::string error_text;
  try {
    progress_thread = std::thread(
        [&progress](platform::PipeReader out) {
          read_converter_progress(progress, std::move(out));
        },
        std::move(converter_out));
    error_thread = std::thread(
        [&error_text](platform::PipeReader err) {
          try {
            error_text = drain_converter_stderr(std::move(err));
          } catch (...) {
            error_text.clear();
          }
        },
        std::move(converter_err));
  } catch (const std::system_error& e) {
    // Without both readers the converter could block on a full pipe: stop it.
    stop();
    reads->end_reads_after(kConverterPipeDrain);
    // Destroying a thread that is still joinable ends the program. If the first thread itself
    // failed to start, there is nothing to join.
    if (progress_thread.joinable()) progress_thread.join();
    return fail(
        AppError::worker(std::string("could not watch the playback converter: ") + e.what()));
  }

  const auto start = limits.now();
  Status outcome;
  std::optional<platform::ExitStatus> exit;
  // The order of the checks decides the message when several apply: cancellation, then time, then
  // size. The exit is polled last, so a converter that has just finished over budget is still
  // refused. Both limits are exceeded only by going past them, not by reaching them.
  while (true) {
    const std::uint64_t size = directory_size(conversion_dir);
    if (cancel->load()) {
      stop();
      outcome = fail(validation_error(kCancelled));
      break;
    }
    if (limits.now() - start > limits.time_limit) {
      stop();
      outcome = fail(validation_error(kTooLong));
      break;
    }
    if (size > limits.conversion_budget) {
      stop();
      outcome = fail(validation_error(kOverBudget));
      break;
    }
    // Whatever the converter left behind in its group must not hold the pipes open.
    auto polled = child.wait_for(std::chrono::milliseconds(0), platform::GroupOnExit::Kill);
    if (!polled) {
      stop();
      outcome = fail(std::move(polled.error()));
      break;
    }
    // An empty inner value means that the converter is still running.
    if (*polled) {
      exit = **polled;
      break;
    }
    std::this_thread::sleep_for(limits.poll_interval);
  }
  // Must come before the joins, which could otherwise wait without end for a pipe that another
  // process holds open.
  reads->end_reads_after(kConverterPipeDrain);
  progress_thread.join();
  error_thread.join();
  // exit is set only when the loop saw the converter end by itself, so a stopped run has to return
  // before exit is read.
  if (!outcome) return outcome;
  if (!exit->success()) {
    return fail(AppError::worker("Could not create a compatible playback copy: " +
                                 std::string(trim_unicode(error_text))));
  }
  return {};
}

Result<fs::path> make_playback_copy(PlaybackCache& cache, const fs::path& source,
                                    const fs::path& work_dir, platform::SpawnOptions converter,
                                    const CancelFlag& cancel, const PlaybackProgress& progress,
                                    const PlaybackLimits& limits) {
  // Held until return. A second call for the same source waits here and then finds the finished
  // copy instead of converting again.
  TRY_ASSIGN(auto converting, lock_state(cache.conversion_lock));
  // Checked after the lock is obtained, because the wait may have lasted a whole conversion and
  // the request may have been cancelled meanwhile.
  if (cancel->load() || cache.closing.load()) return fail(validation_error(kCancelled));
  TRY_ASSIGN(auto folder, lock_state(cache.folder));

  if (!*folder) {
    TRY(platform::create_dirs(work_dir));
    TRY_ASSIGN(TempFolder made, TempFolder::create(work_dir, kPlaybackFolderPrefix));
    *folder = std::move(made);
  }
  const fs::path dir = (*folder)->path();

  TRY_ASSIGN(std::string name, playback_cache_name(source));
  const fs::path cached = dir / name;
  std::error_code ec;
  // Finished files reach this name only by the rename below, so a half-written conversion is never
  // taken for a copy. A failed lookup counts as not present.
  if (fs::is_regular_file(cached, ec)) return cached;

  {
    // Opened only for its error: directory_size reports 0 for a folder it cannot list, which would
    // pass the limit below.
    fs::directory_iterator listing(dir, ec);
    if (ec) return fail(io_from(ec));
  }
  // Looks at what is already stored, not at the copy to come: with the defaults, a cache of
  // exactly 4 GiB still admits a copy of up to 2 GiB, for about 6 GiB in all.
  if (directory_size(dir) > limits.cache_limit) return fail(validation_error(kCacheFull));

  // Lies inside the cache folder, so the later rename stays within one folder tree. Its destructor
  // clears partial output on every return from here on.
  TRY_ASSIGN(TempFolder conversion, TempFolder::create(dir, "converting-"));
  const fs::path output = conversion.path() / "preview.webm";
  converter.args.push_back("--video-playback-preview");
  converter.args.push_back(source.native());
  converter.args.push_back(output.native());
  TRY(run_playback_converter(converter, conversion.path(), cancel, progress, limits));

  // A successful exit does not prove that there is a video: a missing or empty output ends in the
  // error below.
  if (fs::is_regular_file(output, ec)) {
    const auto size = fs::file_size(output, ec);
    if (ec) return fail(io_from(ec));
    if (size != 0) {
      TRY(platform::rename_file(output, cached));
      return cached;
    }
  }
  return fail(AppError::worker(std::string(kNoVideo)));
}

void close_playback_cache(PlaybackCache& cache) {
  // Set before the waiting starts, so a copy queued behind the conversion lock is refused when its
  // turn comes, even if its request is not the registered one.
  cache.closing.store(true);
  // The registry lock is released at the end of this statement, before the conversion lock is
  // taken, as the lock order demands.
  if (auto request = lock_comparison_tasks(cache); request && **request)
    (**request)->cancel->store(true);
  // Waits for a running copy, which the cancelled request ends within one polling pass.
  if (auto converting = lock_state(cache.conversion_lock)) {
    // Resetting the optional runs the TempFolder destructor, which deletes the copies, and leaves
    // it empty so that a reopened cache makes a new folder.
    if (auto folder = lock_state(cache.folder)) (*folder)->reset();
  }
}

// Clears only the closing flag. A cancel flag set by the close stays set, so a request that
// carries it is still refused.
void reopen_playback_cache(PlaybackCache& cache) {
  cache.closing.store(false);
}

Status remove_left_playback_folders(const fs::path& work_dir) {
  // Unfinished conversions need no search of their own, since their folders lie inside the ones
  // matched here.
  return platform::remove_entries(work_dir, [](const fs::path& name, fs::file_type kind) {
    return name.string().starts_with(kPlaybackFolderPrefix) && kind == fs::file_type::directory;
  });
}

}  // namespace brivane
