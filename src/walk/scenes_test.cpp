/*
 * Feeds small hand-made subjects, units and stops to the scene builders and compares the JSON
 * trees they return field by field. Builders that return a whole document are checked directly. A
 * lone code node is first wrapped in a minimal scene by a helper, so that the scene host's own
 * validation can run over it too. Most cases sit on a limit or a fallback: text one step too long,
 * lists past their cap, or input with nothing to show. No state is shared between tests, since
 * each builds its own input.
 */
#include "walk/scenes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "walk/scenes_testing.h"

namespace pellora::walk {
namespace {

using testing::ExpectValidScene;

// Spelled as an escape so that it can't be mistaken for the ASCII hyphen, which looks alike in an
// editor but would fail these comparisons.
const std::string kMinus = "\u2212";

// The defaults give a modified source file with no counted lines, so a test names only what it is
// about. A non-zero `files` makes the unit show a file count as its change text, as "pkg" does
// below with "3 files".
std::shared_ptr<Unit> MakeUnit(std::string id, std::string path, std::string status = "modified", int add = 0,
                               int del = 0, std::string role = "source", int files = 0) {
  auto u = std::make_shared<Unit>();
  u->ID = std::move(id);
  u->Path = std::move(path);
  u->Status = std::move(status);
  u->Add = add;
  u->Del = del;
  u->Role = std::move(role);
  u->Files = files;
  return u;
}

// A summary of blanks counts as missing and falls back to the title, while a real one is trimmed.
// An empty cue array leaves the key out altogether instead of writing an empty list.
TEST(SceneEnvelopeTest, SummaryTitleAndCues) {
  json::Value root = {{"type", "stack"}, {"spacing", 14}, {"children", json::Value::array()}};
  json::Value doc = newScene("Title", "  ", root, json::Value::array());
  EXPECT_EQ(doc["format"], "pellora.scene/0");
  EXPECT_EQ(doc["minor"], 3);
  EXPECT_EQ(doc["summary"], "Title");
  EXPECT_FALSE(doc.contains("cues"));

  doc = newScene("Title", "  a summary ", root, json::Value::array({{{"word", 0}, {"do", "light"}, {"target", "x"}}}));
  EXPECT_EQ(doc["summary"], "a summary");
  ASSERT_TRUE(doc.contains("cues"));
  EXPECT_EQ(doc["cues"][0]["target"], "x");

  // The clipped title is 191 characters long: 190 letters and the ellipsis.
  doc = newScene(std::string(200, 'a'), "", root, json::Value::array());
  EXPECT_EQ(doc["title"], std::string(190, 'a') + "…");
}

TEST(SceneEnvelopeTest, EyebrowsAndChangeText) {
  struct Case {
    Subject s;
    std::string want;
  };
  // Each subject leaves out different fields, to show which parts of the line are optional:
  // without a project the pull request is named by number alone, and a symbol with neither gets
  // the bare "A tour".
  Subject pr{.Kind = "pr", .Project = "api", .Number = 12};
  Subject bare{.Kind = "pr", .Number = 12};
  Subject repo{.Kind = "repo", .Project = "api", .Name = "api"};
  Subject session{.Kind = "session", .Project = "api"};
  Subject file{.Kind = "file", .Project = "api"};
  Subject loose{.Kind = "symbol"};
  for (const Case& c : std::vector<Case>{{pr, "A tour of api #12"},
                                         {bare, "A tour of #12"},
                                         {repo, "The lay of the land in api"},
                                         {session, "What the session changed"},
                                         {file, "A tour in api"},
                                         {loose, "A tour"}}) {
    EXPECT_EQ(eyebrowOf(c.s), c.want);
  }
  EXPECT_EQ(changeText(12, 3), "+12 " + kMinus + "3");
  EXPECT_EQ(changeText(5, 0), "+5");
  EXPECT_EQ(changeText(0, 5), kMinus + "5");
  EXPECT_EQ(changeText(0, 0), "");
}

// Finished steps come first, checked and numbered from p1. The running step takes the next number,
// so one finished step makes it p2, and it has no "checked" key. With no running step the summary
// says "working" instead.
TEST(ProgressSceneTest, ChecklistItemsAndTitle) {
  Progress p;
  p.Done = {"Finding what you mean", "Reading the diff"};
  json::Value doc = ProgressScene(nullptr, p);
  ExpectValidScene(doc);
  const json::Value& list = doc["root"]["children"][0];
  EXPECT_EQ(doc["root"]["children"].size(), 1u);
  EXPECT_EQ(list["eyebrow"], "Planning a walkthrough");
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][0]["id"], "p1");
  EXPECT_EQ(list["items"][1]["id"], "p2");
  EXPECT_EQ(list["items"][1]["checked"], true);
  EXPECT_EQ(doc["summary"], "Planning a walkthrough: working.");

