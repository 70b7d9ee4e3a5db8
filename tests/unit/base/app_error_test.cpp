/*
 * Pins the wording of application errors and how they travel through Result values. A table checks
 * three views of an error: its display text, its debug text and whether it reports a source. Two
 * small functions then chain Result values to show that the first failure ends the chain.
 */
#include "base/app_error.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

TEST(AppErrorTest, DisplayAndDebugTextsPerVariant) {
  struct Case {
    AppError error;
    const char* display;
    const char* debug;
    // In this table the kinds whose display text gains a prefix, such as "I/O error: ", are the
    // ones that report a source; config, validation, worker and download errors show the bare
    // message.
    bool has_source;
  };
  const Case cases[] = {
      {AppError::config("home directory unavailable"), "home directory unavailable",
       "Config(home directory unavailable)", false},
      {AppError::validation("An update is being installed"), "An update is being installed",
       "Validation(An update is being installed)", false},
      {AppError::worker("engine stopped"), "engine stopped", "Worker(engine stopped)", false},
      {AppError::download("checksum mismatch"), "checksum mismatch", "Download(checksum mismatch)",
       false},
      {AppError::config(""), "", "Config()", false},
      {AppError::io("disk full"), "I/O error: disk full", "Io(disk full)", true},
      {AppError::database("Query returned no rows"), "database error: Query returned no rows",
       "Database(Query returned no rows)", true},
      {AppError::json("EOF while parsing a value at line 1 column 0"),
       "invalid JSON: EOF while parsing a value at line 1 column 0",
       "Json(EOF while parsing a value at line 1 column 0)", true},
      {AppError::network("connection refused"), "network error: connection refused",
       "Network(connection refused)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(format_app_error(c.error), c.display);
    EXPECT_EQ(app_error_debug(c.error), c.debug);
    EXPECT_EQ(app_error_source(c.error).has_value(), c.has_source);
  }
}

TEST(AppErrorTest, IoFromErrnoUsesTheSystemText) {
  // The number in the expected text is ENOENT itself, which is 2.
  auto text = format_app_error(AppError::io_errno(ENOENT));
  EXPECT_EQ(text, "I/O error: No such file or directory (os error 2)");
}

Result<int> half(int x) {
  if (x % 2) return fail(validation_error("odd"));
  return x / 2;
}

Result<int> quarter(int x) {
  // On failure TRY_ASSIGN returns the error from quarter at once: 8 gives 4 and then 2, while 6
  // gives h = 3 and half(3) fails with "odd".
  TRY_ASSIGN(int h, half(x));
  TRY_ASSIGN(int q, half(h));
  return q;
}

TEST(AppErrorTest, PropagationMacrosStopAtTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error(), AppError::validation("odd"));
}

}  // namespace
}  // namespace brivane
