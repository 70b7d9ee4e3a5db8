/*
 * Checks that a byte stream is split into the same lines however it is cut into chunks. A helper
 * feeds the stream piece by piece and turns the splitter's callbacks into a list of strings, which
 * a table of framing cases compares with the expected lines. Each case runs uncut, with one cut at
 * each position, and with random sets of cuts.
 */
#include "base/line_splitter.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brivane {
namespace {

// Lines as the splitter reports them; an over-long line shows as "<overlong BYTES>" with the
// bytes the watcher was shown of it, and text left without a line feed at the end of the stream
// adds "<cut>" before the lines that finish() still reports.
std::vector<std::string> split(const std::string& stream, const std::vector<size_t>& cuts,
                               size_t max_line) {
  LineSplitter splitter(max_line);
  std::vector<std::string> lines;
  std::string watched;
  // The watcher gets the bytes of an over-long line in pieces, so they are gathered until the
  // Overlong event, whose text is built from them.
  splitter.watch_overlong([&](std::string_view bytes) {
    EXPECT_FALSE(bytes.empty());
    watched += bytes;
  });
  auto on_line = [&](LineSplitter::Event event, std::string_view line) {
    lines.push_back(event == LineSplitter::Event::Overlong ? "<overlong " + watched + ">"
                                                           : std::string(line));
    // Starting afresh after each event keeps two over-long lines in a row from running together.
    watched.clear();
  };
  size_t start = 0;
  // Cuts must ascend and stay within the stream, since cut - start is unsigned. A cut at 0 or at
  // the very end feeds an empty chunk, which must change nothing.
  for (size_t cut : cuts) {
    splitter.feed(std::string_view(stream).substr(start, cut - start), on_line);
    start = cut;
  }
  splitter.feed(std::string_view(stream).substr(start), on_line);
  // This has to be asked before finish(), which reports the remaining text as a line.
  if (splitter.holds_partial_line()) lines.push_back("<cut>");
  splitter.finish(on_line);
  // Nothing was shown that no over-long line took.
  EXPECT_EQ(watched, "");
  return lines;
}

TEST(LineSplitterTest, LineFramingUnderAnyChunking) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;
  };
  // 40 bytes, clearly above the cap of 32 that each run below uses.
  const std::string long_line(40, 'x');
  const Case cases[] = {
      {"two lines", "a\nb\n", {"a", "b"}},
      {"CR before LF removed", "a\r\nb\r\n", {"a", "b"}},
      {"lone CR kept", "a\rb\n", {"a\rb"}},
      {"last line without LF", "a\nb", {"a", "<cut>", "b"}},
      {"empty lines count", "\n\na\n", {"", "", "a"}},
      {"nothing", "", {}},
      {"over-long line dropped to its LF",
       "a\n" + long_line + "\nb\n",
       {"a", "<overlong " + long_line + ">", "b"}},
      {"over-long last line", "a\n" + long_line, {"a", "<cut>", "<overlong " + long_line + ">"}},
      {"two over-long lines",
       long_line + "\n" + long_line + "z\n",
       {"<overlong " + long_line + ">", "<overlong " + long_line + "z>"}},
      {"line at the cap", std::string(32, 'y') + "\n", {std::string(32, 'y')}},
      // The cap counts the line without its ending.
      {"line at the cap ending in CR LF",
       std::string(32, 'y') + "\r\nb\n",
       {std::string(32, 'y'), "b"}},
      {"one over the cap ending in CR LF",
       std::string(33, 'y') + "\r\nb\n",
       {"<overlong " + std::string(33, 'y') + "\r>", "b"}},
      {"one over the cap ending in LF",
       std::string(33, 'y') + "\n",
       {"<overlong " + std::string(33, 'y') + ">"}},
      {"a lone CR after the cap is part of the line",
       std::string(32, 'y') + "\rz\n",
       {"<overlong " + std::string(32, 'y') + "\rz>"}},
      {"a last CR without LF is part of the line",
       std::string(32, 'y') + "\r",
       {"<cut>", "<overlong " + std::string(32, 'y') + "\r>"}},
  };
  // The fixed seed gives the same cuts on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.stream, {}, 32), c.lines);
    // One of these cuts falls between CR and LF. For 32 bytes plus CR LF that is cut 33: the
    // splitter has then seen 33 bytes, yet only the next byte tells whether the CR is part of the
    // line.
    for (size_t cut = 0; cut <= c.stream.size(); ++cut)
      EXPECT_EQ(split(c.stream, {cut}, 32), c.lines);
    for (int round = 0; round < 50; ++round) {
      std::vector<size_t> cuts;
      for (size_t i = 0; i < c.stream.size(); ++i)
        if (random() % 3 == 0) cuts.push_back(i);
      EXPECT_EQ(split(c.stream, cuts, 32), c.lines);
    }
  }
}

}  // namespace
}  // namespace brivane
