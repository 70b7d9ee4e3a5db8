#include "queue/media_files.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/path_text.h"

namespace brivane {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 33> kImageExtensions = {
    "jpg", "jpeg", "png", "bmp", "tif", "tiff", "webp", "gif", "avif", "jp2", "j2k",
    "dng", "cr2",  "cr3", "nef", "nrw", "arw",  "srf",  "sr2", "raf",  "orf", "rw2",
    "pef", "srw",  "3fr", "iiq", "erf", "rwl",  "mrw",  "mef", "mos",  "dcr", "kdc"};
constexpr std::array<std::string_view, 21> kVideoExtensions = {
    "mp4", "mov", "m4v", "mkv", "avi", "mpg",  "mpe",  "vob",  "mts",  "wmv", "asf",
    "flv", "f4v", "3gp", "3g2", "ogv", "webm", "mpeg", "m2ts", "divx", "ts"};

bool contains(auto const& table, std::string_view ext) {
  return std::find(table.begin(), table.end(), ext) != table.end();
}

// Following links; anything that cannot be looked at counts as "no".
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec));
}

// The store and the engine take paths as UTF-8 text; any other name would be kept in a lossy
// form that no later step can open.
bool is_text_path(const fs::path& path) {
  return is_valid_utf8(path.native());
}

// The Unicode lower-case form of valid UTF-8 text, used only to order file names the way a
// person reading them expects ("A.png" beside "a.png", "Édith" beside "édith").
std::string unicode_lower(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char32_t c = decode_utf8(text, i);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else if (c == 0x130) {
      // Capital I with dot above lower-cases to two characters.
      out += "i\xCC\x87";
    } else {
      append_utf8(out, utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)) : c);
    }
  }
  return out;
}

// Sorts texts by their lower-case form, compared as bytes; equal forms keep their order.
template <class T, class TextOf>
void sort_by_lower_text(std::vector<T>& items, TextOf text_of) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) keyed.emplace_back(unicode_lower(text_of(item)), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  items.clear();
  for (auto& [key, item] : keyed) items.push_back(std::move(item));
}

Status expand_folder(const fs::path& folder, std::vector<MediaEntry>& entries,
                     std::unordered_set<std::string>& seen) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(AppError::io_errno(ec.value()));
  std::vector<fs::path> kept;
  // An entry that cannot be read ends the listing; what was listed so far is used.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path item = it->path();
    if (is_file(item) && media_kind_for_path(item)) kept.push_back(item);
  }
  sort_by_lower_text(kept, [](const fs::path& p) { return platform::path_to_text(p); });
  for (auto& item : kept) {
    TRY_ASSIGN(fs::path canonical, platform::canonical_path(item));
    // A link may lead to a file of another kind, or of none, or to a name that is not text.
    const auto kind = media_kind_for_path(canonical);
    if (!kind || !is_text_path(canonical)) continue;
    TRY(push_media_entry(entries, seen, std::move(canonical), *kind));
  }
  return {};
}

}  // namespace

std::string_view media_kind_text(MediaKind kind) {
  return kind == MediaKind::Image ? "image" : "video";
}

std::optional<std::string> lowercase_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name == "." || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ascii_lower(ext);
}

std::optional<MediaKind> media_kind_for_path(const fs::path& path) {
  const auto ext = lowercase_extension(path);
  if (!ext) return std::nullopt;
  if (contains(kImageExtensions, *ext)) return MediaKind::Image;
  if (contains(kVideoExtensions, *ext)) return MediaKind::Video;
  return std::nullopt;
}

Status push_media_entry(std::vector<MediaEntry>& entries, std::unordered_set<std::string>& seen,
                        fs::path path, MediaKind kind) {
  if (!seen.insert(path.native()).second) return {};
  if (entries.size() >= kMediaSelectionLimit)
    return fail(validation_error("too many media files were selected"));
  entries.push_back({std::move(path), kind});
  return {};
}

Result<std::vector<MediaEntry>> collect_media_selection(const std::vector<std::string>& paths) {
  std::vector<MediaEntry> entries;
  std::unordered_set<std::string> seen;
  for (const std::string& given : paths) {
    auto canonical = platform::canonical_path(fs::path(given));
    if (!canonical) return fail(validation_error("media path is unavailable: " + given));
    if (is_file(*canonical)) {
      const auto kind = media_kind_for_path(*canonical);
      if (!kind) return fail(validation_error("unsupported media file type"));
      if (!is_text_path(*canonical)) {
        return fail(validation_error("the file name is not UTF-8 text: " +
                                     platform::path_to_text(*canonical)));
      }
      TRY(push_media_entry(entries, seen, std::move(*canonical), *kind));
    } else if (is_folder(*canonical)) {
      TRY(expand_folder(*canonical, entries, seen));
    } else {
      return fail(validation_error("media selection is not a file or directory: " + given));
    }
  }
  return entries;
}

Result<std::vector<std::string>> scan_media_folder(std::string_view path) {
  auto canonical = platform::canonical_path(fs::path(path));
  if (!canonical) return fail(validation_error("selected directory is unavailable"));
  if (!is_folder(*canonical)) return fail(validation_error("selected path is not a directory"));
  std::error_code ec;
  fs::directory_iterator it(*canonical, ec);
  if (ec) return fail(AppError::io_errno(ec.value()));
  std::vector<std::string> texts;
  while (it != fs::directory_iterator() && texts.size() < kMediaSelectionLimit) {
    const fs::path item = *canonical / it->path().filename();
    if (is_file(item) && media_kind_for_path(item) && is_text_path(item))
      texts.push_back(platform::path_to_text(item));
    it.increment(ec);
    // Here an unreadable entry fails the scan instead of ending it quietly.
    if (ec) return fail(AppError::io_errno(ec.value()));
  }
  sort_by_lower_text(texts, [](const std::string& t) { return t; });
  return texts;
}

}  // namespace brivane
