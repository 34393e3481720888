// Drafts and notes in a live walk: the place an action points at, the
// refusals in their order, each kind's read-back, edits, and notes written
// to the project's file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "catchup/fakegh_testing.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/walk/actions.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/drafts_testing.h"
#include "daemon/walk/livewalk.h"
#include "daemon/walk/livewalk_testing.h"
#include "daemon/walk/readback.h"
#include "daemon/walk/walk.h"

namespace pellora::daemon {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a stop whose title and path follow from its number: 3 gives "Stop 3" and "src/stop3.go".
// `from` is its first line, each highlight is an id with a line, and each phrase is the word at
// which a highlight lights up.
walk::Stop liveStop(int n, int from, std::vector<walk::Highlight> highlights, std::vector<walk::Phrase> phrases) {
  walk::Stop st;
  st.N = n;
  st.Title = "Stop " + std::to_string(n);
  st.Path = "src/stop" + std::to_string(n) + ".go";
  st.From = from;
  st.Highlights = std::move(highlights);
  st.Phrases = std::move(phrases);
  return st;
}

// One row of the place table: the stop on screen, what was heard or bookmarked, the line asked
// for, and the stop and line expected.
struct actionPlaceCase {
  const char* name;
  int cur;
  std::optional<liveWalkPlace> heard, bookmark;
  int line;
  int wantStop, wantLine;  // 0, 0: no place
};

// Sets only the stop and the word heard up to; the other fields keep their defaults, which these
// cases do not depend on.
liveWalkPlace heardPlace(int stop, int word) { return liveWalkPlace{stop, word}; }

// Checks how an action's place is chosen when no line is named: words cut off before a stop's
// first cue still belong to the stop before, and within a stop the last cue heard gives the line.
TEST(LiveWalkActionPlace, TheStopOnScreenOrTheOneBeforeAndTheLineLitSoFar) {
  walk::Tour tour;
  tour.Stops = {
      liveStop(1, 10, {{"h1", 12}}, {{5, "h1"}}),
      liveStop(2, 20, {}, {}),
      // Two highlights named b: the last counts.
      liveStop(3, 30, {{"a", 31}, {"b", 35}, {"b", 36}}, {{0, "a"}, {4, "b"}}),
      liveStop(4, 40, {{"h", 44}}, {{5, "h"}}),
      liveStop(5, 0, {}, {}),
      liveStop(6, 60, {{"z", 0}}, {{0, "z"}}),
  };
  const actionPlaceCase cases[] = {
      {"cut into stop 4 before its first cue: stop 3, lit by its last cue", 4, heardPlace(4, 3), {}, 0, 3, 36},
      {"a negative line names none", 4, heardPlace(4, 3), {}, -5, 3, 36},
      {"past stop 4's first cue", 4, heardPlace(4, 6), {}, 0, 4, 44},
      {"a line given: used on the stop on screen, no stepping back", 4, heardPlace(4, 3), {}, 7, 4, 7},
      {"stop 1 never steps back to the overview", 1, heardPlace(1, 2), {}, 0, 1, 12},
      {"heard on another stop counts as nothing heard", 4, heardPlace(3, 3), {}, 0, 4, 44},
      {"only the cues heard so far light", 3, heardPlace(3, 2), {}, 0, 3, 31},
      {"the bookmark's stop and word", 2, {}, heardPlace(4, 3), 0, 3, 36},
      {"a line on the bookmarked stop", 4, {}, heardPlace(3, 2), 9, 3, 9},
      {"no cues and no highlights: the first line", 2, {}, {}, 0, 2, 20},
      {"a highlight without a line: the first line", 6, {}, {}, 0, 6, 60},
      {"first line 0: no place", 5, {}, {}, 0, 0, 0},
      {"nothing shown yet: no place", -1, {}, {}, 0, 0, 0},
      {"a stop not in the tour: no place", 9, {}, {}, 12, 0, 0},
  };
  for (const actionPlaceCase& c : cases) {
    // A new walk for each case, so no heard place or bookmark carries over from the one before.
    liveWalk w;
    // The method expects its caller to hold the walk's lock. Declared after `w`, the lock is
    // released before the walk and its mutex are destroyed.
    std::lock_guard lock(w.mu);
    w.cur = c.cur;
    w.lastHeard = c.heard;
    w.bookmark = c.bookmark;
    std::optional<walkPlace> got = w.liveWalkActionPlaceLocked(tour, c.line);
    if (c.wantStop == 0) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    // Records the failure and moves on, so one missing place neither reads an empty optional nor
    // hides the remaining cases.
    if (!got) {
      ADD_FAILURE() << "no place: " << c.name;
      continue;
    }
    EXPECT_EQ(got->stop.N, c.wantStop) << c.name;
    EXPECT_EQ(got->line, c.wantLine) << c.name;
  }
  // The stop before is missing: no place.
  walk::Tour gap;
  // Only stops 1 and 4 are left. Stepping back from 4 looks for number 3, not for the neighbour in
  // the list, so the result is no place and not stop 1.
  gap.Stops = {tour.Stops[0], tour.Stops[3]};
  liveWalk w;
  std::lock_guard lock(w.mu);
  w.cur = 4;
  w.lastHeard = heardPlace(4, 3);
  EXPECT_FALSE(w.liveWalkActionPlaceLocked(gap, 0));
}

class LiveDraftTest : public livewalktest::LiveWalkTest {
 protected:
  void SetUp() override {
    LiveWalkTest::SetUp();
    // This head commit is what the drafts on the pull request are expected to carry in `commit`.
    gh.Answer("pr view 12", R"({"headRefOid":"abc123"})");
    gh.Answer("pr diff 12",
              "diff --git a/src/retry.go b/src/retry.go\n--- a/src/retry.go\n+++ b/src/retry.go\n"
              "@@ -40,3 +40,4 @@\n ctx\n ctx\n+timeout := 2\n ctx\n");
  }

