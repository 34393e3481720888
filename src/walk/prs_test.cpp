/*
 * These tests cover the listing of pull requests from the bottom up: first the pure title helpers
 * and the JSON form of a record, then Resolver::FindPRs, PRHead and GitHubRepo. FindPRs runs a
 * fake gh whose recorded argument lists are compared whole, so a change in the order or wording of
 * its arguments shows up here. The repository index gets its names from a separate stub, which
 * keeps the fake's record down to the commands under test. The GitHubRepo test uses real git
 * repositories instead.
 */
#include "walk/prs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/format.h"
#include "catchup/fakegh_testing.h"
#include "json/marshal.h"
#include "json/record.h"
#include "walk/resolve.h"
#include "walk/walk_testing.h"

namespace pellora::walk {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Has to equal the --json value in FindPRs character for character, because whole argument lists
// are compared.
constexpr const char* kPRFields = "number,title,author,state,updatedAt,isDraft";

std::vector<int> numbersOf(const std::vector<FoundPR>& prs) {
  std::vector<int> out;
  for (const FoundPR& p : prs) out.push_back(p.Number);
  return out;
}

// Author and State stay empty: ranking looks only at the title, the update time and the number.
FoundPR prAt(int number, std::string title, std::int64_t unix) {
  FoundPR p;
  p.Number = number;
  p.Title = std::move(title);
  p.Updated = base::Time::Unix(unix, 0);
  return p;
}

// The JSON gh prints for pull requests numbered 1..count, #n updated n
// minutes after a fixed instant.
std::string ghListing(int count, const std::string& title = "Change") {
  // The number is also the minute of the update, so the highest number is the newest and count
  // must stay below 60. The title goes in unescaped and must hold no quotes or backslashes.
  std::string out = "[";
  for (int n = 1; n <= count; ++n) {
    if (n > 1) out += ",";
    out += base::Sprintf(
        R"({"number":%d,"title":"%s %d","author":{"login":"octo"},"state":"OPEN","updatedAt":"2026-03-01T10:%02d:00Z","isDraft":false})",
        n, title, n, n);
  }
  return out + "]";
}

TEST(PRTitles, GramsCutAtEverySeparatorButKeepNonASCIIInWords) {
  // A std::set iterates in sorted order, which is why the grams are listed alphabetically and not
  // in title order.
  EXPECT_THAT(titleGrams("Fix: OAuth2 login flow"),
              ElementsAre("fix", "fixoauth2", "fixoauth2login", "flow", "login", "loginflow", "oauth2", "oauth2login",
                          "oauth2loginflow"));
  const std::set<std::string> grams = titleGrams("Fix login-retry (WIP) für Café");
  // "retrywipfür" is joined across the hyphen's far side, the brackets and a blank: separators end
  // words but do not stop neighbours from being joined.
  for (const char* word : {"fix", "login", "retry", "wip", "für", "café", "loginretry", "retrywipfür"}) {
    EXPECT_TRUE(grams.contains(word)) << word;
  }
  EXPECT_FALSE(grams.contains("login-retry"));
  EXPECT_THAT(titleGrams("--__//"), IsEmpty());
  // The capital A is in this list because the function expects lower-cased input. The last two
  // bytes of the next string are the UTF-8 form of é and must both stay inside a word.
  for (unsigned char c : std::string(" -_/.:(#A")) EXPECT_TRUE(titleSeparator(c)) << c;
  for (unsigned char c : std::string("az09\xc3\xa9")) EXPECT_FALSE(titleSeparator(c)) << c;
}

TEST(PRTitles, RankingCountsPluralsJoinedWordsAndOrdersNewestFirst) {
  // #4 and #7 share the instant 300, as #1 and #3 share 100, so the number has to decide between
  // them. #6 is the newest of all but holds none of the words, so being recent must not bring it
  // in.
  const std::vector<FoundPR> prs = {
      prAt(1, "Fix logins", 100),         prAt(2, "Bu fix", 100),        prAt(3, "Dark mode for settings", 100),
      prAt(4, "Add login page", 300),     prAt(5, "Login and dark mode", 50), prAt(6, "Unrelated", 900),
      prAt(7, "Add login page again", 300),
  };
  // login counts for "logins" (plural added), logins for "login" (s taken off).
  EXPECT_THAT(numbersOf(rankByTitle(prs, {"login"})), ElementsAre(7, 4, 1, 5));
  EXPECT_THAT(numbersOf(rankByTitle(prs, {"logins"})), ElementsAre(7, 4, 1, 5));
  // Three letters never lose their s: "bus" does not count for "Bu".
  EXPECT_THAT(numbersOf(rankByTitle(prs, {"bus"})), IsEmpty());
  // One spoken word for two title words; more words before newer.
  EXPECT_THAT(numbersOf(rankByTitle(prs, {"darkmode"})), ElementsAre(3, 5));
  // #5 holds both words and leads with 2 despite being the oldest. The rest have 1 each: #7 and #4
  // at 300, then #3 and #1 at 100, the higher number first in each pair.
  EXPECT_THAT(numbersOf(rankByTitle(prs, {"login", "darkmode"})), ElementsAre(5, 7, 4, 3, 1));
}

TEST(PRRecords, DraftIsWrittenOnlyWhenSet) {
  // The time is given in Unix seconds and must be written as UTC text, here 2026-03-01T10:00:00Z.
  FoundPR p = prAt(12, "Fix", 1'772'359'200);
  p.Author = "octo";
  p.State = "open";
  EXPECT_EQ(json::Encode(p), R"({"number":12,"title":"Fix","author":"octo","state":"open","updated":"2026-03-01T10:00:00Z"})");
  p.Draft = true;
  EXPECT_EQ(json::Encode(p),
            R"({"number":12,"title":"Fix","author":"octo","state":"open","updated":"2026-03-01T10:00:00Z","draft":true})");
}

// A resolver whose gh is the fake on PATH, with an index of two owners'
// repositories.
class FindPRsTest : public ::testing::Test {
 protected:
  // TMPDIR is set before any command runs, and the index gets its stub before the resolver is
  // pointed at it.
  void SetUp() override {
    tmpdir.emplace("TMPDIR", tmp.Path());
    // The index asks this stub instead of the fake on PATH, so gh.Runs() holds only what FindPRs
    // itself ran.
    index.Run = [](const base::Context&, const std::string&, const std::string& program,
                   const std::vector<std::string>& args) -> catchup::Output {
      if (program != "gh") return {"", base::Error("not here")};
      if (!args.empty() && args[0] == "api") return {"[]", std::nullopt};
      // Two owners have a ledger-api, which makes the bare name ambiguous, while site exists once
      // and can be found by a loose phrase.
      return {R"([{"nameWithOwner":"acme/ledger-api"},{"nameWithOwner":"bolt/ledger-api"},)"
              R"({"nameWithOwner":"acme/site"}])",
              std::nullopt};
    };
    r.Run = catchup::ExecRunner;
    r.Repos = &index;
    r.Logf = base::LogFunc([this](std::string_view line) {
      // Guards `logged`, which logs() copies under the same lock, so lines may arrive from another
      // thread while a test reads them.
      std::lock_guard lock(logMu);
      logged.emplace_back(line);
    });
  }
  // The arguments in the order in which FindPRs builds them. Tests append --author or --search
  // themselves, as those come last.
  std::vector<std::string> listArgs(const std::string& repo, const std::string& state, int limit) {
    return {"pr", "list", "-R", repo, "--state", state, "--limit", std::to_string(limit), "--json", kPRFields};
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(logMu);
    return logged;
  }

  testing::WalkTempDir tmp;
  // An optional, since the value is only set in SetUp. Declared after tmp, it is destroyed first,
  // so the variable is put back before the folder object goes.
  std::optional<catchup::testing::ScopedSetenv> tmpdir;
  catchup::testing::FakeGh gh;
  // The resolver holds a plain pointer to the index, so the index is declared before it and
  // outlives it.
  RepoIndex index;
  Resolver r;
  std::mutex logMu;
  std::vector<std::string> logged;
  const base::Context ctx = base::Context::Background();
};

TEST_F(FindPRsTest, AmbiguousOrMissingNamesAreSpokenErrors) {
  // Only the first member of PRQuery is given; the others keep their defaults, meaning no words,
  // any author, open and the default limit.
  auto [list, err] = r.FindPRs(ctx, PRQuery{"ledger api"});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "ledger api could be acme/ledger-api or bolt/ledger-api. Ask Tavi which one");
  EXPECT_THAT(list.Match.Candidates, ElementsAre("acme/ledger-api", "bolt/ledger-api"));
  EXPECT_EQ(list.Repo, "");
  EXPECT_THAT(logs(), Contains(StartsWith("walk: find_prs \"ledger api\": ledger api could be")));

  // Blanks alone trim to an empty name, which is refused before the index or gh is asked.
  auto [none, noName] = r.FindPRs(ctx, PRQuery{"  \t"});
  ASSERT_TRUE(noName.has_value());
  EXPECT_EQ(noName->Message(), "which repository? Ask Tavi");
  EXPECT_THAT(none.PRs, IsEmpty());
  // Neither query so far got as far as `gh pr list`: an ambiguous name stops before the listing.
  EXPECT_THAT(gh.Runs(), IsEmpty());

  // A sentence naming the repository is matched by Named.
  gh.Answer("pr list", "[]");
  auto [named, namedErr] = r.FindPRs(ctx, PRQuery{"the acme site repo"});
  // The streamed message is evaluated only if the expectation fails, so the optional is not
  // dereferenced while it is empty.
  EXPECT_FALSE(namedErr.has_value()) << namedErr->Message();
  EXPECT_EQ(named.Repo, "acme/site");
  // Heard keeps the whole phrase and not just the part that matched.
  EXPECT_EQ(named.Match.Heard, "the acme site repo");
}

TEST_F(FindPRsTest, WithoutWordsTheNewestUpToTheLimitAndMore) {
  // Eleven records for a limit of ten: #1, the oldest, is cut off and More is set.
  gh.Answer("pr list", ghListing(11));
  auto [list, err] = r.FindPRs(ctx, PRQuery{"acme/ledger-api"});
  ASSERT_FALSE(err.has_value()) << err->Message();
  EXPECT_EQ(list.Repo, "acme/ledger-api");
  EXPECT_EQ(list.State, "open");
  EXPECT_THAT(numbersOf(list.PRs), ElementsAre(11, 10, 9, 8, 7, 6, 5, 4, 3, 2));
  EXPECT_TRUE(list.More);
  EXPECT_EQ(list.PRs[0].Author, "octo");
  EXPECT_EQ(list.PRs[0].State, "open");
  ASSERT_EQ(gh.Runs().size(), 1u);
  EXPECT_EQ(gh.Runs()[0], listArgs("acme/ledger-api", "open", 11));
  EXPECT_THAT(logs(), Contains("walk: find_prs on acme/ledger-api (open, words \"\"): 10"));

  // Exactly ten records leave no surplus, so More must stay false.
  gh.Answer("pr list", ghListing(10));
  auto [ten, tenErr] = r.FindPRs(ctx, PRQuery{"acme/ledger-api"});
  EXPECT_EQ(ten.PRs.size(), 10u);
  EXPECT_FALSE(ten.More);

  // Limits and states, as sent to gh.
  struct Case {
    int limit;
    std::string state, sent;
    int fetched;
  };
  // The number sent is the limit plus one: 0 and -2 become 10 and send 11, 50 is cut to 20 and
  // sends 21, and 3 sends 4. States are trimmed and lower-cased before the lookup, and an unknown
  // one means open.
  for (const Case& c : std::vector<Case>{{0, "", "open", 11},
                                         {50, "Merged", "merged", 21},
                                         {3, " any ", "all", 4},
                                         {-2, "draftish", "open", 11}}) {
    PRQuery q{"acme/ledger-api"};
    q.Limit = c.limit;
    q.State = c.state;
    auto [l, e] = r.FindPRs(ctx, q);
    EXPECT_EQ(l.State, c.sent);
    EXPECT_EQ(gh.Runs().back(), listArgs("acme/ledger-api", c.sent, c.fetched)) << c.limit;
  }
}

TEST_F(FindPRsTest, AuthorsAreTheUserOrALoginWithoutBlanks) {
  gh.Answer("pr list", "[]");
  struct Case {
    std::string said, sent;
  };
  // Words for the user are matched without regard to case or outer blanks and sent as @me;
  // anything else is taken as a login.
  for (const Case& c : std::vector<Case>{{"me", "@me"}, {" MY ", "@me"}, {"Tavi", "@me"}, {"Octo Cat", "OctoCat"}}) {
    PRQuery q{"acme/ledger-api"};
    q.Author = c.said;
    r.FindPRs(ctx, q);
    std::vector<std::string> want = listArgs("acme/ledger-api", "open", 11);
    want.push_back("--author");
    want.push_back(c.sent);
    EXPECT_EQ(gh.Runs().back(), want) << c.said;
  }
}

TEST_F(FindPRsTest, TopicWordsRankTitlesElseGhSearches) {
  // #1 and #3 both hold the repository's name, but only #1 also says login. #2 counts through its
  // plural and is newer than #1, so it comes first.
  gh.Answer("pr list", R"([
    {"number":1,"title":"Ledger api login fix","author":{"login":"a"},"state":"OPEN","updatedAt":"2026-03-01T10:00:00Z","isDraft":false},
    {"number":2,"title":"Retry logins","author":{"login":"b"},"state":"OPEN","updatedAt":"2026-03-02T10:00:00Z","isDraft":true},
    {"number":3,"title":"Ledger api docs","author":{"login":"c"},"state":"OPEN","updatedAt":"2026-03-03T10:00:00Z","isDraft":false}])");
  PRQuery q{"acme/ledger-api", "the ledger-api login"};
  auto [list, err] = r.FindPRs(ctx, q);
  ASSERT_FALSE(err.has_value());
  // The repository's own name is no topic word: #3 does not count.
  EXPECT_THAT(numbersOf(list.PRs), ElementsAre(2, 1));
  EXPECT_TRUE(list.PRs[0].Draft);
  // With topic words 100 titles are fetched, although the limit for the answer is still 10.
  EXPECT_EQ(gh.Runs().back(), listArgs("acme/ledger-api", "open", 100));
  EXPECT_THAT(logs(), Contains("walk: find_prs on acme/ledger-api (open, words \"login\"): 2"));

