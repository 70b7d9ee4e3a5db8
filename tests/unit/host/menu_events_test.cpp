/*
 * Checks that the two help ids each open a fixed address, while other menu ids are passed on
 * unchanged as a native-menu-action event.
 */
#include "host/menu_events.h"

#include <gtest/gtest.h>

#include "fakes/recording_app.h"

namespace brivane {
namespace {

TEST(MenuEventsTest, HelpItemsOpenPagesAndTheRestGoToThePage) {
  testing::RecordingApp app;
  handle_menu_event(app, "file.start");
  handle_menu_event(app, "preset.recipe.0b5c");
  handle_menu_event(app, "help.guide");
  handle_menu_event(app, "help.github");
  // The records are compared as one list, so the order of the calls counts and an extra event
  // fails.
  EXPECT_EQ(app.records(), (std::vector<nlohmann::json>{
                               {{"event", "native-menu-action"}, {"payload", "file.start"}},
                               {{"event", "native-menu-action"}, {"payload", "preset.recipe.0b5c"}},
                               {{"open", std::string(kUserGuideUrl)}},
                               {{"open", std::string(kSourceCodeUrl)}},
                           }));
}

}  // namespace
}  // namespace brivane
