// Code and pull requests in a voice call, end to end: the real daemon, a
// scripted phone in the call, fixture repositories made by the real git in
// the sessions' folders, and the fake gh answering from fixture files and
// recording its arguments. A wrapper first on the daemon's PATH records
// every git command before running the real one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/process.h"
#include "e2e/call.h"

namespace pellora::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A Go file of 60 lines with parseConfig defined on line 30.
std::string configGo() {
  std::string text = "package fixture\n";
  for (int n = 2; n < 30; ++n) text += "// note " + std::to_string(n) + "\n";
  text += "func parseConfig(path string) error {\n";
  for (int n = 31; n < 60; ++n) text += "\tstep" + std::to_string(n) + "()\n";
  text += "}\n";
  return text;
}

// Runs the real git in `dir`; its standard output.
std::string git(const std::string& dir, std::vector<std::string> args) {
  base::RunOptions o;
  o.args = {"git",
            "-c",
            "user.name=Test",
            "-c",
            "user.email=test@example.com",
            "-c",
            "init.defaultBranch=main",
            "-c",
            "commit.gpgsign=false"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.dir = dir;
  auto r = base::Run(o);
  EXPECT_TRUE(r && r->exit.Success()) << args[0];
  return r ? r->stdout_text : "";
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class CallCodeE2E : public CallE2E {
 protected:
  // The daemon with the fake gh's folder and the git wrapper; two
  // sessions: "fixture" and "ledger", whose remote is acme/ledger-api.
  void SetUp() override {
    const std::string root = home.State() + "/..";
    ghDir = root + "/gh";
    gitLog = root + "/git.log";
    const std::string bin = root + "/gitbin";
    std::filesystem::create_directories(ghDir);
    std::filesystem::create_directories(bin);
    base::RunOptions which;
    which.args = {"sh", "-c", "command -v git"};
    auto found = base::Run(which);
    ASSERT_TRUE(found);
    const std::string realGit = trimmed(found->stdout_text);
    std::ofstream(bin + "/git") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << gitLog << "'\nexec " << realGit
                                << " \"$@\"\n";
    std::filesystem::permissions(bin + "/git", std::filesystem::perms::owner_all);
    StartCall(R"(, "summarize": false)", {"FAKE_GH_DIR=" + ghDir, std::string("PATH=") + bin + ":" + PELLORA_TESTDATA +
                                                                      "/fakes:" + std::getenv("PATH")});
    fixture.emplace(home, d, "1111aaaa-0000-4000-8000-000000000001", "fixture");
    ledger.emplace(home, d, "2222bbbb-0000-4000-8000-000000000002", "ledger");
    for (auto* s : {&*fixture, &*ledger}) {
      git(s->cwd, {"init", "-q"});
      std::ofstream(s->cwd + "/config.go") << configGo();
      git(s->cwd, {"add", "-A"});
      git(s->cwd, {"commit", "-q", "-m", "start"});
    }
    git(ledger->cwd, {"remote", "add", "origin", "https://github.com/acme/ledger-api.git"});
    fixture->Start();
    ledger->Start();
  }
  // A reply of the fake gh for every run whose arguments begin with `key`.
  void Gh(std::string key, const std::string& out) const {
    for (char& c : key) c = c == '/' ? '%' : c;
    std::ofstream(ghDir + "/" + key + ".out") << out;
  }
  CallApp Call(const std::string& query = "presence=away&scenes=pellora.scene/0") {
    CallApp app(d, addr, query);
    app.Mint();
    app.Open();
    return app;
  }

  std::string ghDir, gitLog;
  std::optional<HookSession> fixture, ledger;
};

TEST_F(CallCodeE2E, ShowCodeFindsRemembersAndShowsOnTheCallsAppOnly) {
  CallApp other(d, addr, "presence=away&scenes=pellora.scene/0");
  CallApp app = Call();

  EXPECT_EQ(app.Tool("show_code", {{"code", "parseConfig"}})["error"], "I don't know which project that code is in.");

  nlohmann::json found = app.Tool("show_code", {{"code", "parseConfig"}, {"project", "fixture"}});
  ASSERT_EQ(found["found"], true) << found.dump();
  EXPECT_EQ(found["name"], "parseConfig");
  EXPECT_EQ(found["shown"], true);
  EXPECT_EQ(found["say"], "Here's parseConfig.");
  const std::string lines = found["lines"];
  EXPECT_THAT(lines, ::testing::MatchesRegex("[0-9]+ to [0-9]+"));
  EXPECT_THAT(found["code"].get<std::vector<std::string>>(), Contains("  30   func parseConfig(path string) error {"));
  nlohmann::json scene = app.Next("scene");
  EXPECT_EQ(scene["plugin"], "live-call");
  EXPECT_THAT(scene["scene"].dump(), HasSubstr("\"In fixture\""));

  // The other app gets no code: the first scene it sees is one sent to
  // every app afterwards.
  ASSERT_EQ(Post(d, "/scene/show", R"({"sample":"rollup"})").status_code, 200);
  EXPECT_NE(other.Next("scene")["plugin"], "live-call");

  // "line 40 of that": the place found last, first.
  nlohmann::json more = app.Tool("show_code", {{"code", "line 40 of that"}});
  ASSERT_EQ(more["found"], true) << more.dump();
  EXPECT_EQ(more["found_by"], "lines");
  EXPECT_EQ(more["where"], "fixture (local clone)");
  EXPECT_THAT(more["code"].get<std::vector<std::string>>(), Contains("  40     step40()"));

  // The line however the model sends it.
  for (const nlohmann::json& line : {nlohmann::json(40), nlohmann::json("40"), nlohmann::json(40.0)}) {
    nlohmann::json got = app.Tool("show_code", {{"code", "that"}, {"line", line}});
    EXPECT_EQ(got["found_by"], "lines") << line.dump() << ": " << got.dump();
  }
  for (const nlohmann::json& line :
       {nlohmann::json(nullptr), nlohmann::json("forty"), nlohmann::json("NaN"), nlohmann::json(1e300)}) {
    nlohmann::json got = app.Tool("show_code", {{"code", "that"}, {"line", line}});
    EXPECT_EQ(got["found"], false) << line.dump() << ": " << got.dump();
    EXPECT_EQ(got["looked_for"], "that") << line.dump();
  }
}

TEST_F(CallCodeE2E, ShowCodeRefusesAnUnknownSessionAndNamesWhereItLooked) {
  CallApp app = Call();
  nlohmann::json none = app.Tool("show_code", {{"session", "zzz"}});
  EXPECT_EQ(none["found"], false);
  EXPECT_EQ(none["error"], "There is no session called zzz.");
  ASSERT_TRUE(none["sessions"].is_array()) << none.dump();
  EXPECT_EQ(none["sessions"].size(), 2u) << none.dump();

  nlohmann::json nowhere = app.Tool("show_code", {{"code", "zzzMissingThing"}, {"project", "fixture"}});
  EXPECT_EQ(nowhere["found"], false);
  EXPECT_EQ(nowhere["looked_for"], "zzzMissingThing");
  EXPECT_EQ(nowhere["searched"], nlohmann::json::array({"fixture (local clone)"}));
  EXPECT_EQ(nowhere["error"], "Couldn't find zzzMissingThing in fixture (local clone).");
  EXPECT_TRUE(d.WaitForLog("show_code(\"zzzMissingThing\"): not found in fixture (local clone) ("));
}

TEST_F(CallCodeE2E, ShowCodeAtAPullRequestReadsItsHeadWhereItIs) {
  const std::string head = trimmed(git(ledger->cwd, {"rev-parse", "HEAD"}));
  const std::string elsewhere = "0123456789abcdef0123456789abcdef01234567";
  Gh("pr view 7", head + "\n");
  Gh("pr view 8", elsewhere + "\n");
  Gh("pr view 9", "--upload-pack=touch owned\n");
  Gh("search code", R"([{"path":"config.go"}])");
  Gh("api -H Accept: application/vnd.github.raw", configGo());
  CallApp app = Call();

  // The checkout holds the head: read there, at it.
  nlohmann::json local = app.Tool("show_code", {{"code", "parseConfig"}, {"project", "ledger"}, {"pr", 7}});
  ASSERT_EQ(local["found"], true) << local.dump();
  EXPECT_EQ(local["where"], "ledger (local clone, at " + head.substr(0, 7) + ")");
  EXPECT_THAT(ReadAll(gitLog), HasSubstr("cat-file -e " + head + "^{commit}\n"));

  // It lacks the head: read from GitHub at that commit.
  nlohmann::json remote = app.Tool("show_code", {{"code", "parseConfig"}, {"project", "ledger"}, {"pr", "8"}});
  ASSERT_EQ(remote["found"], true) << remote.dump();
  EXPECT_EQ(remote["where"], "ledger (acme/ledger-api) on GitHub");
  EXPECT_THAT(ReadAll(ghDir + "/log"), HasSubstr("repos/acme/ledger-api/contents/config.go?ref=" + elsewhere));

  // A head that is no commit id never reaches git: the checkout as it is.
  nlohmann::json odd = app.Tool("show_code", {{"code", "parseConfig"}, {"project", "ledger"}, {"pr", 9}});
  ASSERT_EQ(odd["found"], true) << odd.dump();
  EXPECT_EQ(odd["where"], "ledger (local clone)");
  EXPECT_THAT(ReadAll(ghDir + "/log"), HasSubstr("pr view 9 -R acme/ledger-api"));
  EXPECT_THAT(ReadAll(gitLog), Not(HasSubstr("upload-pack")));
}

// `n` open pull requests as gh lists them, newest first.
std::string openPRs(int n) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = n; i >= 1; --i) {
    list.push_back({{"number", 100 + i},
                    {"title", "Change " + std::to_string(i)},
                    {"author", {{"login", "octo"}}},
                    {"state", "OPEN"},
                    {"updatedAt", "2026-12-01T10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00Z"},
                    {"isDraft", i == n}});
  }
  return list.dump();
}