  // No title holds the word: gh's own search, newest first.
  std::vector<std::string> search = listArgs("acme/ledger-api", "open", 100);
  search.push_back("--search");
  search.push_back("webhooks signing");
  // The key is the full command line, so the search gets its own answer while the plain listing
  // keeps the earlier one, whose titles hold neither word.
  std::string key = base::Join(search, " ");
  gh.Answer(key, ghListing(3, "Other"));
  auto [searched, sErr] = r.FindPRs(ctx, PRQuery{"acme/ledger-api", "webhooks signing"});
  EXPECT_FALSE(sErr.has_value());
  // The titles found are "Other 1" to "Other 3" and do not hold the words either. They are kept
  // all the same, because gh's search result is only sorted and not filtered by title.
  EXPECT_THAT(numbersOf(searched.PRs), ElementsAre(3, 2, 1));
  EXPECT_EQ(gh.Runs().back(), search);

  // That search failing gives nothing and no error.
  gh.Fail(key, 1, "search failed");
  auto [failed, fErr] = r.FindPRs(ctx, PRQuery{"acme/ledger-api", "webhooks signing"});
  EXPECT_FALSE(fErr.has_value());
  EXPECT_THAT(failed.PRs, IsEmpty());
  EXPECT_EQ(failed.Repo, "acme/ledger-api");
}

