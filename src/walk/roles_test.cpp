/*
 * Pins down the exact output of the text helpers with GoogleTest. Roles and plurals run through
 * tables of inputs and expected results, while the other tests spell out single calls. The tests
 * share no fixture and can run in any order. Only the date test depends on the clock, and it
 * derives its expectations from the current year.
 */
#include "walk/roles.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace pellora::walk {
namespace {

// Many rows fit more than one rule and so fix the order of the rules:
// "src/__snapshots__/a.test.js.snap" also looks like a test, yet must stay "generated". Mixed-case
// rows check that case is ignored.
TEST(WalkRoles, RulesApplyInOrder) {
  struct Case {
    const char* path;
    const char* role;
  } cases[] = {
      {"yarn.lock", "generated"}, {"Cargo.lock", "generated"}, {"api.pb.go", "generated"},
      {"src/Generated/Client.ts", "generated"}, {"logo.svg", "generated"}, {"go.sum", "generated"},
      {"web/app.min.js", "generated"}, {"src/__snapshots__/a.test.js.snap", "generated"},
      {"pkg/server_test.go", "test"}, {"src/__tests__/app.js", "test"}, {"app.spec.ts", "test"},
      {"spec/models/user_spec.rb", "test"}, {"Tests/FooTests.swift", "test"}, {"latest.js", "test"},
      {".github/workflows/test.yml", "test"}, {"a/test/b.go", "test"},
      {"docs/setup.json", "docs"}, {"notes.txt", "docs"}, {"LICENSE", "docs"}, {"README.MD", "docs"},
      {"CHANGELOG", "docs"}, {"src/docs/x.go", "docs"}, {"LICENCE", "other"},
      {".eslintrc", "config"}, {"tsconfig.json", "config"}, {"Dockerfile.dev", "config"}, {"Makefile", "config"},
      {"go.mod", "config"}, {"Gemfile", "config"}, {"vite.config.ts", "config"}, {"", "config"},
      {".github/CODEOWNERS", "config"}, {"Info.plist", "config"},
      {"main.go", "source"}, {"image.jpg", "other"},
      // A rule on the last element does not look at folders.
      {"makefile/main.go", "source"}, {"license/main.go", "source"},
  };
  // The path is added to the message because two differing roles alone would not tell which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(roleOf(c.path), c.role) << c.path;
}

TEST(WalkRoles, ClipCutsBytesAtACharacterBoundary) {
  EXPECT_EQ(clip("hello", 10), "hello");
  EXPECT_EQ(clip("  hello world  ", 5), "hello\u2026");
  EXPECT_EQ(clip("  hello world  ", 6), "hello\u2026") << "the blank before the cut is trimmed";
  // Each letter takes two bytes, so the text is 240 bytes long and an odd limit falls inside a
  // letter.
  std::string letters;
  for (int i = 0; i < 120; ++i) letters += "\u00e9";
  EXPECT_EQ(clip(letters, 101), letters.substr(0, 100) + "\u2026");
  // A cut right after a whole two-byte letter drops that letter too.
  EXPECT_EQ(clip(letters, 100), letters.substr(0, 98) + "\u2026");
  // A text of exactly the limit is returned whole, without the ellipsis.
  EXPECT_EQ(clip(letters, 240), letters);
  // The euro sign takes three bytes, so a two-byte cut leaves only a fragment, and the ellipsis
  // stands alone.
  EXPECT_EQ(clip("\u20ac\u20ac", 2), "\u2026") << "nothing whole fits";
}

TEST(WalkRoles, PluralAsWritten) {
  struct Case {
    long long n;
    const char* noun;
    const char* want;
  } cases[] = {{1, "file", "1 file"},       {0, "file", "0 files"},     {2, "match", "2 matches"},
               {3, "class", "3 classes"},   {2, "entry", "2 entries"},  {2, "key", "2 keys"},
               {2, "day", "2 daies"},       {-1, "line", "-1 lines"}};
  // On failure EXPECT_EQ prints both strings, and the noun in them identifies the row.
  for (const Case& c : cases) EXPECT_EQ(plural(c.n, c.noun), c.want);
}

TEST(WalkRoles, DaySpeaksTheYearOnlyWhenItIsAnother) {
  EXPECT_EQ(day(base::Time{}), "on an unknown date");
  const base::Time now = base::Time::Now().Local();
  const std::string thisYear = day(now);
  EXPECT_EQ(thisYear, now.Format("Jan 2"));
  EXPECT_EQ(thisYear.find(std::to_string(now.Year())), std::string::npos);
  // Mid-December of the year before, so no time zone moves it across a year.
  const auto lastDecember = base::ParseRFC3339(std::to_string(now.Year() - 1) + "-12-15T12:00:00Z");
  // ASSERT rather than EXPECT: it ends the test here, so the empty optional is not dereferenced
  // below.
  ASSERT_TRUE(lastDecember.has_value());
  EXPECT_EQ(day(*lastDecember), "Dec 15 " + std::to_string(now.Year() - 1));
}

TEST(WalkRoles, JsonObjectFindsTheObjectOfAReply) {
  EXPECT_EQ(jsonObject("Here it is: {\"a\": {\"b\": 1}} hope it helps."), R"({"a": {"b": 1}})");
  EXPECT_EQ(jsonObject("```json\n{\"a\":1}\n```"), R"({"a":1})");
  EXPECT_EQ(jsonObject("```json {not} this line\n{\"a\":2}\n```"), R"({"a":2})")
      << "the whole first line of a fence goes";
  // Without braces the reply comes back trimmed but otherwise unchanged.
  EXPECT_EQ(jsonObject("  no braces here \n"), "no braces here");
  // Both braces are present but in the wrong order, so no object is cut out.
  EXPECT_EQ(jsonObject("} before {"), "} before {");
}

TEST(WalkRoles, CleanMarkdownLeavesPlainProse) {
  EXPECT_EQ(cleanMarkdown("## Setup\n\n- [ ] **Install** `npm`"), "Setup Install npm");
  // The line break and the gap left by the hidden comment each become a single space.
  EXPECT_EQ(cleanMarkdown("a <!-- hidden --> b\r\n__c__ * [x] d"), "a b c * [x] d")
      << "a task box counts only at a line start";
  // An indented list item still counts as a line start, and a capital X marks a box as well.
  EXPECT_EQ(cleanMarkdown("x\n  * [X] done"), "x done");
}

}  // namespace
}  // namespace pellora::walk
