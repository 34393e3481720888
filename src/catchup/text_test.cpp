/*
 * Pins the exact wording and cutting limits of the text helpers with literal inputs and expected
 * strings.
 */
#include "catchup/text.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pellora::catchup {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

TEST(TextTest, Ago) {
  // Cases sit on both sides of each change of unit: 47 h 59 min is still "yesterday" while 48 h is
  // "2 days ago", and 59 days give 59 / 7 = 8 weeks while 60 days give 60 / 30 = 2 months. A
  // negative age reads like a fresh one.
  const std::pair<base::Duration, std::string> cases[] = {
      {-hours(5), "within the hour"},
      {minutes(0), "within the hour"},
      {minutes(59), "within the hour"},
      {hours(1), "1 hour ago"},
      {minutes(90), "1 hour ago"},
      {hours(23) + minutes(59), "23 hours ago"},
      {hours(24), "yesterday"},
      {hours(47) + minutes(59), "yesterday"},
      {hours(48), "2 days ago"},
      {hours(13 * 24 + 23), "13 days ago"},
      {hours(14 * 24), "2 weeks ago"},
      {hours(59 * 24), "8 weeks ago"},
      {hours(60 * 24), "2 months ago"},
      {hours(400 * 24), "13 months ago"},
  };
  for (const auto& [age, want] : cases) EXPECT_EQ(Ago(age), want) << age.count();
}

TEST(TextTest, Plural) {
  EXPECT_EQ(plural(1, "box"), "1 box");
  EXPECT_EQ(plural(3, "box"), "3 boxes");
  EXPECT_EQ(plural(2, "branch"), "2 branches");
  EXPECT_EQ(plural(2, "wish"), "2 wishes");
  EXPECT_EQ(plural(2, "bus"), "2 buses");
  EXPECT_EQ(plural(0, "commit"), "0 commits");
  // Only exactly 1 takes the singular, so -1 does not.
  EXPECT_EQ(plural(-1, "day"), "-1 days");
  EXPECT_EQ(plural(2, "BOX"), "2 BOXs");
}

TEST(TextTest, OneLineFoldsUnicodeWhiteSpace) {
  EXPECT_EQ(oneLine("  fix\tthe\n\nbuild\u00a0now\u3000 "), "fix the build now");
  EXPECT_EQ(oneLine(" \n\t "), "");
}

TEST(TextTest, ClipCountsCharacters) {
  EXPECT_EQ(clip("abcdefghij", 10), "abcdefghij");
  EXPECT_EQ(clip("abcdefghij", 5), "abcd…");
  // A limit of 6 leaves five characters, "abc  ", and the blanks at the cut go before the ellipsis
  // is added.
  EXPECT_EQ(clip("abc  defgh", 6), "abc…");
  EXPECT_EQ(clip("ab", 1), "…");
  EXPECT_EQ(clip("éééé", 4), "éééé");
  EXPECT_EQ(clip("é😀éé", 3), "é😀…");
  // Each bad byte is one character, shown as U+FFFD once cut; kept as it is
  // when the text is short enough.
  EXPECT_EQ(clip("a\xff\xfe", 3), "a\xff\xfe");
  // The literal is split because "\xfe" would otherwise take the following "bc" as more hex
  // digits.
  EXPECT_EQ(clip("a\xff\xfe" "bc", 4), "a\uFFFD\uFFFD…");
}

TEST(TextTest, SmallHelpers) {
  EXPECT_EQ(orStr("   ", "b"), "b");
  EXPECT_EQ(orStr(" a ", "b"), " a ");
  EXPECT_EQ(shortID("3f1c2a9e-1111-2222-3333-444455556666"), "3f1c2a9e");
  EXPECT_EQ(shortID("abcde"), "abcde");
  EXPECT_EQ(lines("one\r\n\r\ntwo\r\n"), (std::vector<std::string>{"one", "two"}));
  // A line of blanks is not empty, so it stays.
  EXPECT_EQ(lines("a\n  \nb"), (std::vector<std::string>{"a", "  ", "b"}));
  EXPECT_TRUE(lines("").empty());
  EXPECT_EQ(cleanMarkdown("  the **bold** and `code` of snake_case  "), "the bold and code of snakecase");
}

}  // namespace
}  // namespace pellora::catchup
