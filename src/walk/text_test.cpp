/*
 * Checks the text helpers of the walk package by exact input and output. The inputs go from raw
 * text, through the words and symbol spellings drawn from it, to the phrase that names what a
 * question is about, and end with the helpers that write lists as prose. No state passes between
 * the tests, so each expectation is a rule of its own.
 */
#include "walk/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catchup/text.h"

namespace pellora::walk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(WalkText, NormalizeKeepsLettersAndDigitsOfAnyScript) {
  EXPECT_EQ(normalize("Auth-Middleware"), "authmiddleware");
  EXPECT_EQ(normalize("auth_middleware"), "authmiddleware");
  EXPECT_EQ(normalize("Acme-Labs/Ledger API"), "acmelabsledgerapi");
  // Letters outside ASCII are lowered too, so "Ünï" becomes "ünï".
  EXPECT_EQ(normalize("Café Ünï 42"), "caféünï42");
}

TEST(WalkText, LinesDropCarriageReturnsAndEmptyLines) {
  EXPECT_THAT(lines("a\r\n\r\nb\n"), ElementsAre("a", "b"));
  // A line of spaces is not empty and comes back untrimmed.
  EXPECT_THAT(lines("  \n"), ElementsAre("  "));
}

TEST(WalkText, ContentWords) {
  EXPECT_THAT(contentWords("the PR about login retries", ""), ElementsAre("login", "retries"));
  // Case and a possessive ending are ignored when duplicates are dropped, so three spellings leave
  // one word.
  EXPECT_THAT(contentWords("Login login LOGIN's", ""), ElementsAre("login"));
  // The second argument is a project name; its word is left out whatever its case.
  EXPECT_THAT(contentWords("widgets billing (#fix)", "Widgets"), ElementsAre("billing", "fix"));
}

TEST(WalkText, SymbolCandidates) {
  // Only the last part of a qualified name is kept.
  EXPECT_THAT(symbolCandidates("Config.load()"), ElementsAre("load"));
  EXPECT_THAT(symbolCandidates("Router#handle"), ElementsAre("handle"));
  EXPECT_THAT(symbolCandidates("`parseConfig`"), ElementsAre("parseConfig"));
  // Plain words are joined into four naming styles, in this order.
  EXPECT_THAT(symbolCandidates("user session store"),
              ElementsAre("userSessionStore", "UserSessionStore", "user_session_store", "USER_SESSION_STORE"));
  EXPECT_THAT(symbolCandidates("a b c d e"), IsEmpty());
  EXPECT_EQ(stripKindWords("the billing Folder"), "the billing");
}

TEST(WalkText, SubjectPhrase) {
  // An empty want means that nothing is left once filler words and the project name are gone.
  struct Case {
    std::string text, project, want;
  } cases[] = {
      {"walk me through the auth middleware in the widgets repo", "widgets", "auth middleware"},
      {"How does the login flow work?", "", "login flow"},
      {"How is auth", "", "auth"},
      {"What happens if the queue is full", "", "what happens when the queue is full"},
      {"What does the scheduler do", "", "scheduler"},
      {"Give me a tour of the repo", "widgets", ""},
      {"explain the code", "", ""},
      {"Widgets!", "widgets", ""},
      {"widgets's parser", "widgets", "parser"},
      {"widgets, how does billing work", "widgets", "billing"},
      {"Hey Pellora, show me `server.go`", "", "server.go"},
      {"how does billing work", "a+b", "billing"},  // a project with regex characters is literal
  };
  for (const Case& c : cases) EXPECT_EQ(subjectPhrase(c.text, c.project), c.want) << c.text;
}

TEST(WalkText, SmallHelpers) {
  EXPECT_EQ(repoName("acme/widgets"), "widgets");
  EXPECT_EQ(repoName("widgets"), "widgets");
  EXPECT_EQ(catchup::orStr("  ", "b"), "b");
  // Only the blank test ignores white space; a value that passes it keeps its leading space.
  EXPECT_EQ(catchup::orStr(" a", "b"), " a");
  EXPECT_EQ(onRepo(""), "");
  EXPECT_EQ(onRepo("acme/x"), " on acme/x");
  EXPECT_EQ(orList({}), "");
  EXPECT_EQ(orList({"a"}), "a");
  EXPECT_EQ(orList({"a", "b"}), "a or b");
  EXPECT_EQ(orList({"a", "b", "c"}), "a, b or c");
}

TEST(WalkText, JoinWords) {
  EXPECT_EQ(joinWords({}, "and"), "");
  EXPECT_EQ(joinWords({"a"}, "and"), "a");
  EXPECT_EQ(joinWords({"a", "b"}, "or"), "a or b");
  EXPECT_EQ(joinWords({"a", "b", "c"}, "and"), "a, b and c");
  EXPECT_EQ(joinAnd({}), "");
  EXPECT_EQ(joinAnd({"a"}), "a");
  EXPECT_EQ(joinAnd({"a", "b"}), "a and b");
  EXPECT_EQ(joinAnd({"a", "b", "c"}), "a, b and c");
}

}  // namespace
}  // namespace pellora::walk