  p.Done = {"Finding what you mean"};
  p.Step = "Planning the tour";
  // "Planning a tour of " is 19 characters, so with the 70 of the name the eyebrow would reach 89
  // and is clipped to 80. The summary has more room and keeps the name whole.
  p.Subject = std::make_shared<Subject>(Subject{.Kind = "file", .Name = std::string(70, 'n')});
  doc = ProgressScene(nullptr, p);
  ExpectValidScene(doc);
  const json::Value& items = doc["root"]["children"][0]["items"];
  EXPECT_EQ(items[1]["id"], "p2");
  EXPECT_EQ(items[1]["title"], "Planning the tour…");
  EXPECT_FALSE(items[1].contains("checked"));
  std::string eyebrow = doc["root"]["children"][0]["eyebrow"];
  EXPECT_LE(eyebrow.size() - 2, 80u);  // "…" is three bytes, one character
  EXPECT_TRUE(eyebrow.ends_with("…"));
  EXPECT_EQ(doc["summary"], "Planning a tour of " + std::string(70, 'n') + ": Planning the tour.");
}

TEST(ProgressSceneTest, FileTreeEntries) {
  Material m;
  m.Subject.Repo = "o/api";
  // Each unit tests one mapping: "deleted" becomes "removed" and "new file" becomes "added", while
  // an unknown status leaves the key out. The docs role mutes an entry. Of two units with one path
  // the first wins, so its status and counts are the ones shown.
  m.Units = {MakeUnit("u1", "a.md", "deleted", 0, 40, "docs"), MakeUnit("u2", "a.md"),
             MakeUnit("u3", "pkg", "whatever", 0, 0, "source", 3), MakeUnit("u4", "b.go", "new file", 7, 0)};
  std::optional<json::Value> tree = fileTree(m);
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)["root"], "o/api");
  const json::Value& files = (*tree)["files"];
  ASSERT_EQ(files.size(), 3u);  // the second a.md is passed over
  EXPECT_EQ(files[0], json::Value({{"id", "t-u1"}, {"path", "a.md"}, {"status", "removed"}, {"change", kMinus + "40"},
                                   {"muted", true}}));
  EXPECT_EQ(files[1], json::Value({{"id", "t-u3"}, {"path", "pkg"}, {"change", "3 files"}}));
  EXPECT_EQ(files[2]["status"], "added");

  Progress p;
  p.Step = "Reading";
  json::Value doc = ProgressScene(&m, p);
  ExpectValidScene(doc);
  EXPECT_EQ(doc["root"]["children"].size(), 2u);

  // Two units but only one distinct path, so there is no tree and the progress scene falls back to
  // its checklist alone.
  m.Units = {MakeUnit("u1", "a.go"), MakeUnit("u2", "a.go")};
  EXPECT_FALSE(fileTree(m));
  EXPECT_EQ(ProgressScene(&m, p)["root"]["children"].size(), 1u);

  m.Units.clear();
  // The first 60 of the 75 files are kept in their order, which makes u59 the last entry.
  for (int i = 0; i < 75; ++i) m.Units.push_back(MakeUnit("u" + std::to_string(i), "f" + std::to_string(i) + ".go"));
  tree = fileTree(m);
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)["files"].size(), 60u);
  EXPECT_EQ((*tree)["files"][59]["id"], "t-u59");
  ExpectValidScene(ProgressScene(&m, p));
}

