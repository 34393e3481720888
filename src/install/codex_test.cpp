// The Codex installer against a temporary CODEX_HOME with a fake `codex`,
// and the line edits of `config.toml`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "install/codex.h"
#include "json/parse.h"

namespace pellora::install {
namespace {

constexpr const char* kCodexExe = "/opt/tools/pellora";

std::string fileText(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : std::string("<missing>");
}

json::Value handlerOf(std::string_view text) { return *json::Parse(text); }

class CodexInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pellora-codex-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("CODEX_HOME", home_.c_str(), 1);
    hooks_ = home_ + "/hooks.json";
    config_ = home_ + "/config.toml";
  }
  void TearDown() override {
    ::unsetenv("CODEX_HOME");
    (void)base::RemoveAll(home_);
  }
  Options options() { return Options{{}, kCodexExe, [this](std::string_view s) { out_ += s; }}; }
  CommandRunner codex() {
    return [this](const std::vector<std::string>& args) {
      calls_.push_back(args[0]);
      if (args[0] == "--version") return CommandRun{"codex-cli " + version_ + "\n", std::nullopt};
      if (failCheck_) return CommandRun{"Error loading config.toml:\nbad key at line 3\n", base::Error("exit status 1")};
      return CommandRun{"hooks stable true\n", std::nullopt};
    };
  }

  std::string home_, hooks_, config_, out_, version_ = "0.155.1";
  std::vector<std::string> calls_;
  bool failCheck_ = false;
};

TEST_F(CodexInstall, FreshHomeThenAgainThenUninstalled) {
  ASSERT_TRUE(codexInstall(codex(), options())) << out_;
  auto tree = json::Parse(fileText(hooks_));
  ASSERT_TRUE(tree);
  ASSERT_EQ((*tree)["hooks"].size(), 10u);
  EXPECT_EQ((*tree)["hooks"]["Stop"][0]["hooks"][0]["command"], "\"/opt/tools/pellora\" hook stop --harness codex");
  EXPECT_EQ((*tree)["hooks"]["SessionEnd"][0]["hooks"][0]["timeout"], 3);
  EXPECT_FALSE((*tree)["hooks"]["Stop"][0].contains("matcher"));

  std::string config = fileText(config_);
  std::vector<std::string> order;
  for (const auto& line : base::Split(config, "\n"))
    if (line.starts_with("[hooks.state.")) order.push_back(line.substr(line.find(":", line.find("json")) + 1));
  EXPECT_EQ(order, (std::vector<std::string>{"interrupt:0:0\"]", "permission_request:0:0\"]", "post_tool_use:0:0\"]",
                                             "pre_tool_use:0:0\"]", "session_end:0:0\"]", "session_start:0:0\"]",
                                             "stop:0:0\"]", "subagent_start:0:0\"]", "subagent_stop:0:0\"]",
                                             "user_prompt_submit:0:0\"]"}));
  EXPECT_TRUE(config.ends_with("\n\n[mcp_servers.pellora]\ncommand = \"/opt/tools/pellora\"\nargs = [\"mcp\"]\n"))
      << config;
  EXPECT_TRUE(config.starts_with("[hooks.state.\"" + hooks_ + ":interrupt:0:0\"]\ntrusted_hash = \"sha256:"));
  EXPECT_EQ(out_,
            "Codex 0.155.1, the version Pellora was checked against.\n"
            "Installed 10 Codex hooks in " + hooks_ + ", trusted in " + config_ + "\n"
            "Registered Pellora's MCP server in " + config_ + "\n"
            "Start a new Codex session for it to take effect.\n");
  EXPECT_EQ(calls_, (std::vector<std::string>{"--version", "features"}));

  out_.clear();
  ASSERT_TRUE(codexInstall(codex(), options()));
  EXPECT_EQ(out_, "Codex 0.155.1, the version Pellora was checked against.\n"
                  "Codex hooks and Pellora's MCP server already installed in " + home_ + "\n");
  EXPECT_EQ(fileText(config_), config);

  out_.clear();
  ASSERT_TRUE(codexUninstall(codex(), options()));
  EXPECT_EQ(fileText(hooks_), "{\n  \"hooks\": {}\n}\n");
  EXPECT_EQ(fileText(config_), "");
  EXPECT_NE(out_.find("Removed 10 Codex hooks from " + hooks_ + ", and their trust from " + config_ + "\n"),
            std::string::npos) << out_;
  EXPECT_NE(out_.find("Removed Pellora's MCP server from " + config_ + "\n"), std::string::npos);
  out_.clear();
  ASSERT_TRUE(codexUninstall(codex(), options()));
  EXPECT_EQ(out_, "Nothing of Pellora's is installed in " + home_ + "\n");
}

