/*
 * Checks that API keys stay off plain-HTTP connections to other machines. One test asks
 * MayCarryKey directly; the others run real engines against local servers and look at what
 * arrived. The servers stand in for a remote host, a proxy and the target of a redirect. Each
 * engine's address is set before its first request, and what a server recorded is read after the
 * calls have returned.
 */
#include "voice/address.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
                          "http://user@127.0.0.1/", "http://[0:0:0:0:0:0:0:1]:9/"}) {
    EXPECT_TRUE(MayCarryKey(url)) << url;
  }
  // Near misses: a loopback address as the start of a longer name or as user info, a scheme other
  // than http and https, no scheme at all, and spellings of local addresses that are not on the
  // list of unproxied hosts.
  for (const char* url : {"http://192.168.1.20:8000/speak", "http://api.openai.com", "http://127.0.0.1.example.com/",
                          "http://127.0.0.1@evil.example/", "http://localhost.evil.example/", "ftp://127.0.0.1/",
                          "127.0.0.1:80", "", "http://127.0.0.1\\@evil.example/", "//127.0.0.1/",
                          "http://0.0.0.0:9/", "http://[::]:9/", "http://[::ffff:127.0.0.1]:9/", "http://127.1/"}) {
    EXPECT_FALSE(MayCarryKey(url)) << url;
  }
}

// Every engine, pointed at plain http on another host, sends its request
// without the key.
TEST(AddressTest, NoKeyGoesOverPlainHTTPToAnotherHost) {
  // The server must listen on an address other than loopback, since a key for loopback would
  // rightly be sent. A machine without one skips the test.
  const auto outside = testutil::outsideAddress();
  if (!outside) GTEST_SKIP() << "this machine has no address but loopback";
  // Answering 401 makes each synthesis below fail, while the server still records the request and
  // its headers.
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
  // Sends a request of its own, because no voice list has been kept yet.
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
  // Six syntheses and one voice listing make seven; the local engine's voice listing may add more.
  // Without this check the loop below could pass on an empty list.
  ASSERT_GE(got.size(), 7u);
  for (const StubRequest& r : got) {
    for (const char* name : {"Authorization", "x-goog-api-key", "xi-api-key", "X-Auth-Key"}) {
      EXPECT_FALSE(r.header.Has(name)) << r.path << " carried " << name;
    }
  }
  // Index 5 is the WorkersAI request with key and email, after OpenAI, Gemini, two from ElevenLabs
  // and the token variant. The email is still sent; it is the key that is held back.
  EXPECT_EQ(got[5].header.Get("X-Auth-Email"), "me@example.com");
}

// A plain TCP listener on 127.0.0.1 that keeps the head of every request
// it gets and closes the connection: the proxy of the tests below.
class headListener {
 public:
  headListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is 0, so the kernel picks a free one; getsockname then writes the chosen
    // port back into `a`.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the constructor's body, when mu_ and heads_ already exist. It serves one
    // connection at a time.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown makes accept4 fail, which ends the thread.
        if (c < 0) return;
        // A client that connects and then stays silent holds up each read for at most two seconds,
        // so the destructor's join cannot hang on it.
        timeval limit{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string head;
        char buf[4096];
        // The blank line that ends the head may be split between two reads, so the whole text
        // gathered so far is searched.
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          // Closed, failed or timed out: what has arrived so far is still kept as a head.
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        ::close(c);
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
    });
  }
  // The order matters: shutdown wakes the thread from accept4, join waits until it no longer uses
  // the members, and only then is the descriptor closed. Closing it first could let its number be
  // reused while the thread still calls accept4 on it.
  ~headListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, since the thread may still be adding to the list.
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// With a proxy in the environment, a key over plain http never reaches it:
// 0.0.0.0, [::] and an IPv4 address in IPv6 form go through the proxy, so
// they get no key; this machine's loopback gets the key and never the proxy.
TEST(AddressTest, NoKeyReachesAProxy) {
  headListener proxy;
  // Set before any engine is built, so the proxy is in force whether a client reads the
  // environment when it is made or when it sends.
  testutil::ScopedEnv via("http_proxy", proxy.URL());
  testutil::ScopedEnv none("no_proxy", "");
  testutil::ScopedEnv noneEither("NO_PROXY", "");
  const std::string key = "sk-proxy-test-123456";
  for (const std::string base : {"http://0.0.0.0:9", "http://[::]:9", "http://[::ffff:127.0.0.1]:9"}) {
    OpenAI openai;
    openai.APIKey = key;
    openai.BaseURL = base;
    // Fails because the proxy closes the connection without an answer; what counts is the head it
    // kept.
    EXPECT_FALSE(openai.Synthesize(bg(), "Hi.", "")) << base;
    auto local = NewLocalHTTP(base + "/v1/audio/speech", "", {}, Player());
    local->API = "openai";
    local->APIKey = key;
    EXPECT_FALSE(local->Synthesize(bg(), "Hi.", "")) << base;
  }
  StubServer here([](const StubRequest&) { return StubAnswer{200, "mp3", "audio/mpeg"}; });
  OpenAI near;
  near.APIKey = key;
  near.BaseURL = here.URL();
  EXPECT_TRUE(near.Synthesize(bg(), "Hi.", ""));

  const auto heads = proxy.heads();
  // Three addresses times two engines make six requests.
  EXPECT_GE(heads.size(), 6u);  // the proxy is in use for the other hosts
  for (const auto& head : heads) {
    EXPECT_EQ(head.find(key), std::string::npos) << head;
    // A proxied plain-HTTP request names the full target URL in its first line, so a request for
    // the local server would show here.
    EXPECT_EQ(head.find(here.URL()), std::string::npos) << head;
  }
  // Asserted, not just expected, because the next line reads the first element.
  ASSERT_EQ(here.Requests().size(), 1u);
  EXPECT_EQ(here.Requests()[0].header.Get("Authorization"), "Bearer " + key);
}

// A redirect is never followed, so a key cannot be carried on to where it
// points.
TEST(AddressTest, RedirectsAreNotFollowed) {
  // Declared before `server`, whose handler refers to it, so it is destroyed later. It would
  // answer with audio, so following the redirect would turn the failure below into a success.
  StubServer elsewhere([](const StubRequest&) { return StubAnswer{200, "mp3", "audio/mpeg"}; });
  StubServer server([&](const StubRequest&) {
    // A 307 asks for the same method and body at the new address, so a client that followed it
    // would repeat the whole synthesis request there.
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
