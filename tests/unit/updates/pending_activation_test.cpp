/*
 * Tests how a program start settles a pending activation, and which leading bytes mark a file as a
 * program. The settling tests write the marker active-engine.txt and a record into a temporary
 * folder, settle with a running version, then look at both files. The marker already names the new
 * engine when settling begins, so keeping it confirms the update and rewriting or removing it
 * undoes the update.
 */
#include "updates/pending_activation.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_folders.h"
#include "updates/update_handoff.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

TEST(PendingActivationTest, TheNextStartRestoresOrConfirmsAndDropsTheRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> previous;
    std::string running;
    // The marker afterwards; none: removed.
    std::optional<std::string> marker;
  };
  // The record waits for 0.4.0. If 0.3.0-beta still runs, the previous marker returns, or the file
  // goes when there was none; if 0.4.0 runs, eng-2 stays. The explicit length 6 keeps the NUL and
  // the byte after it in the string.
  const Case cases[] = {
      {"the installer failed, a marker before", "eng-1", "0.3.0-beta", "eng-1"},
      {"the installer failed, none before", std::nullopt, "0.3.0-beta", std::nullopt},
      // Bytes come back exactly, whatever they are.
      {"odd bytes before", std::string("eng\n\0\xff", 6), "0.3.0-beta",
       std::string("eng\n\0\xff", 6)},
      {"the release runs", "eng-1", "0.4.0", "eng-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    write_bytes(data / "active-engine.txt", "eng-2");
    ASSERT_TRUE(write_pending_activation(data.path(), {c.previous, "0.4.0"}).has_value());
    EXPECT_EQ(read_pending_activation(data.path()).value(),
              (std::optional<PendingActivation>(PendingActivation{c.previous, "0.4.0"})));

    ASSERT_TRUE(settle_pending_activation(data.path(), c.running).has_value());
    if (c.marker)
      EXPECT_EQ(read_bytes(data / "active-engine.txt"), *c.marker);
    else
      EXPECT_FALSE(fs::exists(data / "active-engine.txt"));
    EXPECT_FALSE(fs::exists(data / kPendingActivationRecord));
    // Settled once: a later start changes nothing.
    write_bytes(data / "active-engine.txt", "later");
    ASSERT_TRUE(settle_pending_activation(data.path(), c.running).has_value());
    EXPECT_EQ(read_bytes(data / "active-engine.txt"), "later");
  }
}

TEST(PendingActivationTest, ARecordThatDoesNotReadIsDroppedAndTheMarkerKept) {
  testing::TempDir data;
  write_bytes(data / "active-engine.txt", "eng-2");
  for (const char* text : {"{broken", R"({"version": 4, "previous": null})", R"([1])"}) {
    SCOPED_TRACE(text);
    write_bytes(data / kPendingActivationRecord, text);
    // Settling reports the failure but still removes the record, so a later start does not meet
    // the same error. The marker stays, as no previous value could be read.
    EXPECT_FALSE(settle_pending_activation(data.path(), "0.3.0-beta").has_value());
    EXPECT_FALSE(fs::exists(data / kPendingActivationRecord));
    EXPECT_EQ(read_bytes(data / "active-engine.txt"), "eng-2");
  }
}

TEST(UpdateHandoffTest, OnlyElfProgramsAndScriptsAreStarted) {
  struct Case {
    std::string head;
    bool program;
  };
  // The literal is split after \x7f because E is a hex digit and would otherwise be taken into the
  // escape.
  const Case cases[] = {{"\x7f"
                         "ELF",
                         true},
                        {"#!/bin/sh", true},
                        {"MZ\x90", false},
                        {"PK\x03\x04", false},
                        {"\x7f"
                         "EL",
                         false},
                        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(looks_like_program(c.head), c.program) << c.head;
}

}  // namespace
}  // namespace brivane
