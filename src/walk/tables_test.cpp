#include "walk/tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellora::walk {
namespace {

std::string firstGroup(const re2::RE2& re, std::string_view text) {
  const auto all = allSubmatches(re, text);
  if (all.empty()) return "<none>";
  for (std::size_t i = 1; i < all[0].size(); ++i) {
    if (all[0][i].data() != nullptr) return std::string(all[0][i].data(), all[0][i].size());
  }
  return "";
}

TEST(WalkTables, FiftyPatternsAndEightTablesAllBuild) {
  ASSERT_TRUE(compilePatterns().has_value());
  const Patterns& p = patterns();
  EXPECT_EQ(p.all.size(), 50u);
  for (const auto& [name, re] : p.all) EXPECT_TRUE(re != nullptr && re->ok()) << name;
  for (const re2::RE2* re : p.definitionPatterns) EXPECT_NE(re, nullptr);
  const Words& w = words();
  EXPECT_EQ(w.controlWords.size(), 14u);
  EXPECT_EQ(w.codeKeywords.size(), 149u);
  EXPECT_EQ(w.prStates.size(), 7u);
  EXPECT_EQ(w.userWords.size(), 7u);
  EXPECT_EQ(w.vagueNouns.size(), 14u);
  EXPECT_EQ(w.numberWords.size(), 4u);
  EXPECT_EQ(w.stopWords.size(), 116u);
  EXPECT_EQ(w.draftAbbreviations.size(), 3u);
  EXPECT_FALSE(w.controlWords.contains("constructor"));
}

TEST(WalkTables, APatternThatDoesNotCompileIsNamed) {
  auto got = compileNamed({{"goodRe", "a+"}, {"brokenRe", "(a"}, {"laterRe", "b"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("walk: pattern brokenRe does not compile: "));
}

TEST(WalkTables, WordTablesAreLookedUpWhole) {
  const Words& w = words();
  EXPECT_EQ(w.prStates.at("any"), "all");
  EXPECT_EQ(w.prStates.at(""), "open");
  EXPECT_FALSE(w.prStates.contains("draft"));
  EXPECT_TRUE(w.userWords.contains("tavi"));
  EXPECT_FALSE(w.userWords.contains("tavis"));
  EXPECT_FALSE(w.userWords.contains("Tavi"));  // callers lower-case first
}

TEST(WalkTables, PatternsKeepRe2Meaning) {
  const Patterns& p = patterns();
  // A greeting, the persona's name and the showing verb go; the rest stays.
  std::string s = "Hey pellora, can you show me the login handler";
  re2::RE2::Replace(&s, *p.showMeRe, "");
  EXPECT_EQ(s, "the login handler");
  // Two to six digits after a reviewing verb.
  EXPECT_EQ(firstGroup(*p.reviewNumberRe, "review 7"), "<none>");
  EXPECT_EQ(firstGroup(*p.reviewNumberRe, "review 1234"), "1234");
  // An en dash between two line numbers.
  const auto range = allSubmatches(*p.spokenLineRangeRe, "lines 10\u201320");
  ASSERT_EQ(range.size(), 1u);
  EXPECT_EQ(std::string(range[0][1].data(), range[0][1].size()), "10");
  EXPECT_EQ(std::string(range[0][2].data(), range[0][2].size()), "20");
  // GitHub remotes over HTTPS and SSH give the same owner and name.
  for (std::string_view remote : {"https://github.com/acme/ledger.git", "git@github.com:acme/ledger"}) {
    std::string owner, name;
    EXPECT_TRUE(re2::RE2::PartialMatch(remote, *p.githubRemoteRe, &owner, &name)) << remote;
    EXPECT_EQ(owner + "/" + name, "acme/ledger") << remote;
  }
  EXPECT_FALSE(Finds(*p.githubRemoteRe, "https://gitlab.com/acme/ledger.git"));
  // \b and \w are ASCII: an accented letter is no word character.
  EXPECT_TRUE(Finds(*p.fileWordRe, "\u00e9file"));
  // Leftmost-first: the first alternative that matches wins, not the longest.
  const auto pr = allSubmatches(*p.prNumberRe, "pr #12");
  ASSERT_FALSE(pr.empty());
  EXPECT_EQ(std::string(pr[0][1].data(), pr[0][1].size()), "12");
  // Lazy quantifiers.
  EXPECT_EQ(firstGroup(*p.markerRe, "[[ w:a ]] and [[b]]"), "w:a");
  // (?m) makes ^ match at each line start.
  std::string md = "# Title\n## Sub **bold**";
  re2::RE2::GlobalReplace(&md, *p.markdownRe, "");
  EXPECT_EQ(md, "Title\nSub bold");
}

}  // namespace
}  // namespace pellora::walk