// An unchanged row carries the same number on the old and the new side. Added and removed rows are
// written out in the tests with 0 on the side they don't exist on.
Row Plain(int n, std::string text) { return Row{' ', n, n, std::move(text)}; }

Stop CodeStop(std::vector<Row> rows, std::string kind = "code", std::string lang = "go") {
  Stop st;
  st.Kind = std::move(kind);
  st.Path = "a.go";
  st.Lang = std::move(lang);
  st.Rows = std::move(rows);
  return st;
}

// Validation works on whole documents, so a node and its cues are put into the smallest scene that
// can hold them. Cues are checked together with the highlights they target.
json::Value SceneOf(const json::Value& node, const json::Value& cues) {
  json::Value root = {{"type", "stack"}, {"spacing", 14}, {"children", json::Value::array({node})}};
  return newScene("t", "", root, cues);
}

// A closing stop turns into a diff as soon as one of its rows is marked, and each source line then
// starts with its marker. A stop of kind "code" stays code even with marked rows, and the markers
// are dropped from its source.
TEST(CodeNodeTest, DiffOrCodeAndSource) {
  Material m;
  Stop close = CodeStop({Plain(1, "a"), Plain(2, "b")}, "close");
  auto [node, cues] = codeNode(m, close, "E");
  EXPECT_EQ(node["type"], "code");
  EXPECT_EQ(node["source"], "a\nb");
  EXPECT_EQ(node["first_line"], 1);

  close.Rows[0] = Row{'+', 0, 1, "a"};
  std::tie(node, cues) = codeNode(m, close, "E");
  EXPECT_EQ(node["type"], "diff");
  EXPECT_EQ(node["source"], "+a\n b");
  ExpectValidScene(SceneOf(node, cues));

  Stop other = CodeStop({Row{'-', 7, 0, "x"}, Row{'+', 0, 7, "y"}}, "code");
  std::tie(node, cues) = codeNode(m, other, "E");
  EXPECT_EQ(node["type"], "code");
  EXPECT_EQ(node["source"], "x\ny");
  EXPECT_FALSE(node.contains("old_first_line"));
  EXPECT_EQ(node["first_line"], 7);

  // A stop without rows still gives a usable node: empty source, numbering from 1, and no keys for
  // the lists that would be empty.
  std::tie(node, cues) = codeNode(m, CodeStop({}), "E");
  EXPECT_EQ(node["source"], "");
  EXPECT_EQ(node["first_line"], 1);
  EXPECT_FALSE(node.contains("highlights"));
  EXPECT_FALSE(node.contains("folds"));
  EXPECT_TRUE(cues.empty());

  // The language decides about wrapping: java switches it off, python leaves the key out. The
  // eyebrow's limit of 80 characters includes the ellipsis, hence 79 letters.
  std::tie(node, cues) = codeNode(m, CodeStop({Plain(40, "x")}, "code", "java"), std::string(100, 'e'));
  EXPECT_EQ(node["first_line"], 40);
  EXPECT_EQ(node["wrap"], false);
  EXPECT_EQ(node["eyebrow"], std::string(79, 'e') + "…");
  std::tie(node, cues) = codeNode(m, CodeStop({Plain(40, "x")}, "code", "python"), "E");
  EXPECT_FALSE(node.contains("wrap"));
}

