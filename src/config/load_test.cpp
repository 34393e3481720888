#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/config.h"
#include "config/testenv.h"
#include "json/record.h"

namespace pellora::config {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;
using Strings = std::vector<std::string>;

// Loads with `content` as config.json in the sandbox's default state
// directory.
Resolved LoadWith(Sandbox& sandbox, const std::string& content) {
  Sandbox::Write(sandbox.state() + "/config.json", content);
  auto r = Load();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : Resolved();
}

TEST(LoadTest, DefaultsWithoutConfigFile) {
  Sandbox sandbox;
  auto r = Load();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const std::string state = sandbox.state();
  EXPECT_TRUE(isDir(state));

  EXPECT_EQ(r->StateDir, state);
  EXPECT_EQ(r->SocketPath, state + "/pellora.sock");
  EXPECT_EQ(r->StatePath, state + "/state.json");
  EXPECT_EQ(r->ConfigPath, state + "/config.json");
  EXPECT_EQ(r->LogPath, state + "/pellora.log");
  EXPECT_EQ(r->BacklogPath, state + "/backlog.json");
  EXPECT_EQ(r->DevicesPath, state + "/devices.json");
  EXPECT_EQ(r->PairedPath, state + "/paired.json");
  EXPECT_EQ(r->RelayPath, state + "/relay.json");
  EXPECT_EQ(r->ScorecardPath, state + "/scorecard.jsonl");
  EXPECT_EQ(r->AudioPath, state + "/audio");
  EXPECT_EQ(r->ShapesPath, state + "/shapes");

  EXPECT_EQ(r->ListenAddr, "127.0.0.1:8791");
  EXPECT_TRUE(r->PairingRequired);
  EXPECT_EQ(r->MinSpokenChars, 12);
  EXPECT_EQ(r->SeenWindowSeconds, 120);
  EXPECT_EQ(r->RouteModel, "sonnet");
  EXPECT_EQ(r->LiveWindow, 24h);
  EXPECT_EQ(r->BacklogMaxAge, 12h);
  EXPECT_EQ(r->BacklogMaxItems, 50);
  EXPECT_EQ(r->BacklogDigestThreshold, 2);
  EXPECT_EQ(r->CardMergeWindow, 3s);
  EXPECT_EQ(r->CardReplaceAfter, 7h + 30min);
  EXPECT_EQ(r->CardEndAfter, 30min);
  EXPECT_EQ(r->CardSweepInterval, 30s);
  EXPECT_EQ(r->TailInterval, 500ms);
  EXPECT_EQ(r->DiscoveryInterval, 2s);
  EXPECT_EQ(r->HookTimeout, 2s);
  EXPECT_EQ(r->WarmInterval, 90s);
  EXPECT_TRUE(r->WarmSpeech);
  EXPECT_TRUE(r->BriefingScenesEnabled);
  EXPECT_EQ(r->ShapeModel, "@cf/black-forest-labs/flux-2-klein-9b");
  EXPECT_EQ(r->APNSTopic, "com.tolvo.pellora");
  EXPECT_EQ(r->APNSEnvironment, "development");
  EXPECT_FALSE(r->PushEnabled);
  EXPECT_FALSE(r->ShapesEnabled);
  EXPECT_FALSE(r->SpeechFallbackEnabled);
  EXPECT_EQ(r->HostName, "");
  EXPECT_EQ(r->LoadedAnswerStyle(), AnswerStyle{});
  EXPECT_EQ(r->LoadedConversationMode(), std::nullopt);

  const std::string home = sandbox.home();
  EXPECT_EQ(r->CodexHome, home + "/.codex");
  EXPECT_EQ(r->CodexPath, "");
  EXPECT_FALSE(r->CodexAppServer);
  EXPECT_EQ(r->CodexAppServerWhy, "off: there is no codex command on the PATH");
  EXPECT_EQ(r->AntigravityRoot, home);
  EXPECT_TRUE(r->AntigravityAPI);
  EXPECT_EQ(r->AntigravityAPIWhy, "on, scoped to " + home);
  EXPECT_EQ(r->TranscriptRoots,
            (Strings{home + "/.claude/projects", home + "/.codex/sessions", home + "/.gemini/antigravity-cli/brain"}));
}

// Each case loads one config.json and checks what it resolves to.
TEST(LoadTest, KeysOfTheFile) {
  struct Case {
    const char* name;
    std::string file;
    std::function<void(const Resolved&)> check;
  };
  const std::vector<Case> cases = {
      {"empty listen_addr turns the listener off", R"({"listen_addr": ""})",
       [](const Resolved& r) { EXPECT_EQ(r.ListenAddr, ""); }},
      {"null listen_addr turns the listener off", R"({"listen_addr": null})",
       [](const Resolved& r) { EXPECT_EQ(r.ListenAddr, ""); }},
      {"empty object keeps the default address", "{}",
       [](const Resolved& r) { EXPECT_EQ(r.ListenAddr, "127.0.0.1:8791"); }},
      {"JSON null is an empty file", "null", [](const Resolved& r) { EXPECT_EQ(r.ListenAddr, "127.0.0.1:8791"); }},
      {"configured roots are used as written", R"({"transcript_roots": ["/srv/t"]})",
       [](const Resolved& r) { EXPECT_EQ(r.TranscriptRoots, Strings{"/srv/t"}); }},
      {"an empty roots list gets the defaults", R"({"transcript_roots": []})",
       [](const Resolved& r) { EXPECT_EQ(r.TranscriptRoots.size(), 3u); }},
      {"brask_voice stands in for pellora_voice", R"({"brask_voice": "nova"})",
       [](const Resolved& r) { EXPECT_EQ(r.PelloraVoice, "nova"); }},
      {"pellora_voice wins over brask_voice", R"({"brask_voice": "nova", "pellora_voice": "sage"})",
       [](const Resolved& r) { EXPECT_EQ(r.PelloraVoice, "sage"); }},
      {"pairing Off with blanks", R"({"pairing": "  Off "})", [](const Resolved& r) { EXPECT_FALSE(r.PairingRequired); }},
      {"pairing none", R"({"pairing": "none"})", [](const Resolved& r) { EXPECT_FALSE(r.PairingRequired); }},
      {"an unknown pairing word requires pairing", R"({"pairing": "sometimes"})",
       [](const Resolved& r) { EXPECT_TRUE(r.PairingRequired); }},
      {"blank route_model", R"({"route_model": "   "})", [](const Resolved& r) { EXPECT_EQ(r.RouteModel, "sonnet"); }},
      {"route_model keeps its blanks", R"({"route_model": " opus "})",
       [](const Resolved& r) { EXPECT_EQ(r.RouteModel, " opus "); }},
      {"negative counts", R"({"backlog_max_items": -3, "min_spoken_chars": -1, "backlog_max_age_hours": -1})",
       [](const Resolved& r) {
         EXPECT_EQ(r.BacklogMaxItems, 50);
         EXPECT_EQ(r.MinSpokenChars, -1);
         EXPECT_EQ(r.BacklogMaxAge, 12h);
       }},
      {"configured counts and windows",
       R"({"backlog_max_items": 7, "backlog_digest_threshold": 4, "live_window_hours": 3, "seen_window_seconds": 30})",
       [](const Resolved& r) {
         EXPECT_EQ(r.BacklogMaxItems, 7);
         EXPECT_EQ(r.BacklogDigestThreshold, 4);
         EXPECT_EQ(r.LiveWindow, 3h);
         EXPECT_EQ(r.SeenWindowSeconds, 30);
       }},
      {"fractional card seconds", R"({"card_end_seconds": 0.5, "card_merge_seconds": 1.25, "card_replace_seconds": -4})",
       [](const Resolved& r) {
         EXPECT_EQ(r.CardEndAfter, 500ms);
         EXPECT_EQ(r.CardMergeWindow, 1250ms);
         EXPECT_EQ(r.CardReplaceAfter, 7h + 30min);
       }},
      {"absurd durations saturate instead of overflowing",
       R"({"live_window_hours": 2000000000, "card_end_seconds": 1e300})",
       [](const Resolved& r) {
         EXPECT_EQ(r.LiveWindow, base::Duration::max());
         EXPECT_EQ(r.CardEndAfter, base::Duration::max());
       }},
      {"a hub gives the host a name", R"({"hub": "hub.local:8791"})",
       [](const Resolved& r) { EXPECT_EQ(r.HostName, DefaultHostName()); }},
      {"a configured host name stays", R"({"hub": "h", "host_name": "attic"})",
       [](const Resolved& r) { EXPECT_EQ(r.HostName, "attic"); }},
      {"flags that are off", R"({"local_tts_warm": false, "briefing_scenes": false})",
       [](const Resolved& r) {
         EXPECT_FALSE(r.WarmSpeech);
         EXPECT_FALSE(r.BriefingScenesEnabled);
       }},
      {"answer style and conversation mode", R"({"answer_style": {"enabled": false, "projects": {"app": true}, "path": "~/s.md"}, "conversation_mode": false})",
       [](const Resolved& r) {
         AnswerStyle want;
         want.Enabled = false;
         want.Projects = {{"app", true}};
         want.Path = "~/s.md";
         EXPECT_EQ(r.LoadedAnswerStyle(), want);
         EXPECT_EQ(r.LoadedConversationMode(), false);
       }},
      {"unknown members are ignored", R"({"no_such_key": [1, {"x": 2}], "engine": "say"})",
       [](const Resolved& r) { EXPECT_EQ(r.Engine, "say"); }},
      {"nested objects", R"({"new_sessions": {"command": ["c", "--x"], "session": "work"}, "identities": {"app": {"name": "Ada", "colour": "#ff0000"}}, "learn": {"repo": "o/n"}, "attention": {"batch_seconds": 5}})",
       [](const Resolved& r) {
         EXPECT_EQ(r.NewSessions.Command, (Strings{"c", "--x"}));
         EXPECT_EQ(r.NewSessions.Session, "work");
         EXPECT_EQ(r.Identities.at("app").Name, "Ada");
         EXPECT_EQ(r.Identities.at("app").Colour, "#ff0000");
         EXPECT_EQ(r.Learn.Repo, "o/n");
         EXPECT_EQ(r.Attention.BatchSeconds, 5);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    c.check(LoadWith(sandbox, c.file));
  }
}

TEST(LoadTest, FfmpegPathExpandsHome) {
  Sandbox sandbox;
  Resolved r = LoadWith(sandbox, R"({"ffmpeg_path": "~/bin/ffmpeg"})");
  EXPECT_EQ(r.FFmpegPath, sandbox.home() + "/bin/ffmpeg");
}

TEST(LoadTest, BrokenFileIsAnErrorNamingIt) {
  const std::vector<std::string> files = {
      "[]", "\"a bare string\"", "{\"min_spoken_chars\": \"twelve\"}", "{\"shapes\": 1}", "{broken", "", "{} {}",
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    Sandbox sandbox;
    const std::string path = sandbox.state() + "/config.json";
    Sandbox::Write(path, file);
    auto r = Load();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::HasPrefix(r.error().Message(), "parsing " + path + ": ")) << r.error().Message();
  }
}

TEST(LoadTest, WrongTypeNamesTheMember) {
  Sandbox sandbox;
  Sandbox::Write(sandbox.state() + "/config.json", R"({"backlog_max_items": "many"})");
  auto r = Load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "parsing " + sandbox.state() +
                                     "/config.json: json: cannot unmarshal string into Go struct field "
                                     "Config.backlog_max_items of type int");
}

TEST(LoadTest, UnreadableFileAndUncreatableDirectory) {
  {
    Sandbox sandbox;
    std::filesystem::create_directories(sandbox.state() + "/config.json");
    auto r = Load();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "reading " + sandbox.state() + "/config.json: read " + sandbox.state() + "/config.json: is a directory");
  }
  {
    Sandbox sandbox;
    Sandbox::Write(sandbox.root() + "/file", "x");
    sandbox.Setenv("PELLORA_HOME", sandbox.root() + "/file/state");
    auto r = Load();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::HasPrefix(r.error().Message(), "creating " + sandbox.root() + "/file/state: "))
        << r.error().Message();
  }
  {
    Sandbox sandbox;
    sandbox.Setenv("HOME", std::nullopt);
    auto r = Load();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "locating home directory: $HOME is not defined");
  }
}

