/*
 * Checks the matching rules against a small index and the loading rules against scripted runners.
 * ListingRunner plays gh with canned JSON, an optional delay or failure, and a run count that
 * tells how many loads took place: one load without organisations costs two gh runs. Loads happen
 * on another thread, so tests either wait inside a first ask or poll with eventually until Reads
 * or the log shows progress. Expiry is driven by an injected clock rather than by real waiting.
 */
#include "walk/repos.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "catchup/fakegh_testing.h"
#include "walk/walk_testing.h"

namespace pellora::walk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// In byte order, as findHeard expects. ledger-api sits under two owners to force ambiguity, while
// ledger-ui and notes are unique.
const std::vector<std::string> kLedgers = {"acme/ledger-api", "acme/ledger-ui", "bolt/ledger-api", "bolt/notes"};

std::string errText(const RepoMatch& m) { return m.Err() ? m.Err()->Message() : "<none>"; }

// A runner whose gh answers with fixed listings (or fails) and whose other
// commands fail; it counts the gh runs.
struct ListingRunner {
  std::string mine = "[]";
  std::string orgs = "[]";
  bool ghFails = false;
  base::Duration delay{};
  // Atomic because one load runs gh from two threads at once: the user's listing and the
  // organisations request.
  std::atomic<int> ghRuns{0};

  // The returned runner reads the fields at each call, so a test may change mine or delay between
  // loads.
  catchup::Runner Runner() {
    return [this](const base::Context& ctx, const std::string&, const std::string& program,
                  const std::vector<std::string>& args) -> catchup::Output {
      if (program != "gh") return {"", base::Error("not here")};
      ghRuns += 1;
      // Waits on the context, so cancelling it cuts the delay short;
      // DestroyingTheIndexStopsItsLoad depends on this.
      if (delay > base::Duration::zero()) ctx.WaitFor(delay);
      if (ghFails) return {"", base::Error("exit status 1")};
      if (args.size() >= 2 && args[0] == "api") return {orgs, std::nullopt};
      return {mine, std::nullopt};
    };
  }
};

// Waits up to ten seconds for the condition.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

std::string listingOf(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + std::string("{\"nameWithOwner\":\"") + names[i] + "\"}";
  return out + "]";
}

TEST(RepoMatching, FindInTheLedgerIndex) {
  // The text equals the name key of two entries and no full key, so both become Candidates.
  RepoMatch m = findHeard(kLedgers, "Ledger API", {});
  EXPECT_THAT(m.Candidates, ElementsAre("acme/ledger-api", "bolt/ledger-api"));
  EXPECT_EQ(errText(m), "Ledger API could be acme/ledger-api or bolt/ledger-api. Ask Tavi which one");

  m = findHeard(kLedgers, "acme ledger api", {});
  EXPECT_EQ(m.Repo, "acme/ledger-api");
  EXPECT_EQ(m.Tried(), "acme/ledger-api (heard as acme ledger api)");
  EXPECT_EQ(errText(m), "<none>");

  EXPECT_EQ(findHeard(kLedgers, "ACME / Ledger-API", {}).Repo, "acme/ledger-api");
  // "acmee" contains "acme", so that owner sounds right and bolt does not. The one hit left comes
  // from the index, hence not verbatim.
  m = findHeard(kLedgers, "acmee/ledger-api", {});
  EXPECT_EQ(m.Repo, "acme/ledger-api");
  EXPECT_FALSE(m.Verbatim);

  // One edit in five bytes scores 0.2 against the name; the full key, at 5/9, would miss the 0.34
  // limit.
  m = findHeard(kLedgers, "notez", {});
  EXPECT_THAT(m.Close, ElementsAre("bolt/notes"));
  EXPECT_EQ(errText(m), "I could not find a repository called notez. The closest I know are bolt/notes");

  // "ledger" fills 6 of 9 or 6 of 8 bytes of the ledger names, so all three score 0.2 and the
  // stable sort keeps index order.
  m = findHeard(kLedgers, "ledger", {});
  EXPECT_THAT(m.Close, ElementsAre("acme/ledger-api", "acme/ledger-ui", "bolt/ledger-api"));
  EXPECT_EQ(errText(m), "I could not find a repository called ledger. The closest I know are "
                        "acme/ledger-api, acme/ledger-ui or bolt/ledger-api");

  // One edit in eight bytes, 0.125, puts ledger-ui ahead of ledger-api at 3/9.
  m = findHeard(kLedgers, "ledgr ui", {});
  ASSERT_FALSE(m.Close.empty());
  EXPECT_EQ(m.Close[0], "acme/ledger-ui");

  m = findHeard(kLedgers, "zeta/thing", {});
  EXPECT_EQ(m.Repo, "zeta/thing");
  EXPECT_TRUE(m.Verbatim);
  EXPECT_EQ(errText(m), "<none>");

  // The full stop is trimmed. The heard text then contains the whole name "notes", which scores
  // 0.2 despite the extra word.
  m = findHeard(kLedgers, "the notes.", {});
  EXPECT_EQ(m.Heard, "the notes");
  EXPECT_THAT(m.Close, ElementsAre("bolt/notes"));

  // Three bytes are too few for the containment rule, and "api" is 6/9 away from "ledgerapi".
  m = findHeard(kLedgers, "api", {});
  EXPECT_TRUE(m.Repo.empty() && m.Candidates.empty() && m.Close.empty());
  EXPECT_EQ(errText(m), "I could not find a repository called api among the ones Tavi can reach");

  // The hint glued behind the heard owner gives the full key, so this is an exact hit.
  EXPECT_EQ(findHeard(kLedgers, "acme", {"ledger api"}).Repo, "acme/ledger-api");

  m = findHeard({}, "notes", {});
  EXPECT_TRUE(m.Unindexed);
  EXPECT_EQ(errText(m), "I could not look up which repository notes is right now; say it as owner/name");
  m = findHeard({}, "zeta/thing", {});
  EXPECT_EQ(m.Repo, "zeta/thing");
  EXPECT_TRUE(m.Verbatim && m.Unindexed);
}

