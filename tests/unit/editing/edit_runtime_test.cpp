/*
 * Checks where the image editing runtime is looked for and which place wins. A set of sources (an
 * optional variable, the activated engine's path, a resource folder and a program folder) becomes
 * an ordered list of path strings, and the first of them that is a regular file on disk is the
 * answer. The list test works on path text alone, the selection test lays a new temporary tree for
 * each case, and the last test reads the process environment and the marker file of a data folder.
 */
#include "editing/edit_runtime.h"

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_fixture.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// A tree with an activated engine, a resource folder and a program folder that differs from it.
struct Tree {
  // Must stay the first member: the paths below are built from it in their default initialisers,
  // and members are initialised in the order of their declaration.
  TempDir root;
  // No case writes this executable. The candidates are derived from its path, so the file need not
  // exist for them.
  fs::path active_engine = root / "engines" / "e2" / "engine" / "brivane-worker";
  fs::path resources = root / "resources";
  fs::path program = root / "program";

  // The runtime is looked for beside the engine's executable, so the file name is dropped first:
  // engines/e2/engine/brivane-worker leads to engines/e2/engine/_internal/edit/sd-cli.
  fs::path active_internal() const { return active_engine.parent_path() / "_internal/edit/sd-cli"; }
  fs::path active_edit() const { return active_engine.parent_path() / "edit/sd-cli"; }
  fs::path resource_internal() const { return resources / "engine/_internal/edit/sd-cli"; }
  fs::path resource_edit() const { return resources / "engine/edit/sd-cli"; }
  fs::path program_internal() const { return program / "engine/_internal/edit/sd-cli"; }

  // The two folders are passed by position, resources first and the program folder second. Both
  // are paths, so swapping them would still compile.
  EditRuntimeSources sources(std::optional<std::string> variable = std::nullopt) const {
    return {std::move(variable), active_engine, EngineSearch{resources, program}};
  }
};

// Comparing the whole list also pins what is absent: the program folder adds one path only, with
// no /prog/engine/edit/sd-cli after it.
TEST(EditRuntimeLocationTest, CandidatesComeInOrderJoinedWithOneSlashAndUnnormalised) {
  // One folder ends in a slash and the other does not, yet both must be joined with a single one:
  // /res/ gives /res/engine/... The space in the variable's text has to come through unchanged.
  EditRuntimeSources sources{"/opt/x/my runtime",
                             fs::path("/data/engines/e2/engine/brivane-worker"),
                             EngineSearch{fs::path("/res/"), fs::path("/prog")}};
  EXPECT_EQ(edit_runtime_candidates(sources),
            (std::vector<std::string>{
                "/opt/x/my runtime", "/data/engines/e2/engine/_internal/edit/sd-cli",
                "/data/engines/e2/engine/edit/sd-cli", "/res/engine/_internal/edit/sd-cli",
                "/res/engine/edit/sd-cli", "/prog/engine/_internal/edit/sd-cli"}));
  // An empty variable, no activated engine and no folders leave nothing to try.
  EXPECT_TRUE(edit_runtime_candidates(EditRuntimeSources{std::string(), std::nullopt, {}}).empty());
}