TEST(LoadTest, ConfigMemberWinsOverEnvironment) {
  Sandbox sandbox;
  sandbox.Setenv("CLOUDFLARE_ACCOUNT_ID", "from-env");
  sandbox.Setenv("CLOUDFLARE_EMAIL", "env@example.com");
  sandbox.Setenv("PELLORA_APNS_KEY_ID", "ENVKEY");
  sandbox.Setenv("PELLORA_APNS_TEAM_ID", "ENVTEAM");
  sandbox.Setenv("CODEX_HOME", sandbox.root() + "/env-codex");
  Resolved r = LoadWith(sandbox, R"({"cloudflare_account_id": "from-file", "cloudflare_email": "file@example.com",
      "apns_key_id": "FILEKEY", "apns_team_id": "FILETEAM", "codex": {"home": "/srv/codex"}})");
  EXPECT_EQ(r.CloudflareAccountID, "from-file");
  EXPECT_EQ(r.CloudflareEmail, "file@example.com");
  EXPECT_EQ(r.APNSKeyID, "FILEKEY");
  EXPECT_EQ(r.APNSTeamID, "FILETEAM");
  EXPECT_EQ(r.CodexHome, "/srv/codex");

  Resolved from_env = LoadWith(sandbox, "{}");
  EXPECT_EQ(from_env.CloudflareAccountID, "from-env");
  EXPECT_EQ(from_env.APNSKeyID, "ENVKEY");
  EXPECT_EQ(from_env.CodexHome, sandbox.root() + "/env-codex");
}

