/*
 * Turns an --install-engine command line into an exit status, with nullopt telling the caller that
 * the arguments are not an installation request. The short overload fills in the current package
 * name, stderr and the system environment; the long one makes the decisions.
 */
#include "updates/install_engine_cli.h"

#include "engine/engine_location.h"

namespace brivane {

std::optional<int> run_install_engine_cli(const std::vector<std::string>& args) {
  return run_install_engine_cli(args, current_package_full_name(), stderr,
                                InstallEnvironment::system());
}

std::optional<int> run_install_engine_cli(const std::vector<std::string>& args,
                                          const std::optional<std::string>& package_name,
                                          std::FILE* err, const InstallEnvironment& env) {
  if (args.size() < 2 || args[1] != "--install-engine") return std::nullopt;
  // Before the arguments are counted: a Store install never installs engines itself.
  if (package_name) {
    std::fputs("This installation receives app and engine updates through Microsoft Store.\n", err);
    return 1;
  }
  // Five counts the program path and the flag, which leaves exactly three operands, args[2] to
  // args[4]; a surplus argument is refused like a missing one.
  if (args.size() != 5) {
    std::fputs("expected --install-engine MANIFEST PAYLOAD_DIRECTORY ENGINE_DIRECTORY\n", err);
    return 1;
  }
  if (auto installed = install_engine_payload(args[2], args[3], args[4], env); !installed) {
    // Every backend's payload is reported under this one name.
    std::fprintf(err, "CUDA engine installation failed: %s\n", installed.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace brivane
