/*
 * Checks the text steps on short strings and hand-made rows, then runs Tour::Resolve against a
 * real temporary repository. The text tests compare whole outputs, spaces included, because
 * removed markers leave their surrounding spaces behind. The last test takes a snapshot on either
 * side of Resolve to show that results reach the tour and not the copies handed out earlier.
 */
#include "walk/markers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "walk/source.h"
#include "walk/walk_testing.h"

namespace pellora::walk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// The first case needs both the removal and the repair of the spaces before the comma and the full
// stop; the last shows plain text unchanged.
TEST(MarkerTextTest, Unspoken) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"It checks, at line 103 , the flag .", "It checks, the flag."},
           {"The loop on lines 4 to 9 retries.", "The loop retries."},
           {"Line 12 holds it.", "holds it."},
           {"Nothing to take out here.", "Nothing to take out here."},
       }) {
    EXPECT_EQ(unspoken(c.in), c.want) << c.in;
  }
}

// The callback wraps what it gets in angle brackets, which shows exactly where a marker was taken
// to start and end.
TEST(MarkerTextTest, ReplaceMarkersFindsNestedAndDropsUnclosed) {
  std::vector<std::string> inner;
  auto keep = [&](std::string_view marker, std::string_view in) {
    inner.emplace_back(in);
    return "<" + std::string(marker) + ">";
  };
  EXPECT_EQ(replaceMarkers("a [[w:items[0]]] b [[L3]]]c", keep), "a <[[w:items[0]]]> b <[[L3]]]>c");
  EXPECT_THAT(inner, ElementsAre("w:items[0]", "L3]"));
  EXPECT_EQ(replaceMarkers("see [[w:a", keep), "see w:a");
  // One byte past the reach of the search: the marker counts as unclosed and loses only its
  // opening brackets.
  std::string long_inner(240, 'x');
  EXPECT_EQ(replaceMarkers("[[" + long_inner + "]]", keep), long_inner + "]]");
  inner.clear();
  // The longest inner text that still closes: 239 bytes, four brackets and the two angle brackets
  // from the callback.
  EXPECT_EQ(replaceMarkers("[[" + std::string(239, 'y') + "]]", keep).size(), 239u + 6);
}

// Numbers the rows from 1 and puts 0 on the side where a row doesn't exist: the first number for
// an added row, the second for a removed one.
std::vector<Row> CodeRows(std::vector<std::pair<char, std::string>> rows) {
  std::vector<Row> out;
  int n = 0;
  for (auto& [kind, text] : rows) {
    ++n;
    out.push_back(Row{kind, kind == '+' ? 0 : n, kind == '-' ? 0 : n, text});
  }
  return out;
}

TEST(MarkerTextTest, WordMarkersAsTheCodeWritesThem) {
  std::vector<Row> rows = CodeRows({{' ', "if Pending > 0 {"},
                                    {' ', "  save(path)"},
                                    {' ', "  x := items[0]"},
                                    {'-', "  gone()"},
                                    {' ', "  y := list[1]"}});
  // "gone" appears only in a removed row, so its marker is taken out, as is the one with a line
  // break. The phrases with brackets become wx:1 and wx:2, and " w:nowhere " is recorded trimmed.
  WordMarked got = wordMarkers(
      "[[w:pending]] then [[w:save()]] [[w:items[0]]] [[w:list[1]]] [[w:gone]] [[L12]] [[L12\nL14]] [[ w:nowhere ]]",
      rows);
  EXPECT_EQ(got.text, "[[w:Pending]] then [[w:save]] [[wx:1]] [[wx:2]]  [[L12]]  ");
  EXPECT_THAT(got.long_words, ElementsAre(Pair("wx:1", "items[0]"), Pair("wx:2", "list[1]")));
  EXPECT_THAT(got.taken_out, ElementsAre("w:gone", "L12\nL14", "w:nowhere"));

  // Now a row holds "save()" itself, and the exact match comes before the one that drops the
  // parentheses.
  rows.push_back(Row{' ', 9, 9, "save()"});
  EXPECT_EQ(wordMarkers("[[w:save()]]", rows).text, "[[w:save()]]");
  // The phrase is in the code, but 120 bytes exceed the 110 allowed within a marker.
  EXPECT_EQ(wordMarkers("[[w:" + std::string(120, 'q') + "]]", {Row{' ', 1, 1, std::string(120, 'q')}}).text,
            "[[wx:1]]");
}

