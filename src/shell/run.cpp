#include "shell/run.h"

#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>

#include "commands/dispatcher.h"
#include "platform/process.h"
#include "shell/asset_scheme.h"
#include "shell/bridge.h"
#include "shell/main_window.h"

namespace brivane::shell {

int run(int argc, char** argv) {
  // The command line is taken whole before anything else (the toolkit removes its own options
  // from argv); options the window mode does not use yet are left alone.
  std::vector<std::string> arguments(argv, argv + argc);
  (void)arguments;

  // A closed engine pipe must be an error on write, not the end of the process.
  platform::ignore_sigpipe();

  register_asset_scheme();
  QApplication app(argc, argv);
  QApplication::setApplicationName("Brivane");
  QApplication::setApplicationVersion("0.3.0-beta");

  const CommandTable commands = build_command_table();
  Bridge bridge(commands);
  MainWindow window(&bridge);
  bridge.set_window(&window);

  auto state = create_app_state();
  if (!state) {
    std::fprintf(stderr, "%s\n", format_app_error(state.error()).c_str());
    return 1;
  }
  bridge.set_state(*state);
  window.show();
  return QApplication::exec();
}

}  // namespace brivane::shell
