#include "plugin/api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "plugin/plugin_testing.h"

namespace pellora::plugin {
namespace {

using testing::ReadFile;
using testing::TempRoot;
using testing::WriteFile;

// Numbers must keep their written form here: the IntArg cases tell 6.0 and 1e2 from plain integers
// and use one too long for a machine integer. Text that is not JSON is a mistake in the test
// itself, so the result is unwrapped unchecked.
json::Value Args(const std::string& text) { return json::ParseKeepingNumbers(text).value(); }

// A plugin with nothing but its capabilities set; the rest of the manifest keeps its defaults.
Plugin withCaps(Capabilities caps) {
  Plugin p;
  p.manifest.capabilities = std::move(caps);
  return p;
}

// Runs git with its own short environment instead of the test's. HOME is the repository, so the
// user's git settings do not reach the commits, and the fixed names and author date let the test
// compare exact values. A failed ASSERT leaves this helper but not the test that called it.
void git(const std::string& dir, std::vector<std::string> args) {
  base::RunOptions o;
  o.args = {"git", "-C", dir};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir, "GIT_AUTHOR_NAME=Tavi Brenek",
                                   "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=Tavi Brenek",
                                   "GIT_COMMITTER_EMAIL=t@example.com", "GIT_AUTHOR_DATE=2025-10-06T10:00:00+02:00"};
  o.check_exit = true;
  auto r = base::Run(o);
  ASSERT_TRUE(r) << r.error().Message();
}

// A home directory with a repository of three commits at ~/Code/app, a
// state directory ~/.pellora, and the daemon's HOME pointing at it.
class GitLogTest : public ::testing::Test {
 protected:
  // The order of these members matters: home is built from root and repo from home, and
  // initialisers run in order of declaration.
  TempRoot root;
  std::string home = root.path() + "/h";
  std::string repo = home + "/Code/app";
  HostAPI api;

  // HOME is set in this process because HostAPI expands "~" here, before any git is started.
  void SetUp() override {
    ::setenv("HOME", home.c_str(), 1);
    std::filesystem::create_directories(repo);
    git(repo, {"init", "-q"});
    // The space after \x1f ends the escape. Without it the "a" would be read as one more hex
    // digit.
    for (const std::string subject : {"First", "Second", "Third with \x1f a unit separator"}) {
      // The subject doubles as the file's content, so the file changes each time and git has
      // something to commit.
      WriteFile(repo + "/f", subject);
      git(repo, {"add", "f"});
      git(repo, {"commit", "-q", "-m", subject});
    }
    // Only the path is set; the directory is made by the test that needs it.
    api.StateDir = home + "/.pellora";
  }

