// Repositories and pull requests in a call, through the fake gh: find_prs
// as the model calls it, the repository of a walkthrough, the index and
// resolver made once, and the catch-up projects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "catchup/fakegh_testing.h"
#include "daemon/call/call.h"
#include "daemon/call/call_testing.h"
#include "daemon/call/code.h"
#include "daemon/walk/walk_tools.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;

// Pull requests as `gh pr list --json ...` gives them: numbers 1 to n, the
// higher the newer; `draft` is a draft.
std::string prListing(int n, int draft = 0) {
  json::Value list = json::Value::array();
  for (int i = 1; i <= n; ++i) {
    // Pushed oldest first, so a newest-first answer shows that the listing was reordered on the
    // way.
    list.push_back({{"number", i},
                    {"title", base::Sprintf("Change %d", i)},
                    {"author", {{"login", "ada"}}},
                    {"state", "OPEN"},
                    {"updatedAt", base::Sprintf("2026-02-%02dT10:00:00Z", i)},
                    {"isDraft", i == draft}});
  }
  return list.dump();
}

class CallPRsTest : public calltest::CallDaemonTest {
 protected:
  // The daemon goes before the fake: a load of the index may still run it.
  ~CallPRsTest() override { d.reset(); }
  void SetUp() override {
    // Two owners have a ledger-api, which makes that bare name ambiguous, while sorrelby has one
    // owner and can be settled from the name alone.
    gh.Answer("api user/orgs", "[]");
    gh.Answer("repo list", R"([{"nameWithOwner":"acme/ledger-api"},{"nameWithOwner":"umbra/ledger-api"},)"
                           R"({"nameWithOwner":"acme/sorrelby"}])");
    // The default is a repository without pull requests; a test that needs some sets its own
    // answer before `Start`.
    gh.Answer("pr list", "[]");
  }
  // Goes through the daemon's dispatch instead of calling `liveFindPRs`, so the parsing of
  // arguments is tested too. The "c1" is the conversation the expected log lines name.
  json::Value tool(const std::string& name, const std::string& arguments) {
    return d->runOpenAIToolCall("c1", "call1", name, arguments);
  }

  // As a member of the derived class it would be destroyed before the base's `d`, hence the
  // explicit reset in the destructor.
  catchup::testing::FakeGh gh;
};