TEST(EditRuntimeLocationTest, TheFirstCandidateThatIsARegularFileIsTheAnswer) {
  // The members are functions because each path depends on a tree whose temporary folder exists
  // only while its case runs. An empty answer stands for no runtime found.
  struct Case {
    const char* name;
    std::function<void(const Tree&)> lay;
    std::function<std::optional<std::string>(const Tree&)> variable;
    std::function<std::string(const Tree&)> answer;
  };
  const auto none = [](const Tree&) { return std::optional<std::string>(); };
  // Fills all five fixed places, so that the order of the candidates alone decides the answer.
  const auto everywhere = [](const Tree& t) {
    for (const auto& p : {t.active_internal(), t.active_edit(), t.resource_internal(),
                          t.resource_edit(), t.program_internal()})
      write_bytes(p, "runtime");
  };
  const std::vector<Case> cases = {
      {"the variable names a file of any name",
       [&](const Tree& t) {
         everywhere(t);
         // This file wins over the five others although it is not called sd-cli: the variable
         // comes first and its file name is not checked.
         write_bytes(t.root / "tools" / "my-editor.bin", "runtime");
       },
       [](const Tree& t) {
         return std::optional<std::string>((t.root / "tools/my-editor.bin").string());
       },
       [](const Tree& t) { return (t.root / "tools/my-editor.bin").string(); }},
      {"the variable names a folder holding the runtime",
       [](const Tree& t) {
         // The variable gives the folder tools, not this file in it. A folder is no regular file
         // and is not searched, so the answer is the resource copy.
         write_bytes(t.root / "tools" / "sd-cli", "runtime");
         write_bytes(t.resource_edit(), "runtime");
       },
       [](const Tree& t) { return std::optional<std::string>((t.root / "tools").string()); },
       [](const Tree& t) { return t.resource_edit().string(); }},
      {"an empty variable counts as unset", everywhere,
       [](const Tree&) { return std::optional<std::string>(""); },
       [](const Tree& t) { return t.active_internal().string(); }},
      {"the activated engine's copy before the one beside the program", everywhere, none,
       [](const Tree& t) { return t.active_internal().string(); }},
      {"only below the activated engine's edit folder",
       [](const Tree& t) { write_bytes(t.active_edit(), "runtime"); }, none,
       [](const Tree& t) { return t.active_edit().string(); }},
      {"the resource folder's packaged layout before its plain one",
       [](const Tree& t) {
         write_bytes(t.resource_internal(), "runtime");
         write_bytes(t.resource_edit(), "runtime");
       },
       none, [](const Tree& t) { return t.resource_internal().string(); }},
      {"the program folder's packaged layout",
       [](const Tree& t) { write_bytes(t.program_internal(), "runtime"); }, none,
       [](const Tree& t) { return t.program_internal().string(); }},
      {"engine/edit below the program's folder is no candidate",
       [](const Tree& t) { write_bytes(t.program / "engine/edit/sd-cli", "runtime"); }, none,
       [](const Tree&) { return std::string(); }},
      {"a folder named sd-cli does not pass",
       [](const Tree& t) {
         // A folder takes the place of the first candidate, so the search has to go on past it to
         // the program folder's file.
         fs::create_directories(t.active_internal());
         write_bytes(t.program_internal(), "runtime");
       },
       none, [](const Tree& t) { return t.program_internal().string(); }},
      {"a link to a file passes, as the link's own path",
       [](const Tree& t) {
         write_bytes(t.root / "real-runtime", "runtime");
         fs::create_directories(t.resource_internal().parent_path());
         // The expected answer is the path of the link, not root/real-runtime, so the link is
         // followed for the check but not resolved in the result.
         fs::create_symlink(t.root / "real-runtime", t.resource_internal());
       },
       none, [](const Tree& t) { return t.resource_internal().string(); }},
      {"a dangling link does not pass",
       [](const Tree& t) {
         fs::create_directories(t.active_internal().parent_path());
         // The target is never created. Following the link finds no regular file, and as no other
         // candidate exists the answer is empty.
         fs::create_symlink(t.root / "gone", t.active_internal());
       },
       none, [](const Tree&) { return std::string(); }},
      {"nothing anywhere", [](const Tree&) {}, none, [](const Tree&) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so that a file laid by one case cannot answer the next.
    Tree tree;
    c.lay(tree);
    EXPECT_EQ(first_edit_runtime(edit_runtime_candidates(tree.sources(c.variable(tree)))),
              c.answer(tree));
  }
}

TEST(EditRuntimeLocationTest, TheRunningProgramReadsTheVariableAndTheActivatedEngine) {
  TempDir data;
  // The marker's text is the name of the folder below engines, written without a line break, and
  // leads to the executable laid next.
  write_bytes(data / "active-engine.txt", "e2");
  write_bytes(data / "engines" / "e2" / "engine" / "brivane-worker", "engine");
  const char* saved = getenv("BRIVANE_EDIT_RUNTIME");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("BRIVANE_EDIT_RUNTIME", "/nowhere/sd-cli", 1);
  const EditRuntimeSources sources = running_edit_runtime_sources(data.path(), EngineSearch{});
  // The environment is put back before the checks, so later tests in this process see the former
  // value whatever the checks find. A variable that was unset is removed again, not left empty.
  if (old) {
    setenv("BRIVANE_EDIT_RUNTIME", old->c_str(), 1);
  } else {
    unsetenv("BRIVANE_EDIT_RUNTIME");
  }
  // The sources carry the variable's text as it was set, although no runtime is expected at that
  // path; whether a file exists is decided later, by first_edit_runtime.
  EXPECT_EQ(sources.variable, "/nowhere/sd-cli");
  EXPECT_EQ(sources.active_engine, data / "engines" / "e2" / "engine" / "brivane-worker");
}

}  // namespace
}  // namespace brivane