TEST(CodeNodeTest, SourceLimit) {
  // The text is 25000 bytes with its only line break at 18990, inside the limit of 19000, so the
  // cut falls there and the b's go. Without a break the cut is made at 19000 exactly. A break at
  // the very start is not used, as cutting there would leave nothing.
  std::string text = std::string(18990, 'a') + "\n" + std::string(6009, 'b');
  EXPECT_EQ(clipSource(text), std::string(18990, 'a'));
  EXPECT_EQ(clipSource(std::string(30000, 'c')), std::string(19000, 'c'));
  EXPECT_EQ(clipSource("\n" + std::string(30000, 'c')).size(), 19000u);
  EXPECT_EQ(clipSource("short\ntext"), "short\ntext");
}

TEST(CodeNodeTest, DiffNumbersChangeAndSpans) {
  Material m;
  auto sn = std::make_shared<Snippet>();
  sn->ID = "x1";
  sn->Unit = "u1";
  m.Snippets = {sn};
  m.Units = {MakeUnit("u1", "a.go", "modified", 4, 2)};
  Stop st = CodeStop({Row{' ', 10, 10, "a"}, Row{'-', 11, 0, "b"}, Row{'+', 0, 11, "c"}, Row{' ', 12, 12, "d"}}, "diff");
  st.Snippet = "x1";
  st.Highlights = {{"h1", 10, 3, ""}, {"h2", 99, 1, ""}, {"h3", 12, 1, std::string(150, 'w')}};
  st.Phrases = {{0, "h1"}, {2, "h2"}, {4, "h3"}};
  auto [node, cues] = codeNode(m, st, "E");
  EXPECT_EQ(node["old_first_line"], 10);
  EXPECT_EQ(node["change"], "+4 " + kMinus + "2");
  ASSERT_EQ(node["highlights"].size(), 2u);  // h2 names no row
  EXPECT_EQ(node["highlights"][0]["span"], 4);  // the removed row counts
  EXPECT_FALSE(node["highlights"][1].contains("span"));
  EXPECT_EQ(node["highlights"][1]["tokens"][0], std::string(118, 'w') + "…");
  EXPECT_EQ(cues, json::Value::parse(R"([{"word":0,"do":"light","target":"h1"},
      {"word":4,"do":"unlight","target":"h1"},{"word":4,"do":"light","target":"h3"}])"));
  ExpectValidScene(SceneOf(node, cues));

  // The change text is found by way of the snippet's unit. An unknown snippet has none, and a unit
  // with zero counts gives an empty text, so in both cases the key is absent.
  st.Snippet = "x9";
  std::tie(node, cues) = codeNode(m, st, "E");
  EXPECT_FALSE(node.contains("change"));
  m.Units[0]->Add = m.Units[0]->Del = 0;
  st.Snippet = "x1";
  std::tie(node, cues) = codeNode(m, st, "E");
  EXPECT_FALSE(node.contains("change"));

  // Added rows have no old number, so only the new side's first line is given.
  Stop added = CodeStop({Row{'+', 0, 5, "a"}, Row{'+', 0, 6, "b"}}, "diff");
  std::tie(node, cues) = codeNode(m, added, "E");
  EXPECT_EQ(node["first_line"], 5);
  EXPECT_FALSE(node.contains("old_first_line"));

  Stop wide = CodeStop({Plain(1, "a")});
  // The span is capped at 200 even when the stop has fewer rows. A line count of 0 is treated like
  // a single line and gets no span.
  wide.Highlights = {{"h1", 1, 250, ""}, {"h2", 1, 0, ""}};
  std::tie(node, cues) = codeNode(m, wide, "E");
  EXPECT_EQ(node["highlights"][0]["span"], 200);
  EXPECT_FALSE(node["highlights"][1].contains("span"));
}

