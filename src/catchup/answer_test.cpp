/*
 * Checks the marker, tag, word mark, object scanning and JSON rules of answers, and the shared
 * patterns, mostly against results written out in full. The streaming scanner is instead compared
 * with a one-shot scan of each prefix it is fed. The tests have no fixture and each builds its own
 * input, so they can run in any order. Many expected word indexes depend on how punctuation joins
 * the word before it, so a change to the spoken text rules is likely to show up here first.
 */
#include "catchup/answer.h"

#include <gtest/gtest.h>

#include "catchup/patterns.h"
#include "json/record.h"

namespace pellora::catchup {
namespace {

using Marks = std::vector<Mark>;

TEST(MarkersTest, SplitMarkers) {
  // An id of 121 characters is too long for a marker: its brackets stay in the text, like those of
  // an empty [[]] and of an id that contains a bracket.
  const std::string id121(121, 'a');
  struct Case {
    std::string text, spoken;
    Marks marks;
  };
  // Indexes refer to the tidied text. In "It failed [[ci:7]], then passed." the comma joins
  // "failed", so the mark lands on "then", word 2. In "a , ,\t[[b:1]]c [[b:2]]. d" the spoken
  // words are "a,,", "c." and "d", so b:2 also moves past its full stop to word 2.
  const Case cases[] = {
      {"Then [[pr:399]]thumbnails for photos [[issue:344]].", "Then thumbnails for photos.",
       {{"pr:399", 1}, {"issue:344", 3}}},
      {"See [[  pr:12  ]]this.", "See this.", {{"pr:12", 1}}},
      {"It failed [[ci:7]], then passed.", "It failed, then passed.", {{"ci:7", 2}}},
      {"[[pr:1]]", "", {{"pr:1", 0}}},
      {"a [[   ]] b", "a b", {{"", 1}}},
      {"Now [[pr:1]][[issue:2]]both.", "Now both.", {{"pr:1", 1}, {"issue:2", 1}}},
      {"glued[[c:1]]words", "glued words", {{"c:1", 1}}},
      {"two\nlines  and   blanks", "two lines and blanks", {}},
      {"kept [[]] and [[a[b]] and [[" + id121 + "]]", "kept [[]] and [[a[b]] and [[" + id121 + "]]", {}},
      {"word  , and [[x:1]] .", "word, and.", {{"x:1", 1}}},
      {"a , ,\t[[b:1]]c [[b:2]]. d", "a,, c. d", {{"b:1", 1}, {"b:2", 2}}},
      {", [[a:1]]x", ", x", {{"a:1", 1}}},
  };
  for (const Case& c : cases) {
    auto [spoken, marks] = SplitMarkers(c.text);
    EXPECT_EQ(spoken, c.spoken) << c.text;
    EXPECT_EQ(marks, c.marks) << c.text;
  }
}

TEST(MarkersTest, SpokenJoinsTheBeatsThatSaySomething) {
  Answer a;
  // A new answer has no list of beats at all, which must read as silence.
  EXPECT_EQ(a.Spoken(), "");
  a.Beats = std::vector<Beat>{{.Kind = "recent", .Say = "One."}, {.Kind = "code", .Say = "   "},
                              {.Kind = "next", .Say = "  Two.  "}};
  EXPECT_EQ(a.Spoken(), "One. Two.");
}

TEST(MarkersTest, ItemTags) {
  auto ev = [](std::string kind, int number = 0) { return Evidence{.ID = "x", .Kind = kind, .Number = number}; };
  using Tags = std::vector<Tag>;
  EXPECT_EQ(itemTags(ev("pr", 42), true, ""), (Tags{{"PR #42", "accent"}, {"needs you", "amber"}}));
  EXPECT_EQ(itemTags(ev("issue", 7), false, "red"), (Tags{{"issue #7", ""}, {"bug", "red"}}));
  // A commit has no tag of its own, so its list is empty unless it needs the user.
  EXPECT_EQ(itemTags(ev("commit"), false, ""), Tags{});
  EXPECT_EQ(itemTags(ev("commit"), true, ""), (Tags{{"needs you", "amber"}}));
  // A red tone adds "bug" to issues alone; a red pull request keeps just its number tag.
  EXPECT_EQ(itemTags(ev("pr", 3), false, "red"), (Tags{{"PR #3", "accent"}}));
  EXPECT_EQ(itemTags(ev("ci"), false, "red"), (Tags{{"CI failing", "red"}}));
  EXPECT_EQ(itemTags(ev("wip"), false, ""), (Tags{{"uncommitted", "amber"}}));
  EXPECT_EQ(itemTags(ev("stash"), false, ""), (Tags{{"stash", "amber"}}));
  EXPECT_EQ(itemTags(ev("branch"), false, ""), (Tags{{"branch", ""}}));
  EXPECT_EQ(itemTags(ev("session"), false, ""), (Tags{{"session", ""}}));
}

// Sets the fields wordMarks reads: the id, the title and the label.
Item titled(std::string id, std::string title, std::string label = "") {
  Item it;
  it.Evidence.ID = std::move(id);
  it.Evidence.Title = std::move(title);
  it.Label = std::move(label);
  return it;
}

TEST(MarkersTest, WordMarks) {
  const std::string text = "First the login flow, then the broken snapshots.";
  const Item login = titled("pr:1", "Fix login flow"), snap = titled("pr:2", "Fix snapshot");
  // "login" is word 2, and the plural "snapshots" at word 7 matches the title's "snapshot".
  EXPECT_EQ(wordMarks(text, {login, snap}), (Marks{{"pr:1", 2}, {"pr:2", 7}}));
  // With the order turned round, the snapshot item takes word 7 and the search for the login item
  // starts at 8, where no words are left.
  EXPECT_EQ(wordMarks(text, {snap, login}), (Marks{{"pr:2", 7}}));
  // "fix" and "the" are under five letters and "issue" is a stop word, so nothing is left to name
  // the item.
  EXPECT_EQ(wordMarks("fix the issue now", {titled("issue:1", "fix the issue")}), Marks{});
  // "issue" is a stop word: login alone names the item.
  EXPECT_EQ(wordMarks("the issue with login", {titled("issue:2", "fix the login issue")}), (Marks{{"issue:2", 3}}));
  // A spoken singular names a plural title word; the label counts too.
  EXPECT_EQ(wordMarks("one thumbnail", {titled("pr:3", "Add", "thumbnails")}), (Marks{{"pr:3", 1}}));
  // A number sign comes off the naming words only.
  EXPECT_EQ(wordMarks("about login-fix", {titled("pr:4", "#login-fix")}), (Marks{{"pr:4", 1}}));
  EXPECT_EQ(wordMarks("about #login-fix", {titled("pr:4", "#login-fix")}), Marks{});
}

TEST(MarkersTest, CompleteObjects) {
  EXPECT_TRUE(completeBeats(R"({"bea)").empty());
  // The key is whole here but its array has not begun, which also gives no objects.
  EXPECT_TRUE(completeBeats(R"({"beats")").empty());
  // The first object holds a brace and an escaped quote inside a string, and neither may end it.
  // The second breaks off inside a string, so the brace there does not complete it.
  const std::string partial = R"({"beats": [{"kind":"recent","say":"a } and \" too"}, {"kind":"next","say":"x }")";
  EXPECT_EQ(completeBeats(partial), (std::vector<std::string>{R"({"kind":"recent","say":"a } and \" too"})"}));
  // A nested object comes back as part of its outer one, and the "more" array lies past the
  // closing bracket that ends the scan.
  const std::string whole = R"({"beats":[{"a":{"b":1}},{"c":[1]}], "more":[{"d":2}]})";
  EXPECT_EQ(completeBeats(whole), (std::vector<std::string>{R"({"a":{"b":1}})", R"({"c":[1]})"}));
  EXPECT_EQ(CompleteObjects(R"({"gist":"g","stops":[{"n":1},{"n":"}"},{"n":)", "stops"),
            (std::vector<std::string>{R"({"n":1})", R"({"n":"}"})"}));
  EXPECT_TRUE(CompleteObjects(R"({"gist":"g","sto)", "stops").empty());
}

