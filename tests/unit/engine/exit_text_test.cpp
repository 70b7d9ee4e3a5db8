/*
 * Pins the wording used when the engine process has ended: the exit code as text, the phrase for a
 * code, a signal or neither, and the full sentence, which names the last stage only if the status
 * title shows that one was reached.
 */
#include "engine/exit_text.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

TEST(ExitTextTest, ExitCodes) {
  struct Case {
    uint32_t code;
    const char* text;
  };
  // Codes up to 2147483647 print in decimal. From 2147483648 on the top bit is set and they print
  // in hex, so 3221225477 reads 0xc0000005.
  const Case cases[] = {
      {0, "exit code: 0"},
      {1, "exit code: 1"},
      {2147483647u, "exit code: 2147483647"},
      {3221225477u, "exit code: 0xc0000005"},
      {2147483648u, "exit code: 0x80000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_code_text(c.code), c.text);
}

TEST(ExitTextTest, HowAProcessEnded) {
  EXPECT_EQ(exit_phrase({.code = 3, .signal = std::nullopt}), "exited with exit code: 3");
  EXPECT_EQ(exit_phrase({.code = std::nullopt, .signal = 9}),
            "was terminated by signal 9 (SIGKILL)");
  EXPECT_EQ(exit_phrase({}), "ended without an exit status");
}

TEST(ExitTextTest, Descriptions) {
  const std::string exit = "The inference engine exited with exit code: 1";
  const std::string early = exit + " before the worker confirmed a processing stage.";
  struct Case {
    const char* title;
    std::string description;
  };
  // Titles are trimmed before they are compared or quoted. An empty, idle or startup title means
  // no stage was confirmed.
  const Case cases[] = {
      {"", early},
      {"Ready", early},
      {"  Ready \n", early},
      {"Starting", early},
      {"Checking engine", early},
      {"Starting engine", early},
      {"Queued", early},
      {"Upscaling", exit + ". Last confirmed stage: Upscaling."},
      {" Upscaling \u00b7 stage 1/2 ",
       exit + ". Last confirmed stage: Upscaling \u00b7 stage 1/2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(describe_engine_exit(exit, c.title), c.description);
  }
}

}  // namespace
}  // namespace brivane
