/*
 * Checks the text helpers with exact inputs and outputs, then Planner::Draft, which runs a model's
 * reply through such checks. The Draft test keeps one input and one ScriptModel and changes a
 * reply or a field between calls, so later cases build on what earlier ones set. A rejected reply
 * sets Fallback, and the text then comes from the input's own words.
 */
#include "walk/actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "walk/plan.h"
#include "walk/plan_testing.h"

namespace pellora::walk {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ScriptModel;

TEST(PermalinkTest, AnchorsAndEscaping) {
  EXPECT_THAT(Permalink("o/r", "abc", "a.go", 5, 9), EndsWith("/o/r/blob/abc/a.go#L5-L9"));
  EXPECT_THAT(Permalink("o/r", "abc", "a.go", 5, 5), EndsWith("/a.go#L5"));
  EXPECT_THAT(Permalink("o/r", "abc", "a.go", 5, 3), EndsWith("/a.go#L5"));
  EXPECT_THAT(Permalink("o/r", "abc", "a.go", 0, 9), EndsWith("/a.go"));
  EXPECT_EQ(Permalink("o/r", "", "a.go", 5, 9), "");
  // Slashes stay as separators, but a bare # or ? inside a segment would end the path early.
  EXPECT_THAT(Permalink("o/r", "abc", "lib/a #1?.go", 2, 0), EndsWith("/blob/abc/lib/a%20%231%3F.go#L2"));
  EXPECT_THAT(Permalink("o/r", "feat#x", "a.go", 0, 0), EndsWith("/blob/feat%23x/a.go"));
}

TEST(DiffLinesTest, NewSideLinesPerFile) {
  // In a.go the removed y takes no new-side number, so x, z and w are 1, 2 and 3. b.go has nothing
  // left on the new side but must still get an entry.
  const char* diff =
      "diff --git a/a.go b/a.go\n--- a/a.go\n+++ b/a.go\n@@ -1,3 +1,3 @@\n x\n-y\n+z\n w\n"
      "diff --git a/b.go b/b.go\n--- a/b.go\n+++ b/b.go\n@@ -4,2 +3,0 @@\n-gone\n-too\n";
  std::map<std::string, std::set<int>> got = DiffLines(diff);
  EXPECT_THAT(got["a.go"], ElementsAre(1, 2, 3));
  ASSERT_TRUE(got.contains("b.go"));
  EXPECT_THAT(got["b.go"], IsEmpty());
}

TEST(DraftTextTest, Helpers) {
  DraftInput in;
  in.Path = "lib/auth/login.rb";
  in.Line = 12;
  EXPECT_EQ(firstSentence("  Bump to v1.2 now. Then more."), "Bump to v1.2 now.");
  EXPECT_EQ(sentenceCase("check the retry"), "Check the retry.");
  EXPECT_EQ(sentenceCase("why retry?"), "Why retry?");
  // A spaced en dash becomes a comma like the em dash; between letters it becomes a hyphen.
  EXPECT_EQ(noDashes("a \u2014 b\u2014c \u2013 d\u2013e f-g"), "a, b, c, d-e f-g");
  EXPECT_EQ(issueTitleFrom("One two three four five six seven eight nine ten eleven twelve thirteen fourteen. More.", in),
            "One two three four five six seven eight nine ten");
  EXPECT_EQ(issueTitleFrom("", in), "Look at login.rb line 12");
  in.Said = "the retryCount is odd";
  // Said grounds retryCount and this row grounds max_tries, which leaves two names; parseArgs
  // loses its backticks and parentheses.
  in.Rows = {{' ', 1, 1, "limit = max_tries"}};
  EXPECT_THAT(ungroundedNames("The retryCount, e.g. max_tries and `parseArgs()` and foo.bar", in),
              ElementsAre("parseArgs", "foo.bar"));
}

TEST(DraftTest, ChecksAndFallbacks) {
  auto model = std::make_shared<ScriptModel>();
  Planner p;
  p.Model = model;
  std::vector<std::string> logs;
  p.Logf = base::LogFunc([&](std::string_view l) { logs.emplace_back(l); });
  DraftInput in;
  in.Kind = "comment";
  in.Subject = "pull request 12";
  in.Repo = "o/r";
  in.Path = "a.go";
  in.Line = 3;
  in.Title = "Retry";
  in.Say = "It retries once. Then it stops.";
  in.Rows = {{' ', 2, 2, "n := 1"}, {'+', 0, 3, "retryOnce()"}};

  walk::Draft d = p.Draft(base::Context::Background(), in);  // no reply scripted: the call fails
  EXPECT_TRUE(d.Fallback);
  EXPECT_EQ(d.Text, "It retries once.");
  EXPECT_THAT(logs, Contains("walk: draft comment: model failed"));
  EXPECT_THAT(model->Input("draft comment"),
              HasSubstr("The walkthrough: pull request 12 (o/r).\nThe stop: \"Retry\".\nWhat you were saying there: It "
                        "retries once. Then it stops.\nThe line: a.go line 3. The code around it:\n   2  n := 1\n   3 + "
                        "retryOnce()\nTavi said nothing more.\n"));
  EXPECT_THAT(model->System("draft comment"), HasSubstr("leave a review comment on the pull request"));

  // retryOnce stands in the rows, so the reply is kept, with its dash replaced.
  model->replies["draft comment"] = {R"({"text":"Why does retryOnce \u2014 only once?"})"};
  d = p.Draft(base::Context::Background(), in);
  EXPECT_FALSE(d.Fallback);
  EXPECT_EQ(d.Text, "Why does retryOnce, only once?");

  model->replies["draft comment"] = {R"({"text":"Use backoffTimer here."})"};
  d = p.Draft(base::Context::Background(), in);
  EXPECT_TRUE(d.Fallback);
  EXPECT_THAT(logs, Contains("walk: draft comment names what it was not given ([\"backoffTimer\"]); using Tavi's words"));

  // The limit lies between these two: 90 words pass and 91 fall back. The trailing space adds no
  // word.
  std::string ninety, ninetyOne;
  for (int i = 0; i < 90; ++i) ninety += "word ";
  ninetyOne = ninety + "more";
  model->replies["draft comment"] = {R"({"text":")" + ninety + R"("})"};
  EXPECT_FALSE(p.Draft(base::Context::Background(), in).Fallback);
  model->replies["draft comment"] = {R"({"text":")" + ninetyOne + R"("})"};
  EXPECT_TRUE(p.Draft(base::Context::Background(), in).Fallback);
  EXPECT_THAT(logs, Contains("walk: draft comment is 91 words; using Tavi's words"));

  model->replies["draft comment"] = {"no json here"};
  EXPECT_TRUE(p.Draft(base::Context::Background(), in).Fallback);
  EXPECT_THAT(logs, Contains("walk: draft comment: no JSON in \"no json here\""));

  // A reply with text alone falls back for an issue but is accepted for an ask, whose title stays
  // empty. Said now supplies the fallback text ahead of Say.
  in.Kind = "issue";
  in.Said = "the retry count is never reset";
  model->replies["draft issue"] = {R"({"text":"It is never reset."})"};
  d = p.Draft(base::Context::Background(), in);
  EXPECT_TRUE(d.Fallback);
  EXPECT_EQ(d.Text, "The retry count is never reset.");
  EXPECT_EQ(d.Title, "The retry count is never reset");
  in.Kind = "ask";
  model->replies["draft ask"] = {R"({"text":"Reset the count."})"};
  d = p.Draft(base::Context::Background(), in);
  EXPECT_FALSE(d.Fallback);
  EXPECT_EQ(d.Title, "");

  // With no model and no words to reuse, the text is built from the line and path alone.
  in.Said = "";
  in.Say = "";
  Planner none;
  EXPECT_EQ(none.Draft(base::Context::Background(), in).Text, "Worth a second look: line 3 of a.go.");
}

}  // namespace
}  // namespace pellora::walk
