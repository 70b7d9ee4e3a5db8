/*
 * Registers the commands that start and cancel jobs, open or reveal results, probe a path and
 * request an image comparison. All of them need the shared state and answer JSON null, so a
 * successful answer carries no data. Bodies that take a path check it before they pass it on.
 */
#include "base/path_join.h"
#include "commands/dispatcher.h"
#include "queue/batch_input.h"
#include "queue/job_outputs.h"
#include "queue/job_start.h"
#include "queue/queue_runner.h"

namespace brivane {

void register_job_commands(CommandTable& table) {
  table.add("start_jobs", [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
    // The whole batch arrives as one record, so a record that does not decode fails the call
    // before any job is started.
    TRY_ASSIGN(auto input, a.get<StartBatchInput>("input"));
    TRY(start_jobs(*c.state, c.app, input));
    return answer_null();
  });
  table.add("cancel_jobs", [](CommandContext& c, const CommandArgs&) -> Result<std::string> {
    TRY(cancel_jobs(*c.state, c.app));
    return answer_null();
  });
  table.add("open_result", [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
    TRY_ASSIGN(auto path, a.get<std::string>("path"));
    // A path that fails the check ends the call here, so open_result does not receive it.
    TRY(check_path_argument("path", path));
    TRY(open_result(*c.state, c.app, path));
    return answer_null();
  });
  table.add("reveal_result", [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
    TRY_ASSIGN(auto path, a.get<std::string>("path"));
    TRY(check_path_argument("path", path));
    TRY(reveal_result(*c.state, c.app, path));
    return answer_null();
  });
  table.add("open_output_directory",
            [](CommandContext& c, const CommandArgs&) -> Result<std::string> {
              TRY(open_output_directory(*c.state, c.app));
              return answer_null();
            });
  table.add("probe_path", [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
    TRY_ASSIGN(auto path, a.get<std::string>("path"));
    TRY(check_path_argument("path", path));
    TRY(probe_path(*c.state, c.app, path));
    return answer_null();
  });
  table.add("request_image_comparison",
            [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
              TRY_ASSIGN(auto media_id, a.get<std::string>("mediaId"));
              TRY(request_image_comparison(*c.state, media_id));
              return answer_null();
            });
}

}  // namespace brivane