TEST(RepoMatching, NamedInASentence) {
  ListingRunner gh;
  gh.mine = listingOf(kLedgers);
  RepoIndex index;
  index.Run = gh.Runner();
  const base::Context ctx = base::Context::Background();

  // No run of four or three words hits, but the pair "bolt notes" equals a full key, so names
  // alone are not searched.
  RepoMatch m = index.Named(ctx, "walk me through bolt notes please");
  EXPECT_EQ(m.Repo, "bolt/notes");
  EXPECT_EQ(m.Heard, "bolt notes");

  m = index.Named(ctx, "what changed in ledger api");
  EXPECT_THAT(m.Candidates, ElementsAre("acme/ledger-api", "bolt/ledger-api"));
  EXPECT_EQ(m.Heard, "ledger api");

  // Two single words hit different names, so nothing is settled, and Heard keeps the first hit.
  m = index.Named(ctx, "compare ledger-ui and notes");
  EXPECT_TRUE(m.Repo.empty() && m.Candidates.empty());
  EXPECT_EQ(m.Heard, "ledger-ui");

  m = index.Named(ctx, "look at https://github.com/acme/ledger-api today");
  EXPECT_EQ(m.Repo, "acme/ledger-api");

  // Heard holds the form with its spaces removed, not the words as spoken.
  m = index.Named(ctx, "what is new in acme / ledger-ui");
  EXPECT_EQ(m.Repo, "acme/ledger-ui");
  EXPECT_EQ(m.Heard, "acme/ledger-ui");

  EXPECT_EQ(Named(nullptr, ctx, "  bolt notes ").Heard, "bolt notes");
  EXPECT_EQ(gh.ghRuns.load(), 2);  // one load for all of these
}

TEST(RepoMatching, SmallRules) {
  // Two heard bytes are too few for containment, and two edits exceed the one allowed.
  EXPECT_FALSE(ownerSounds("ac", "acme"));
  EXPECT_TRUE(ownerSounds("acmee", "acme"));
  EXPECT_FALSE(ownerSounds("", "acme"));
  EXPECT_EQ(editDistance("kitten", "mitten"), 1);
  EXPECT_EQ(editDistance("flaw", "lawn"), 2);
  EXPECT_EQ(editDistance("", "abc"), 3);
  // The accented letter takes two bytes: one substitution and one deletion.
  EXPECT_EQ(editDistance("caf\xc3\xa9", "cafe"), 2);  // bytes, not characters
  RepoMatch m;
  m.Repo = "acme/x";
  m.Heard = "ACME/X";
  m.Close = {"acme/x", "acme/y"};
  EXPECT_EQ(m.Tried(), "acme/x. Close matches: acme/y");
}

TEST(RepoIndexLoad, TenAsksDuringOneLoadStartOneLoad) {
  ListingRunner gh;
  gh.mine = listingOf({"acme/b", "acme/a"});
  // Long enough for the ten askers to arrive while the one load is still running.
  gh.delay = std::chrono::milliseconds(300);
  std::mutex logMu;
  std::vector<std::string> logged;
  RepoIndex index;
  index.Run = gh.Runner();
  index.Logf = base::LogFunc([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logged.emplace_back(line);
  });
  std::vector<std::thread> askers;
  std::vector<RepoIndex::List> got(10);
  for (int i = 0; i < 10; ++i) {
    askers.emplace_back([&, i] { got[i] = index.Repos(base::Context::Background()); });
  }
  for (std::thread& t : askers) t.join();
  for (const auto& list : got) EXPECT_THAT(*list, ElementsAre("acme/a", "acme/b"));
  EXPECT_EQ(gh.ghRuns.load(), 2);  // the user's listing and the organisations
  EXPECT_EQ(index.Reads(), 1);
  // The load logs its line after it wakes the askers.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(logMu);
    return !logged.empty();
  }));
  // Leaves time for an unwanted second load to log before the lines are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(logMu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], StartsWith("walk: repo index: 2 repositories (2 from 1 GitHub listings) in "));
}

