/*
 * Pins down the text that stopsInput writes. The first test compares a small example in full, so a
 * change to a single space or line break shows up there. The second looks for fragments that come
 * from incomplete or unusual input. InputSnippet and InputChapter fill in the fields the text
 * depends on, and a test sets the rest, such as the status, afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "walk/stops.h"

namespace pellora::walk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Status and Note stay empty, and the heading then leaves them out. A row is its kind, old line,
// new line and text, with 0 on the side where the line doesn't exist.
std::shared_ptr<Snippet> InputSnippet(std::string id, std::string unit, std::string path, bool diff,
                                      std::vector<Row> rows) {
  auto s = std::make_shared<Snippet>();
  s->ID = std::move(id);
  s->Unit = std::move(unit);
  s->Path = std::move(path);
  s->Diff = diff;
  s->Rows = std::move(rows);
  return s;
}

Chapter InputChapter(std::string id, std::string title, std::string treatment, std::vector<std::string> units,
                     std::vector<std::string> paths, std::string covers = "") {
  Chapter c;
  c.ID = std::move(id);
  c.Title = std::move(title);
  c.Treatment = std::move(treatment);
  c.Units = std::move(units);
  c.Paths = std::move(paths);
  c.Covers = std::move(covers);
  return c;
}

// The blank project makes the text fall back to the repository, o/web. The README snippet is
// missing from the result because its chapter is skipped, while the chapter's own line remains.
// Budget 0 means the default of 180 seconds: (180 - 20) / 22 gives 7 stops.
TEST(StopsInputTest, TheWrittenExample) {
  Material m;
  m.Subject.Kind = "pr";
  m.Subject.Name = "pull request 7";
  m.Subject.Project = "  ";
  m.Subject.Repo = "o/web";
  m.Title = "Share links";
  m.Stats = "2 files";
  m.Facts = {{"c:1a2b3c4", "the text of the fact"}};
  auto shared = InputSnippet("x1", "f1", "web/share.ts", true,
                             {{' ', 10, 10, "export function share(id) {"},
                              {'-', 11, 0, "  const url = id"},
                              {'+', 0, 11, "  const url = link(id)"},
                              {' ', 12, 12, "}"}});
  shared->Status = "modified";
  m.Snippets = {shared, InputSnippet("x2", "f2", "README.md", false, {{' ', 1, 1, "# Web"}})};
  std::vector<Chapter> chapters{
      InputChapter("g1", "Sharing", "tour", {"f1"}, {"web/share.ts"}, "The share button and its link"),
      InputChapter("g2", "Docs", "skip", {"f2"}, {"README.md"})};
  EXPECT_EQ(stopsInput(m, chapters, Budget{0}),
            "Walkthrough of: pull request 7, in project o/web (a pull request).\nTitle: Share links\nSize: 2 files\n"
            "\nFacts:\n"
            "[c:1a2b3c4] the text of the fact\n"
            "\nChapters, in order:\n"
            "[g1] Sharing (tour): web/share.ts. The share button and its link\n"
            "[g2] Docs (skip): README.md\n"
            "\nSnippets:\n"
            "\n[x1] web/share.ts, chapter g1, lines 10-12, modified:\n"
            "  10   export function share(id) {\n"
            "     -   const url = id\n"
            "  11 +   const url = link(id)\n"
            "  12   }\n"
            "\nAt most 7 stops.\n");
}

// An unknown kind is printed as it is, and empty facts leave only their heading.
TEST(StopsInputTest, EdgeCases) {
  Material m;
  m.Subject.Kind = "odd";
  m.Subject.Project = "web";
  // Unit f9 belongs to no chapter, so x1 shows a blank one. The spans count new lines only: x2 has
  // removed rows at 5 and 6 but gives 8-8, and x3, with nothing but a removed row, gives 0-0.
  m.Snippets = {InputSnippet("x1", "f9", "a.go", false, {{' ', 3, 3, "a()"}}),
                InputSnippet("x2", "f1", "b.go", true, {{'-', 5, 0, "gone"}, {'+', 0, 8, "new"}, {'-', 6, 0, "x"}}),
                InputSnippet("x3", "f1", "c.go", true, {{'-', 5, 0, "gone"}})};
  auto v = std::make_shared<Visual>();
  v->ID = "v1";
  v->Title = "Which of these calls which";
  v->Nodes = {{"n1", "main", "a.go", 1}};
  // No node has the ID n7, so the edge prints the ID itself.
  v->Edges = {{"e1", "n1", "n7", 2}};
  auto seq = std::make_shared<Visual>();
  seq->ID = "v2";
  seq->Title = "What run does, in order";
  seq->Snippet = "x1";
  seq->Lanes = {"run", "db"};
  seq->Messages = {{"m1", 0, 1, "save", 4}};
  // A picture with no messages, nodes or edges still gets its heading line.
  auto bare = std::make_shared<Visual>();
  bare->ID = "v3";
  bare->Title = "Empty";
  m.Visuals = {v, seq, bare};
  std::vector<Chapter> chapters{InputChapter("g1", "Core", "tour", {"f1"}, {"b.go"})};
  // 41 seconds works out to 0 stops and is raised to 2; the 300 seconds further down work out to
  // 12 and are lowered to 8.
  std::string got = stopsInput(m, chapters, Budget{41});
  EXPECT_THAT(got, HasSubstr("(odd).\n"));
  EXPECT_THAT(got, HasSubstr("\nFacts:\n\nChapters, in order:\n"));
  EXPECT_THAT(got, HasSubstr("[x1] a.go, chapter , lines 3-3:\n   3  a()\n"));
  EXPECT_THAT(got, HasSubstr("[x2] b.go, chapter g1, lines 8-8:\n"));
  EXPECT_THAT(got, HasSubstr("[x3] c.go, chapter g1, lines 0-0:\n"));
  EXPECT_THAT(got, HasSubstr("\nPictures of the structure:\n[v1] Which of these calls which: [n1] main; [e1] main calls n7;\n"
                             "[v2] What run does, in order (from x1): [m1] run to db: save, line 4;\n[v3] Empty:\n"));
  EXPECT_THAT(got, HasSubstr("\nAt most 2 stops.\n"));
  EXPECT_THAT(stopsInput(m, chapters, Budget{300}), HasSubstr("At most 8 stops."));
  m.Visuals.clear();
  EXPECT_THAT(stopsInput(m, chapters, Budget{}), Not(HasSubstr("Pictures")));
}

}  // namespace
}  // namespace pellora::walk