TEST_F(FindPRsTest, AFailedOrUnreadableListingNamesTheRepository) {
  gh.Answer("pr list", "not json");
  auto [list, err] = r.FindPRs(ctx, PRQuery{"acme ledger api"});
  ASSERT_TRUE(err.has_value());
  // The spoken message names the matched repository and what was heard, while the decoding error
  // goes to the log alone.
  EXPECT_EQ(err->Message(), "I could not list the pull requests on acme/ledger-api (heard as acme ledger api)");
  EXPECT_EQ(list.Repo, "acme/ledger-api");
  EXPECT_EQ(list.State, "open");
  EXPECT_THAT(logs(), Contains(StartsWith("walk: find_prs on acme/ledger-api (heard as acme ledger api): gh pr list "
                                          "gave no list: ")));

  // Valid JSON that is an object and not a list counts as unreadable too.
  gh.Answer("pr list", R"({"number":1})");
  EXPECT_TRUE(r.FindPRs(ctx, PRQuery{"acme/ledger-api"}).second.has_value());

  gh.Fail("pr list", 1, "HTTP 404");
  auto [failed, fErr] = r.FindPRs(ctx, PRQuery{"acme/ledger-api"});
  ASSERT_TRUE(fErr.has_value());
  // The name was given in full this time, so there is no "heard as" part. gh's own "HTTP 404" must
  // appear only in the log.
  EXPECT_EQ(fErr->Message(), "I could not list the pull requests on acme/ledger-api");
  EXPECT_THAT(logs().back(), ::testing::HasSubstr("HTTP 404"));
}