TEST_F(CallCodeE2E, FindPRsAsksWhichOfTwoAndListsTenOfEleven) {
  Gh("api user/orgs", "[]");
  Gh("repo list", R"([{"nameWithOwner":"acme/ledger-api"},{"nameWithOwner":"bolt/ledger-api"}])");
  Gh("pr list -R acme/ledger-api --state open", openPRs(11));
  CallApp app = Call();

  nlohmann::json two = app.Tool("find_prs", {{"repo", "ledger api"}});
  ASSERT_TRUE(two["error"].is_string()) << two.dump();
  EXPECT_TRUE(two["error"].get<std::string>().ends_with(".")) << two.dump();
  EXPECT_EQ(two["candidates"], nlohmann::json::array({"acme/ledger-api", "bolt/ledger-api"}));
  EXPECT_EQ(two["next"], "Ask Tavi which one he means, then call find_prs again with it as owner/name.");

  nlohmann::json listed = app.Tool("find_prs", {{"repo", "acme/ledger-api"}});
  ASSERT_TRUE(listed["pull_requests"].is_array()) << listed.dump();
  EXPECT_EQ(listed["pull_requests"].size(), 10u);
  EXPECT_EQ(listed["more"], true);
  EXPECT_EQ(listed["repo"], "acme/ledger-api");
  EXPECT_EQ(listed["state"], "open");
  EXPECT_EQ(listed["pull_requests"][0]["number"], 111);
  EXPECT_EQ(listed["pull_requests"][0]["draft"], true);
  EXPECT_FALSE(listed["pull_requests"][1].contains("draft"));
  EXPECT_FALSE(listed.contains("heard_as"));

  Gh("pr list -R acme/ledger-api --state open", "[]");
  nlohmann::json none = app.Tool("find_prs", {{"repo", "acme/ledger-api"}});
  EXPECT_EQ(none["say"], "There are no open pull requests in acme/ledger-api.") << none.dump();
  EXPECT_FALSE(none.contains("more"));
}

}  // namespace
}  // namespace pellora::e2e
