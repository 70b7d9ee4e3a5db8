/*
 * Registers the start and the cancelling of a model download. Starting is long-running while
 * cancelling is an ordinary command, so a cancel can still be answered while the download occupies
 * its body.
 */
#include "commands/dispatcher.h"
#include "downloads/model_download.h"

namespace brivane {

void register_download_commands(CommandTable& table, const DownloadClientOptions& client) {
  table.add_long_running("download_model",
                         [client](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
                           TRY_ASSIGN(const auto model_id, a.get<std::string>("modelId"));
                           TRY_ASSIGN(const auto accepted_terms, a.get<bool>("acceptedTerms"));
                           DownloadSeams seams;
                           // The options were captured by copy, so the body does not depend on the
                           // reference given at registration.
                           seams.client = client;
                           TRY(download_model(*c.state, c.app, model_id, accepted_terms, seams));
                           return answer_null();
                         });
  table.add("cancel_download", [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
    TRY_ASSIGN(const auto model_id, a.get<std::string>("modelId"));
    TRY(cancel_download(*c.state, model_id));
    return answer_null();
  });
}

}  // namespace brivane