TEST(PRHeadTest, AsksGhInTmpdirForTheHeadCommit) {
  testing::WalkTempDir tmp;
  catchup::testing::FakeGh gh;
  // gh ends its output with a newline, which PRHead has to trim for the comparison below to hold.
  gh.Answer("pr view 12", "0123abcd\n");
  {
    // The scope ends the override after one call, so the second block can set its own TMPDIR.
    catchup::testing::ScopedSetenv tmpdir("TMPDIR", tmp.Path());
    EXPECT_EQ(PRHead(base::Context::Background(), catchup::ExecRunner, "acme/x", 12), "0123abcd");
  }
  ASSERT_EQ(gh.Runs().size(), 1u);
  EXPECT_THAT(gh.Runs()[0], ElementsAre("pr", "view", "12", "-R", "acme/x", "--json", "headRefOid", "--jq", ".headRefOid"));
  std::ifstream pwd(gh.Dir() + "/runs/1.pwd");
  std::string dir;
  std::getline(pwd, dir);
  EXPECT_EQ(dir, tmp.Path());
  {
    // An empty TMPDIR counts as unset, and gh is then run in /tmp.
    catchup::testing::ScopedSetenv tmpdir("TMPDIR", "");
    PRHead(base::Context::Background(), catchup::ExecRunner, "acme/x", 12);
    std::ifstream pwd2(gh.Dir() + "/runs/2.pwd");
    std::getline(pwd2, dir);
    EXPECT_EQ(dir, "/tmp");
  }
  // A failed command is reported as "" and not as an error.
  gh.Fail("pr view 12", 1, "no pull request");
  EXPECT_EQ(PRHead(base::Context::Background(), catchup::ExecRunner, "acme/x", 12), "");
}

TEST(GitHubRepoTest, TheOriginOfAClone) {
  testing::WalkTempDir tmp;
  testing::makeWalkRepo(tmp / "a", {});
  // The SSH form of a remote must give owner/name, without the host and the .git ending.
  testing::walkGit(tmp / "a", {"remote", "add", "origin", "git@github.com:acme/x.git"});
  testing::makeWalkRepo(tmp / "b", {});
  // The path is the same acme/x, but the host is not GitHub, so the answer must be empty.
  testing::walkGit(tmp / "b", {"remote", "add", "origin", "https://gitlab.com/acme/x.git"});
  Resolver r;
  r.Run = catchup::ExecRunner;
  const base::Context ctx = base::Context::Background();
  EXPECT_EQ(r.GitHubRepo(ctx, tmp / "a"), "acme/x");
  EXPECT_EQ(r.GitHubRepo(ctx, tmp / "b"), "");
  // A folder that does not exist gives "" as well, so callers cannot tell it from a clone without
  // a GitHub origin.
  EXPECT_EQ(r.GitHubRepo(ctx, tmp / "missing"), "");
}

}  // namespace
}  // namespace pellora::walk
