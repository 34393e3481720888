/*
 * Builds snippets by hand and checks the pictures drawn from them: lanes, messages and line
 * numbers of a sequence, nodes and edges of a graph, and the limits on both. snippetOf and
 * withSnippets make the material, and buildVisuals turns it into pictures. The order of the
 * snippets matters, because it settles ties between sequences of equal length.
 */
#include "walk/visuals.h"

#include <gtest/gtest.h>

namespace pellora::walk {
namespace {

// Each line becomes an unchanged row with the same old and new number, counted from `first`: with
// 10, the third line is 12.
std::shared_ptr<Snippet> snippetOf(std::string id, std::string path, std::string def, std::vector<std::string> lines,
                                   int first = 1) {
  auto s = std::make_shared<Snippet>();
  s->ID = std::move(id);
  s->Path = std::move(path);
  s->Def = std::move(def);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int n = first + static_cast<int>(i);
    s->Rows.push_back(Row{' ', n, n, lines[i]});
  }
  return s;
}

Material withSnippets(const char* kind, std::vector<std::shared_ptr<Snippet>> snippets) {
  Material m;
  m.Subject.Kind = kind;
  m.Snippets = std::move(snippets);
  return m;
}

TEST(WalkVisuals, ASequenceHasLanesForItselfReceiversAndOtherFiles) {
  auto save = snippetOf("x1", "src/app.js", "save",
                        {"function save(item) {", "  this.validate(item);", "  db.insert(item);",
                         "  console.error(\"helper(\");", "  // render(item) in a comment", "  helper(item);",
                         "  db.insert(item);", "  if (len(item)) { save(item); }", "  render(item);", "}"},
                        10);
  auto helper = snippetOf("x2", "src/app.js", "helper", {"function helper(x) {", "  return x;", "}"}, 30);
  auto render = snippetOf("x3", "src/view.js", "render", {"function render(x) {", "  return x;", "}"}, 1);
  const auto visuals = buildVisuals(withSnippets("file", {save, helper, render}));
  // helper and render call nothing, so only save gets a sequence. The graph has just enough: three
  // definitions and two edges.
  ASSERT_EQ(visuals.size(), 2u);
  const Visual& seq = *visuals[0];
  EXPECT_EQ(seq.ID, "v1");
  EXPECT_EQ(seq.Kind, "sequence");
  EXPECT_EQ(seq.Title, "What save does, in order");
  EXPECT_EQ(seq.Path, "src/app.js");
  EXPECT_EQ(seq.Snippet, "x1");
  // validate is called on this and helper is defined in the same file, so neither adds a lane;
  // render comes from another file and gets that file's name.
  EXPECT_EQ(seq.Lanes, (std::vector<std::string>{"save", "db", "view.js"}));
  ASSERT_EQ(seq.Messages.size(), 4u);
  std::vector<std::tuple<std::string, int, int>> got;
  for (const Message& msg : seq.Messages) got.emplace_back(msg.Label, msg.To, msg.Line);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, int, int>>{
                     {"validate()", 0, 11}, {"db.insert()", 1, 12}, {"helper()", 0, 15}, {"render()", 2, 18}}));
  EXPECT_EQ(seq.Messages[3].ID, "m4");

  const Visual& graph = *visuals[1];
  EXPECT_EQ(graph.ID, "v2");
  EXPECT_EQ(graph.Title, "Which of these calls which");
  ASSERT_EQ(graph.Edges.size(), 2u);
  ASSERT_EQ(graph.Nodes.size(), 3u);
  EXPECT_EQ(graph.Nodes[0].Name, "save");
  EXPECT_EQ(graph.Nodes[0].Line, 10);
  EXPECT_EQ(graph.Nodes[1].Name, "helper");
  EXPECT_EQ(graph.Edges[0].From, "n1");
  EXPECT_EQ(graph.Edges[0].Line, 15);

  // The same snippets give nothing once the subject is a repository.
  EXPECT_TRUE(buildVisuals(withSnippets("repo", {save, helper, render})).empty());
}

