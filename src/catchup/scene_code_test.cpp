// The code scene: lines lit by the line's range marks, else the commit's
// added lines, and the light moving with the line.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "catchup/scenes.h"
#include "catchup/scenes_testing.h"

namespace pellora::catchup {
namespace {

using testing::Plain;
using testing::SceneProblems;

// An excerpt of `n` lines from line `first`.
Excerpt CodeExcerpt(int first, int n) {
  std::vector<std::string> lines;
  // Joining puts newlines only between lines, so n lines hold n - 1 of them. codeScene adds that
  // count to First to get the last line: 80 and 12 give 80 + 11 = 91.
  for (int i = 0; i < n; ++i) lines.push_back("line();");
  return Excerpt{.ID = "x1", .Commit = "abc1234", .Subject = "Tidy the parser (#5)", .Path = "internal/x",
                 .Language = "go", .First = first, .Source = base::Join(lines, "\n")};
}

// The project's name is the one field of the snapshot that codeScene reads.
Snapshot CodeSnapshot() { return Snapshot{.Project = "p"}; }

// The highlights as (line, span) pairs.
std::vector<std::pair<int, int>> Lit(const json::Value& doc) {
  std::vector<std::pair<int, int>> out;
  // codeScene leaves the key out when nothing is lit, so a missing key reads as an empty list and
  // a refused mark can be compared with {}.
  if (!doc.at("root").contains("highlights")) return out;
  for (const json::Value& h : doc.at("root").at("highlights")) out.emplace_back(h.at("line").get<int>(), h.at("span").get<int>());
  return out;
}

// These excerpts have no added lines, so a refused mark leaves no highlight at all instead of
// falling back to the commit's lines.
TEST(CodeSceneTest, RangeMarksAreKeptInsideTheExcerpt) {
  using Spans = std::vector<std::pair<int, int>>;
  // The span counts both ends. For L85-99 the end becomes min(99, 91, 85 + 40) = 91, and 91 - 85 +
  // 1 = 7. For L120-L200 the excerpt runs to 300, so the limit of 40 extra lines decides: 160 -
  // 120 + 1 = 41.
  const struct {
    int first, lines;
    std::string mark;
    Spans want;
  } cases[] = {
      {80, 12, "L95", {}},                    // past the last line, 91
      {80, 12, "L70-85", {}},                 // begins before the first
      {80, 12, "L85-99", {{85, 7}}},          // cut at the last line
      {100, 201, "L120-L200", {{120, 41}}},   // at most 41 lines
      {10, 20, "L20-12", {{12, 9}}},          // the two ends in either order
      {10, 20, "L12", {{12, 1}}},
      {10, 20, "L12 - L14", {{12, 3}}},
      {10, 20, "l12", {}},
      {10, 20, "L12,14", {}},
      {10, 20, "pr:12", {}},
  };
  for (const auto& c : cases) {
    const json::Value scene = codeScene(CodeSnapshot(), CodeExcerpt(c.first, c.lines), "we look at this", {{c.mark, 1}});
    EXPECT_EQ(Lit(scene), c.want) << c.mark;
    EXPECT_EQ(SceneProblems(scene), "") << c.mark;
  }
}

TEST(CodeSceneTest, OneHighlightPerRangeAndTheLightMovesWithTheLine) {
  // The second L85 has the text of the first, so it adds no highlight, and at word 2 it gives no
  // cue because h1 is still lit.
  const std::vector<Mark> marks{{"L85", 0}, {"L85", 2}, {"L88", 4}, {"L85", 6}};
  const json::Value doc = codeScene(CodeSnapshot(), CodeExcerpt(80, 12), "a b c d e f g h", marks);
  EXPECT_EQ(SceneProblems(doc), "");
  EXPECT_EQ(Plain(doc.at("root").at("highlights")),
            Plain(json::Value::parse(R"([{"id":"h1","line":85,"span":1},{"id":"h2","line":88,"span":1}])")));
  // Highlights get no build cue, unlike the rows and cards that go through cuesFor: the source is
  // on screen from the start and only the light moves.
  EXPECT_EQ(Plain(doc.at("cues")), Plain(json::Value::parse(R"([
    {"word":0,"do":"light","target":"h1"},
    {"word":4,"do":"unlight","target":"h1"}, {"word":4,"do":"light","target":"h2"},
    {"word":6,"do":"unlight","target":"h2"}, {"word":6,"do":"light","target":"h1"}])")));
}

TEST(CodeSceneTest, WithoutRangeMarksTheAddedLinesAreLitFromTheStart) {
  Excerpt ex = CodeExcerpt(80, 12);
  // Both ends of an added range are included, so 81 to 82 spans 2. The range 90 to 95 is cut at
  // the last line, 91, and spans 2 as well.
  ex.Added = {{81, 82}, {90, 95}};
  // A commit mark does not match the line range pattern, so it must give the same scene as having
  // no marks.
  for (const std::vector<Mark>& marks : {std::vector<Mark>{}, std::vector<Mark>{{"c:abc1234", 0}}}) {
    const json::Value doc = codeScene(CodeSnapshot(), ex, "the change", marks);
    EXPECT_EQ(SceneProblems(doc), "");
    EXPECT_EQ(Plain(doc.at("root").at("highlights")), Plain(json::Value::parse(
                                                    R"([{"id":"h1","line":81,"span":2,"lit":true},)"
                                                    R"({"id":"h2","line":90,"span":2,"lit":true}])")));
    // The fallback highlights carry "lit" themselves and need no cue; newScene then drops the
    // empty array.
    EXPECT_FALSE(doc.contains("cues"));
  }
  // With neither marks nor added lines there is nothing to light, and optional keys must be absent
  // rather than empty.
  ex.Added.clear();
  ex.Language.clear();
  const json::Value bare = codeScene(CodeSnapshot(), ex, "the change", {});
  EXPECT_EQ(SceneProblems(bare), "");
  EXPECT_FALSE(bare.at("root").contains("highlights"));
  EXPECT_FALSE(bare.at("root").contains("language"));
}

TEST(CodeSceneTest, TitleSummaryAndRoot) {
  const Excerpt ex = CodeExcerpt(10, 15);
  const json::Value doc = codeScene(CodeSnapshot(), ex, "", {});
  EXPECT_EQ(doc.at("title"), "p: Tidy the parser");
  EXPECT_EQ(doc.at("summary"), "Code from commit abc1234 on p, internal/x lines 10 to 24.");
  // The whole root is compared, so this also checks that no "highlights" key appears.
  EXPECT_EQ(Plain(doc.at("root")), Plain(json::Value{{"type", "code"},
                                                  {"id", "code"},
                                                  {"eyebrow", "commit abc1234"},
                                                  {"path", "internal/x"},
                                                  {"first_line", 10},
                                                  {"source", ex.Source},
                                                  {"language", "go"}}));
}

}  // namespace
}  // namespace pellora::catchup