TEST_F(CallPRsTest, NamesTheRepositoriesToAskAboutWhenItCannotSettleOne) {
  Start();
  // In order: a name with two owners, a misspelt name with one near match, a blank name, and a
  // repository that is no string. The last two end in the same question and carry no suggestions.
  struct Case {
    const char* arguments;
    const char* error;  // a part of it
    std::vector<std::string> candidates, close;
    const char* next;  // "" for none
  } cases[] = {
      {R"({"repo":"ledger-api"})",
       "could be",
       {"acme/ledger-api", "umbra/ledger-api"},
       {},
       "Ask Tavi which one he means, then call find_prs again with it as owner/name."},
      {R"({"repo":"sorrelbee"})",
       "closest",
       {},
       {"acme/sorrelby"},
       "Ask Tavi whether he means one of the close matches."},
      {R"({"repo":"  "})", "which repository? Ask Tavi", {}, {}, ""},
      {R"({"repo":7,"state":"open"})", "which repository? Ask Tavi", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    json::Value got = tool("find_prs", c.arguments);
    ASSERT_TRUE(got.contains("error")) << got.dump();
    const std::string error = got["error"].get<std::string>();
    EXPECT_THAT(error, HasSubstr(c.error));
    // The full stop is added by the tool, so a message that already ended in one would show up
    // here as "..".
    EXPECT_TRUE(base::HasSuffix(error, ".") && !base::HasSuffix(error, "..")) << error;
    // `value` falls back to an empty list, so a case with `{}` passes when the member is left out.
    EXPECT_EQ(got.value("candidates", std::vector<std::string>{}), c.candidates);
    EXPECT_EQ(got.value("close_matches", std::vector<std::string>{}), c.close);
    EXPECT_EQ(got.value("next", std::string()), c.next);
    EXPECT_FALSE(got.contains("pull_requests"));
  }
  // The log shows the repository as it was said, then the empty words, then the error without the
  // added full stop.
  EXPECT_EQ(linesWith(R"(voice-openai: c1 find_prs("ledger-api", ""): ledger-api could be)"), 1);
}

TEST_F(CallPRsTest, ListsTenOfElevenNewestFirstAndSaysThereAreMore) {
  // Eleven is one more than an answer shows, and number 9 is the draft so that it lands among the
  // ten.
  gh.Answer("pr list", prListing(11, 9));
  Start();
  // The clock can be replaced only once `Start` has made the daemon. Number 11 was updated on 11
  // February at 10:00: 17 days to the 28th and one more to 1 March give the "18 days ago" below.
  d->catchup->clock = [] { return base::Time::Unix(1772359200, 0); };  // 2026-03-01T10:00:00Z
  json::Value got = tool("find_prs", R"({"repo":"acme/ledger-api"})");
  EXPECT_EQ(got["repo"], "acme/ledger-api");
  EXPECT_EQ(got["state"], "open");
  ASSERT_EQ(got["pull_requests"].size(), 10u) << got.dump();
  EXPECT_EQ(got["more"], true);
  const json::Value& newest = got["pull_requests"][0];
  EXPECT_EQ(newest["number"], 11);
  EXPECT_EQ(newest["title"], "Change 11");
  EXPECT_EQ(newest["author"], "ada");
  EXPECT_EQ(newest["state"], "open");
  EXPECT_EQ(newest.value("updated", std::string()), "18 days ago");
  EXPECT_FALSE(newest.contains("draft"));
  // Newest first, the rows are 11, 10, 9, so the draft is at index 2.
  EXPECT_EQ(got["pull_requests"][2]["number"], 9);
  EXPECT_EQ(got["pull_requests"][2]["draft"], true);
  // The repository was given in full, so there is nothing to report as heard differently; `say`
  // belongs to empty lists only.
  EXPECT_FALSE(got.contains("heard_as"));
  EXPECT_FALSE(got.contains("say"));
  EXPECT_EQ(got["next"],
            "Name a few by number and title, briefly. To walk Tavi through one, call walk_start with the subject "
            "\"acme/ledger-api #N\" and no project.");
  // The count logged is that of the pull requests returned, 10, not of the eleven fetched.
  EXPECT_EQ(linesWith(R"(voice-openai: c1 find_prs("acme/ledger-api", ""): 10 open pull requests in acme/ledger-api)"),
            1);
  // Asking gh for 11 when 10 are shown is what reveals that there are more. The log holds other
  // commands too, so one matching line is enough.
  bool listed = false;
  for (const auto& line : gh.Log())
    listed |= base::HasPrefix(line, "pr list -R acme/ledger-api --state open --limit 11 ");
  EXPECT_TRUE(listed);
}

TEST_F(CallPRsTest, SaysWhatThereIsNoneOf) {
  Start();
  // The cases vary one thing each: the plain sentence, "all" dropping the state while a change of
  // case goes unreported, words trimmed before they are quoted, and a bare name that comes back as
  // `heard_as`.
  struct Case {
    const char* arguments;
    const char* say;
    const char* heardAs;  // "" for none
  } cases[] = {
      {R"({"repo":"acme/ledger-api"})", "There are no open pull requests in acme/ledger-api.", ""},
      {R"({"repo":"ACME/Ledger-API","state":"all"})", "There are no pull requests in acme/ledger-api.", ""},
      {R"({"repo":"acme/ledger-api","state":"open","words":" login flow "})",
       "There are no open pull requests about login flow in acme/ledger-api.", ""},
      {R"({"repo":"sorrelby","state":"merged"})", "There are no merged pull requests in acme/sorrelby.", "sorrelby"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    json::Value got = tool("find_prs", c.arguments);
    EXPECT_EQ(got.value("say", std::string()), c.say) << got.dump();
    EXPECT_EQ(got.value("heard_as", std::string()), c.heardAs);
    // The member has to be there and empty: if it were missing, the subscript would yield null,
    // which is not equal to an empty array.
    EXPECT_EQ(got["pull_requests"], json::Value::array());
    EXPECT_FALSE(got.contains("more"));
    EXPECT_FALSE(got.contains("next"));
  }
}

TEST_F(CallPRsTest, SettlesTheRepositoryOfAWalkthroughOnlyFromTheIndex) {
  Start();
  // `alone` says whether the text is just a repository or a sentence that may name one. An unknown
  // owner/name keeps its repository without being settled, a sentence naming none gives nothing,
  // and only the ambiguous name produces an answer for the model.
  struct Case {
    const char* text;
    bool alone;
    const char* repo;
    bool settled;
    bool answered;
  } cases[] = {
      {"sorrelby", true, "acme/sorrelby", true, false},
      {"walk me through acme/sorrelby", false, "acme/sorrelby", true, false},
      {"nobody/else", true, "nobody/else", false, false},
      {"what about the weather", false, "", false, false},
      {"ledger-api", true, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    liveWalkRepo got = liveWalkRepoFor(*d, c.text, c.alone);
    EXPECT_EQ(got.match.Repo, c.repo);
    EXPECT_EQ(got.settled, c.settled);
    // Fatal on a mismatch, because the lines below read through the optional.
    ASSERT_EQ(got.answer.has_value(), c.answered);
    if (!got.answer) continue;
    EXPECT_THAT(got.answer->value("error", std::string()), HasSubstr("could be"));
    EXPECT_EQ((*got.answer)["candidates"], json::Value::array({"acme/ledger-api", "umbra/ledger-api"}));
    EXPECT_EQ((*got.answer)["next"],
              "Ask Tavi which one, then call walk_start again with the subject as owner/repo #N and no project.");
  }
}

TEST_F(CallPRsTest, TheWalkthroughToolsDefineFindPRsAndShowCodeAndDispatchOnlyThem) {
  Start();
  // Checks the definition's shape as the model receives it; the members checked here must match
  // the arguments the tool reads.
  json::Value def = findPRsTool();
  EXPECT_EQ(def["type"], "function");
  EXPECT_EQ(def["name"], "find_prs");
  EXPECT_THAT(def.value("description", std::string()), HasSubstr("(\"what's open in sorrelby?\""));
  EXPECT_EQ(def["parameters"]["type"], "object");
  EXPECT_EQ(def["parameters"]["required"], json::Value::array({"repo"}));
  EXPECT_EQ(def["parameters"]["properties"]["state"]["enum"], json::Value::array({"open", "closed", "merged", "all"}));
  for (const char* member : {"repo", "words", "author", "state"}) {
    EXPECT_EQ(def["parameters"]["properties"][member]["type"], "string") << member;
  }

  // Arguments that are no JSON are refused before the tool runs, as for
  // every walk tool.
  EXPECT_EQ(tool("find_prs", "not json"), json::Value({{"error", "the arguments were not valid JSON"}}));

  auto tools = openaiWalkTools();
  // Count and order are both pinned: a tool added to the list has to be counted here, and the
  // first three keep their places.
  ASSERT_EQ(tools.size(), 16u);
  EXPECT_EQ(tools[0], findPRsTool());
  EXPECT_EQ(tools[1], showCodeTool());
  EXPECT_EQ(tools[2]["name"], "walk_start");

  // The walk tools answer through the walkthrough's dispatch.
  EXPECT_TRUE(runOpenAIWalkTool(*d, "c1", "call1", "walk_start", "{}").has_value());
  // An error about walkthroughs, not about an unknown tool, shows that the call reached walk_start
  // itself.
  EXPECT_EQ(tool("walk_start", "{}"),
            json::Value({{"error", "There is no walkthrough to pick up. Ask Tavi what he wants walked through."}}));
  // The fixture's empty listing makes `say` the sign that find_prs ran to its end.
  EXPECT_TRUE(tool("find_prs", R"({"repo":"acme/ledger-api"})").contains("say"));
}

TEST_F(CallPRsTest, FirstCallersThatRaceMakeOneIndexAndOneResolver) {
  Start();
  constexpr int kCallers = 8;
  // Sized before the threads start, so each one writes to its own slot and no lock is needed.
  std::vector<walk::RepoIndex*> indexes(kCallers);
  std::vector<walk::Resolver*> resolvers(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Even callers ask for the resolver first, which makes the index from within its own
      // initialisation; odd ones ask for the index first. Mixing the two orders exercises both
      // once flags against each other.
      if (i % 2 == 0) {
        resolvers[i] = &walkResolver(*d);
        indexes[i] = &repoIndex(*d);
      } else {
        indexes[i] = &repoIndex(*d);
        resolvers[i] = &walkResolver(*d);
      }
    });
  }
  // Every slot is written before the comparisons read it.
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(indexes[i], indexes[0]);
    EXPECT_EQ(resolvers[i], resolvers[0]);
  }
  // The resolver has to share the daemon's index, not hold a second one.
  EXPECT_EQ(resolvers[0]->Repos, indexes[0]);
}

