#include "voice/address.h"

#include <gtest/gtest.h>

#include <string>

#include "voice/elevenlabs.h"
#include "voice/gemini.h"
#include "voice/local_http.h"
#include "voice/openai.h"
#include "voice/voice_test_util.h"
#include "voice/workersai.h"

namespace pellora::voice {
namespace {

using testutil::StubAnswer;
using testutil::StubRequest;
using testutil::StubServer;
using testutil::bg;

TEST(AddressTest, KeysGoOnlyOverHTTPSOrToThisMachine) {
  for (const char* url : {"https://api.openai.com/v1", "HTTPS://example.com", "http://127.0.0.1:8080/speak",
                          "http://127.9.9.9", "http://localhost:5000", "http://LOCALHOST/x", "http://[::1]:9/",
                          "http://user@127.0.0.1/"}) {
    EXPECT_TRUE(MayCarryKey(url)) << url;
  }
  for (const char* url : {"http://192.168.1.20:8000/speak", "http://api.openai.com", "http://127.0.0.1.example.com/",
                          "http://127.0.0.1@evil.example/", "http://localhost.evil.example/", "ftp://127.0.0.1/",
                          "127.0.0.1:80", "", "http://127.0.0.1\\@evil.example/", "//127.0.0.1/"}) {
    EXPECT_FALSE(MayCarryKey(url)) << url;
  }
}

// Every engine, pointed at plain http on another host, sends its request
// without the key.
TEST(AddressTest, NoKeyGoesOverPlainHTTPToAnotherHost) {
  const auto outside = testutil::outsideAddress();
  if (!outside) GTEST_SKIP() << "this machine has no address but loopback";
  StubServer server([](const StubRequest&) { return StubAnswer{401, "who are you?", "text/plain"}; }, *outside);
  const std::string base = server.URL();

  OpenAI openai;
  openai.APIKey = "sk-test-abcdef123456";
  openai.BaseURL = base;
  EXPECT_FALSE(openai.Synthesize(bg(), "Hi.", ""));
  Gemini gemini;
  gemini.APIKey = "AIzaTestKey123456";
  gemini.BaseURL = base;
  EXPECT_FALSE(gemini.Synthesize(bg(), "Hi.", ""));
  ElevenLabs eleven;
  eleven.APIKey = "sk_eleven_test_key_1";
  eleven.BaseURL = base;
  EXPECT_FALSE(eleven.Synthesize(bg(), "Hi.", "v"));
  EXPECT_FALSE(eleven.Voices(bg()));
  WorkersAI token;
  token.AccountID = "acct";
  token.Token = "cf-token-123456";
  token.BaseURL = base;
  EXPECT_FALSE(token.Synthesize(bg(), "Hi.", ""));
  WorkersAI global;
  global.AccountID = "acct";
  global.Key = "cf-global-key-123456";
  global.Email = "me@example.com";
  global.BaseURL = base;
  EXPECT_FALSE(global.Synthesize(bg(), "Hi.", ""));
  auto local = NewLocalHTTP(base + "/v1/audio/speech", "", {}, Player());
  local->API = "openai";
  local->APIKey = "local-key-123456";
  EXPECT_FALSE(local->Synthesize(bg(), "Hi.", ""));
  (void)local->Voices(bg());

  const auto got = server.Requests();
  ASSERT_GE(got.size(), 7u);
  for (const StubRequest& r : got) {
    for (const char* name : {"Authorization", "x-goog-api-key", "xi-api-key", "X-Auth-Key"}) {
      EXPECT_FALSE(r.header.Has(name)) << r.path << " carried " << name;
    }
  }
  EXPECT_EQ(got[5].header.Get("X-Auth-Email"), "me@example.com");
}

// A redirect is never followed, so a key cannot be carried on to where it
// points.
TEST(AddressTest, RedirectsAreNotFollowed) {
  StubServer elsewhere([](const StubRequest&) { return StubAnswer{200, "mp3", "audio/mpeg"}; });
  StubServer server([&](const StubRequest&) {
    StubAnswer moved{307, "", "text/plain"};
    moved.header.Set("Location", elsewhere.URL("/v1/audio/speech"));
    return moved;
  });
  OpenAI engine;
  engine.APIKey = "sk-test-abcdef123456";
  engine.BaseURL = server.URL();
  auto clip = engine.Synthesize(bg(), "Hi.", "");
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error().Message(), "openai: 307 Temporary Redirect: ");
  EXPECT_TRUE(elsewhere.Requests().empty());
}

}  // namespace
}  // namespace pellora::voice
