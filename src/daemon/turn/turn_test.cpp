// The turn road's small pure rules: answer matching, log lines on one
// line, and announcements.
#include "daemon/turn/turn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "daemon/turn/briefings.h"

namespace pellora::daemon {
namespace {

// Checks the small text rules with literal inputs and no daemon: when two answers count as one,
// how text is flattened into one bounded line, and when a briefing gets its session's name in
// front. The tests share no state and may run in any order.
TEST(AnswerTest, SameAnswerIgnoresSpacingAndContainment) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Containment works both ways round, as rows two and three show. Two blank texts match, but an
  // empty text does not match "x", although plain containment would say it does.
  for (const auto& c : std::vector<Case>{{"All  tests\npass.", "All tests pass.", true},
                                         {"All tests pass.", "tests pass", true},
                                         {"pass", "All tests pass. Done.", true},
                                         {"  ", "", true},
                                         {"", "x", false},
                                         {"Tests fail.", "Tests pass.", false}}) {
    EXPECT_EQ(sameAnswer(c.a, c.b), c.same) << c.a << " | " << c.b;
  }
}

TEST(LogLineTest, FirstLineJoinsWordsAndCutsBytes) {
  EXPECT_EQ(firstLine("  one\ntwo\t three  ", 160), "one two three");
  std::string text(400, 'a');
  text[100] = '\n';
  // The limit counts the flattened text, and the ellipsis comes on top of the 160 bytes. The
  // 1000-byte call cuts nothing, so it supplies the joined text to compare with.
  EXPECT_EQ(firstLine(text, 160), firstLine(text, 1000).substr(0, 160) + "…");
}

TEST(AnnouncedTest, NameInFrontUnlessAlreadyThere) {
  EXPECT_EQ(announced("web", "Tests pass."), "Web here. Tests pass.");
  // The name is trimmed before it is looked for, and a briefing that already opens with it stays
  // as written, small letter included.
  EXPECT_EQ(announced(" web ", "web is green."), "web is green.");
  EXPECT_EQ(announced("", "  Tests pass. "), "Tests pass.");
  EXPECT_EQ(announced("web", "  "), "");
}

}  // namespace
}  // namespace pellora::daemon