TEST(CodeNodeTest, CuesFollowTargetChanges) {
  Stop st = CodeStop({Plain(1, "a"), Plain(2, "b")});
  st.Highlights = {{"h1", 1, 1, ""}, {"h2", 2, 1, ""}};
  // Cues are written only when the target changes. The second h1 at word 5 adds nothing, and
  // "gone" at word 12 names no highlight, so h2 stays lit until word 14. At a change the old
  // target is unlit before the new one is lit, and the last target is left lit.
  st.Phrases = {{3, "h1"}, {5, "h1"}, {9, "h2"}, {12, "gone"}, {14, "h1"}};
  auto [node, cues] = codeNode(Material{}, st, "E");
  EXPECT_EQ(cues, json::Value::parse(R"([{"word":3,"do":"light","target":"h1"},
      {"word":9,"do":"unlight","target":"h1"},{"word":9,"do":"light","target":"h2"},
      {"word":14,"do":"unlight","target":"h2"},{"word":14,"do":"light","target":"h1"}])"));
}

// Appends to the rows it is given, so that blocks can be chained. The caller picks `from` so that
// the numbering carries on after a separating row.
std::vector<Row> Comments(int from, int n, std::vector<Row> rows = {}) {
  for (int i = 0; i < n; ++i) rows.push_back(Plain(from + i, "// note"));
  return rows;
}

TEST(CodeNodeTest, Folds) {
  struct Case {
    std::string name;
    std::vector<Row> rows;
    std::vector<Highlight> highlights;
    std::vector<std::pair<int, int>> want;
  };
  // Rows 14 to 24 are only eleven, one short of a fold, so the blank at 13 leaves just the first
  // block. If blanks were bridged, the fold would run from 1 to 24.
  std::vector<Row> split = Comments(1, 12);
  split.push_back(Plain(13, "   "));
  split = Comments(14, 11, split);
  // Six comment rows, a removed one, then twelve more numbered 7 to 18. If the removed row did not
  // end the run, the fold would start at 1.
  std::vector<Row> removed = Comments(1, 6);
  removed.push_back(Row{'-', 7, 0, "// gone"});
  removed = Comments(7, 12, removed);
  std::vector<Row> added;
  for (int i = 1; i <= 12; ++i) added.push_back(Row{'+', 0, i, "# added"});
  std::vector<Case> cases{
      {"twelve fold", Comments(1, 12), {}, {{1, 12}}},
      {"eleven do not", Comments(1, 11), {}, {}},
      {"a blank line splits", split, {}, {{1, 12}}},
      {"a lit line splits; neighbours may fold", Comments(1, 25), {{"h", 13, 1, ""}}, {{1, 12}, {14, 25}}},
      {"a removed row closes the run", removed, {}, {{7, 18}}},
      {"added comment rows fold", added, {}, {{1, 12}}},
  };
  for (const Case& c : cases) {
    Stop st = CodeStop(c.rows, "diff");
    st.Highlights = c.highlights;
    json::Value folds = foldsFor(st);
    ASSERT_EQ(folds.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(folds[i]["id"], "fold-" + std::to_string(i + 1)) << c.name;
      EXPECT_EQ(folds[i]["from"], c.want[i].first) << c.name;
      EXPECT_EQ(folds[i]["through"], c.want[i].second) << c.name;
      EXPECT_EQ(folds[i]["note"], "comments") << c.name;
    }
  }
  // Builds 22 blocks of twelve comments, each followed by a code row, so every block could fold.
  // Only the first 20 do, which keeps the node within what validation accepts.
  std::vector<Row> many;
  for (int b = 0; b < 22; ++b) {
    many = Comments(b * 13 + 1, 12, many);
    many.push_back(Plain(b * 13 + 13, "code();"));
  }
  Stop st = CodeStop(many);
  json::Value folds = foldsFor(st);
  ASSERT_EQ(folds.size(), 20u);
  EXPECT_EQ(folds[19]["id"], "fold-20");
  auto [node, cues] = codeNode(Material{}, st, "E");
  ExpectValidScene(SceneOf(node, cues));
}

}  // namespace
}  // namespace pellora::walk