TEST_F(CallPRsTest, CatchUpProjectsAreTheRepositoryRootsOfTheKnownProjects) {
  const std::string code = sandbox.home() + "/Code";
  // web lies inside app's repository and notes is in none, so five directories should come down to
  // three projects.
  for (const char* dir : {"app/.git", "app/web", "fixture/.git", "notes", "pinned/.git"}) {
    std::filesystem::create_directories(code + "/" + dir);
  }
  // This file gives the repository a name other than its directory's: pinned is listed as
  // "Ledger".
  config::testing::Sandbox::Write(code + "/pinned/.pellora", "Ledger\n");
  // The second root makes the directories within app known as well, which is how web becomes a
  // known project.
  Start(R"({"listen_addr": "", "new_sessions": {"project_roots": ["~/Code", "~/Code/app"]}})");

  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& p : catchUpProjects(*d)) listed.emplace_back(p.Name, p.Dir);
  // "Ledger" leads because upper-case letters sort before lower-case ones by byte. app appears
  // once although web is known too.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {"Ledger", code + "/pinned"}, {"app", code + "/app"}, {"fixture", code + "/fixture"}}));
  // The index gets the same roots in the same order.
  EXPECT_EQ(repoIndex(*d).Local(), (std::vector<std::string>{code + "/pinned", code + "/app", code + "/fixture"}));

  // "Fix-ture" and "ledger" match a project's name by key. "pinned" and "web" are no project's
  // name and are found through the known directories. "notes" is known but has no repository, " -
  // " has an empty key, and "zzz" matches nothing.
  struct Case {
    const char* said;
    const char* name;  // "" when none is found
    const char* dir;
  } cases[] = {
      {"Fix-ture", "fixture", "fixture"},
      {"ledger", "Ledger", "pinned"},
      {"pinned", "Ledger", "pinned"},
      {"web", "app", "app"},
      {"notes", "", ""},
      {" - ", "", ""},
      {"zzz", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    auto got = catchUpProject(*d, c.said);
    ASSERT_EQ(got.has_value(), *c.name != '\0');
    if (!got) continue;
    EXPECT_EQ(got->Name, c.name);
    EXPECT_EQ(got->Dir, code + "/" + c.dir);
  }
}

}  // namespace
}  // namespace pellora::daemon