  // Stop 1 of src/retry.go from line 38, lighting line 42 at word 0.
  static walk::Stop retryStop() {
    walk::Stop st = liveStop(1, 38, {{"h1", 42}}, {{0, "h1"}});
    st.Title = "The retry loop";
    st.Path = "src/retry.go";
    st.Say = "Here the loop waits. Then it tries again.";
    for (int i = 0; i < 12; ++i) st.Rows.push_back(walk::Row{' ', 38 + i, 38 + i, "code"});
    return st;
  }
  // A walk in c1 with a host and the finished tour of `subject`, stop 1 on
  // screen; no tour at all when `planned` is false.
  std::shared_ptr<liveWalk> walkOf(const walk::Subject& subject, bool planned = true,
                                   std::vector<walk::Stop> stops = {retryStop()}) {
    auto w = liveWalkMake(*d, "c1", "walk me through it", newWalkHost(*d, nullptr));
    // Returns before any tour or subject is set, leaving the walk as it is while planning is still
    // under way.
    if (!planned) return w;
    auto t = std::make_shared<walk::Tour>();
    t->Subject = subject;
    t->Stops = std::move(stops);
    // The tour is filled in before the lock is taken and put in place together with its subject
    // and stop, so the walk never holds a half-made tour.
    std::lock_guard lock(w->mu);
    w->subject = subject;
    w->tour = t;
    // The place is 1 whatever stops were passed in; a test whose stop has another number has to
    // move `cur` itself.
    w->cur = 1;
    return w;
  }
  json::Value draft(const std::string& arguments) { return tool("c1", "walk_draft", arguments); }
  walkActs& acts(liveWalk& w) { return actsOf(*w.host); }
  std::vector<std::string> feed() {
    std::vector<std::string> out;
    for (const auto& e : d->pelloraFeed->history()) out.push_back(e.body);
    return out;
  }
  // A field of the walk's open draft `id`; `none` when there is none.
  template <typename F>
  auto field(liveWalk& w, const std::string& id, F of, decltype(of(std::declval<walkDraft&>())) none = {}) {
    // A missing draft is reported as a failure and `none` is returned, so the test goes on without
    // reading through a null pointer. `none` has the type that `of` returns, worked out from the
    // call itself.
    std::shared_ptr<walkDraft> draft = liveWalkDraftFor(w, id);
    EXPECT_TRUE(draft) << "no open draft " << id;
    return draft ? of(*draft) : none;
  }
  // An open comment draft listed with the walk's host, as if kept.
  void keepComment(liveWalk& w) { acts(w).ask(acts(w).newDraft("comment"), false); }