TEST(MarkerTextTest, OnPictureCarriesLinesToMessagesAndEdges) {
  Visual v;
  v.Messages = {{"m1", 0, 1, "load", 10}, {"m2", 0, 1, "save", 12}};
  v.Edges = {{"e1", "n1", "n2", 12}};
  std::vector<Highlight> hs{{"h1", 10, 0, ""}, {"h2", 11, 2, ""}, {"h3", 40, 1, ""}};
  std::vector<Phrase> got = onPicture({{0, "h1"}, {2, "n1"}, {4, "h2"}, {6, "h3"}}, hs, v);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Target, "m1");
  EXPECT_EQ(got[1].Target, "n1");
  EXPECT_EQ(got[2].Target, "m2");
  EXPECT_EQ(got[2].Word, 4);
  EXPECT_EQ(got[3].Target, "e1");
}

TEST(TourResolveTest, DefinitionsAndCallers) {
  testing::WalkTempDir dir;
  std::string longBody = "func Long() {\n";
  for (int i = 0; i < 98; ++i) longBody += "\tstep()\n";
  longBody += "}\n";
  testing::makeWalkRepo(dir.Path(), {{"save.go", "package a\n\nfunc save(p string) {\n\tLong()\n}\n\nfunc use() {\n\tsave(\"x\")\n}\n"},
                                     {"long.go", "package a\n\n" + longBody},
                                     {"vendor/v.go", "package v\n\nfunc w() { save(1) }\n"},
                                     {"b.go", "package a\n\nfunc other() { save(2) }\n"}});
  Material m;
  auto src = std::make_shared<Source>();
  src->Run = catchup::ExecRunner;
  src->Dir = dir.Path();
  m.Source = src;
  auto u = std::make_shared<Unit>();
  u->ID = "u1";
  u->Path = "save.go";
  m.Units = {u};
  auto sn = std::make_shared<Snippet>();
  sn->ID = "x1";
  sn->Unit = "u1";
  sn->Path = "save.go";
  sn->Def = "save";
  m.Snippets = {sn};

  Tour t;
  Stop st;
  st.Snippet = "x1";
  // Long is named on two rows but must give one definition.
  st.Rows = {{' ', 3, 3, "func save(p string) {"}, {' ', 4, 4, "\tLong()"}, {' ', 5, 5, "\tLong()"}};
  st.Deeper = Drill{};
  t.Stops = {st};
  // Taken before Resolve, so the checks at the end can show that an earlier snapshot gains no
  // definitions or callers.
  Tour before = t.Snapshot();
  t.Resolve(base::Context::Background(), m);

  Tour after = t.Snapshot();
  ASSERT_EQ(after.Stops.size(), 1u);
  const std::vector<Definition>& defs = after.Stops[0].Definitions;
  auto longDef = std::find_if(defs.begin(), defs.end(), [](const Definition& d) { return d.Symbol == "Long"; });
  ASSERT_NE(longDef, defs.end());
  EXPECT_EQ(std::count_if(defs.begin(), defs.end(), [](const Definition& d) { return d.Symbol == "Long"; }), 1);
  EXPECT_EQ(longDef->Path, "long.go");
  EXPECT_EQ(longDef->Line, 3);
  EXPECT_EQ(longDef->End, 102);
  EXPECT_EQ(longDef->Rows.size(), 25u);
  // Callers: the call in save.go and b.go; the definition line is not one.
  // The vendored hit ends the search where it comes in grep's order.
  std::vector<std::string> callers;
  for (const Def& d : after.Stops[0].Deeper->Callers) callers.push_back(d.Path + ":" + std::to_string(d.Line));
  EXPECT_THAT(callers, ElementsAre("b.go:3", "save.go:8"));
  EXPECT_THAT(before.Stops[0].Definitions, IsEmpty());
  EXPECT_THAT(before.Stops[0].Deeper->Callers, IsEmpty());

  // Without a Source, Resolve returns at once and leaves the stops as they were.
  Material none;
  Tour untouched;
  untouched.Stops = {st};
  untouched.Resolve(base::Context::Background(), none);
  EXPECT_THAT(untouched.Stops[0].Definitions, IsEmpty());
}

}  // namespace
}  // namespace pellora::walk
