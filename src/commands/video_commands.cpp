/*
 * Registers the video comparison commands and the FFmpeg helper commands. The comparison pair
 * works on the shared state: preparing is long-running and cancelling is ordinary, so a cancel can
 * be answered while a copy is being prepared. The FFmpeg group passes false for the state, so it
 * can run before start-up has registered one.
 */
#include "commands/dispatcher.h"
#include "queue/external_ffmpeg.h"
#include "queue/video_comparison.h"

namespace brivane {

void register_video_commands(CommandTable& table) {
  // Converting a playback copy can take minutes: it lends its worker back while it runs.
  table.add_long_running("prepare_video_comparison",
                         [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
                           TRY_ASSIGN(auto media_id, a.get<std::string>("mediaId"));
                           // The caller supplies this id; cancel_video_comparison takes an id
                           // under the same key and asks for no media id.
                           TRY_ASSIGN(auto request_id, a.get<std::string>("requestId"));
                           TRY_ASSIGN(bool force_compatible, a.get<bool>("forceCompatible"));
                           TRY_ASSIGN(PlaybackInfo info,
                                      prepare_video_comparison(*c.state, c.app, media_id,
                                                               request_id, force_compatible));
                           return answer(info);
                         });
  table.add("cancel_video_comparison",
            [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
              TRY_ASSIGN(auto request_id, a.get<std::string>("requestId"));
              // Only the playback cache is handed over, yet the command still needs the state,
              // because the cache lives in it.
              TRY(cancel_video_comparison(c.state->playback_cache, request_id));
              return answer_null();
            });
  // The FFmpeg commands touch only the file system, the environment and the launcher.
  table.add(
      "detect_external_ffmpeg",
      [](CommandContext&, const CommandArgs&) -> Result<std::string> {
        // Without a TRY the returned value itself is serialised, so whatever it says goes out as a
        // successful answer.
        return answer(detect_external_ffmpeg());
      },
      false);
  table.add(
      "ffmpeg_install_hint",
      [](CommandContext&, const CommandArgs&) -> Result<std::string> {
        return answer(ffmpeg_install_hint());
      },
      false);
  table.add(
      "open_terminal_with_install_command",
      [](CommandContext&, const CommandArgs& a) -> Result<std::string> {
        TRY_ASSIGN(auto command, a.get<std::string>("command"));
        TRY(open_terminal_with_install_command(command));
        return answer_null();
      },
      false);
  table.add(
      "open_ffmpeg_download_page",
      [](CommandContext& c, const CommandArgs&) -> Result<std::string> {
        TRY(open_ffmpeg_download_page(c.app));
        return answer_null();
      },
      false);
}

}  // namespace brivane