  catchup::testing::FakeGh gh;
};

// Must stay the same as the text in `draftAnswer`, since the answers are compared as whole
// objects.
constexpr const char* kDraftNext =
    "Read this back to Tavi, close to read_back's words, and wait. Only on a clear yes to it call walk_post with this "
    "draft_id; on no, walk_drop; if he changes the words, walk_edit.";

// Pins down the order of the checks: a tour being there comes first, then a known kind, then what
// the subject can take, then the place on screen or the kept comments. No refusal may use up a
// draft id, run `gh` or add to the feed.
TEST_F(LiveDraftTest, RefusalsComeInTheirOrderAndMakeNoDraft) {
  auto unplanned = walkOf(drafttest::prSubject(), false);
  // Even an unknown kind gets the planning answer here, because the tour is checked before the
  // kind is looked at.
  for (const char* kind : {"comment", "note", "bogus"}) {
    EXPECT_EQ(draft(std::string(R"({"kind":")") + kind + R"(","text":"x"})")["error"],
              "The tour is still being planned; there is nothing on screen to act on yet.")
        << kind;
  }

  // Still has its repository, so an issue would be possible, but it is not a pull request and so
  // takes no comment, approval or review.
  walk::Subject branch = drafttest::prSubject();
  branch.Kind = "branch";
  branch.Number = 0;
  walk::Subject local;  // no project, folder or repository
  local.Kind = "file";
  local.Name = "retry.go";
  struct Case {
    walk::Subject subject;
    std::string kind;
    std::string error;
    bool noStops = false;
  };
  // The kinds with spaces or capitals reach the same refusals as the plain ones, which shows that
  // the kind is trimmed and lowered before it is compared.
  const Case cases[] = {
      {drafttest::prSubject(), "flag", "kind must be comment, issue, ask, approve, review or note."},
      {local, "ask", "I don't know which project this is, so I can't tell which session to ask."},
      {local, "issue", "This code isn't on GitHub, so there's nowhere to file an issue. Offer to remember it instead."},
      {branch, " Comment ", "There's no pull request here to comment on. Offer to make an issue of it instead."},
      {branch, "approve", "There's no pull request here to approve or review."},
      {branch, "review", "There's no pull request here to approve or review."},
      {drafttest::prSubject(), "review", "There are no comments kept to post as a review."},
      // The subject is checked before the place.
      {local, "issue", "This code isn't on GitHub, so there's nowhere to file an issue. Offer to remember it instead.",
       true},
      {drafttest::prSubject(), "COMMENT", "There's no code on screen to point at yet.", true},
      {local, "bogus", "kind must be comment, issue, ask, approve, review or note.", true},
  };
  for (const Case& c : cases) {
    // An empty list of stops leaves a tour with a subject but no place, which is how the last rows
    // tell a subject refusal from a place refusal.
    auto w = c.noStops ? walkOf(c.subject, true, {}) : walkOf(c.subject);
    json::Value got = draft(json::Value{{"kind", c.kind}, {"text", "x"}}.dump());
    EXPECT_EQ(got, (json::Value{{"error", c.error}})) << c.kind;
    // `seq` moves when a draft is made, so 0 means none was started, not even one thrown away
    // again.
    EXPECT_EQ(acts(*w).seq, 0) << c.kind;
  }
  EXPECT_TRUE(gh.Log().empty());
  EXPECT_TRUE(feed().empty());
}

TEST_F(LiveDraftTest, ACommentInTheChangeIsReadBackWithItsLineAndWaitsForAYes) {
  auto w = walkOf(drafttest::prSubject());
  // Kind and text are both padded with spaces, and the text lacks its capital and full stop; the
  // answer must show all of these put right.
  json::Value got = draft(R"({"kind":" Comment ","text":"  the timeout is too short "})");
  // Compares the whole answer: `line` is there because it is above 0, and there is no `title`
  // because a comment has none.
  EXPECT_EQ(got, (json::Value{{"draft_id", "d1"},
                              {"kind", "comment"},
                              {"goes_to", "PR #12 on acme/widgets"},
                              {"text", "The timeout is too short."},
                              {"read_back", "A comment on line 42: The timeout is too short. Post it to pull request "
                                            "12 now, or keep it for the review?"},
                              {"posted", false},
                              {"next", kDraftNext},
                              {"line", 42}}));
  std::shared_ptr<walkDraft> d1 = liveWalkDraftFor(*w, " d1 ");
  ASSERT_TRUE(d1);
  // The user's own words are kept in `said` next to the tidied `text`, differing here in the
  // capital and the full stop.
  EXPECT_EQ(d1->said, "the timeout is too short");
  EXPECT_EQ(d1->stop, 1);
  EXPECT_EQ(d1->path, "src/retry.go");
  EXPECT_EQ(d1->commit, "abc123");
  EXPECT_TRUE(d1->inDiff);
  EXPECT_EQ(d1->rows.size(), 12u);
  // The draft just read back is the one being asked about.
  EXPECT_EQ(acts(*w).asking, "d1");
  EXPECT_FALSE(acts(*w).resume) << "the tour's place is the walk's, not the host's";
  EXPECT_THAT(lines(), Contains("voice-openai: c1 walkthrough w1: draft d1 (comment) at src/retry.go:42 for PR #12 on "
                                "acme/widgets, in diff true, fallback true: \"The timeout is too short.\""));
  EXPECT_THAT(feed(), Contains("Drafted a review comment for PR #12 on acme/widgets (not posted, live call)"));
  // An empty id never finds the draft asked about.
  EXPECT_FALSE(liveWalkDraftFor(*w, "  "));

  // A line named outside the change, then a pull request GitHub cannot show.
  got = draft(R"({"kind":"comment","text":"rename this","line":"47"})");
  EXPECT_EQ(got["read_back"], "A comment on line 47, which isn't part of the change, so it would go on the file: "
                              "Rename this. Post it to pull request 12 now, or keep it for the review?");
  EXPECT_EQ(got["line"], 47);
  gh.Fail("pr view 12", 1, "HTTP 404: Not Found");
  gh.Fail("pr diff 12", 1, "HTTP 404: Not Found");
  got = draft(R"({"kind":"comment","text":"and this","line":42})");
  EXPECT_THAT(got["read_back"].get<std::string>(), HasSubstr("line 42, which isn't part of the change"));
  EXPECT_EQ(got["draft_id"], "d3");
}

TEST_F(LiveDraftTest, AnIssueAndRequestsAreReadBackWithWhereTheyGo) {
  // A branch with a repository can take an issue although it has no pull request.
  walk::Subject branch = drafttest::prSubject();
  branch.Kind = "branch";
  branch.Number = 0;
  auto w = walkOf(branch);
  json::Value issue = draft(R"({"kind":"issue","text":"the retry never gives up."})");
  EXPECT_EQ(issue["goes_to"], "acme/widgets");
  const std::string title = issue["title"];
  EXPECT_FALSE(title.empty());
  // The title loses its own full stop before one is added, so the read-back has a single one
  // between the title and the text. The text given already ended in a full stop, and that is not
  // doubled either.
  EXPECT_EQ(issue["read_back"], "An issue for acme/widgets: " + base::TrimRight(title, ".") +
                                    ". The retry never gives up. File it?");
  EXPECT_THAT(feed(), Contains("Drafted a issue for acme/widgets (not posted, live call)"));

  // No session running: one would be started in the folder's project.
  walk::Subject folder;
  folder.Kind = "repo";
  // The trailing slash must not spoil the project name, which has to come from the folder because
  // the subject names no project.
  folder.Dir = sandbox.state() + "/quorvane/";
  folder.Name = "quorvane";
  // Each `walkOf` makes a new walk with a host of its own, so draft ids start again at d1.
  w = walkOf(folder);
  json::Value ask = draft(R"({"kind":"ask","text":"make the timeout configurable"})");
  EXPECT_EQ(ask["goes_to"], "a new quorvane session");
  EXPECT_EQ(ask["read_back"],
            "No quorvane session is running, so I'd start one and ask it: Make the timeout configurable. Start it?");
  EXPECT_EQ(field(*w, "d1", [](walkDraft& x) { return x.project; }), "quorvane");
  EXPECT_FALSE(ask.contains("title"));

  // A live session of this machine in the folder owns it.
  d->isLiveProcess = [](std::int64_t) { return true; };
  d->reg->Update("s-quor", [&](registry::Session& s) {
    // The session works in a folder below the project's, and it must still be found as the owner.
    s.Cwd = sandbox.state() + "/quorvane/api";
    s.Identity.name = "gorsk";
    s.ClaudePID = 77;
    s.LastSeen = base::Time::Now();
  });
  folder.Dir = sandbox.state() + "/quorvane";
  w = walkOf(folder);
  ask = draft(R"({"kind":"ask","text":"make the timeout configurable"})");
  EXPECT_EQ(ask["goes_to"], "the gorsk session");
  EXPECT_EQ(ask["read_back"], "I'll ask gorsk: Make the timeout configurable. Send it?");
  EXPECT_EQ(field(*w, "d1", [](walkDraft& x) { return x.session; }), "s-quor");
}

TEST_F(LiveDraftTest, ApprovalsAndReviewsCountTheKeptComments) {
  struct Case {
    const char* kind;
    int kept;
    const char* text;
    const char* wantText;
    const char* wantReadBack;
  };
  // Empty text gives an approval its standard words, while words given are kept exactly, as "ship
  // it" shows. A review ignores the text, as "whatever" shows. The read-back counts the kept
  // comments in either case.
  const Case cases[] = {
      {"approve", 0, "", "Approve.", "Approve pull request 12?"},
      {"approve", 1, "", "Approve, with your one comment.", "Approve pull request 12, with your one comment?"},
      {"approve", 2, "ship it", "ship it", "Approve pull request 12, with your two comments?"},
      {"review", 1, "", "A review with one comment.", "Post the comment to pull request 12 as one review?"},
      {"review", 2, "whatever", "A review with two comments.", "Post both comments to pull request 12 as one review?"},
      {"review", 3, "", "A review with three comments.", "Post all three comments to pull request 12 as one review?"},
      {"review", 21, "", "A review with 21 comments.", "Post all 21 comments to pull request 12 as one review?"},
  };
  for (const Case& c : cases) {
    auto w = walkOf(drafttest::prSubject());
    for (int i = 0; i < c.kept; ++i) keepComment(*w);
    // A dropped comment is not kept.
    auto dropped = acts(*w).newDraft("comment");
    // Dropped before it is listed, so it takes up an id without adding to the count.
    dropped->state = kDraftDiscarded;
    acts(*w).ask(dropped, false);
    // A line is sent along, but approvals and reviews point at no place, so the expected answer
    // has no `line`.
    json::Value got = draft(json::Value{{"kind", c.kind}, {"text", c.text}, {"line", 40}}.dump());
    // The kept comments take d1 up to `kept`, the dropped one takes the next id, and the draft
    // made here the one after: with two kept, d1 and d2 are comments, d3 is dropped and this is
    // d4.
    const std::string id = "d" + std::to_string(c.kept + 2);
    EXPECT_EQ(got, (json::Value{{"draft_id", id},
                                {"kind", c.kind},
                                {"goes_to", "PR #12 on acme/widgets"},
                                {"text", c.wantText},
                                {"read_back", c.wantReadBack},
                                {"posted", false},
                                {"next", kDraftNext}}))
        << c.kind << " " << c.kept;
    std::shared_ptr<walkDraft> made = liveWalkDraftFor(*w, id);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->comments.size(), static_cast<std::size_t>(c.kept));
    EXPECT_EQ(made->commit, "abc123");
    // An approval or review belongs to the whole pull request, so it has no file.
    EXPECT_EQ(made->path, "");
    EXPECT_EQ(acts(*w).asking, id);
    EXPECT_THAT(lines(), Contains(base::Sprintf("voice-openai: c1 walkthrough %s: draft %s (%s) for PR #12 on "
                                                "acme/widgets, %d comments",
                                                w->id, id, c.kind, c.kept)));
  }
  EXPECT_THAT(feed(), Contains("Asked about a approval for PR #12 on acme/widgets (live call)"));
  EXPECT_THAT(feed(), Contains("Asked about a review for PR #12 on acme/widgets (live call)"));
}

// Follows edits through an approval, an issue and a comment, each with its own closing question,
// then tries drafts that are no longer open and words that come to nothing.
TEST_F(LiveDraftTest, AnEditChangesOnlyAnOpenDraftAndReadsItBackAgain) {
  auto w = walkOf(drafttest::prSubject());
  (void)draft(R"({"kind":"approve"})");
  // The escapes are decoded by the JSON parser, so the new words arrive wrapped in curly quotes
  // and spaces. Both are stripped before the capital and the full stop are put in.
  json::Value got = tool("c1", "walk_edit", R"({"draft_id":"d1","text":"  \u201cshorter please\u201d "})");
  EXPECT_EQ(got["text"], "Shorter please.");
  EXPECT_EQ(got["read_back"], "Now it says: Shorter please. Post it?");
  EXPECT_EQ(got["draft_id"], "d1");
  EXPECT_THAT(lines(), Contains("voice-openai: walkthrough w1: draft d1 changed: \"Shorter please.\""));

  json::Value issue = draft(R"({"kind":"issue","text":"it loops"})");
  got = tool("c1", "walk_edit",
             R"({"draft_id":"d2","text":"one two three four five six seven eight nine ten. eleven twelve"})");
  // An issue's title is cut again from the new words: the first ten, without the full stop after
  // "ten". The text itself keeps all twelve words and that inner full stop.
  EXPECT_EQ(got["title"], "One two three four five six seven eight nine ten");
  EXPECT_EQ(got["read_back"], "Now it says: One two three four five six seven eight nine ten. eleven twelve. File it?");
  EXPECT_EQ(acts(*w).asking, "d2");

  got = draft(R"({"kind":"comment","text":"why two"})");
  // The first word is a name from code, so it keeps its small letter, while the full stop is still
  // added.
  EXPECT_EQ(tool("c1", "walk_edit", R"({"draft_id":"d3","text":"parse_tokens again"})")["read_back"],
            "Now it says: parse_tokens again. Post it now, or keep it for the review?");

  ASSERT_TRUE(acts(*w).draft("d1") && acts(*w).draft("d2"));
  // The states are set by hand, standing in for a post and a drop, so the edits below meet drafts
  // that exist but no longer wait.
  acts(*w).draft("d1")->state = kDraftPosted;
  acts(*w).draft("d2")->state = kDraftDiscarded;
  const json::Value noDraft{{"error", "There is no draft with that id waiting. Draft it again."}};
  // A posted draft, a dropped one, a blank id and an unknown id all get the same answer, so the
  // caller is told to draft again in each case.
  for (const char* id : {"d1", "d2", "  ", "d9"}) {
    EXPECT_EQ(tool("c1", "walk_edit", json::Value{{"draft_id", id}, {"text", "new words"}}.dump()), noDraft) << id;
  }
  // Quotes and spaces alone leave nothing once stripped. The draft is open, so the refusal is
  // about the words and not the id.
  EXPECT_EQ(tool("c1", "walk_edit", R"({"draft_id":"d3","text":" \u201c' \"\u201d "})"),
            (json::Value{{"error", "The new words are empty."}}));
  EXPECT_EQ(field(*w, "d3", [](walkDraft& x) { return x.text; }), "parse_tokens again.") << "kept from the edit before";
}

// Gives the permission bits in octal, such as "644", with the file type masked off. A path that
// cannot be read gives "missing", which then shows up in the failed comparison.
std::string noteFileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return base::Sprintf("%o", static_cast<unsigned>(st.st_mode & 0777));
}

TEST_F(LiveDraftTest, ANoteIsOneLineInTheProjectsFileAboutThePlaceOnScreen) {
  walk::Stop st = liveStop(3, 30, {{"a", 31}, {"b", 36}}, {{0, "a"}, {4, "b"}});
  st.Path = "src/parse.go";
  st.Title = "the parser";
  auto w = walkOf(drafttest::prSubject(), true, {st});
  {
    std::lock_guard lock(w->mu);
    // `walkOf` leaves the place at stop 1, which this tour does not have.
    w->cur = 3;
  }
  // Taken before the first note is written. Year to minute with leading zeros means that comparing
  // the strings compares the times.
  const std::string before = base::Time::Now().Local().Format("2006-01-02 15:04");
  const json::Value noted{{"noted", true}, {"for", "widgets"}, {"next", "Say \"noted\" or the like, in a word or two."}};
  EXPECT_EQ(draft(R"({"kind":"note","text":"  check the retry budget "})"), noted);
  // A line given as a string is used as it is, and with no text the note falls back on the stop's
  // title.
  EXPECT_EQ(draft(R"({"kind":"note","line":"33"})"), noted);
  EXPECT_EQ(draft(R"({"kind":"Note","text":"parse_tokens is slow","line":-2})"), noted);

  const std::string path = cfg->StateDir + "/notes/widgets.md";
  EXPECT_EQ(noteFileMode(cfg->StateDir + "/notes"), "755");
  EXPECT_EQ(noteFileMode(path), "644");
  const std::vector<std::string> got = base::Split(base::ReadFile(path).value_or(""), "\n");
  ASSERT_EQ(got.size(), 4u) << "three lines, each ended";
  EXPECT_EQ(got[3], "");
  // Skips the "- " at the start and takes the sixteen characters of date, time and the space
  // between them.
  const std::string stamp = got[0].substr(2, 16);
  EXPECT_GE(stamp, before);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)"))) << stamp;
  const std::string first =
      "- " + stamp + ": Check the retry budget (src/parse.go line 36) [walkthrough of pull request 12, live call]";
  EXPECT_EQ(got[0], first);
  // No words: the stop's title, capitalised; a name from code keeps its letter.
  EXPECT_EQ(got[1].substr(18), ": The parser (src/parse.go line 33) [walkthrough of pull request 12, live call]");
  EXPECT_EQ(got[2].substr(18),
            ": parse_tokens is slow (src/parse.go line 36) [walkthrough of pull request 12, live call]");
  EXPECT_THAT(lines(), Contains("voice-openai: walkthrough w1: noted for widgets in " + path + ": \"" + first + "\""));
  EXPECT_THAT(feed(), Contains("Noted for widgets: Check the retry budget"));
  EXPECT_EQ(acts(*w).seq, 0) << "a note is no draft";
}

