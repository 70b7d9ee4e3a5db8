// Adds a folder to the media list of the store under XDG_DATA_HOME, replacing the list, and
// stalls mid-way through asking for the probes: after the given number of probe requests it
// prints "stalled" and waits to be killed. The interrupted-add test kills it there and checks the
// store it leaves.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/recording_app.h"
#include "queue/media_list.h"

namespace {

class StallingLink : public brivane::EngineLink {
 public:
  explicit StallingLink(long stall_at) : stall_at_(stall_at) {}
  brivane::Status send(const nlohmann::json&) override {
    if (++sent_ == stall_at_) {
      std::puts("stalled");
      std::fflush(stdout);
      for (;;) pause();
    }
    return {};
  }

 private:
  long stall_at_;
  long sent_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER STALL_AFTER\n", argv[0]);
    return 2;
  }
  auto state = brivane::create_app_state();
  if (!state) {
    std::fprintf(stderr, "%s\n", brivane::format_app_error(state.error()).c_str());
    return 1;
  }
  (*state)->engine_link = std::make_shared<StallingLink>(std::atol(argv[2]));
  brivane::testing::RecordingApp app;
  auto added = brivane::add_media(**state, app, {argv[1]}, true);
  std::fprintf(stderr, "finished without stalling: %s\n",
               added ? "ok" : brivane::format_app_error(added.error()).c_str());
  return 3;
}