TEST_F(CodexInstall, AFailedCheckPutsBothFilesBack) {
  failCheck_ = true;
  auto st = codexInstall(codex(), options());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Codex could not load its configuration after the change, so it was put back as it was: bad key at line 3");
  EXPECT_FALSE(base::Exists(hooks_));
  EXPECT_FALSE(base::Exists(config_));

  const std::string user = "# mine\nmodel = \"x\"\n";
  ASSERT_TRUE(base::WriteFile(config_, user, 0644));
  ASSERT_TRUE(base::WriteFile(hooks_, "{\"hooks\": {}}", 0644));
  ASSERT_FALSE(codexInstall(codex(), options()));
  EXPECT_EQ(fileText(config_), user);
  EXPECT_EQ(fileText(hooks_), "{\"hooks\": {}}");
}

TEST_F(CodexInstall, AFailedConfigWritePutsHooksBack) {
  auto saved = writeCodexConfig;
  writeCodexConfig = [](const std::string&, std::string_view) { return base::Status(base::Fail("disk full")); };
  ASSERT_TRUE(base::WriteFile(hooks_, "{}", 0644));
  auto st = codexInstall(codex(), options());
  writeCodexConfig = saved;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(fileText(hooks_), "{}");
  EXPECT_EQ(calls_, (std::vector<std::string>{"--version"})) << "Codex is not asked";
}

TEST_F(CodexInstall, UninstallMovesTheTrustOfHandlersThatShift) {
  ASSERT_TRUE(base::WriteFile(hooks_, R"({"hooks": {"SessionStart": [
    {"hooks": [{"type": "command", "command": "\"/opt/tools/pellora\" hook session-start --harness codex"}]},
    {"hooks": [{"type": "command", "command": "mine.sh"}]}]}})",
                              0644));
  ASSERT_TRUE(json::Parse(fileText(hooks_))) << fileText(hooks_);
  std::string k0 = trustKey(hooks_, "SessionStart", 0, 0), k1 = trustKey(hooks_, "SessionStart", 1, 0);
  ASSERT_TRUE(base::WriteFile(config_, trustHeader(k0) + "\ntrusted_hash = \"a\"\n\n" + trustHeader(k1) +
                                           "\ntrusted_hash = \"b\"\n",
                              0644));
  ASSERT_TRUE(codexUninstall(codex(), options())) << out_;
  EXPECT_EQ(fileText(config_), trustHeader(k0) + "\ntrusted_hash = \"b\"\n");
  auto tree = json::Parse(fileText(hooks_));
  ASSERT_EQ((*tree)["hooks"]["SessionStart"].size(), 1u);
  EXPECT_EQ((*tree)["hooks"]["SessionStart"][0]["hooks"][0]["command"], "mine.sh");
}

TEST_F(CodexInstall, ShapesItRefuses) {
  for (auto [content, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"hooks": []})", "the `hooks` key is not an object; refusing to overwrite it"},
           {R"({"hooks": {"Stop": {}}})", "the `hooks.Stop` key is not a list; refusing to overwrite it"}}) {
    ASSERT_TRUE(base::WriteFile(hooks_, content, 0644));
    auto st = codexInstall(codex(), options());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), error);
    EXPECT_EQ(fileText(hooks_), content);
    EXPECT_FALSE(base::Exists(config_));
  }
}

TEST(CodexTrust, HashesAsCodexDoes) {
  auto stop = handlerOf(R"({"type":"command","command":"\"/opt/tools/pellora\" hook stop --harness codex"})");
  auto h = codexTrustHash("Stop", "", false, stop);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "sha256:9018313de301847646d451e818fa56030500c9bf1a84e20db0832820f43141e5");

  auto hashOf = [](std::string_view event, std::string_view handler, const json::Value& group = {}) {
    bool has = group.contains("matcher") && group["matcher"].is_string();
    return *codexTrustHash(event, has ? group["matcher"].get<std::string>() : "", has, handlerOf(handler));
  };
  const std::string cmd = R"("command":"x pellora")";
  EXPECT_NE(hashOf("Stop", "{" + cmd + "}"), hashOf("Stop", "{" + cmd + ",\"async\":true}"));
  EXPECT_NE(hashOf("Stop", "{" + cmd + "}"), hashOf("Stop", "{" + cmd + ",\"statusMessage\":\"s\"}"));
  EXPECT_EQ(hashOf("Stop", "{" + cmd + ",\"timeout\":7.9}"), hashOf("Stop", "{" + cmd + ",\"timeout\":7}"));
  EXPECT_EQ(hashOf("Stop", "{" + cmd + ",\"timeout\":\"x\"}"), hashOf("Stop", "{" + cmd + ",\"timeout\":600}"));
  EXPECT_EQ(hashOf("SessionEnd", "{" + cmd + "}"), hashOf("SessionEnd", "{" + cmd + ",\"timeout\":1}"));
  EXPECT_EQ(hashOf("SessionEnd", "{" + cmd + ",\"timeout\":10}"), hashOf("SessionEnd", "{" + cmd + ",\"timeout\":3}"));
  EXPECT_NE(hashOf("Stop", "{" + cmd + "}", handlerOf(R"({"matcher":""})")), hashOf("Stop", "{" + cmd + "}"));
  EXPECT_EQ(hashOf("Stop", "{" + cmd + "}", handlerOf(R"({"matcher":3})")), hashOf("Stop", "{" + cmd + "}"));
  auto none = codexTrustHash("Nothing", "", false, stop);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Codex has no hook event Nothing");
}