TEST(RepoIndexLoad, AnAskerWaitsBoundedAndTheLoadGoesOn) {
  ListingRunner gh;
  gh.mine = listingOf({"acme/a"});
  gh.delay = std::chrono::milliseconds(800);
  RepoIndex index;
  index.Run = gh.Runner();
  // Shorter than the 800 ms load, so the first asker gives up with the empty list while the load
  // carries on.
  index.AskWait = std::chrono::milliseconds(100);
  const auto began = base::SteadyNow();
  EXPECT_THAT(*index.Repos(base::Context::Background()), IsEmpty());
  EXPECT_LT(base::SteadyNow() - began, std::chrono::milliseconds(700));
  // A second ask waits on the same load; no second load starts.
  index.AskWait = std::chrono::seconds(10);
  EXPECT_THAT(*index.Repos(base::Context::Background()), ElementsAre("acme/a"));
  EXPECT_EQ(gh.ghRuns.load(), 2);
  // A cancelled asker stops waiting at once.
  RepoIndex slow;
  ListingRunner slowGh;
  slowGh.delay = std::chrono::seconds(2);
  slow.Run = slowGh.Runner();
  const base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  const auto t0 = base::SteadyNow();
  EXPECT_THAT(*slow.Repos(cancelled), IsEmpty());
  EXPECT_LT(base::SteadyNow() - t0, std::chrono::milliseconds(1500));
}

TEST(RepoIndexLoad, DestroyingTheIndexStopsItsLoad) {
  ListingRunner gh;
  // Longer than the ten seconds allowed below and shorter than LoadLimit, so it is the
  // destructor's cancel that has to end the wait.
  gh.delay = std::chrono::seconds(40);
  const auto began = base::SteadyNow();
  {
    RepoIndex index;
    index.Run = gh.Runner();
    index.AskWait = std::chrono::milliseconds(50);
    EXPECT_THAT(*index.Repos(base::Context::Background()), IsEmpty());
  }
  EXPECT_LT(base::SteadyNow() - began, std::chrono::seconds(10));
}