// A configured key file wins over the default key file in the state
// directory, which wins over the variables in their order.
TEST(LoadTest, SecretPrecedence) {
  struct Case {
    const char* name;
    std::string configured;     // content of the configured key file; "-" for none configured
    std::string default_file;   // content of the default key file; "-" for none
    std::string first_var;      // "-" for unset
    std::string second_var;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"configured file wins", " file-key\n", "default-key", "env-key", "-", "file-key"},
      {"default file over variables", "-", "default-key\n", "env-key", "-", "default-key"},
      {"blank default file gives the variable", "-", " \n\t", "env-key", "-", "env-key"},
      {"unreadable configured file falls back", "missing", "default-key", "env-key", "-", "default-key"},
      {"blank first variable gives the second", "-", "-", "  ", "second-key", "second-key"},
      {"variables are trimmed", "-", "-", " env-key ", "-", "env-key"},
      {"nothing anywhere", "-", "-", "-", "-", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    std::string file = "{}";
    if (c.configured == "missing") {
      file = R"({"gemini_key_file": "~/keys/none.key"})";
    } else if (c.configured != "-") {
      Sandbox::Write(sandbox.home() + "/keys/gemini.key", c.configured);
      file = R"({"gemini_key_file": "~/keys/gemini.key"})";
    }
    if (c.default_file != "-") Sandbox::Write(sandbox.state() + "/gemini.key", c.default_file);
    if (c.first_var != "-") sandbox.Setenv("GEMINI_API_KEY", c.first_var);
    if (c.second_var != "-") sandbox.Setenv("GOOGLE_API_KEY", c.second_var);
    EXPECT_EQ(LoadWith(sandbox, file).GeminiKey, c.want);
  }
}