  // Grants git.log alone, with the read paths the case asks for, so a refusal comes from the paths
  // or arguments and not from a missing grant.
  base::Result<json::Value> call(const std::string& args, std::vector<std::string> read) {
    return api.Call(base::Context::Background(), withCaps({.apis = {"git.log"}, .read = std::move(read)}), "git.log",
                    Args(args));
  }
};

TEST_F(GitLogTest, CommitsNewestFirstFromARepositoryUnderAReadPath) {
  // The newest commit's subject holds a unit separator: not four fields, left out.
  auto got = call(R"({"repo": " ~/Code/app ", "limit": 3})", {"~/Code"});
  ASSERT_TRUE(got) << got.error().Message();
  // The limit of 3 covers all three commits, so a size of 2 shows that one was left out and not
  // that the list was cut short. The spaces around the repo argument are trimmed on the way.
  ASSERT_EQ(got->size(), 2u) << got->dump();
  EXPECT_EQ((*got)[0]["subject"], "Second");
  EXPECT_EQ((*got)[1]["subject"], "First");
  EXPECT_EQ((*got)[1]["author"], "Tavi Brenek");
  // The date keeps the +02:00 offset given to git and is not turned into UTC.
  EXPECT_EQ((*got)[1]["date"], "2025-10-06T10:00:00+02:00");
  EXPECT_EQ((*got)[1]["sha"].get<std::string>().size(), 10u);
}

// The read paths are tested against where a path really leads, while the message names the path as
// it was asked for, with "~" expanded and links unresolved.
TEST_F(GitLogTest, RefusesPathsOutsideTheReadPathsWhereverTheyLead) {
  std::filesystem::create_directories(home + "/.pellora/plugin-scratch/x");
  // Two links inside the readable ~/Code: "state" leads into the daemon's state directory,
  // "elsewhere" to a directory outside home.
  std::filesystem::create_directory_symlink(home + "/.pellora", home + "/Code/state");
  std::filesystem::create_directories(root.path() + "/secret");
  std::filesystem::create_directory_symlink(root.path() + "/secret", home + "/Code/elsewhere");
  struct Case {
    std::string args;
    std::vector<std::string> read;
    std::string want;
  };
  // In the last two cases the read paths do cover the target: ~/.pellora is listed outright, or
  // falls under "~". What refuses them is the separate rule for the state directory, which holds
  // whatever the manifest grants.
  const std::vector<Case> cases = {
      {R"({"repo": "~/Code/app"})", {"~/Work"}, repo + " is not under any path in capabilities.read"},
      {R"({"repo": "Code/app"})", {"~/Code"}, "git.log needs repo, an absolute path or one starting with ~"},
      {R"({"repo": 7})", {"~/Code"}, "git.log needs repo, an absolute path or one starting with ~"},
      {R"({"repo": "~/Code/elsewhere"})", {"~/Code"},
       home + "/Code/elsewhere is not under any path in capabilities.read"},
      {R"({"repo": "~/Code/state/plugin-scratch/x"})", {"~/Code", "~/.pellora"},
       home + "/Code/state/plugin-scratch/x is inside the daemon's state directory; git.log does not read there"},
      {R"({"repo": "~/.pellora/plugin-scratch/x"})", {"~"},
       home + "/.pellora/plugin-scratch/x is inside the daemon's state directory; git.log does not read there"},
  };
  for (const auto& c : cases) {
    auto got = call(c.args, c.read);
    ASSERT_FALSE(got) << c.args;
    EXPECT_EQ(got.error().Message(), c.want) << c.args;
  }
  // A missing directory under a read path passes the checks, so the failure is git's own exit
  // status 128.
  auto missing = call(R"({"repo": "~/Code/none"})", {"~/Code"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "git log in " + home + "/Code/none: exit status 128");
}

TEST(IntArgTest, LimitsAreWholeNumbersWithinBounds) {
  struct Case {
    std::string args;
    int want;
  };
  // With a default of 20 and a maximum of 100, 0 and -3 fall back to 20, while 500 and the
  // 23-digit number are held to 100. 6.0 and 1e2 are whole in value but not written as integers,
  // so they give 20, as do a string, null, a missing key and arguments that are not an object.
  for (const auto& c : std::vector<Case>{{R"({"limit": 7})", 7},
                                         {R"({"limit": 0})", 20},
                                         {R"({"limit": -3})", 20},
                                         {R"({"limit": 500})", 100},
                                         {R"({"limit": 99999999999999999999999})", 100},
                                         {R"({"limit": "6"})", 20},
                                         {R"({"limit": 6.0})", 20},
                                         {R"({"limit": 1e2})", 20},
                                         {R"({"limit": null})", 20},
                                         {R"({})", 20},
                                         {R"([])", 20}})
    EXPECT_EQ(IntArg(Args(c.args), "limit", 20, 100), c.want) << c.args;
}

// gh is the shared stand-in, answering from files and recording its arguments.
class GHTest : public ::testing::Test {
 protected:
  TempRoot root;
  HostAPI api;
  // No read paths are given: the listings name a repository on GitHub, not a directory.
  Plugin plugin = withCaps({.apis = {"github.prs", "github.issues", "github.runs"}});

  void SetUp() override {
    ::setenv("FAKE_GH_DIR", root.path().c_str(), 1);
    api.GH = std::string(PELLORA_SOURCE_DIR) + "/../../test/fakes/gh";
  }
  // The key is the two gh words with their space, so "pr list" is answered from the file "pr
  // list.out".
  void answer(const std::string& key, const std::string& out) { WriteFile(root.path() + "/" + key + ".out", out); }
  base::Result<json::Value> call(const std::string& name, const std::string& args) {
    return api.Call(base::Context::Background(), plugin, name, Args(args));
  }
  std::string log() const { return ReadFile(root.path() + "/log"); }
};

TEST_F(GHTest, ListingsAreAskedForAndShaped) {
  // The reply holds more than is passed on: author shrinks to its login and "extra" is dropped,
  // while the null mergedAt stays.
  answer("pr list", R"([{"number": 4, "title": "T", "state": "OPEN", "isDraft": false,
    "author": {"login": "tavi", "name": "Tavi"}, "createdAt": "2025-10-06T10:00:00Z", "mergedAt": null,
    "url": "https://x/4", "extra": 1}])");
  // An empty label list comes out as null, and "odd" is skipped because it is not an object with a
  // name.
  answer("issue list", R"([{"number": 1, "title": "A", "labels": []},
    {"number": 2, "title": "B", "labels": [{"name": "bug"}, "odd", {"name": "ui"}]}])");
  // The first id does not fit in 32 bits. Its run lasts 150.9 seconds, cut to 150; the second has
  // no startedAt, so its duration is 0.
  answer("run list", R"([{"databaseId": 12345678901, "startedAt": "2025-10-06T10:00:00Z",
    "updatedAt": "2025-10-06T10:02:30.9Z"}, {"databaseId": 2, "updatedAt": "2025-10-06T10:02:30Z"}])");

  // A state of blanks counts as unset, which the log below shows as "--state open".
  auto prs = call("github.prs", R"({"repo": "acme/widgets", "state": " "})");
  ASSERT_TRUE(prs) << prs.error().Message();
  EXPECT_EQ(json::Marshal(*prs).value(),
            R"([{"number":4,"title":"T","state":"OPEN","isDraft":false,"author":"tavi","createdAt":"2025-10-06T10:00:00Z","mergedAt":null,"url":"https://x/4"}])");
  auto issues = call("github.issues", R"({"repo": "acme/widgets", "state": "closed", "limit": 5})");
  ASSERT_TRUE(issues) << issues.error().Message();
  EXPECT_TRUE((*issues)[0]["labels"].is_null());
  EXPECT_EQ(json::Marshal((*issues)[1]["labels"]).value(), R"(["bug","ui"])");
  auto runs = call("github.runs", R"({"repo": "acme/widgets"})");
  ASSERT_TRUE(runs) << runs.error().Message();
  EXPECT_EQ((*runs)[0]["duration_s"], 150);
  EXPECT_EQ((*runs)[1]["duration_s"], 0);

  // One line for each call, in the order made. Only the issues call gave a limit, so the others
  // ask for 20, and run list is sent no --state.
  EXPECT_EQ(log(),
            "pr list -R acme/widgets -L 20 --state open --json "
            "number,title,state,isDraft,author,createdAt,mergedAt,url\n"
            "issue list -R acme/widgets -L 5 --state closed --json number,title,state,labels,createdAt,closedAt,url\n"
            "run list -R acme/widgets -L 20 --json "
            "databaseId,workflowName,displayTitle,headBranch,event,status,conclusion,createdAt,startedAt,updatedAt,"
            "url\n");
}

