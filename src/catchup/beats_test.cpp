/*
 * Exercises the step that turns a model's beat into a beat of the answer, the small text helpers
 * behind the spoken lines, and the plain answer built when no model's text is used. A hand-filled
 * project snapshot supplies the facts, and lookup tables for evidence and loose ends are derived
 * from it once it is full. Conversion returns a beat and a success flag, and also writes beats,
 * suggestions and a dropped count into the Answer passed in, so tests check both sides. The
 * fallback tests change the snapshot first and hand it over directly, without those tables.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "catchup/compose.h"
#include "scene/scene.h"

namespace pellora::catchup {
namespace {

// Noon UTC, zero-padded to suit RFC 3339: BeatDay(4) parses "2025-03-04T12:00:00Z". Two
// neighbouring days are therefore exactly 24 hours apart.
base::Time BeatDay(int day) { return base::ParseRFC3339(base::Sprintf("2025-03-%02dT12:00:00Z", day)).value(); }

// widgets: a merged pull request, open pull requests 412 to 416 and two
// issues, each open thing a loose end; one excerpt.
struct BeatFixture {
  Snapshot s;
  std::map<std::string, Evidence> evidence;
  // Keyed by ID like the evidence, but narrower: pull request 399 is evidence and no loose end, a
  // difference the tests of next items depend on.
  std::map<std::string, LooseEnd> loose;
  std::vector<Excerpt> excerpts;

  BeatFixture() {
    s.Project = "widgets";
    s.Repo = "acme/widgets";
    s.DefaultBranch = "main";
    s.GatheredAt = BeatDay(4);
    s.MergedPRs = {PR{.Number = 399, .Title = "Thumbnails for iPhone photos", .MergedAt = BeatDay(1)}};
    for (int n = 412; n <= 416; ++n) s.OpenPRs.push_back(PR{.Number = n, .Title = base::Sprintf("Change %d", n)});
    s.Issues = {Issue{.Number = 344, .Title = "The importer drops renewals", .Labels = {"bug"}}};
    s.Commits = {Commit{.Short = "abc1234", .When = BeatDay(2), .Subject = "Retry uploads"}};
    // Eleven newlines and an "x" make twelve lines, numbered 80 to 91 from First, so a marker
    // ending at L91 touches the very last one.
    excerpts = {Excerpt{.ID = "x1", .Commit = "abc1234", .Subject = "Retry uploads", .Path = "up/retry.go",
                        .First = 80, .Source = std::string(11, '\n') + "x"}};
    // Both tables are copies taken from the snapshot as it stands here, so every field above must
    // be set first. A test that edits s later does not change them.
    evidence = s.Evidence();
    // The excerpts are held outside the snapshot, so they are added by hand; this is what makes
    // [[x1]] a known marker.
    for (const Excerpt& x : excerpts) evidence[x.ID] = Evidence{.ID = x.ID, .Kind = "excerpt", .Title = x.Path};
    for (const LooseEnd& e : s.LooseEnds()) loose[e.ID] = e;
  }
  // The Answer is taken by reference and keeps what earlier calls wrote. Pass a fresh one when
  // exact counts matter, or the same one to see beats add up.
  std::pair<Beat, bool> convert(Answer& a, const modelBeat& b) { return beat(a, s, evidence, loose, excerpts, b); }
};

// Keeps the order of the items, so comparing two results checks the ranking as well as the
// selection.
std::vector<std::string> BeatIDs(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& it : items) out.push_back(it.Evidence.ID);
  return out;
}

TEST(BeatTest, ANextBeatKeepsTheFirstThreeLooseEndsRanked) {
  BeatFixture f;
  Answer a;
  modelBeat b{.Kind = "next", .Say = "Start with [[pr:412]]change 412, then [[pr:413]]change 413."};
  // All five are open pull requests in the fixture, hence valid loose ends; only the limit of
  // three can remove 415 and 416.
  for (int n = 412; n <= 416; ++n) b.Items.push_back({.ID = base::Sprintf("pr:%d", n), .Label = "L", .Why = "W"});
  auto [got, ok] = f.convert(a, b);
  ASSERT_TRUE(ok);
  EXPECT_EQ(BeatIDs(got.Items), (std::vector<std::string>{"pr:412", "pr:413", "pr:414"}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got.Items[i].Rank, i + 1);
  // Items cut by the limit are not failures, so they leave the count at 0.
  EXPECT_EQ(a.Dropped, 0);
  // The kept items of a next beat also become the answer's suggestions, in the same order.
  EXPECT_EQ(BeatIDs(a.Suggestions), BeatIDs(got.Items));
  ASSERT_TRUE(a.Beats);
  ASSERT_EQ(a.Beats->size(), 1u);
  EXPECT_EQ((*a.Beats)[0].Say, "Start with change 412, then change 413.");
  EXPECT_FALSE(got.Scene.is_null());
  EXPECT_EQ(scene::Validate(got.Scene), scene::Problems{});
}

TEST(BeatTest, NextItems) {
  BeatFixture f;
  const std::string long_label(70, 'a');
  struct Case {
    std::string name;
    std::string say;
    std::vector<ModelBeatItem> items;
    std::vector<std::string> kept;
    int dropped;
  };
  // A repeated id is skipped without being counted, whereas evidence that is no loose end counts
  // once per item: in the last row pr:399 and c:abc1234 give 2, and the beat itself is still
  // accepted.
  const Case cases[] = {
      // Evidence but no loose end: its marker stays, the item is dropped.
      {"merged pull request", "[[pr:399]]Thumbnails. [[pr:412]]Change 412.", {{.ID = "pr:399"}, {.ID = "pr:412"}},
       {"pr:412"}, 1},
      // Dropped from the text and from the items: counted once.
      {"unknown twice", "[[issue:999]]Gone. [[pr:412]]Change 412.", {{.ID = "issue:999"}, {.ID = "pr:412"}},
       {"pr:412"}, 1},
      {"the same id twice", "[[pr:412]]Change 412.", {{.ID = "pr:412"}, {.ID = "pr:412"}}, {"pr:412"}, 0},
      {"all fail", "Nothing much to do.", {{.ID = "pr:399"}, {.ID = "c:abc1234"}}, {}, 2},
  };
  for (const Case& c : cases) {
    Answer a;
    // A suggestion from before the call must be replaced, even by an empty list. Were it left in
    // place, the last row would see one empty ID instead of none.
    a.Suggestions = {Item{.Rank = 1}};
    auto [got, ok] = f.convert(a, modelBeat{.Kind = "next", .Say = c.say, .Items = c.items});
    ASSERT_TRUE(ok) << c.name;
    EXPECT_EQ(BeatIDs(got.Items), c.kept) << c.name;
    EXPECT_EQ(BeatIDs(a.Suggestions), c.kept) << c.name;
    EXPECT_EQ(a.Dropped, c.dropped) << c.name;
    // A scene exists exactly when at least one item was kept.
    EXPECT_EQ(got.Scene.is_null(), c.kept.empty()) << c.name;
  }

  Answer a;
  auto [got, ok] = f.convert(a, modelBeat{.Kind = "next",
                                          .Say = "Fix the importer drops renewals first.",
                                          .Items = {{.ID = "issue:344", .Label = long_label, .Why = ""},
                                                    {.ID = "pr:412", .Label = "", .Why = "  Two\nlines  ", .NeedsYou = true}}});
  ASSERT_TRUE(ok);
  ASSERT_EQ(got.Items.size(), 2u);
  // Seventy letters are cut to 59 plus the ellipsis, 60 characters in all.
  EXPECT_EQ(got.Items[0].Label, std::string(59, 'a') + "…");
  // An empty reason is filled in from the loose end itself, while an empty label, as checked below
  // for pr:412, stays empty.
  EXPECT_EQ(got.Items[0].Why, f.loose["issue:344"].Why);
  EXPECT_EQ(got.Items[0].Tags, (std::vector<Tag>{{"issue #344", ""}, {"bug", "red"}}));
  EXPECT_EQ(got.Items[1].Label, "");
  // Outer spaces go and the inner line break becomes a single space, so the text can be shown on
  // one line.
  EXPECT_EQ(got.Items[1].Why, "Two lines");
  EXPECT_TRUE(got.Items[1].NeedsYou);
  EXPECT_EQ(got.Items[0].Project, "widgets");
  // No markers in the text: the cards are cued where their words are said.
  EXPECT_TRUE(got.Scene.contains("cues")) << got.Scene.dump();
}

TEST(BeatTest, RecentAndCodeBeats) {
  BeatFixture f;
  Answer a;
  // A recent beat lists no items of its own; they come from the markers in its text. pr:399 is
  // marked twice and yields one item, and x1 is known, so it is not counted as dropped, yet it
  // adds no item.
  auto [recent, ok] = f.convert(
      a, modelBeat{.Kind = "recent",
                   .Say = "You merged [[pr:399]]thumbnails, then [[pr:399]]thumbnails again, see [[x1]]this code."});
  ASSERT_TRUE(ok);
  EXPECT_EQ(BeatIDs(recent.Items), std::vector<std::string>{"pr:399"});
  EXPECT_TRUE(recent.Items[0].Tags.empty());
  // Ranks from 1 belong to next beats; here the field keeps 0.
  EXPECT_EQ(recent.Items[0].Rank, 0);

  auto [code, code_ok] = f.convert(
      a, modelBeat{.Kind = "code", .Say = "Here [[L83]]it retries and [[L85-91]]backs off.", .Excerpt = "x1"});
  ASSERT_TRUE(code_ok);
  EXPECT_EQ(code.Say, "Here it retries and backs off.");
  ASSERT_EQ(code.Items.size(), 1u);
  // The single item is the commit the excerpt was taken from, found through its Commit field, and
  // not the excerpt x1.
  EXPECT_EQ(code.Items[0].Evidence.ID, "c:abc1234");
  EXPECT_EQ(code.Items[0].Evidence.Kind, "commit");
  EXPECT_EQ(code.Items[0].Evidence.Title, "Retry uploads");
  EXPECT_EQ(a.Dropped, 0);
  // Both conversions wrote to the same Answer, so the code beat follows the recent one at index 1.
  ASSERT_EQ(a.Beats->size(), 2u);
  EXPECT_EQ((*a.Beats)[1].Kind, "code");

  // Line markers are known only to a code beat.
  Answer b;
  auto [lines, lines_ok] = f.convert(b, modelBeat{.Kind = "recent", .Say = "You merged [[pr:399]]thumbnails [[L83]]here."});
  ASSERT_TRUE(lines_ok);
  // An unknown marker beside a known one raises the count but does not cost the beat.
  EXPECT_EQ(b.Dropped, 1);
}

TEST(BeatTest, RejectedBeatsStillCountWhatTheyDropped) {
  BeatFixture f;
  struct Case {
    std::string name;
    modelBeat b;
    int dropped;
  };
  // The first row names two unknown ids, issue:7 and x9, and expects 2. Kinds are compared with
  // their case, so "Recent" fails just as "summary" does, and a text that is empty once its marker
  // is removed is refused without a count.
  const Case cases[] = {
      {"excerpt not offered", {.Kind = "code", .Say = "Look [[issue:7]]here. It is neat.", .Excerpt = "x9"}, 2},
      {"every sentence dropped", {.Kind = "recent", .Say = "[[pr:1]]One. [[pr:2]]Two."}, 2},
      {"capitalised kind", {.Kind = "Recent", .Say = "Fine."}, 0},
      {"unknown kind", {.Kind = "summary", .Say = "Fine."}, 0},
      {"only markers", {.Kind = "next", .Say = "[[pr:412]]"}, 0},
  };
  for (const Case& c : cases) {
    Answer a;
    auto [got, ok] = f.convert(a, c.b);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(got.Kind, "") << c.name;
    // A rejected beat may leave the list unset or empty; either means that nothing was appended.
    EXPECT_FALSE(a.Beats && !a.Beats->empty()) << c.name;
    EXPECT_EQ(a.Dropped, c.dropped) << c.name;
  }
}

TEST(SpokenTextTest, Forms) {
  // The number in brackets is removed only at the very end of the title, and before the closing
  // punctuation. In the second row the full stop hides "(#412)" from that step, so only the stop
  // goes.
  const std::pair<std::string, std::string> titles[] = {
      {"  Retry\n uploads  (#412) ", "Retry uploads"},
      {"Retry uploads (#412).", "Retry uploads (#412)"},
      {"Really?!", "Really"},
      {"Done; :", "Done"},
  };
  for (const auto& [in, want] : titles) EXPECT_EQ(spokenTitle(in), want) << in;

  // The title is cleaned first, so "Build." loses its stop before the words around it are added.
  // An issue is spoken by its title alone.
  EXPECT_EQ(spokenName(Evidence{.Kind = "ci", .Title = "Build."}), "the Build run, which is failing");
  EXPECT_EQ(spokenName(Evidence{.Kind = "branch", .Title = "spike"}), "the branch spike");
  EXPECT_EQ(spokenName(Evidence{.Kind = "stash", .Title = "On main: try"}), "the stash On main: try");
  EXPECT_EQ(spokenName(Evidence{.Kind = "issue", .Title = "Drops (#3)"}), "Drops");

  EXPECT_EQ(spokenList({}), "");
  EXPECT_EQ(spokenList({"a"}), "a");
  EXPECT_EQ(spokenList({"a", "b"}), "a, then b");
  // "and then" appears only from three entries on, and only before the last; two are joined by ",
  // then".
  EXPECT_EQ(spokenList({"a", "b", "c", "d"}), "a, then b, then c, and then d");

  // A word whose second letter is also a capital, such as "CI", is left alone. "Élan" shows that a
  // whole character is lowered, not a byte, since É takes two bytes in UTF-8.
  const std::pair<std::string, std::string> lowered[] = {
      {"Blocks the release", "blocks the release"}, {"CI is red", "CI is red"}, {"A test", "a test"},
      {"42 is it", "42 is it"},                     {"", ""},                   {"Élan", "élan"},
  };
  for (const auto& [in, want] : lowered) EXPECT_EQ(lowerFirst(in), want) << in;
}

TEST(FallbackTest, RecentWorkOldestFirstAndTheLooseEnds) {
  BeatFixture f;
  // One day before the fixture's GatheredAt, which is what the text calls yesterday.
  f.s.LastActivity = BeatDay(3);
  f.s.MergedPRs.clear();
  // Listed from 405 down to 401. The cards keep the first three in that order, while the speech
  // reverses them and runs from Work 3 to Work 5.
  for (int n = 5; n >= 1; --n) f.s.MergedPRs.push_back(PR{.Number = 400 + n, .Title = base::Sprintf("Work %d.", n)});
  // issue:999 is not in the snapshot, so it is skipped without using up a rank: pr:412 gets 1 and
  // issue:344 gets 2. pr:414 then falls to the limit of three.
  std::vector<LooseEnd> loose = {
      LooseEnd{.ID = "issue:999", .Why = "gone"},
      LooseEnd{.ID = "pr:412", .Why = " Blocks the release... ", .NeedsYou = true, .Tone = "accent"},
      LooseEnd{.ID = "issue:344", .Why = "w", .Tone = "red"},
      LooseEnd{.ID = "pr:413", .Why = "w"},
      LooseEnd{.ID = "pr:414", .Why = "w"},
  };
  Answer a;
  // An earlier beat must be gone afterwards: the list has to hold exactly the recent and the next
  // beat.
  a.Beats = std::vector<Beat>{Beat{.Kind = "old"}};
  fallbackProject(f.s, loose, a);
  EXPECT_TRUE(a.Fallback);
  ASSERT_EQ(a.Beats->size(), 2u);
  const Beat& recent = (*a.Beats)[0];
  EXPECT_EQ(recent.Kind, "recent");
  EXPECT_EQ(recent.Say,
            "I could not think widgets through just now, so here are the plain facts. The last activity was yesterday. "
            "The most recent work: Work 3, then Work 4, and then Work 5.");
  EXPECT_EQ(BeatIDs(recent.Items), (std::vector<std::string>{"pr:405", "pr:404", "pr:403"}));
  EXPECT_EQ(scene::Validate(recent.Scene), scene::Problems{});

  const Beat& next = (*a.Beats)[1];
  // The first reason is trimmed, loses its dots and gets a small first letter, so that it can
  // continue the sentence.
  EXPECT_EQ(next.Say,
            "The loose ends, roughly most pressing first: Change 412, then The importer drops renewals, and then "
            "Change 413. On the first, blocks the release.");
  EXPECT_EQ(BeatIDs(next.Items), (std::vector<std::string>{"pr:412", "issue:344", "pr:413"}));
  EXPECT_EQ(next.Items[1].Rank, 2);
  EXPECT_EQ(next.Items[1].Tags, (std::vector<Tag>{{"issue #344", ""}, {"bug", "red"}}));
  EXPECT_TRUE(next.Items[0].NeedsYou);
  EXPECT_EQ(BeatIDs(a.Suggestions), BeatIDs(next.Items));
  EXPECT_EQ(scene::Validate(next.Scene), scene::Problems{});
}

TEST(FallbackTest, CommitsWhenNothingWasMergedAndNoLooseEnds) {
  BeatFixture f;
  f.s.MergedPRs.clear();
  // The merge commit is passed over, and c4 is cut as the fourth of the rest.
  f.s.Commits = {Commit{.Short = "m1", .Subject = "Merge x", .Merge = true}, Commit{.Short = "c1", .Subject = "One"},
                 Commit{.Short = "c2", .Subject = "Two"},                   Commit{.Short = "c3", .Subject = "Three"},
                 Commit{.Short = "c4", .Subject = "Four"}};
  Answer a;
  // With no loose ends the fallback leaves the suggestions as they were, so rank 7 survives.
  a.Suggestions = {Item{.Rank = 7}};
  fallbackProject(f.s, {}, a);
  ASSERT_EQ(a.Beats->size(), 2u);
  // LastActivity is unset in this fixture, so the sentence about it is missing.
  EXPECT_EQ((*a.Beats)[0].Say,
            "I could not think widgets through just now, so here are the plain facts. The most recent work: Three, "
            "then Two, and then One.");
  EXPECT_EQ(BeatIDs((*a.Beats)[0].Items), (std::vector<std::string>{"c:c1", "c:c2", "c:c3"}));
  EXPECT_EQ((*a.Beats)[0].Items[0].Evidence.Detail, "commit c1");
  const Beat& next = (*a.Beats)[1];
  EXPECT_EQ(next.Say, "I found no loose ends: nothing open, nothing unmerged and nothing uncommitted.");
  EXPECT_TRUE(next.Scene.is_null());
  EXPECT_TRUE(next.Items.empty());
  ASSERT_EQ(a.Suggestions.size(), 1u);
  EXPECT_EQ(a.Suggestions[0].Rank, 7);

  f.s.Commits.clear();
  Answer quiet;
  // With neither merged pull requests nor commits there is no recent beat, and its apology goes
  // with it. A reason of dots alone is empty once cleaned, so no "On the first" follows.
  fallbackProject(f.s, {LooseEnd{.ID = "pr:412", .Why = "..."}}, quiet);
  ASSERT_EQ(quiet.Beats->size(), 1u);
  EXPECT_EQ((*quiet.Beats)[0].Say, "The loose ends, roughly most pressing first: Change 412.");
}

}  // namespace
}  // namespace pellora::catchup
