/*
 * Builds a code stop by hand, draws it with CodeScene, and checks the resulting document field by
 * field and against the scene validator.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "walk/lookup.h"
#include "walk/scenes_testing.h"

namespace pellora::walk {
namespace {

TEST(CodeSceneTest, OneCodeNodeInAStackWithTheSpanInTheSummary) {
  Stop st;
  st.Kind = "code";
  st.Title = "a.ts";
  st.Path = "src/a.ts";
  st.Lang = "typescript";
  st.From = 10;
  st.To = 24;
  // One row for each line of the span, 15 in all, with the same number on the old and new side as
  // in unchanged code.
  for (int n = 10; n <= 24; ++n) st.Rows.push_back(Row{' ', n, n, "const x" + std::to_string(n) + " = 1;"});
  Highlight h;
  h.ID = "h1";
  h.Line = 12;
  st.Highlights.push_back(h);

  json::Value doc = CodeScene(st, nullptr, "alpha in src/a.ts", "From the walkthrough");
  EXPECT_EQ(doc["format"], "pellora.scene/0");
  EXPECT_EQ(doc["title"], "alpha in src/a.ts");
  EXPECT_EQ(doc["summary"], "From the walkthrough: src/a.ts, lines 10 to 24.");
  EXPECT_FALSE(doc.contains("cues"));
  const json::Value& root = doc["root"];
  EXPECT_EQ(root["type"], "stack");
  EXPECT_EQ(root["spacing"], 12);
  ASSERT_EQ(root["children"].size(), 1u);
  EXPECT_EQ(root["children"][0]["eyebrow"], "From the walkthrough");
  EXPECT_EQ(root["children"][0]["path"], "src/a.ts");
  testing::ExpectValidScene(doc);

  // An empty material must work like the null one above; the new eyebrow also shows up at the
  // start of the summary.
  Material m;
  doc = CodeScene(st, &m, "t", "On GitHub · acme/x");
  EXPECT_EQ(doc["summary"], "On GitHub · acme/x: src/a.ts, lines 10 to 24.");
  testing::ExpectValidScene(doc);
}

}  // namespace
}  // namespace pellora::walk
