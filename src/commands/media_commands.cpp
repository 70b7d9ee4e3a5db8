/*
 * Registers the commands that change the media list and the one that scans a folder. The list
 * commands work on the shared state and answer null; the scan is not given the state and only
 * answers the files, so putting them in the list takes a separate add_media call.
 */
#include "base/path_join.h"
#include "commands/dispatcher.h"
#include "queue/media_files.h"
#include "queue/media_list.h"

namespace brivane {

void register_media_commands(CommandTable& table) {
  table.add("add_media", [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
    TRY_ASSIGN(auto paths, a.get<std::vector<std::string>>("paths"));
    TRY_ASSIGN(bool replace, a.get<bool>("replace"));
    // Every path is checked before add_media is called: with three paths of which the last fails,
    // none of the three is added.
    for (const std::string& path : paths) TRY(check_path_argument("paths", path));
    TRY(add_media(*c.state, c.app, paths, replace));
    return answer_null();
  });
  table.add("select_media", [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
    TRY_ASSIGN(auto id, a.get<std::string>("id"));
    TRY(select_media(*c.state, c.app, id));
    return answer_null();
  });
  table.add("remove_media", [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
    TRY_ASSIGN(auto id, a.get<std::string>("id"));
    TRY(remove_media(*c.state, c.app, id));
    return answer_null();
  });
  table.add("clear_media", [](CommandContext& c, const CommandArgs&) -> Result<std::string> {
    TRY(clear_media(*c.state, c.app));
    return answer_null();
  });
  // Reads one folder only: it needs no application state.
  table.add(
      "scan_media_folder",
      [](CommandContext&, const CommandArgs& a) -> Result<std::string> {
        TRY_ASSIGN(auto path, a.get<std::string>("path"));
        TRY(check_path_argument("path", path));
        TRY_ASSIGN(auto files, scan_media_folder(path));
        return answer(files);
      },
      false);
}

}  // namespace brivane
