/*
 * Translates between the page's JSON and the host's dialog, path and drag-and-drop types. Incoming
 * text is parsed, checked member by member and refused with a validation error at the first thing
 * that does not match. Outgoing text is put together by hand, with json::append_string quoting the
 * paths. Nothing here opens a dialog or keeps state between calls.
 */
#include "host/window_requests.h"

#include "base/path_join.h"
#include "json/reader.h"
#include "json/writer.h"

namespace brivane {
namespace {

AppError bad_options(std::string_view what) {
  return AppError::validation("invalid dialog options: " + std::string(what));
}

// There are three outcomes: an error for a wrong type, an empty optional for a member that is
// absent or null, and otherwise the text. An empty text counts as present.
Result<std::optional<std::string>> optional_text(const nlohmann::json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return fail(bad_options(std::string("\"") + key + "\" must be a text"));
  return it->get<std::string>();
}

// An absent or null flag reads as false; a number such as 1 is refused rather than converted.
Result<bool> optional_flag(const nlohmann::json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return false;
  if (!it->is_boolean())
    return fail(bad_options(std::string("\"") + key + "\" must be true or false"));
  return it->get<bool>();
}

// An extension goes into a pattern "*.ext"; characters that the toolkit reads as pattern or
// list syntax would change what the filter admits.
bool plain_extension(std::string_view ext) {
  if (ext.empty()) return false;
  for (char c : ext) {
    // The dot is allowed so that compound endings such as tar.gz pass, while an asterisk, a
    // semicolon, a space or a bracket is refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '+' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Absent or null gives an empty list. One bad filter or extension refuses the whole request, so a
// dialog is never set up with part of its filters.
Result<std::vector<DialogFilter>> read_filters(const nlohmann::json& options) {
  std::vector<DialogFilter> filters;
  auto it = options.find("filters");
  if (it == options.end() || it->is_null()) return filters;
  if (!it->is_array()) return fail(bad_options("\"filters\" must be a list"));
  for (const auto& entry : *it) {
    if (!entry.is_object()) return fail(bad_options("each filter must be an object"));
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string())
      return fail(bad_options("a filter's \"name\" must be a text"));
    auto extensions = entry.find("extensions");
    if (extensions == entry.end() || !extensions->is_array())
      return fail(bad_options("a filter's \"extensions\" must be a list"));
    DialogFilter filter{name->get<std::string>(), {}};
    for (const auto& ext : *extensions) {
      if (!ext.is_string() || !plain_extension(ext.get_ref<const std::string&>()))
        return fail(bad_options("a filter's extensions must be plain texts such as \"png\""));
      filter.extensions.push_back(ext.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

}  // namespace

// The first problem met is the one reported, in the order the members are read below. Members with
// other names are ignored.
Result<DialogRequest> read_dialog_request(std::string_view options_json) {
  auto parsed = json::parse(options_json);
  if (!parsed) return fail(bad_options(format_app_error(parsed.error())));
  const nlohmann::json& options = *parsed;
  if (!options.is_object()) return fail(bad_options("expected an object"));

  DialogRequest request;
  auto kind = options.find("kind");
  if (kind != options.end() && *kind == "open")
    request.kind = DialogKind::Open;
  else if (kind != options.end() && *kind == "save")
    request.kind = DialogKind::Save;
  else
    return fail(bad_options("\"kind\" must be \"open\" or \"save\""));

  auto multiple = optional_flag(options, "multiple");
  if (!multiple) return fail(std::move(multiple.error()));
  auto directory = optional_flag(options, "directory");
  if (!directory) return fail(std::move(directory.error()));
  auto title = optional_text(options, "title");
  if (!title) return fail(std::move(title.error()));
  auto default_path = optional_text(options, "defaultPath");
  if (!default_path) return fail(std::move(default_path.error()));
  auto filters = read_filters(options);
  if (!filters) return fail(std::move(filters.error()));

  // A save dialog rejects either flag, while an open dialog may combine them.
  if (request.kind == DialogKind::Save && (*multiple || *directory))
    return fail(bad_options("a save dialog chooses one file"));
  request.multiple = *multiple;
  request.directory = *directory;
  request.title = std::move(*title);
  // An empty path is treated as none given, whereas an empty title is kept as an empty text.
  if (*default_path && !(*default_path)->empty()) request.default_path = std::move(*default_path);
  request.filters = std::move(*filters);
  return request;
}

// The name Images with png and jpg gives Images (*.png *.jpg). Extensions are used as they come,
// since read_filters has already limited them to plain characters.
std::string dialog_filter_text(const DialogFilter& filter) {
  std::string text = filter.name + " (";
  for (size_t i = 0; i < filter.extensions.size(); ++i) {
    if (i > 0) text += ' ';
    text += "*." + filter.extensions[i];
  }
  text += ')';
  return text;
}

std::string dialog_answer_json(const DialogRequest& request,
                               const std::vector<std::string>& chosen) {
  if (chosen.empty()) return "null";
  std::string out;
  // The shape follows the request and not the number of choices: one file chosen in a dialog that
  // allows several is still sent as a list.
  if (!request.multiple) {
    json::append_string(out, chosen.front());
    return out;
  }
  out.push_back('[');
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_string(out, chosen[i]);
  }
  out.push_back(']');
  return out;
}

Result<std::string> join_path_answer(std::string_view parts_json) {
  auto parsed = json::parse(parts_json);
  if (!parsed)
    return fail(AppError::validation("invalid path parts: " + format_app_error(parsed.error())));
  if (!parsed->is_array())
    return fail(AppError::validation("invalid path parts: expected a list of texts"));
  std::string joined;
  for (const auto& part : *parsed) {
    if (!part.is_string())
      return fail(AppError::validation("invalid path parts: expected a list of texts"));
    const auto& text = part.get_ref<const std::string&>();
    // The first non-empty part is taken as it stands, and joining starts with the part after it.
    // An empty list therefore ends as an empty JSON text.
    joined = joined.empty() ? text : join_native_path(joined, text);
  }
  std::string out;
  json::append_string(out, joined);
  return out;
}

std::string drag_drop_payload(DragDropKind kind, const std::vector<std::string>& paths) {
  // The order must match DragDropKind, since the enumerator's value is the index: Drop is 3 and
  // picks the last name.
  static constexpr const char* kNames[] = {"enter", "over", "leave", "drop"};
  std::string out = "{\"type\":\"";
  out += kNames[static_cast<int>(kind)];
  out += "\",\"paths\":[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_string(out, paths[i]);
  }
  out += "]}";
  return out;
}

}  // namespace brivane
