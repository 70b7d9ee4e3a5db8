#pragma once

// Which files are media, and how a user's choice of files and folders becomes the list of
// media entries to add.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/app_error.h"

namespace brivane {

enum class MediaKind { Image, Video };

// "image" or "video": the media row's kind.
std::string_view media_kind_text(MediaKind kind);

// The text after the last dot of the final component, ASCII-lower-cased. None for a name
// without a dot, a name whose only dot leads (".hidden", ".jpg"), "." and "..", and an
// extension that is not valid UTF-8; "photo." has the empty extension.
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);
// By extension alone; image extensions are consulted first.
std::optional<MediaKind> media_kind_for_path(const std::filesystem::path& path);

// One call accepts at most this many given paths, and at most this many distinct entries after
// folders are expanded; a folder scan answers at most this many files.
inline constexpr std::size_t kMediaSelectionLimit = 10'000;

struct MediaEntry {
  std::filesystem::path path;  // canonical
  MediaKind kind;
};

// Appends the entry unless its canonical path was seen before in this expansion; fails with
// "too many media files were selected" when the list is already full.
Status push_media_entry(std::vector<MediaEntry>& entries, std::unordered_set<std::string>& seen,
                        std::filesystem::path path, MediaKind kind);

// Expands the given files and folders (one level deep) into distinct media entries, in the
// given order, each folder's files sorted by their lower-cased path text. Any failure fails the
// whole expansion. A given file whose canonical path is not UTF-8 text is refused; in a folder
// such a file is skipped like any other unsupported file.
Result<std::vector<MediaEntry>> collect_media_selection(const std::vector<std::string>& paths);

// The media files of one folder as path texts, sorted by their lower-cased form, leaving out
// names that are not UTF-8 text; stores nothing.
Result<std::vector<std::string>> scan_media_folder(std::string_view path);

}  // namespace brivane