TEST(WalkVisuals, SequencesNeedThreeCallsKeepEightAndRankByCalls) {
  // Every call carries a number and the definition's name, as in "step1two", so no label repeats
  // and no snippet calls another.
  auto calls = [](const std::string& def, int n) {
    std::vector<std::string> lines{"function " + def + "() {"};
    for (int i = 1; i <= n; ++i) lines.push_back("  step" + std::to_string(i) + def + "();");
    lines.push_back("}");
    return lines;
  };
  const auto visuals = buildVisuals(withSnippets(
      "flow", {snippetOf("x1", "a.js", "two", calls("two", 2)), snippetOf("x2", "b.js", "five", calls("five", 5)),
               snippetOf("x3", "c.js", "twelve", calls("twelve", 12)), snippetOf("x4", "d.js", "four", calls("four", 4)),
               snippetOf("x5", "e.js", "fiver", calls("fiver", 5)), snippetOf("x6", "f.js", "", calls("none", 6))}));
  // "two" has too few calls, the last snippet has no name, and "four" comes fourth behind three
  // longer ones.
  ASSERT_EQ(visuals.size(), 3u) << "three sequences; no call among the definitions, so no graph";
  EXPECT_EQ(visuals[0]->Snippet, "x3");
  EXPECT_EQ(visuals[0]->Messages.size(), 8u);
  // "five" and "fiver" tie at five messages, so the one earlier in the material goes first.
  EXPECT_EQ(visuals[1]->Snippet, "x2");
  EXPECT_EQ(visuals[2]->Snippet, "x5");
}

TEST(WalkVisuals, ReceiversPastTheFifthLaneAreLeftOut) {
  // run takes the first lane and a, b, c and e the other four, so f finds none. The receiver d is
  // not used here because it would count as run's own lane.
  auto s = snippetOf("x1", "a.js", "run",
                     {"function run() {", "a.one();", "b.two();", "c.three();", "e.four();", "f.five();", "}"});
  const auto visuals = buildVisuals(withSnippets("file", {s}));
  ASSERT_EQ(visuals.size(), 1u);
  EXPECT_EQ(visuals[0]->Lanes, (std::vector<std::string>{"run", "a", "b", "c", "e"}));
  EXPECT_EQ(visuals[0]->Messages.size(), 4u);
}

TEST(WalkVisuals, AGraphOfManyDefinitionsStaysWithinTwentyFourNodes) {
  std::vector<std::shared_ptr<Snippet>> snippets;
  // Fifteen pairs make thirty definitions, and each caller calls only its own partner.
  for (int i = 1; i <= 15; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    snippets.push_back(snippetOf("x" + std::to_string(2 * i - 1), "a" + n + ".go", "callA" + n,
                                 {"func callA" + n + "() {", "\tcallB" + n + "()", "}"}));
    snippets.push_back(snippetOf("x" + std::to_string(2 * i), "b" + n + ".go", "callB" + n,
                                 {"func callB" + n + "() {", "\treturn", "}"}));
  }
  const auto visuals = buildVisuals(withSnippets("pr", snippets));
  // One call per body is too short for a sequence, so the graph stands alone.
  ASSERT_EQ(visuals.size(), 1u);
  const Visual& graph = *visuals[0];
  EXPECT_EQ(graph.Kind, "calls");
  EXPECT_LE(graph.Nodes.size(), kMaxGraphNodes);
  // Each edge brings two new nodes, so twelve edges fill the 24 places. The node limit stops the
  // graph before the limit of fourteen edges does.
  EXPECT_EQ(graph.Edges.size(), 12u);
  for (const Node& n : graph.Nodes) {
    const bool linked = std::any_of(graph.Edges.begin(), graph.Edges.end(),
                                    [&](const Edge& e) { return e.From == n.ID || e.To == n.ID; });
    EXPECT_TRUE(linked) << n.Name << " stands without an edge";
  }
}

TEST(WalkVisuals, DefRowAndTheIgnoredCalls) {
  auto s = snippetOf("x1", "a.go", "Run", {"// Run runs.", "func Run() {", "}"});
  EXPECT_EQ(defRow(*s), 1);
  // Once its row is marked removed the definition is gone; the comment above it that names Run
  // does not stand in for it.
  s->Rows[1].Kind = '-';
  EXPECT_EQ(defRow(*s), -1);
  s->Def = "";
  EXPECT_EQ(defRow(*s), -1);
  // A set counts distinct names, so listing one twice would not raise this number.
  EXPECT_EQ(ignoredCalls().size(), 110u);
  EXPECT_TRUE(ignoredCalls().contains("forEach"));
  EXPECT_FALSE(ignoredCalls().contains("foreach"));
}

}  // namespace
}  // namespace pellora::walk
