/*
 * Exercises the views and the choosing rules on text held in memory, without git or gh.
 * numberedLines makes files whose content tells its own line number, and lightsOf and shownSpan
 * turn a result into a short string, so one comparison covers a whole view. memoryCode supplies
 * the same text and definitions to showFile and defAttempt through the codeRepo interface. The
 * cases sit mostly on the limits: rows per view, names per outline, and the distance an asked line
 * may lie from a definition.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "walk/lookup.h"

namespace pellora::walk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> numberedLines(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(base::Sprintf("x%d = %d;", i, i));
  return out;
}

std::string lightsOf(const CodeFound& f) {
  if (f.Stop == nullptr) return "<none>";
  std::string out;
  for (const Highlight& h : f.Stop->Highlights) {
    if (!out.empty()) out += " ";
    out += base::Sprintf("%s@%d", h.ID, h.Line);
    if (h.Span) out += base::Sprintf("+%d", h.Span);
    if (!h.Word.empty()) out += "'" + h.Word + "'";
  }
  return out;
}

// Keeps a missing Stop apart from a Stop without rows, as showLines gives the first and showSpan
// the second for a start past the end.
std::string shownSpan(const CodeFound& f) {
  if (f.Stop == nullptr) return "<none>";
  if (f.Stop->Rows.empty()) return "no rows";
  return base::Sprintf("%d-%d", f.Stop->Rows.front().New, f.Stop->Rows.back().New);
}

// A code source held in memory.
class memoryCode : public codeRepo {
 public:
  // Tests fill both maps directly. Being ordered, text makes files() list paths in sorted order.
  std::map<std::string, std::vector<std::string>> text;
  std::map<std::string, std::vector<Def>> defs;

  // Looks names up exactly, with case, and ignores the preferred paths, so any preference seen in
  // a result comes from the code under test.
  std::map<std::string, std::vector<Def>> definitions(const base::Context&, const std::vector<std::string>& names,
                                                      const std::set<std::string>&) override {
    std::map<std::string, std::vector<Def>> out;
    for (const std::string& n : names) {
      if (defs.contains(n)) out[n] = defs[n];
    }
    return out;
  }
  std::vector<std::string> files(const base::Context&) override {
    std::vector<std::string> out;
    for (const auto& [p, l] : text) out.push_back(p);
    return out;
  }
  std::vector<std::string> lines(const base::Context&, const std::string& path) override {
    auto it = text.find(path);
    // An unknown path gives no lines, which is how the callers recognise a file they cannot read.
    return it == text.end() ? std::vector<std::string>{} : it->second;
  }
  std::string ref() override { return "main"; }
  std::string where() override { return "memory"; }
  std::map<std::string, std::vector<int>> words(const base::Context&, const std::vector<std::string>&) override {
    return {};
  }
};

TEST(ShowCode, SpansAndLinesAreBounded) {
  const std::vector<std::string> long500 = numberedLines(500), short100 = numberedLines(100);
  CodeFound f = showSpan("src/a.go", long500, 1, 500);
  EXPECT_EQ(shownSpan(f), "1-90");
  EXPECT_EQ(f.Stop->Kind, "code");
  EXPECT_EQ(f.Stop->Title, "a.go");
  EXPECT_EQ(f.Stop->Lang, "go");
  EXPECT_EQ(f.Stop->From, 1);
  EXPECT_EQ(f.Stop->To, 90);
  EXPECT_EQ(f.Stop->Rows[0], (Row{' ', 1, 1, "x1 = 1;"}));
  EXPECT_EQ(shownSpan(showSpan("src/a.go", short100, 120, 130)), "no rows");
  // The Stop exists here, yet a view without rows does not count as found.
  EXPECT_FALSE(showSpan("src/a.go", short100, 120, 130).Found());

  f = showLines("src/a.go", short100, 10, 20);
  EXPECT_EQ(shownSpan(f), "1-40");
  EXPECT_EQ(f.Name, "lines 10 to 20");
  EXPECT_EQ(f.What, "lines");
  EXPECT_EQ(lightsOf(f), "h1@10+11");
  f = showLines("src/a.go", long500, 10, 400);
  EXPECT_EQ(shownSpan(f), "1-90");
  // The asked range is 391 lines long, but its highlight stops at 200, and the view at 90 rows.
  EXPECT_EQ(lightsOf(f), "h1@10+200");
  f = showLines("src/a.go", short100, 50, 0);
  EXPECT_EQ(shownSpan(f), "38-70");
  EXPECT_EQ(f.Name, "line 50");
  EXPECT_EQ(shownSpan(showLines("src/a.go", short100, 500, 0)), "<none>");
}

TEST(ShowCode, DefinitionsTakeTheirCommentAndAnAskedLine) {
  std::vector<std::string> lines = numberedLines(300);
  lines[25] = "";
  lines[26] = "// Charges the card.";
  lines[27] = "//";
  lines[28] = "// Twice when asked.";
  CodeFound f = showDef(Def{"charge", "src/a.go", 30, 35}, lines, 0, 0);
  EXPECT_EQ(shownSpan(f), "27-35");
  EXPECT_EQ(f.Name, "charge");
  EXPECT_EQ(f.What, "definition");
  EXPECT_EQ(f.Stop->Title, "charge");
  EXPECT_EQ(lightsOf(f), "h1@30'charge'");

  const Def tenLines{"run", "src/a.go", 100, 109};
  f = showDef(tenLines, lines, 150, 0);
  EXPECT_EQ(shownSpan(f), "100-150");
  EXPECT_EQ(lightsOf(f), "h1@100'run' h2@150");
  f = showDef(tenLines, lines, 250, 0);
  EXPECT_EQ(shownSpan(f), "100-109");
  EXPECT_EQ(lightsOf(f), "h1@100'run'");
  // A range inside the body leaves the view as it is and adds a highlight of three lines.
  f = showDef(tenLines, lines, 105, 107);
  EXPECT_EQ(lightsOf(f), "h1@100'run' h2@105+3");
}

TEST(ShowCode, WholeFilesWithTheirOutline) {
  memoryCode src;
  std::vector<std::string> lines = numberedLines(300);
  for (int i = 0; i < 30; ++i) lines[static_cast<std::size_t>(50 + i * 8)] = base::Sprintf("func f%d() {", i);
  for (int i = 0; i < 30; ++i) lines[static_cast<std::size_t>(51 + i * 8)] = "}";
  lines[52] = "func inner() {}";  // after f0 ended: still top level
  src.text["pkg/big.go"] = lines;
  const base::Context ctx = base::Context::Background();
  CodeFound f = showFile(ctx, src, "pkg/big.go", 0, 0);
  EXPECT_EQ(shownSpan(f), "1-90");
  EXPECT_EQ(f.Name, "big.go");
  EXPECT_EQ(f.What, "file");
  ASSERT_EQ(f.Outline.size(), 24u);
  EXPECT_EQ(f.Outline[0], "f0");
  EXPECT_EQ(f.Outline[1], "inner");
  EXPECT_EQ(lightsOf(f), "h1@51'f0'");

  // The file has 300 lines, so nothing is shown, but the name still says which line was asked for.
  f = showFile(ctx, src, "pkg/big.go", 400, 0);
  EXPECT_EQ(shownSpan(f), "<none>");
  EXPECT_EQ(f.Name, "line 400 of big.go");
  f = showFile(ctx, src, "pkg/big.go", 40, 0);
  EXPECT_EQ(f.Name, "line 40 of big.go");
  EXPECT_EQ(f.What, "lines");
  EXPECT_THAT(f.Outline, IsEmpty());
  EXPECT_EQ(showFile(ctx, src, "pkg/missing.go", 0, 0).Stop, nullptr);
}

TEST(ShowCode, ChoosingOnePathOrDefinition) {
  EXPECT_EQ(onePath({"internal/auth/login_test.go"}, {}), "internal/auth/login_test.go");
  // Two preferred paths do not settle it; being the one path that is not a test does.
  EXPECT_EQ(onePath({"a.go", "a_test.go", "b_test.go"}, {"a.go", "a_test.go"}), "a.go");
  EXPECT_EQ(onePath({"a.go", "b.go"}, {"b.go"}), "b.go");
  EXPECT_EQ(onePath({"a.go", "b.go"}, {}), std::nullopt);
  // Several tests and nothing else leave no choice, unlike the lone test file above.
  EXPECT_EQ(onePath({"a_test.go", "b_test.go"}, {}), std::nullopt);
  EXPECT_EQ(onePath({}, {}), std::nullopt);
  EXPECT_TRUE(notTestPath("internal/auth/login.go"));
  EXPECT_FALSE(notTestPath("internal/auth/login_test.go"));

  const Def a{"run", "a.go", 10, 20};
  oneDefResult one = oneDef({a, a}, {});
  EXPECT_EQ(one.chosen, a);
  EXPECT_THAT(one.others, IsEmpty());
  // All three are in one file, so the topmost wins and the rest follow in line order, whatever
  // order they arrived in.
  one = oneDef({Def{"run", "a.go", 50, 60}, Def{"run", "a.go", 10, 20}, Def{"Run", "a.go", 30, 31}}, {});
  EXPECT_EQ(one.chosen->Line, 10);
  ASSERT_EQ(one.others.size(), 2u);
  EXPECT_EQ(one.others[0].Line, 30);
  EXPECT_EQ(one.others[1].Line, 50);
  // The tests lose the choice but are still reported among the others.
  one = oneDef({Def{"run", "a_test.go", 1, 2}, Def{"run", "b.go", 5, 6}, Def{"run", "c_test.go", 3, 4}}, {});
  EXPECT_EQ(one.chosen->Path, "b.go");
  EXPECT_EQ(one.others.size(), 2u);
  one = oneDef({Def{"run", "a.go", 1, 2}, Def{"run", "b.go", 5, 6}}, {});
  EXPECT_FALSE(one.chosen);
  EXPECT_EQ(one.others.size(), 2u);
}

// The third value decides first, then the flag, then the fourth value. The fourth case is a tie
// and must give false, as a strict order needs.
TEST(ShowCode, TheWindowOrder) {
  struct Case {
    window a, b;
    bool better;
  };
  for (const Case& c : std::vector<Case>{
           {{"t.go", 1, 3, 0, false}, {"s.go", 1, 2, 5, true}, true},
           {{"s.go", 1, 2, 0, true}, {"t.go", 1, 2, 5, false}, true},
           {{"s.go", 1, 2, 3, true}, {"u.go", 1, 2, 2, true}, true},
           {{"s.go", 1, 2, 2, true}, {"u.go", 1, 2, 2, true}, false},
           {{"s.go", 1, 2, 2, true}, {"u.go", 1, 3, 1, true}, false},
       }) {
    EXPECT_EQ(betterWindow(c.a, c.b), c.better) << c.a.words << c.a.notTest << c.a.dense;
  }
}

TEST(ShowCode, TheDefinitionAttempt) {
  memoryCode src;
  src.text["src/a.go"] = numberedLines(40);
  src.text["src/b.go"] = numberedLines(40);
  src.defs["run"] = {Def{"run", "src/a.go", 10, 12}, Def{"run", "src/b.go", 5, 6}};
  src.defs["Run"] = {Def{"Run", "src/a.go", 30, 31}};
  const base::Context ctx = base::Context::Background();
  CodeFound empty;
  empty.Searched = "memory";
  EXPECT_EQ(defAttempt(ctx, src, {}, "", {}, 0, 0, empty), std::nullopt);
  EXPECT_EQ(defAttempt(ctx, src, {"missing"}, "", {}, 0, 0, empty), std::nullopt);
  // Two files outside tests and no preference leave nothing to choose by, so the three places come
  // back as candidates in the order of the names, with the empty answer's Searched kept.
  auto r = defAttempt(ctx, src, {"run", "Run"}, "", {}, 0, 0, empty);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Found());
  EXPECT_EQ(r->Searched, "memory");
  EXPECT_THAT(r->Candidates, ElementsAre(CodeCandidate{"run", "src/a.go", 10}, CodeCandidate{"run", "src/b.go", 5},
                                         CodeCandidate{"Run", "src/a.go", 30}));
  // One definition lies in the preferred file, so it is shown and the others are listed in Also.
  r = defAttempt(ctx, src, {"run", "Run"}, "", {"src/b.go"}, 0, 0, empty);
  ASSERT_TRUE(r && r->Found());
  EXPECT_EQ(r->Stop->Path, "src/b.go");
  EXPECT_THAT(r->Also, ElementsAre(CodeCandidate{"run", "src/a.go", 10}, CodeCandidate{"Run", "src/a.go", 30}));
  // A file hint keeps only that file's definitions, with no fallback.
  r = defAttempt(ctx, src, {"run", "Run"}, "a.go", {}, 0, 0, empty);
  ASSERT_TRUE(r && r->Found());
  EXPECT_EQ(r->Stop->From, 10);
  EXPECT_EQ(defAttempt(ctx, src, {"run"}, "c.go", {}, 0, 0, empty), std::nullopt);
  // A chosen definition whose file cannot be read gives no answer.
  src.defs["gone"] = {Def{"gone", "src/gone.go", 1, 2}};
  EXPECT_EQ(defAttempt(ctx, src, {"gone"}, "", {}, 0, 0, empty), std::nullopt);
}

}  // namespace
}  // namespace pellora::walk