TEST_F(GHTest, Failures) {
  WriteFile(root.path() + "/pr list.err", "  HTTP 404: Not Found\n");
  WriteFile(root.path() + "/pr list.exit", "1");
  answer("issue list", "{\"not\": \"a list\"}");
  struct Case {
    std::string name, args, want;
  };
  // The first two repo values are refused by their form, before gh is asked. The issues case has
  // gh succeed with an object where a list is expected.
  const std::vector<Case> cases = {
      {"github.prs", R"({"repo": "a/b/c"})", "github.prs needs repo as owner/name"},
      {"github.prs", R"({"repo": "https://github.com/a/b"})", "github.prs needs repo as owner/name"},
      {"github.prs", R"({"repo": "a/b"})", "github.prs for a/b: HTTP 404: Not Found"},
      {"github.issues", R"({"repo": "a/b"})",
       "github.issues: json: cannot unmarshal object into Go value of type []map[string]interface {}"},
      {"git.blame", "{}", "there is no data call \"git.blame\""},
  };
  for (const auto& c : cases) {
    auto got = call(c.name, c.args);
    ASSERT_FALSE(got) << c.name << " " << c.args;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(SessionsTest, SummariesComeFromTheDaemon) {
  HostAPI api;
  // The arguments are null here, as when a program passes none.
  auto none = api.Call(base::Context::Background(), Plugin{}, "sessions.summaries", nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(json::Marshal(*none).value(), "[]");
  int asked = 0;
  // Records the limit it is handed, to show that the caller's 5 arrives instead of a default.
  api.Sessions = [&asked](int limit) {
    asked = limit;
    return json::Value::array();
  };
  ASSERT_TRUE(api.Call(base::Context::Background(), Plugin{}, "sessions.summaries", Args(R"({"limit": 5})")));
  EXPECT_EQ(asked, 5);
}

}  // namespace
}  // namespace pellora::plugin
