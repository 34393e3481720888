/*
 * Checks code lookup on small tours built in memory. Plain tests cover the helpers for phrases,
 * paths, scores and highlights, while TourCodeTest sends whole requests through FindCodeInTour.
 * Its SetUp builds a new four-stop tour for each test, which the test may then change before
 * calling find. Answers are compared through highlightsOf, which flattens highlights into a short
 * string.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "json/marshal.h"
#include "json/record.h"
#include "walk/lookup.h"

namespace pellora::walk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A stop of plain rows from `from`, one per text (a text starting with "+"
// is an added row).
Stop tourStop(int n, const std::string& path, int from, const std::vector<std::string>& texts,
              const std::string& title = "") {
  Stop s;
  s.N = n;
  s.Kind = "code";
  s.Title = title;
  s.Path = path;
  s.From = from;
  s.To = from + static_cast<int>(texts.size()) - 1;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const int line = from + static_cast<int>(i);
    if (texts[i].starts_with("+")) {
      // The leading "+" is only a marker and is cut from the stored text.
      s.Rows.push_back(Row{'+', 0, line, texts[i].substr(1)});
    } else {
      s.Rows.push_back(Row{' ', line, line, texts[i]});
    }
  }
  return s;
}

// Lines `from` to `to` of filler code.
std::vector<std::string> filler(int from, int to) {
  std::vector<std::string> out;
  // The number in the text is the row's own line, and the wording shares nothing with the searched
  // phrases, so filler never scores.
  for (int i = from; i <= to; ++i) out.push_back(base::Sprintf("  total += %d;", i));
  return out;
}

std::string highlightsOf(const CodeFound& f) {
  if (f.Stop == nullptr) return "<none>";
  std::string out;
  for (const Highlight& h : f.Stop->Highlights) {
    out += base::Sprintf("%s@%d", h.ID, h.Line);
    if (h.Span) out += base::Sprintf("+%d", h.Span);
    if (!h.Word.empty()) out += "'" + h.Word + "'";
    out += " ";
  }
  return base::TrimSpace(out);
}

TEST(CodeWords, PhrasesStemsPathsAndNames) {
  struct PhraseCase {
    std::string text, phrase;
    int from, to;
  };
  // An empty phrase means the words only pointed at something. A from or to of 0 means that number
  // was not said.
  for (const PhraseCase& c : std::vector<PhraseCase>{
           {"line 42 of that", "", 42, 0},
           {"lines 42 to 45", "", 42, 45},
           {"Lines 5-20 in main.go", "main.go", 5, 20},
           {"that", "", 0, 0},
           {"show me this", "", 0, 0},
           {"can you show me the code for parseConfig?", "parseConfig", 0, 0},
           {"open internal/server/main.ts", "internal/server/main.ts", 0, 0},
           {"show me the retry queue", "retry queue", 0, 0},
       }) {
    const codePhraseParts p = codePhrase(c.text);
    EXPECT_EQ(p.phrase, c.phrase) << c.text;
    EXPECT_EQ(p.from, c.from) << c.text;
    EXPECT_EQ(p.to, c.to) << c.text;
  }

  // "sing" and "uses" are too short to cut, and "boxes" loses just the "s" because taking "es"
  // would leave three letters.
  for (const auto& [word, stem] : std::vector<std::pair<std::string, std::string>>{
           {"routing", "rout"}, {"files", "file"}, {"caches", "cach"}, {"uses", "uses"}, {"boxes", "boxe"},
           {"wanted", "want"}, {"sing", "sing"}}) {
    EXPECT_EQ(stemWord(word), stem) << word;
  }
  EXPECT_THAT(describedWords("the function part"), IsEmpty());
  // "files" appears twice but yields one stem, and "retri" is the fifth stem, which reaches the
  // limit.
  EXPECT_THAT(describedWords("where the routing caches files and files again, then retries a b"),
              ElementsAre("rout", "cach", "file", "again", "retri"));

  EXPECT_THAT(splitName("parseJSONBody"), ElementsAre("parse", "jsonbody"));
  EXPECT_THAT(splitName("set_muted"), ElementsAre("set", "muted"));
  EXPECT_THAT(splitName("setMuted"), ElementsAre("set", "muted"));
  EXPECT_THAT(splitName("HTTPServer2 x"), ElementsAre("httpserver2", "x"));

  // Covers quoting and a leading "./", a call that must not pass as a path, and dotted names
  // without a slash that are refused.
  for (const auto& [text, path] : std::vector<std::pair<std::string, std::string>>{
           {"open main.ts", "main.ts"},
           {"README.md", ""},
           {"docs/README.md", "docs/README.md"},
           {"the `./src/a.go`, please", "src/a.go"},
           {"call main.go() now", ""},
           {"parse.config", ""}}) {
    EXPECT_EQ(saidPath(text), path) << text;
  }
  EXPECT_TRUE(pathIs("cmd/app/internal/server/main.ts", "internal/server/main.ts"));
  EXPECT_TRUE(pathIs("main.ts", "main.ts"));
  // The tail matches as text, but no slash stands before it.
  EXPECT_FALSE(pathIs("cmd/xmain.ts", "main.ts"));

  for (const auto& [n, need] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 3}}) {
    EXPECT_EQ(wordsNeeded(n), need) << n;
  }
  EXPECT_EQ(lineHighlight("h1", 42, 0).Span, 0);
  EXPECT_EQ(lineHighlight("h1", 42, 45).Span, 4);
  // 42 to 400 is 359 lines, cut to the limit; the next case runs backwards and stays a single
  // line.
  EXPECT_EQ(lineHighlight("h1", 42, 400).Span, 200);
  EXPECT_EQ(lineHighlight("h1", 42, 12).Span, 0);
}

TEST(CodeRecords, CandidateLineZeroIsLeftOutAndFoundNeedsRows) {
  EXPECT_EQ(json::Encode(CodeCandidate{"main.ts", "src/main.ts", 0}), R"({"name":"main.ts","path":"src/main.ts"})");
  EXPECT_EQ(json::Encode(CodeCandidate{"run", "src/main.ts", 7}), R"({"name":"run","path":"src/main.ts","line":7})");
  CodeFound f;
  EXPECT_FALSE(f.Found());
  // A stop alone is not enough: Found stays false until it has a row.
  f.Stop = std::make_shared<Stop>();
  EXPECT_FALSE(f.Found());
  f.Stop->Rows.push_back(Row{' ', 1, 1, "x"});
  EXPECT_TRUE(f.Found());
}

TEST(CodeHighlights, FirstChangeAndBestWordLines) {
  Stop added = tourStop(1, "a.go", 10, {"// c", "x := 1", "+y := 2", "+z := 3"});
  EXPECT_EQ(firstChange(added).Line, 12);
  Stop plain = tourStop(1, "a.go", 10, {"//", "", "return total"});
  EXPECT_EQ(firstChange(plain).Line, 12);
  // Neither row counts as code, which leaves the stop's From.
  Stop blank = tourStop(1, "a.go", 10, {"", "}"});
  EXPECT_EQ(firstChange(blank).Line, 10);

  const Stop rows = tourStop(1, "a.go", 1,
                             {"retry with backoff", "jitter", "retry backoff jitter", "Retry Backoff Jitter", "none",
                              "retry, backoff and jitter", "retry backoff jitter again"});
  std::vector<Highlight> h = wordHighlights(rows.Rows, {"retry", "backoff", "jitter"});
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].ID, "h1");
  EXPECT_EQ(h[0].Line, 3);
  EXPECT_EQ(h[1].Line, 4);
  EXPECT_EQ(h[2].ID, "h3");
  EXPECT_EQ(h[2].Line, 6);
  EXPECT_THAT(wordHighlights(rows.Rows, {"absent"}), IsEmpty());
}

// Stop 3 on screen shows lines 30 to 60 of src/server.ts.
class TourCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> screen = filler(30, 60);
    tour.Stops.push_back(tourStop(1, "cmd/app/internal/server/main.ts", 1, filler(1, 20), "Entry"));
    Stop visual = tourStop(2, "src/retry_queue.ts", 5, {"const queue = [];", "+queue.push(job);", "+flush(queue);"});
    visual.Kind = "visual";
    visual.Phrases.push_back(Phrase{1, "h1"});
    visual.Visual = std::make_shared<Visual>();
    tour.Stops.push_back(visual);
    tour.Stops.push_back(tourStop(3, "src/server.ts", 30, screen, "The server"));
    std::vector<std::string> jitter = filler(80, 100);
    jitter[8] = "function parseConfig(path) {";
    jitter[10] = "  const wait = backoff(attempt) + jitter();";
    jitter[11] = "  // retry with backoff";
    tour.Stops.push_back(tourStop(4, "src/config.ts", 80, jitter, "Config"));
  }
  // Stop 3 is on screen for every call through this helper; tests that need another stop, or none,
  // call FindCodeInTour directly.
  CodeFound find(const std::string& text, int line = 0, const std::string& file = "") {
    return FindCodeInTour(&material, &tour, 3, CodeQuery{text, line, file});
  }

  Material material;
  Tour tour;
};

TEST_F(TourCodeTest, LinesOfTheStopOnScreen) {
  struct Case {
    std::string text;
    int line;
    std::string name, what, lights;
  };
  for (const Case& c : std::vector<Case>{
           {"that", 0, "The server", "stop", ""},
           {"show me this", 0, "The server", "stop", ""},
           {"line 42 of that", 0, "line 42", "lines", "h1@42"},
           {"lines 42 to 45", 0, "line 42", "lines", "h1@42+4"},
           {"lines 42 to 400", 0, "line 42", "lines", "h1@42+200"},
           {"line 90", 0, "", "", "<none>"},
       }) {
    const CodeFound f = find(c.text, c.line);
    EXPECT_EQ(f.Searched, "the walkthrough's code") << c.text;
    if (c.what.empty()) {
      EXPECT_FALSE(f.Found()) << c.text;
      continue;
    }
    ASSERT_TRUE(f.Found()) << c.text;
    EXPECT_EQ(f.Stop->N, 3) << c.text;
    EXPECT_EQ(f.Name, c.name) << c.text;
    EXPECT_EQ(f.What, c.what) << c.text;
    if (c.line == 0) {
      EXPECT_EQ(highlightsOf(f), c.lights) << c.text;
    }
  }
  // Line 12 of stop 3's lines 30 to 60 is not on screen: not found. The
  // same range on a stop that shows line 12 spans 9 lines.
  EXPECT_FALSE(find("lines 5 to 20", 12).Found());
  CodeFound f = FindCodeInTour(&material, &tour, 1, CodeQuery{"lines 5 to 20", 12});
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(highlightsOf(f), "h1@12+9");
  // No stop on screen and nothing named: not found.
  EXPECT_FALSE(FindCodeInTour(&material, &tour, 0, CodeQuery{"that"}).Found());
  // With neither a tour nor material there are no candidates, and the lookup must still return
  // normally.
  EXPECT_FALSE(FindCodeInTour(nullptr, nullptr, 3, CodeQuery{"that"}).Found());
}

TEST_F(TourCodeTest, PathsFilesDefinitionsAndWords) {
  CodeFound f = find("open internal/server/main.ts");
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(f.Stop->Path, "cmd/app/internal/server/main.ts");
  EXPECT_EQ(f.What, "file");
  EXPECT_EQ(f.Name, "main.ts");
  // The said path has a known language, so the search stops there although another main.ts is on
  // the tour.
  f = find("open internal/client/main.ts");
  EXPECT_FALSE(f.Found());
  EXPECT_EQ(f.Phrase, "internal/client/main.ts");

  f = find("parseConfig");
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(f.Stop->N, 4);
  EXPECT_EQ(f.What, "definition");
  EXPECT_EQ(highlightsOf(f), "h1@88'parseConfig'");
  // The definition keeps h1, and the asked line becomes h2 because the same stop shows it.
  f = find("parseConfig", 90);
  EXPECT_EQ(highlightsOf(f), "h1@88'parseConfig' h2@90");

  f = find("the retry queue");
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(f.What, "file");
  EXPECT_EQ(f.Name, "retry_queue.ts");
  // A picture stop with additions comes back as a diff without its picture.
  EXPECT_EQ(f.Stop->Kind, "diff");
  EXPECT_EQ(f.Stop->Visual, nullptr);
  EXPECT_THAT(f.Stop->Phrases, IsEmpty());
  EXPECT_EQ(highlightsOf(f), "h1@6");

  f = find("retry backoff jitter");
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(f.What, "words");
  EXPECT_EQ(f.Name, "retry backoff jitter");
  EXPECT_EQ(f.Stop->Path, "src/config.ts");
  EXPECT_EQ(highlightsOf(f), "h1@90 h2@91");

  // Both words are too vague to search for, so no stop is scored. The phrase is still returned,
  // without its article.
  f = find("the function part");
  EXPECT_FALSE(f.Found());
  EXPECT_EQ(f.Phrase, "function part");
}

TEST_F(TourCodeTest, WordTiesAcrossFilesFindNothing) {
  // The new stop also scores three, and its path differs from that of stop 4, so neither wins.
  tour.Stops.push_back(tourStop(5, "src/other.ts", 1, {"// retry backoff and jitter"}));
  EXPECT_FALSE(find("retry backoff jitter").Found());
  // The same best score twice in one file: the first.
  tour.Stops.back().Path = "src/config.ts";
  CodeFound f = find("retry backoff jitter");
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(f.Stop->N, 4);
}

// Seven definitions with different paths are seven separate hits, one more than the list of
// candidates may hold.
TEST_F(TourCodeTest, ANameDefinedInSeveralStopsGivesCandidates) {
  tour.Stops.clear();
  for (int n = 1; n <= 7; ++n) {
    tour.Stops.push_back(tourStop(n, base::Sprintf("src/job%d.ts", n), 10, {"function retryJob(job) {", "  go(job);"}));
  }
  CodeFound f = find("retryJob");
  EXPECT_FALSE(f.Found());
  ASSERT_EQ(f.Candidates.size(), 6u);
  // The stop on screen comes first, then the tour's order.
  EXPECT_EQ(f.Candidates[0], (CodeCandidate{"retryJob", "src/job3.ts", 10}));
  EXPECT_EQ(f.Candidates[1].Path, "src/job1.ts");

  // Stops 1 to 3 remain. Stop 3 is on screen and leads, which puts job2 last.
  tour.Stops.resize(3);
  f = find("retryJob");
  ASSERT_EQ(f.Candidates.size(), 3u);
  EXPECT_EQ(f.Candidates[2].Path, "src/job2.ts");
  // The file name leaves a single hit, which turns the list of candidates into an answer.
  f = find("retryJob", 0, "job2.ts");
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(f.Stop->Path, "src/job2.ts");
  EXPECT_THAT(f.Candidates, IsEmpty());

  // A definition attached to a stop, without rows of its own on the tour.
  tour.Stops.clear();
  // The stop's only row calls loadUser, so the hit has to come from the attached definition. Stop
  // 3 no longer exists, which shows that a named search works without a stop on screen.
  Stop s = tourStop(1, "src/a.ts", 1, {"call(loadUser);"});
  Definition d;
  d.Symbol = "loadUser";
  d.Path = "src/users.ts";
  d.Line = 40;
  d.Rows = {Row{' ', 40, 40, "function loadUser(id) {"}, Row{' ', 41, 41, "  return db.get(id);"}};
  s.Definitions.push_back(d);
  tour.Stops.push_back(s);
  f = find("loadUser");
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(f.Stop->Path, "src/users.ts");
  EXPECT_EQ(f.Stop->Title, "loadUser");
  // Title, Lang, From and To are filled in by the lookup: the language comes from the path and the
  // span from the definition's rows.
  EXPECT_EQ(f.Stop->Lang, "typescript");
  EXPECT_EQ(f.Stop->From, 40);
  EXPECT_EQ(f.Stop->To, 41);
}

TEST_F(TourCodeTest, MaterialSnippetsAreCandidatesToo) {
  auto sn = std::make_shared<Snippet>();
  sn->ID = "x7";
  sn->Path = "src/ledger.go";
  sn->Lang = "go";
  sn->Diff = true;
  sn->Def = "settleAccount";
  sn->Rows = {Row{' ', 3, 3, "// settles"}, Row{'+', 0, 4, "x := settle(a)"}};
  material.Snippets.push_back(sn);
  // The snippet was cut for the definition, though no row defines it.
  CodeFound f = find("settleAccount");
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(f.Stop->Snippet, "x7");
  EXPECT_EQ(f.Stop->Kind, "diff");
  EXPECT_EQ(f.Stop->Title, "settleAccount");
  EXPECT_EQ(f.Stop->From, 3);
  EXPECT_EQ(f.Stop->To, 4);
  EXPECT_EQ(f.What, "definition");
  // The lit line is the snippet's first added row, and Word stays empty because the name was not
  // found on a row.
  EXPECT_EQ(highlightsOf(f), "h1@4");
}

}  // namespace
}  // namespace pellora::walk