// Fed the reply as it grows, in pieces of every size, the scanner finds
// what a scan of each whole prefix finds.
TEST(MarkersTest, ObjectScannerMatchesAWholeScan) {
  // The key appears first with escaped quotes inside a string, which must not match. After it come
  // a string with a brace and a bracket, an array within nested objects, an object after the
  // closing bracket, and a second "stops" array that must be ignored.
  const std::string reply =
      R"(text {"gist":"\"stops\" [x]","stops" : [ {"n":1,"s":"a } \" ]"}, {"n":{"m":[2]}}, {"n":3} ], "close":{"x":1}} {"stops":[{"z":9}]})";
  // Steps of 1 end a piece at every possible place, such as within the key or after a backslash,
  // while 64 brings several parts in one call.
  for (std::size_t step : {1u, 2u, 5u, 64u}) {
    ObjectScanner scanner("stops");
    for (std::size_t n = 0; n <= reply.size(); n += step) {
      const std::string_view prefix = std::string_view(reply).substr(0, n);
      const std::size_t at = prefix.find("\"stops\"");
      // The expected list comes from completeBeats, which has its own loop: the text after the
      // 7-byte quoted key is put behind "beats" and scanned from the start.
      const std::vector<std::string> whole =
          at == std::string_view::npos ? std::vector<std::string>{}
                                       : completeBeats("\"beats\"" + std::string(prefix.substr(at + 7)));
      ASSERT_EQ(scanner.Feed(prefix), whole) << step << " " << n;
      ASSERT_EQ(CompleteObjects(prefix, "stops"), whole) << step << " " << n;
    }
    // Larger steps can stop short of the full length, so the whole reply is fed once more. Where
    // it was already complete, this adds nothing to the 3 objects.
    EXPECT_EQ(scanner.Feed(reply).size(), 3u);
  }
  ObjectScanner again("stops");
  again.Feed(reply);
  // The 3 objects found before must be gone as well, not just the position.
  EXPECT_TRUE(again.Feed(R"({"sto)").empty());  // a shorter text starts afresh
}

