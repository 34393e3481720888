// The persona's voice, the sessions' display names and their identities,
// on a daemon of its own sandbox with live sessions faked by process id.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "net/server.h"
#include "daemon/speech/speech.h"
#include "daemon/speech/speech_testing.h"
#include "identity/identity.h"
#include "registry/registry.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;
using testing::Not;

class PersonaTest : public speechtest::SandboxDaemon {
 protected:
  // Records a session; a pid above 0 makes it live.
  registry::Session Add(const std::string& id, const std::string& project, std::int64_t pid = 1,
                        const std::string& harness = "claude", int firstSeen = 0,
                        const std::function<void(registry::Session&)>& more = {}) {
    return d->reg->Update(id, [&](registry::Session& s) {
      s.Project = project;
      s.ClaudePID = pid;
      s.Harness = harness;
      s.FirstSeen = base::Time::Unix(1'700'000'000 + firstSeen, 0);
      s.LastSeen = s.FirstSeen;
      if (more) more(s);
    });
  }
  std::string nameOf(const std::string& id) { return d->reg->Get(id)->Identity.name; }
  std::string voiceFile() const { return sandbox.state() + "/pellora-voice.json"; }
};

TEST_F(PersonaTest, ConfiguredVoiceIsUsedAndRememberedEvenWhenPinned) {
  Start(R"({"pellora_voice": " Nova ", "identities": {"harbour": {"voice": "Nova"}}})");
  EXPECT_EQ(d->settlePelloraVoice({"Alba", "Nova"}), "Nova");
  EXPECT_EQ(base::ReadFile(voiceFile()).value_or(""), R"({"voice":"Nova"})");
  struct stat st {};
  ASSERT_EQ(::stat(voiceFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(logged(), HasSubstr("pellora voice: \"Nova\" is configured for Pellora and also pinned to harbour; "
                                  "Pellora keeps it, so harbour speaks in a voice of its own"));
  EXPECT_EQ(d->settlePelloraVoice({}), "");
}

TEST_F(PersonaTest, MissingConfiguredVoiceFallsBackToTheRememberedOne) {
  Start(R"({"pellora_voice": "Gone"})");
  config::testing::Sandbox::Write(voiceFile(), R"({"voice":"Alba"})");
  EXPECT_EQ(d->settlePelloraVoice({"Alba", "Nova"}), "Alba");
  EXPECT_THAT(logged(), HasSubstr("pellora voice: \"Gone\" is configured but this engine does not offer it"));
}

TEST_F(PersonaTest, FreshChoiceAvoidsProjectsPinsAndBusyVoices) {
  Start(R"({"identities": {"web": {"voice": "Cora"}}})");
  // A voice named Pellora wins outright.
  EXPECT_EQ(d->settlePelloraVoice({"Alba", "pel-lora"}), "pel-lora");
  EXPECT_EQ(base::ReadFile(voiceFile()).value_or(""), R"({"voice":"pel-lora"})");
  std::filesystem::remove(voiceFile());

  Add("a1", "Atlas", 1, "claude", 0, [](auto& s) { s.Identity.voice = "Bea"; });
  Add("a2", "other", 0, "claude", 0, [](auto& s) { s.Identity.voice = "Dora"; });
  // atlas is named like a project, Cora pinned, Bea used live, Dora used by
  // a record only: Eve is free of all.
  EXPECT_EQ(d->choosePelloraVoice({"atlas", "Bea", "Cora", "Dora", "Eve"}), "Eve");
  EXPECT_EQ(d->choosePelloraVoice({"atlas", "Bea", "Cora", "Dora"}), "Dora");
  EXPECT_EQ(d->choosePelloraVoice({"atlas", "Cora"}), "Cora") << "every voice is a candidate when none is left";
  EXPECT_EQ(d->choosePelloraVoice({"Zed", "Bea", "Ann"}), "Ann");
}

TEST_F(PersonaTest, RememberedVoiceSurvivesAnEngineThatLacksIt) {
  Start();
  config::testing::Sandbox::Write(voiceFile(), R"({"voice":"Alba"})");
  EXPECT_EQ(d->settlePelloraVoice({"Nova", "Zed"}), "Nova");
  EXPECT_THAT(logged(), HasSubstr("pellora voice: remembered \"Alba\" is not offered by this engine; using \"Nova\" "
                                  "until it is"));
  EXPECT_EQ(base::ReadFile(voiceFile()).value_or(""), R"({"voice":"Alba"})");
  EXPECT_EQ(d->settlePelloraVoice({"Nova", "Alba"}), "Alba");

  // A file that is not the record counts as nothing remembered.
  config::testing::Sandbox::Write(voiceFile(), "not json");
  EXPECT_EQ(d->settlePelloraVoice({"Nova"}), "Nova");
  EXPECT_EQ(base::ReadFile(voiceFile()).value_or(""), R"({"voice":"Nova"})");
  EXPECT_THAT(logged(), HasSubstr("pellora voice: settled on \"Nova\""));
}

// Two settles writing at once (start-up beside a voice-list reload) each
// replace the file whole: no write fails on the other's temporary file and
// what is left is one of the two records.
TEST_F(PersonaTest, RememberingTheVoiceFromTwoTasksAtOnceLeavesAWholeRecord) {
  Start();
  std::thread other([&] {
    for (int i = 0; i < 300; ++i) d->rememberPelloraVoice("Alba");
  });
  for (int i = 0; i < 300; ++i) d->rememberPelloraVoice("Nova");
  other.join();
  EXPECT_THAT(logged(), Not(HasSubstr("pellora voice: remembering it failed")));
  EXPECT_THAT(base::ReadFile(voiceFile()).value_or(""),
              testing::AnyOf(R"({"voice":"Alba"})", R"({"voice":"Nova"})"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(sandbox.state())) {
    if (e.path().filename().string().find("pellora-voice") != std::string::npos) left.push_back(e.path().filename());
  }
  EXPECT_THAT(left, testing::ElementsAre("pellora-voice.json")) << "no temporary file stays";
}

TEST_F(PersonaTest, PersonaIdentityBeforeVoicesLoad) {
  Start();
  auto id = d->pelloraIdentity();
  EXPECT_EQ(id.name, "Pellora");
  EXPECT_EQ(id.voice, "");
  EXPECT_EQ(id.colour, "#ffffff");
}

TEST_F(PersonaTest, NamesAreNumberedPerNameAndPerProductWhenMixed) {
  Start();
  Add("aaaaaaaa-1", "atlas", 1, "claude", 1);
  Add("bbbbbbbb-2", "atlas", 2, "claude", 2);
  EXPECT_TRUE(d->refreshNames());
  EXPECT_EQ(nameOf("aaaaaaaa-1"), "atlas 1");
  EXPECT_EQ(nameOf("bbbbbbbb-2"), "atlas 2");
  EXPECT_THAT(logged(), HasSubstr("names: aaaaaaaa is now called \"atlas 1\""));
  EXPECT_FALSE(d->refreshNames()) << "nothing changed";

  Add("cccccccc-3", "atlas", 3, "codex", 3);
  d->refreshNames();
  EXPECT_EQ(nameOf("aaaaaaaa-1"), "atlas Claude 1");
  EXPECT_EQ(nameOf("bbbbbbbb-2"), "atlas Claude 2");
  EXPECT_EQ(nameOf("cccccccc-3"), "atlas Codex");

  // A nested session is neither named nor counted; an unknown project is
  // named by its id.
  Add("dddddddd-4", "atlas", 4, "claude", 4, [](auto& s) { s.Nested = true; s.TranscriptPath = "/nonexistent"; });
  Add("eeeeeeee-5", "unknown", 5, "claude", 5);
  d->refreshNames();
  EXPECT_EQ(nameOf("dddddddd-4"), "");
  EXPECT_EQ(nameOf("eeeeeeee-5"), "eeeeeeee");
}

TEST_F(PersonaTest, OrdinalsStayForASessionsLife) {
  Start(R"({"identities": {"atlas": {"name": "Orion"}}})");
  Add("s1", "atlas", 1, "claude", 1);
  Add("s2", "atlas", 2, "claude", 2);
  d->refreshNames();
  EXPECT_EQ(nameOf("s1"), "Orion 1");
  // s1 ends: s2 is the only one and drops its number but keeps it stored.
  Add("s1", "atlas", 0);
  d->refreshNames();
  EXPECT_EQ(nameOf("s2"), "Orion");
  EXPECT_EQ(d->reg->Get("s2")->Ordinal, 2);
  // A newcomer takes the smallest free number; s2 gets its own back.
  Add("s3", "atlas", 3, "claude", 3);
  d->refreshNames();
  EXPECT_EQ(nameOf("s2"), "Orion 2");
  EXPECT_EQ(nameOf("s3"), "Orion 1");
}

TEST_F(PersonaTest, RenameRefusalsInOrder) {
  Start();
  Add("s1", "atlas", 1, "claude", 1);
  Add("s2", "atlas", 2, "claude", 2);
  d->refreshNames();
  struct Case {
    std::string id, name, want, error;
  } cases[] = {
      {"s1", std::string(41, 'x'), "", "a name can be at most 40 characters"},
      {"nope", std::string(41, 'x'), "", "a name can be at most 40 characters"},
      {"nope", "fine", "", "that session is not known"},
      {"s1", "ATLAS 2", "", "\"atlas 2\" is already the name of another session"},
      {"s1", "pellora", "", "\"pellora\" is Pellora's own name"},
      {"s1", "atlas 1", "atlas 1", ""},
      {"s1", std::string(40, 'y'), std::string(40, 'y'), ""},
      {"s1", "  my \t  own\x07 name\xc2\x9b ", "my own name", ""},
      {"s1", "", "atlas 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = d->renameSession(c.id, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_EQ(d->reg->Get("s1")->CustomName, "");
}

TEST_F(PersonaTest, IdentityTakesTheSameNamedVoiceAndKeepsItsOwn) {
  Start();
  d->voices->set({"Alba", "Har-bour", "Nova", "harbour2"}, "Pellora");
  registry::Session s = Add("h1", "harbour", 1);
  s.Identity.voice = "Nova";
  auto id = d->ensureIdentity(s, "harbour");
  EXPECT_EQ(id.voice, "Har-bour");
  EXPECT_EQ(id.name, "harbour");
  EXPECT_THAT(id.colour, testing::MatchesRegex("#[0-9a-f]{6}"));
  EXPECT_THAT(logged(), HasSubstr("identity: harbour takes the voice of the same name, replacing \"Nova\""));

  // A stored voice the pool offers stays, even when shared; one the pool
  // lacks or that is now the persona's is reassigned.
  registry::Session w = Add("w1", "web", 2, "claude", 0, [](auto& r) { r.Identity.voice = "Nova"; });
  EXPECT_EQ(d->ensureIdentity(w, "web").voice, "Nova");
  w.Identity.voice = "Pellora";
  EXPECT_NE(d->ensureIdentity(w, "web").voice, "Pellora");
  EXPECT_THAT(logged(), HasSubstr("identity: web had voice \"Pellora\", which is now Pellora's own, reassigning"));
  w.Identity.voice = "Gone";
  EXPECT_THAT(d->ensureIdentity(w, "web").voice, testing::AnyOf("Alba", "Har-bour", "Nova", "harbour2"));
  EXPECT_THAT(logged(), HasSubstr("identity: web had voice \"Gone\" which this engine does not offer, reassigning"));

  // One voice per project without a scope; the record is not written.
  registry::Session a = Add("a1", "api", 3), b = Add("a2", "api", 4);
  EXPECT_EQ(d->ensureIdentity(a, "api").voice, d->ensureIdentity(b, "api").voice);
  EXPECT_EQ(d->reg->Get("a1")->Identity.voice, "");
}

TEST_F(PersonaTest, UnknownProjectsAreNamedByIdButColouredByProject) {
  Start();
  auto x = d->ensureIdentity(Add("12345678abc", "unknown", 1), "unknown");
  auto y = d->ensureIdentity(Add("87654321abc", "unknown", 2), "unknown");
  auto z = d->ensureIdentity(Add("abcdefgh", "", 3), "");
  EXPECT_EQ(x.name, "12345678");
  EXPECT_EQ(y.name, "87654321");
  EXPECT_EQ(z.name, "abcdefgh");
  EXPECT_EQ(x.colour, y.colour);
  EXPECT_NE(x.colour, z.colour);
  EXPECT_EQ(x.voice, "") << "an empty pool gives no voice";
}

TEST_F(PersonaTest, SessionScopeSpreadsAndInherits) {
  Start(R"({"identity_scope": "session"})");
  d->voices->set({"A", "B", "C"}, "P");
  Add("l1", "one", 1, "claude", 0, [](auto& s) { s.Identity.voice = "A"; });
  Add("l2", "two", 2, "claude", 0, [](auto& s) { s.Identity.voice = "B"; });
  EXPECT_EQ(d->ensureIdentity(Add("n1", "three", 3), "three").voice, "C");
  Add("l3", "four", 4, "claude", 0, [](auto& s) { s.Identity.voice = "C"; });
  std::string start = std::vector<std::string>{"A", "B", "C"}[identity::bucket("three:n2", "voice") % 3];
  EXPECT_EQ(d->ensureIdentity(Add("n2", "three", 5), "three").voice, start);

  // An ended session of the project hands its voice on unless one holds it.
  Add("l3", "four", 0);
  Add("old", "five", 0, "claude", 0, [](auto& s) { s.Identity.voice = "C"; });
  EXPECT_EQ(d->ensureIdentity(Add("n3", "five", 6), "five").voice, "C");
  EXPECT_THAT(logged(), HasSubstr("identity: five keeps voice \"C\" from an earlier session in the same project"));
}

TEST_F(PersonaTest, OverridesAndTheOneWarningPerKey) {
  Start(R"({"identities": {"web": {"voice": "P", "name": "Site"}, "api": {"colour": "red"},
              "harbour": {"voice": "A"}}})");
  d->voices->set({"A", "B"}, "P");
  registry::Session w = Add("w1", "web", 1);
  auto id = d->ensureIdentity(w, "web");
  EXPECT_EQ(id.name, "Site");
  EXPECT_THAT(id.voice, testing::AnyOf("A", "B"));
  (void)d->ensureIdentity(w, "web");
  std::string line = "identity: the configured voice for web is \"P\", which is Pellora's own; keeping";
  std::string log = logged();
  EXPECT_EQ(log.find(line), log.rfind(line)) << "warned once";
  EXPECT_NE(log.find(line), std::string::npos);

  registry::Session a = Add("a1", "api", 2);
  auto plain = d->ensureIdentity(a, "web2");
  auto coloured = d->ensureIdentity(a, "api");
  EXPECT_EQ(coloured.colour, "red");
  EXPECT_EQ(coloured.name, "api");
  EXPECT_NE(plain.colour, "red");

  // A configured voice beside a voice named like the project: the
  // configured one stays, and the same-name line is told once, not at
  // every settling.
  d->voices->set({"A", "Harbour"}, "P");
  registry::Session h = Add("h1", "harbour", 3, "claude", 0, [](auto& r) { r.Identity.voice = "A"; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d->ensureIdentity(h, "harbour").voice, "A");
  line = "identity: harbour takes the voice of the same name, replacing \"A\"";
  log = logged();
  EXPECT_NE(log.find(line), std::string::npos);
  EXPECT_EQ(log.find(line), log.rfind(line)) << "told once";

  // A user's name wins and leaves the record alone.
  d->reg->Update("a1", [](auto& r) { r.CustomName = "mine"; });
  EXPECT_EQ(d->ensureIdentity(*d->reg->Get("a1"), "api").name, "mine");
}

// The answer style is a paired app's: an unpaired one is refused it, while
// what an unpaired app may always do stays allowed.
TEST_F(PersonaTest, UnpairedAppsAreRefusedTheStyle) {
  Start(R"({"listen_addr": ""})");
  ASSERT_TRUE(d->pairingRequired());
  net::ServerRequest r;
  r.remote_addr = "127.0.0.1:50312";
  hubClient client(nullptr);
  (void)d->identifyClient(client, r);
  for (const char* type : {"style_get", "style_set", "style_reset", "style_project", "rename_session"}) {
    EXPECT_FALSE(d->mayAct(client, type)) << type;
  }
  EXPECT_TRUE(d->mayAct(client, "presence"));
}

}  // namespace
}  // namespace pellora::daemon