TEST(CodexToml, LineEdits) {
  const std::string key = "/h/hooks.json:stop:0:0";
  const std::string head = trustHeader(key);
  struct Case {
    std::string name, got, want;
  };
  const std::vector<Case> cases = {
      {"append to empty", setTrustedHash("", key, "h", true), head + "\ntrusted_hash = \"h\"\n"},
      {"append after many line feeds", setTrustedHash("a = 1\n\n\n", key, "h", true),
       "a = 1\n\n" + head + "\ntrusted_hash = \"h\"\n"},
      {"indented header found", setTrustedHash("  " + head + "  \ntrusted_hash = \"h\"\n", key, "h", true),
       "  " + head + "  \ntrusted_hash = \"h\"\n"},
      {"header with comment not found", setTrustedHash(head + " # c\n", key, "h", true),
       head + " # c\n\n" + head + "\ntrusted_hash = \"h\"\n"},
      {"fresh replaces the body", setTrustedHash(head + "\nx = 1\ntrusted_hash = \"old\"\n\n[b]\n", key, "h", true),
       head + "\ntrusted_hash = \"h\"\n\n[b]\n"},
      {"not fresh changes only the hash", setTrustedHash(head + "\nx = 1\n  trusted_hash = \"old\"\n", key, "h", false),
       head + "\nx = 1\ntrusted_hash = \"h\"\n"},
      {"not fresh inserts the hash", setTrustedHash(head + "\nx = 1\n", key, "h", false),
       head + "\ntrusted_hash = \"h\"\nx = 1\n"},
      {"right hash indented stays", setTrustedHash(head + "\n  trusted_hash = \"h\"\n", key, "h", false),
       head + "\n  trusted_hash = \"h\"\n"},
      {"remove middle table and the blank after", removeTable("[a]\n1\n\n[t]\n2\n\n[b]\n3\n", "[t]"),
       "[a]\n1\n\n[b]\n3\n"},
      {"remove last table", removeTable("[a]\n1\n\n[t]\n2\n", "[t]"), "[a]\n1\n"},
      {"remove missing", removeTable("[a]\n", "[t]"), "[a]\n"},
      {"move onto an older table", moveTrust(trustHeader("k1") + "\nold\n\n" + trustHeader("k2") + "\nnew\n", "k2", "k1"),
       trustHeader("k1") + "\nnew\n"},
      {"move missing", moveTrust("[a]\n", "k2", "k1"), "[a]\n"},
      {"mcp same", setMCPServer("[mcp_servers.pellora]\ncommand = \"/p\"\nargs = [\"mcp\"]\n", "/p"),
       "[mcp_servers.pellora]\ncommand = \"/p\"\nargs = [\"mcp\"]\n"},
      {"mcp extra key dropped, sub-table kept",
       setMCPServer("[mcp_servers.pellora]\ncommand = \"/q\"\nenv = 1\n\n[mcp_servers.pellora.env]\nA = 1\n", "/p"),
       "[mcp_servers.pellora]\ncommand = \"/p\"\nargs = [\"mcp\"]\n\n[mcp_servers.pellora.env]\nA = 1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(CodexVersion, ReadAndCompared) {
  EXPECT_EQ(codexVersion("warning\ncodex-cli 0.155.1\n"), "0.155.1");
  EXPECT_EQ(codexVersion("0.155.1\n"), "");
  EXPECT_EQ(compareVersions("1.2", "1.2.0"), 0);
  EXPECT_EQ(compareVersions("0.156.0", "0.155.1"), 1);
  EXPECT_EQ(compareVersions("0.154.9", "0.155.1"), -1);
  EXPECT_EQ(lastLine("  a\nb \n\n"), "b");
  std::string said;
  Options o{{}, "", [&](std::string_view s) { said += s; }};
  for (std::string v : {"0.156.0", "0.154.9", ""}) reportVersionAgainst(o, "Codex", v, "0.155.1", " Tail.");
  EXPECT_EQ(said,
            "Warning: this is Codex 0.156.0, newer than 0.155.1, the version Pellora was checked against. Tail.\n"
            "Warning: this is Codex 0.154.9, older than 0.155.1, the version Pellora was checked against. Tail.\n"
            "Warning: could not tell which Codex this is. Pellora was checked against Codex 0.155.1.\n");
  EXPECT_EQ(lastLine(""), "");
}

}  // namespace
}  // namespace pellora::install