TEST(MarkersTest, AnswerJSON) {
  Answer a{.Kind = "project", .Gather = std::chrono::milliseconds(3)};
  // An unset list of beats is written as null and both times are always present, while empty
  // strings, false flags and zero counts leave their keys out.
  EXPECT_EQ(json::Encode(a).value(), R"({"kind":"project","beats":null,"gather_ns":3000000,"compose_ns":0})");
  Item item{.Rank = 1, .Evidence = {.ID = "pr:1", .Kind = "pr", .Title = "T"}, .NeedsYou = true,
            .Tags = {{"PR #1", "accent"}}};
  a.Beats = std::vector<Beat>{{.Kind = "next", .Say = "Do it.", .Items = {item}}};
  a.Suggestions = {item};
  a.Cached = true;
  a.Dropped = 2;
  const std::string text = json::Encode(a).value();
  EXPECT_EQ(text,
            R"({"kind":"project","beats":[{"kind":"next","say":"Do it.","items":[{"rank":1,"evidence":{"id":"pr:1",)"
            R"("kind":"pr","title":"T"},"needs_you":true,"tags":[{"text":"PR #1","tone":"accent"}]}]}],)"
            R"("suggestions":[{"rank":1,"evidence":{"id":"pr:1","kind":"pr","title":"T"},"needs_you":true,)"
            R"("tags":[{"text":"PR #1","tone":"accent"}]}],"gather_ns":3000000,"compose_ns":0,"cached":true,"dropped":2})");
  // Reading back must accept the left out keys, such as "fallback" and the item's "label".
  Answer back = json::Decode<Answer>(text).value();
  ASSERT_TRUE(back.Beats.has_value());
  EXPECT_EQ(back.Beats->at(0).Items.at(0).Tags, item.Tags);
  EXPECT_EQ(back.Gather, a.Gather);
}

TEST(PatternsTest, Table) {
  const Patterns& p = patterns();
  std::string owner, name;
  // The same owner and name must come out with or without ".git", a final slash or a user name.
  for (const char* url : {"git@github.com:acme/widgets.git", "https://github.com/acme/widgets/",
                          "ssh://git@github.com/acme/widgets", "https://user@github.com/acme/widgets.git"}) {
    EXPECT_TRUE(RE2::PartialMatch(url, p.githubRemoteRe, &owner, &name)) << url;
    EXPECT_EQ(owner + "/" + name, "acme/widgets") << url;
  }
  // Another host, or a path that goes on after the repository name, is no match.
  for (const char* url : {"git@gitlab.com:acme/widgets.git", "https://github.com/acme/widgets/tree/main"}) {
    EXPECT_FALSE(RE2::PartialMatch(url, p.githubRemoteRe)) << url;
  }
  std::string num;
  EXPECT_TRUE(RE2::PartialMatch("123-fix-login", p.branchIssueRe, &num));
  EXPECT_EQ(num, "123");
  EXPECT_TRUE(RE2::PartialMatch("feat/123-fix-login", p.branchIssueRe, &num));
  // The number must come first or right after one lower-case prefix, so a later number, a capital
  // or a second level is refused.
  for (const char* b : {"fix-123", "Feat/123-fix", "feat/ui/123-fix"}) EXPECT_FALSE(RE2::PartialMatch(b, p.branchIssueRe)) << b;
  std::string title = "Add thumbnails (#399) ";
  RE2::GlobalReplace(&title, p.prSuffixRe, "");
  EXPECT_EQ(title, "Add thumbnails");
  title = "Revert (#3) of thumbnails";
  // Zero replacements: a number in the middle of a title belongs to it and stays.
  EXPECT_EQ(RE2::GlobalReplace(&title, p.prSuffixRe, ""), 0);
  std::string link = "see [the doc](https://x/y) and [](z)";
  RE2::GlobalReplace(&link, p.mdLinkRe, "\\1");
  // A link without text is kept whole, as replacing it would leave nothing to read.
  EXPECT_EQ(link, "see the doc and [](z)");
  for (const char* id : {"L83", "L92-99", "L92-L99", "L92 - L99"}) EXPECT_TRUE(RE2::FullMatch(id, p.lineRangeRe)) << id;
  for (const char* id : {"l92", "L92-", "L92-99x"}) EXPECT_FALSE(RE2::FullMatch(id, p.lineRangeRe)) << id;
  EXPECT_TRUE(RE2::PartialMatch("Done!", p.sentenceEndRe));
  // The dot within a version number does not end a sentence.
  EXPECT_FALSE(RE2::PartialMatch("version 1.2 ok", p.sentenceEndRe));
  // The counts must be changed along with the word lists, so a word lost or added by accident
  // fails here.
  EXPECT_EQ(p.itemStopWords.size(), 22u);
  EXPECT_EQ(p.danglingWords.size(), 11u);
}

}  // namespace
}  // namespace pellora::catchup
