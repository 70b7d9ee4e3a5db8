#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.h"

namespace brivane {

// What the page may ask of its window beyond commands: file dialogs, path joins and the
// file-drop notifications it receives. The page is outside input, so every request is read
// strictly here, before the shell touches the toolkit.

enum class DialogKind { Open, Save };

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogRequest {
  DialogKind kind = DialogKind::Open;
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> title;
  // For open: a folder to start in or a file to preselect; for save: the proposed name or path.
  std::optional<std::string> default_path;
  std::vector<DialogFilter> filters;
};

// Reads the options of a file dialog; a Validation error names what is wrong.
Result<DialogRequest> read_dialog_request(std::string_view options_json);

// One filter as the toolkit's dialogs take it: "Name (*.a *.b)".
std::string dialog_filter_text(const DialogFilter& filter);

// The dialog's answer as the page reads it: null when cancelled (nothing chosen), a list for a
// dialog that allows several choices, otherwise the one path.
std::string dialog_answer_json(const DialogRequest& request,
                               const std::vector<std::string>& chosen);

// Joins the parts (a JSON list of texts) with the platform's rule, each absolute part starting
// afresh; the answer is the joined path as JSON text.
Result<std::string> join_path_answer(std::string_view parts_json);

enum class DragDropKind { Enter, Over, Leave, Drop };

// The payload of the "webview-drag-drop" event.
std::string drag_drop_payload(DragDropKind kind, const std::vector<std::string>& paths);

}  // namespace brivane