TEST(RepoIndexLoad, FreshForAnHourThenRefreshedInTheBackground) {
  ListingRunner gh;
  gh.mine = listingOf({"acme/a"});
  base::Time clock = base::Time::Unix(1'700'000'000, 0);
  // The load's thread reads the clock too, when it stamps a load with an answered listing.
  std::mutex clockMu;
  RepoIndex index;
  index.Run = gh.Runner();
  index.Now = [&] {
    std::lock_guard lock(clockMu);
    return clock;
  };
  const auto advance = [&](base::Duration d) {
    std::lock_guard lock(clockMu);
    clock = clock.Add(d);
  };
  const base::Context ctx = base::Context::Background();
  EXPECT_THAT(*index.Repos(ctx), ElementsAre("acme/a"));
  EXPECT_EQ(gh.ghRuns.load(), 2);
  advance(std::chrono::minutes(59));
  EXPECT_THAT(*index.Repos(ctx), ElementsAre("acme/a"));
  EXPECT_EQ(gh.ghRuns.load(), 2);  // fresh: no command
  gh.mine = listingOf({"acme/a", "acme/c"});
  // The delay keeps the refresh running through the two asks below.
  gh.delay = std::chrono::milliseconds(300);
  // 59 + 2 = 61 minutes, just past the default hour.
  advance(std::chrono::minutes(2));
  EXPECT_THAT(*index.Repos(ctx), ElementsAre("acme/a"));  // the older list at once
  EXPECT_THAT(*index.Repos(ctx), ElementsAre("acme/a"));  // during the refresh too
  // Reads goes up under the same lock that swaps in the list, so a count of 2 means the new names
  // are visible.
  EXPECT_TRUE(eventually([&] { return index.Reads() == 2; }));
  EXPECT_THAT(*index.Repos(ctx), ElementsAre("acme/a", "acme/c"));
  EXPECT_EQ(gh.ghRuns.load(), 4);
}

TEST(RepoIndexLoad, LoggedOutGhKeepsOldNamesAndAddsLocalRemotes) {
  testing::WalkTempDir tmp;
  const std::vector<std::pair<std::string, std::string>> remotes = {
      {"one", "git@github.com:acme/ledger.git"},
      {"two", "https://github.com/acme/notes"},
      {"three", "https://github.com/bolt/site.git"},
      {"four", "https://gitlab.com/acme/other.git"},
  };
  std::vector<std::string> dirs;
  for (const auto& [name, url] : remotes) {
    testing::makeWalkRepo(tmp / name, {});
    testing::walkGit(tmp / name, {"remote", "add", "origin", url});
    dirs.push_back(tmp / name);
  }
  dirs.push_back(tmp / "missing");
  catchup::testing::FakeGh fakeGh;
  fakeGh.Fail("default", 1, "To get started with GitHub CLI, please run:  gh auth login");
  std::vector<std::string> logged;
  std::mutex logMu;
  base::Time clock = base::Time::Unix(1'700'000'000, 0);
  RepoIndex index;
  index.Run = catchup::ExecRunner;
  index.Local = [&] { return dirs; };
  // Read on this thread alone: with no answered listing the load does not ask for the time, so
  // clock needs no lock.
  index.Now = [&] { return clock; };
  index.Logf = base::LogFunc([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logged.emplace_back(line);
  });
  const base::Context ctx = base::Context::Background();
  EXPECT_THAT(*index.Repos(ctx), ElementsAre("acme/ledger", "acme/notes", "bolt/site"));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(logMu);
    return !logged.empty() && logged.back().find(" repositories ") != std::string::npos;
  }));
  {
    std::lock_guard lock(logMu);
    ASSERT_FALSE(logged.empty());
    EXPECT_THAT(logged.back(), StartsWith("walk: repo index: 3 repositories (0 from 0 GitHub listings) in "));
    EXPECT_THAT(logged, ::testing::Contains(StartsWith("walk: repo index: gh repo list (mine) failed: gh repo list "
                                                       "--limit 1000 --json nameWithOwner: exit status 1 (To get")));
    EXPECT_THAT(logged, ::testing::Contains(StartsWith("walk: repo index: gh api user/orgs failed: ")));
  }
  const std::size_t runs = fakeGh.Runs().size();
  EXPECT_EQ(runs, 2u);
  // Four minutes lie within the five-minute Retry, counted from the start of the failed load.
  clock = clock.Add(std::chrono::minutes(4));
  EXPECT_THAT(*index.Repos(ctx), ElementsAre("acme/ledger", "acme/notes", "bolt/site"));
  EXPECT_EQ(fakeGh.Runs().size(), runs);  // failed recently: nothing runs
  // After five minutes a new load starts; the old names stay, a new remote joins.
  testing::walkGit(tmp / "four", {"remote", "set-url", "origin", "git@github.com:acme/other.git"});
  dirs = {tmp / "four"};
  // 4 + 2 = 6 minutes, past Retry.
  clock = clock.Add(std::chrono::minutes(2));
  index.Repos(ctx);  // the older list at once; the load runs
  EXPECT_TRUE(eventually([&] { return index.Reads() == 2; }));
  // The three old names stay though no clone gives them now, since again no listing answered.
  EXPECT_THAT(*index.Repos(ctx), ElementsAre("acme/ledger", "acme/notes", "acme/other", "bolt/site"));
}

TEST(RepoIndexLoad, NamesAreCheckedAndKeptOnceIgnoringCase) {
  testing::WalkTempDir tmp;
  testing::makeWalkRepo(tmp / "clone", {});
  testing::walkGit(tmp / "clone", {"remote", "add", "origin", "git@github.com:acme/ledger.git"});
  ListingRunner gh;
  // An empty owner, an empty name and a missing slash are refused, outer spaces are trimmed, and
  // {} has no name at all. The clone's acme/ledger equals acme/Ledger but for case, so it adds no
  // second entry.
  gh.mine = R"([{"nameWithOwner":"acme/Ledger"},{"nameWithOwner":"/ledger"},{"nameWithOwner":"acme/"},)"
            R"({"nameWithOwner":"ledger"},{"nameWithOwner":"  zeta/x "},{}])";
  RepoIndex index;
  const catchup::Runner listing = gh.Runner();
  index.Run = [&](const base::Context& ctx, const std::string& dir, const std::string& program,
                  const std::vector<std::string>& args) {
    if (program == "git") return catchup::ExecRunner(ctx, dir, program, args);
    // A slow listing: GitHub's spelling must win even when the clone's
    // remote is read first.
    if (args.size() > 1 && args[1] == "list") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return listing(ctx, dir, program, args);
  };
  index.Local = [&] { return std::vector<std::string>{tmp / "clone"}; };
  EXPECT_THAT(*index.Repos(base::Context::Background()), ElementsAre("acme/Ledger", "zeta/x"));

  EXPECT_THAT(*Repos(nullptr, base::Context::Background()), IsEmpty());
  EXPECT_EQ(Reads(nullptr), 0);
}

}  // namespace
}  // namespace pellora::walk
