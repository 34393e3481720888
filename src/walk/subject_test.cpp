/*
 * Checks the stop count of a budget, which kinds count as a review, the exact bytes of each kind's
 * cache key, and the JSON form of a subject. The keys are compared as strings with embedded NULs,
 * so a missing or extra separator fails the test.
 */
#include "walk/subject.h"

#include <gtest/gtest.h>

#include "json/record.h"

namespace pellora::walk {
namespace {

using namespace std::string_literals;

TEST(WalkBudget, StopsAndWords) {
  struct Case {
    // The pairs sit on the edges: 85 and 86 part 2 stops from 3, 196 is the first to reach 8, and
    // zero or less counts as 180.
    int seconds, stops;
  } cases[] = {{0, 7}, {-5, 7}, {41, 2}, {64, 2}, {85, 2}, {86, 3}, {100, 3}, {180, 7}, {196, 8}, {300, 8}};
  for (const Case& c : cases) {
    EXPECT_EQ(Budget{c.seconds}.Stops(), c.stops) << c.seconds;
    EXPECT_EQ(Budget{c.seconds}.WordsPerStop(), 45);
  }
}

TEST(WalkKind, ReviewKinds) {
  for (const char* k : {"pr", "branch", "session"}) EXPECT_TRUE(Kind(k).Review()) << k;
  for (const char* k : {"repo", "file", "symbol", "flow", ""}) EXPECT_FALSE(Kind(k).Review()) << k;
}

TEST(WalkSubject, KeyJoinsTheKindsOwnFieldsWithNul) {
  Subject repo{.Kind = "repo", .Dir = "/x/app"};
  repo.Name = "app";
  // The s suffix keeps the literal's full length; without it the string would end at the first
  // NUL.
  EXPECT_EQ(repo.Key(), "repo\0/x/app\0"s);

  Subject pr{.Kind = "pr", .Repo = "acme/w"};
  EXPECT_EQ(pr.Key(), "pr\0\0acme/w\0#0"s);
  // Name, fingerprint and project aren't part of the key, so changing them must leave it as it
  // was.
  Subject renamed = pr;
  renamed.Name = "pull request 0";
  renamed.Fingerprint = "abc@x";
  renamed.Project = "w";
  EXPECT_EQ(renamed.Key(), pr.Key());
  pr.Number = -3;
  EXPECT_EQ(pr.Key(), "pr\0\0acme/w\0#-3"s);

  Subject session{.Kind = "session", .SessionID = "s1"};
  // The literal is split because the digits after \0 would otherwise be read as part of the octal
  // escape.
  EXPECT_EQ(session.Key(), "session\0\0\0s1\0" "0001-01-01T00:00:00Z"s);

  Subject a{.Kind = "flow", .Question = "How does Billing work?"};
  Subject b{.Kind = "flow", .Question = "how does billing  work"};
  EXPECT_EQ(a.Key(), b.Key());

  Subject sym{.Kind = "symbol", .Path = "a.go", .Symbol = "Load", .Line = 4};
  EXPECT_EQ(sym.Key(), "symbol\0\0\0a.go:Load"s);
  Subject br{.Kind = "branch", .Branch = "origin/x"};
  EXPECT_EQ(br.Key(), "branch\0\0\0origin/x"s);
  Subject file{.Kind = "file", .Path = "src"};
  EXPECT_EQ(file.Key(), "file\0\0\0src"s);
}

TEST(WalkSubject, JsonLeavesOutEmptyMembersAndTheZeroTime) {
  Subject s{.Kind = "flow", .Project = "w", .Question = "billing", .Name = "billing", .Fingerprint = "f"};
  EXPECT_EQ(json::Encode(s).value(), R"({"kind":"flow","project":"w","question":"billing","name":"billing"})");
  Subject t{.Kind = "session", .Project = "", .SessionID = "s1", .Since = base::Time::Unix(1772359200, 0).UTC()};
  EXPECT_EQ(json::Encode(t).value(),
            R"({"kind":"session","project":"","session_id":"s1","since":"2026-03-01T10:00:00Z","name":""})");
  // Equal keys after a round trip show that the session ID and the time survive it.
  auto back = json::Decode<Subject>(json::Encode(t).value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Key(), t.Key());
}

}  // namespace
}  // namespace pellora::walk