TEST(LoadTest, EachServiceHasItsOwnKey) {
  Sandbox sandbox;
  Sandbox::Write(sandbox.state() + "/elevenlabs.key", "   \n");
  sandbox.Setenv("ELEVENLABS_API_KEY", "el-env");
  Sandbox::Write(sandbox.state() + "/openai.key", "oa-file\n");
  Sandbox::Write(sandbox.root() + "/local.key", "local-file");
  Resolved r = LoadWith(sandbox, "{\"local_tts_key_file\": \"" + sandbox.root() + "/local.key\"}");
  EXPECT_EQ(r.ElevenLabsKey, "el-env");
  EXPECT_EQ(r.OpenAIKey, "oa-file");
  EXPECT_EQ(r.LocalTTSKey, "local-file");
  EXPECT_EQ(r.GeminiKey, "");
}

// The link credential is used only when this account alone can read it
// and it is long enough; otherwise a sentence says why, without it.
TEST(LoadTest, TheLinkCredentialMustBePrivateAndLongEnough) {
  const std::string good = "0123456789abcdef";
  struct Case {
    std::string content;  // "-": no file
    std::filesystem::perms mode;
    std::string want, problem;
  } cases[] = {
      {good + "\n", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, good, ""},
      {"-", std::filesystem::perms::none, "", "no link credential is set (put one in <key> on the hub and on each satellite)"},
      {" \n", std::filesystem::perms::owner_read, "", "no link credential is set (put one in <key> on the hub and on each satellite)"},
      {good, std::filesystem::perms::owner_read | std::filesystem::perms::group_read, "",
       "<key> can be read by other accounts of this machine (mode 0440), so it is not used; make it yours alone "
       "with: chmod 600 <key>"},
      {good, std::filesystem::perms::owner_read | std::filesystem::perms::others_read, "",
       "<key> can be read by other accounts of this machine (mode 0404), so it is not used; make it yours alone "
       "with: chmod 600 <key>"},
      {"0123456789abcde", std::filesystem::perms::owner_read, "",
       "the credential in <key> is 15 characters long, too short to be safe; put one of at least 16 random "
       "characters there, on the hub and on each satellite"},
  };
  for (const auto& c : cases) {
    Sandbox sandbox;
    const std::string key = sandbox.state() + "/link.key";
    if (c.content != "-") {
      Sandbox::Write(key, c.content);
      std::filesystem::permissions(key, c.mode);
    }
    Resolved r = LoadWith(sandbox, "{}");
    EXPECT_EQ(r.LinkKey, c.want) << c.content;
    EXPECT_EQ(r.LinkKeyProblem, base::ReplaceAll(c.problem, "<key>", key)) << c.content;
  }
}

