/*
 * Checks which lines count as checkbox items, where an item ends, and how its text splits into
 * name and detail.
 */
#include "catchup/tasks.h"

#include <gtest/gtest.h>

namespace pellora::catchup {
namespace {

using Items = std::vector<TaskItem>;

TEST(TaskItemsTest, Boxes) {
  const std::string body =
      "Intro\n"
      "- [x] done one\n"
      "* [X] done two\n"
      "+ [ ] open three\n"
      "  - [ ] nested four\n"
      "1. [ ] numbered\n"
      "- [y] other mark\n"
      "-[ ] no blank\n"
      "- [ ]\n";
  // The numbered line, the mark y, the box with no blank before it and the bare box at the end of
  // a line give no item.
  const Items want = {{"done one", true}, {"done two", true}, {"open three", false}, {"nested four", false}};
  EXPECT_EQ(TaskItems(body), want);
  std::string crlf;
  for (char c : body) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(TaskItems(crlf), want);
  // With blanks after the box it is an item with empty text, unlike the bare box above.
  EXPECT_EQ(TaskItems("- [ ]   \n"), (Items{{"", false}}));
  EXPECT_TRUE(TaskItems("no list here").empty());
}

TEST(TaskItemsTest, FencesAndContinuations) {
  EXPECT_EQ(TaskItems("- [ ] before\n```\n- [ ] inside\n~~~\n- [ ] after\n"),
            (Items{{"before", false}, {"after", false}}));
  EXPECT_EQ(TaskItems("- [ ] first\n   goes   on\n\tand on\n"), (Items{{"first goes on and on", false}}));
  // Each of these lines ends the item, so the plain text after it must not be joined on.
  for (const char* end : {"", "- bullet", "2) numbered", "---", "***", "___", "# Heading", "> quote", "| a | b |",
                          "<!-- c -->"}) {
    EXPECT_EQ(TaskItems(std::string("- [ ] item\n") + end + "\nplain after\n"), (Items{{"item", false}})) << end;
  }
}

TEST(TaskItemsTest, ScenarioName) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(scenarioName("  **Sign in** — with a [passkey](https://x/y) on *iOS*"),
            (Pair{"Sign in", "with a passkey on iOS"}));
  EXPECT_EQ(scenarioName("__Export__: to CSV."), (Pair{"Export", "to CSV."}));
  // An unclosed mark sets off no name: the whole text is kept, without its asterisks.
  EXPECT_EQ(scenarioName("**never closes and so on"), (Pair{"never closes and so on", ""}));
  EXPECT_EQ(scenarioName("****x"), (Pair{"x", ""}));
  EXPECT_EQ(scenarioName("plain [link](u) text"), (Pair{"plain link text", ""}));
}

}  // namespace
}  // namespace pellora::catchup