TEST_F(LiveDraftTest, NotesAreFiledUnderTheProjectElseTheRepositoryElseUnsorted) {
  walk::Subject repoOnly = drafttest::prSubject();
  // Blank but not empty, so it shows that the project is trimmed before it is judged missing.
  repoOnly.Project = "  ";
  walk::Subject neither;
  neither.Kind = "file";
  neither.Name = "the retry loop";
  struct Case {
    walk::Subject subject;
    const char* wantFor;
    const char* file;
  };
  // The repository's name keeps its slash in the answer, but the slash becomes a dash in the file
  // name, so no extra folder is made.
  for (const Case& c : {Case{drafttest::prSubject(), "widgets", "widgets.md"},
                        Case{repoOnly, "acme/widgets", "acme-widgets.md"}, Case{neither, "unsorted", "unsorted.md"}}) {
    // Nothing on screen: no place, and the subject's name for words.
    (void)walkOf(c.subject, true, {});
    json::Value got = draft(R"({"kind":"note"})");
    EXPECT_EQ(got["for"], c.wantFor);
    // A missing file reads as empty text, so the check below fails with its message instead of
    // stopping the test. With no place on screen the note has no path or line between the words
    // and the bracket.
    const std::string text = base::ReadFile(cfg->StateDir + "/notes/" + c.file).value_or("");
    EXPECT_THAT(text, HasSubstr(": " + capitaliseProse(c.subject.Name) + " [walkthrough of " + c.subject.Name +
                                ", live call]\n"))
        << c.file;
  }
}

TEST_F(LiveDraftTest, ANoteThatCannotBeWrittenSaysSoAndIsNotFed) {
  auto w = walkOf(drafttest::prSubject());
  // A plain file now has the folder's name, so the folder cannot be made. The temporary stream is
  // closed at the end of this statement, before the note is tried.
  std::ofstream(cfg->StateDir + "/notes") << "a file where the folder goes";
  EXPECT_EQ(draft(R"({"kind":"note","text":"keep this"})"), (json::Value{{"error", "The note could not be saved."}}));
  EXPECT_EQ(linesWith("voice-openai: walkthrough w1: note for widgets: "), 1);
  // The feed must not claim a note that was not saved.
  EXPECT_THAT(feed(), Not(Contains(HasSubstr("Noted for"))));
}

}  // namespace
}  // namespace pellora::daemon