TEST(LoadTest, ServiceAddresses) {
  Sandbox sandbox;
  sandbox.Setenv("PELLORA_OPENAI_BASE_URL", " http://127.0.0.1:1/v1 ");
  sandbox.Setenv("PELLORA_GEMINI_BASE_URL", "http://127.0.0.1:2");
  sandbox.Setenv("BRASK_ELEVENLABS_BASE_URL", "http://127.0.0.1:3");
  sandbox.Setenv("PELLORA_WORKERS_AI_BASE_URL", "http://127.0.0.1:4");
  sandbox.Setenv("PELLORA_APNS_BASE_URL", "   ");
  sandbox.Setenv("BRASK_APNS_BASE_URL", "http://ignored");
  sandbox.Setenv("PELLORA_APNS_DEVELOPMENT_URL", "http://127.0.0.1:5");
  sandbox.Setenv("PELLORA_APNS_PRODUCTION_URL", "http://127.0.0.1:6");
  Resolved r = LoadWith(sandbox, "{}");
  EXPECT_EQ(r.OpenAIBaseURL, "http://127.0.0.1:1/v1");
  EXPECT_EQ(r.GeminiBaseURL, "http://127.0.0.1:2");
  EXPECT_EQ(r.ElevenLabsBaseURL, "http://127.0.0.1:3");
  EXPECT_EQ(r.WorkersAIBaseURL, "http://127.0.0.1:4");
  // A first variable of blanks wins over the former name, then trims away.
  EXPECT_EQ(r.APNSBaseURL, "");
  EXPECT_EQ(r.APNSDevelopmentURL, "http://127.0.0.1:5");
  EXPECT_EQ(r.APNSProductionURL, "http://127.0.0.1:6");
}

TEST(LoadTest, Cloudflare) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::pair<std::string, std::string>> env;
    bool shapes;
    bool fallback;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"token and account", "{}", {{"CLOUDFLARE_ACCOUNT_ID", "acct"}, {"CLOUDFLARE_API_TOKEN", "tok"}}, true, true, ""},
      {"no account", "{}", {{"CLOUDFLARE_API_TOKEN", "tok"}}, false, false,
       "no Cloudflare account id (cloudflare_account_id or CLOUDFLARE_ACCOUNT_ID)"},
      {"no credential", "{}", {{"CLOUDFLARE_ACCOUNT_ID", "acct"}}, false, false,
       "no Cloudflare credential (cloudflare_api_token_file or CLOUDFLARE_API_TOKEN)"},
      {"global key without email", "{}", {{"CLOUDFLARE_ACCOUNT_ID", "acct"}, {"CLOUDFLARE_API_KEY", "gk"}}, false,
       false, "a Cloudflare global key needs an email too (cloudflare_email or CLOUDFLARE_EMAIL)"},
      {"global key with email", R"({"cloudflare_email": "me@example.com"})",
       {{"CLOUDFLARE_ACCOUNT_ID", "acct"}, {"CLOUDFLARE_API_KEY", "gk"}}, true, true, ""},
      {"shapes off in config", R"({"shapes": false})",
       {{"CLOUDFLARE_ACCOUNT_ID", "acct"}, {"CLOUDFLARE_API_TOKEN", "tok"}}, false, true, "turned off in config"},
      {"speech fallback off in config", R"({"speech_fallback": false})",
       {{"CLOUDFLARE_ACCOUNT_ID", "acct"}, {"CLOUDFLARE_API_TOKEN", "tok"}}, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    for (const auto& [name, value] : c.env) sandbox.Setenv(name, value);
    Resolved r = LoadWith(sandbox, c.file);
    EXPECT_EQ(r.ShapesEnabled, c.shapes);
    EXPECT_EQ(r.SpeechFallbackEnabled, c.fallback);
    EXPECT_EQ(r.ShapesUnavailableReason(), c.reason);
  }
}

