#include "updates/install_engine_cli.h"

#include <cstdio>

namespace brivane {

std::optional<int> run_install_engine_cli(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "--install-engine") return std::nullopt;
  if (args.size() != 5) {
    std::fputs("expected --install-engine MANIFEST PAYLOAD_DIRECTORY ENGINE_DIRECTORY\n", stderr);
    return 1;
  }
  // The payload installer comes with the updates subsystem.
  std::fputs("CUDA engine installation failed: engine payload installation is not built yet\n",
             stderr);
  return 1;
}

}  // namespace brivane