TEST(LoadTest, CloudflareKeyFileIsNotReadWithAToken) {
  Sandbox sandbox;
  sandbox.Setenv("CLOUDFLARE_API_TOKEN", "tok");
  Sandbox::Write(sandbox.root() + "/cf.key", "global");
  Sandbox::Write(sandbox.root() + "/cf.token", "  file-token\n");
  Resolved r = LoadWith(sandbox, "{\"cloudflare_api_key_file\": \"" + sandbox.root() + "/cf.key\"}");
  EXPECT_EQ(r.CloudflareToken, "tok");
  EXPECT_EQ(r.CloudflareKey, "");

  r = LoadWith(sandbox, "{\"cloudflare_api_token_file\": \"" + sandbox.root() + "/cf.token\"}");
  EXPECT_EQ(r.CloudflareToken, "file-token");
}

TEST(LoadTest, Codex) {
  struct Case {
    const char* name;
    bool installed;
    bool own_home;  // PELLORA_HOME elsewhere than ~/.pellora
    std::string file;
    bool want;
    std::string why;  // "{path}" and "{state}" stand for CodexPath and the state directory
  };
  const std::vector<Case> cases = {
      {"off in the config", true, false, R"({"codex": {"app_server": false}})", false, "off in the config"},
      {"on in the config", true, false, R"({"codex": {"app_server": true}})", true, "on in the config"},
      {"on without a codex command", false, false, R"({"codex": {"app_server": true}})", true,
       "on in the config; there is no codex command, so Pellora follows a server it cannot start"},
      {"absent without codex", false, false, "{}", false, "off: there is no codex command on the PATH"},
      {"absent on the default home", true, false, "{}", true, "on: codex is at {path}"},
      {"absent on another home", true, true, "{}", false,
       "off: this daemon's home {state} is not the default, and its config does not set codex.app_server, so it "
       "leaves the machine's Codex server alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    std::string codex;
    if (c.installed) codex = sandbox.Program("codex");
    std::string state = sandbox.state();
    if (c.own_home) {
      state = sandbox.root() + "/own-home";
      sandbox.Setenv("PELLORA_HOME", state);
    }
    Sandbox::Write(state + "/config.json", c.file);
    auto r = Load();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->CodexPath, codex);
    EXPECT_EQ(r->CodexAppServer, c.want);
    std::string why = base::ReplaceAll(c.why, "{path}", codex);
    why = base::ReplaceAll(why, "{state}", state);
    EXPECT_EQ(r->CodexAppServerWhy, why);
  }
}

TEST(LoadTest, CodexPathAndHomeFromConfig) {
  Sandbox sandbox;
  Sandbox::Write(sandbox.home() + "/tools/my-codex", "#!/bin/sh\n");
  ::chmod((sandbox.home() + "/tools/my-codex").c_str(), 0755);
  Resolved r = LoadWith(sandbox, R"({"codex": {"path": " ~/tools/my-codex ", "home": " ~/cx "}})");
  EXPECT_EQ(r.CodexPath, sandbox.home() + "/tools/my-codex");
  EXPECT_EQ(r.CodexHome, sandbox.home() + "/cx");
  EXPECT_EQ(r.TranscriptRoots[1], sandbox.home() + "/cx/sessions");
}

TEST(LoadTest, OwnHomeScopesAntigravity) {
  Sandbox sandbox;
  const std::string state = sandbox.root() + "/own";
  sandbox.Setenv("PELLORA_HOME", state);
  Sandbox::Write(state + "/config.json", R"({"antigravity": {"root": "~/work"}})");
  auto r = Load();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->AntigravityRoot, sandbox.home() + "/work");
  EXPECT_TRUE(r->AntigravityAPI);
  EXPECT_EQ(r->AntigravityAPIWhy, "on, scoped to " + sandbox.home() +
                                      "/work: this daemon's home is not the default, so it follows only agy "
                                      "processes under its own root");

  Sandbox::Write(state + "/config.json", R"({"antigravity": {"api": false}})");
  r = Load();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->AntigravityAPI);
  EXPECT_EQ(r->AntigravityAPIWhy, "off in the config");
}

TEST(LoadTest, Push) {
  Sandbox sandbox;
  // Blanks in the first variable hide the former name's; with no built-in
  // identifiers in this build, push stays off.
  sandbox.Setenv("PELLORA_APNS_KEY_ID", "  ");
  sandbox.Setenv("BRASK_APNS_KEY_ID", "OLDKEY");
  sandbox.Setenv("BRASK_APNS_TEAM_ID", "OLDTEAM");
  Sandbox::Write(sandbox.home() + "/.config/pellora/apns.p8", "-----BEGIN PRIVATE KEY-----\n");
  Resolved r = LoadWith(sandbox, "{}");
  EXPECT_EQ(r.APNSKeyFile, sandbox.home() + "/.config/pellora/apns.p8");
  EXPECT_EQ(r.APNSKeyID, "");
  EXPECT_EQ(r.APNSTeamID, "OLDTEAM");
  EXPECT_FALSE(r.PushEnabled);

  r = LoadWith(sandbox, R"({"apns_key_file": "~/k.p8", "apns_key_id": "K", "apns_topic": "t", "apns_environment": "production"})");
  EXPECT_EQ(r.APNSKeyFile, sandbox.home() + "/k.p8");
  EXPECT_EQ(r.Config::APNSKeyFile, "~/k.p8");
  EXPECT_EQ(r.APNSTopic, "t");
  EXPECT_EQ(r.APNSEnvironment, "production");
  EXPECT_TRUE(r.PushEnabled);
}

TEST(HostNameTest, Rule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Kitchen iMac (2).local", "kitchen-imac--2"},
      {"...", "satellite"},
      {"$%^&", "satellite"},
      {"", "satellite"},
      {"-edge-", "edge"},
      {"Zoë's Mac", "zo--s-mac"},
      {"a234567890123456789012345678901-3456", "a234567890123456789012345678901-"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HostNameFrom(in), want) << in;
  EXPECT_FALSE(DefaultHostName().empty());
}

TEST(VoicesTest, Defaults) {
  EXPECT_EQ(DefaultOpenAIVoices("gpt-4o-mini-tts").size(), 13u);
  EXPECT_EQ(DefaultOpenAIVoices("TTS-1-HD").size(), 9u);
  EXPECT_EQ(DefaultOpenAIVoices("tts-1").front(), "alloy");
  EXPECT_EQ(DefaultGeminiVoices().size(), 30u);
  EXPECT_EQ(DefaultGeminiVoices().back(), "Zubenelgenubi");
}

TEST(ConfigJSONTest, EncodingLeavesOutEmptyMembersAndZeroObjects) {
  Config c;
  c.Engine = "openai";
  c.Shapes = false;
  c.NewSessions.Command = {"claude"};
  c.Learn.Label = "x";
  auto text = json::Encode(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"shapes":false,"engine":"openai","new_sessions":{"command":["claude"]},"learn":{"label":"x"}})");

  auto back = json::Decode<Config>(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Shapes, false);
  EXPECT_EQ(back->NewSessions, c.NewSessions);
  EXPECT_EQ(*json::Encode(Config{}), "{}");
}

TEST(ResolvedTest, CopiesAreIndependent) {
  Sandbox sandbox;
  Resolved r = LoadWith(sandbox, "{}");
  Resolved copy = r;
  ASSERT_TRUE(copy.SetConversationMode(true).has_value());
  EXPECT_EQ(copy.LoadedConversationMode(), true);
  EXPECT_EQ(r.LoadedConversationMode(), std::nullopt);
}

}  // namespace
}  // namespace pellora::config
