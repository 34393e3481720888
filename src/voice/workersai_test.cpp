#include "voice/workersai.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/strings.h"
#include "voice/unavailable.h"
#include "voice/voice_test_util.h"

namespace pellora::voice {
namespace {

using testutil::StubAnswer;
using testutil::StubRequest;
using testutil::StubServer;
using testutil::bytes;
using Texts = std::vector<std::string>;

TEST(WorkersAITest, PostsEachPieceAndJoinsTheMP3) {
  StubServer server([](const StubRequest& r) {
    // The answer carries the size of the request body, so the joined audio shows one reply per
    // piece. The two long pieces further down have equal sizes; their order is checked through
    // got[1] and got[2].
    return StubAnswer{200, "mp3(" + std::to_string(r.body.size()) + ")", "audio/mpeg"};
  });
  WorkersAI engine;
  engine.AccountID = "acc1";
  engine.Token = "cf-token";
  // Set beside the token to show that the token wins: the first request must carry no X-Auth
  // header.
  engine.Key = "global-key";
  // The two trailing slashes must not show up in the request path.
  engine.BaseURL = server.URL("/client/v4//");

  auto blank = engine.Synthesize(base::Context::Background(), " \n ", "luna");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->Audio.empty());
  // Synthesize returns before it sets a type, so a blank clip has none.
  EXPECT_EQ(blank->Type, "");
  EXPECT_TRUE(server.Requests().empty());

  auto clip = engine.Synthesize(base::Context::Background(), "  Build passed.  ", "luna");
  ASSERT_TRUE(clip) << clip.error().Message();
  EXPECT_EQ(clip->Type, "audio/mpeg");
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/client/v4/accounts/acc1/ai/run/@cf/deepgram/aura-2-en");
  EXPECT_EQ(got[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header.Get("Authorization"), "Bearer cf-token");
  EXPECT_FALSE(got[0].header.Has("X-Auth-Email"));
  EXPECT_FALSE(got[0].header.Has("X-Auth-Key"));
  EXPECT_EQ(got[0].body, R"({"text":"Build passed.","encoding":"mp3","speaker":"luna"})");

  // Without a token: the global key and e-mail, both sent even when empty;
  // no voice: no speaker.
  engine.Token = "";
  engine.Model = "@cf/other/model";
  const std::string long_text = std::string(899, 'a') + ". " + std::string(899, 'b') + ".";  // 1801 bytes
  // The sentences are 900 bytes and, with its leading blank, 901. Packed together they would need
  // 901 + 901 + 1 = 1803 bytes, over 1800, so this call makes two requests and the total becomes
  // three.
  clip = engine.Synthesize(base::Context::Background(), long_text, "");
  ASSERT_TRUE(clip) << clip.error().Message();
  got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].path, "/client/v4/accounts/acc1/ai/run/@cf/other/model");
  EXPECT_FALSE(got[1].header.Has("Authorization"));
  EXPECT_EQ(got[1].header.Get("X-Auth-Key"), "global-key");
  EXPECT_TRUE(got[1].header.Has("X-Auth-Email"));
  EXPECT_EQ(got[1].header.Get("X-Auth-Email"), "");
  EXPECT_EQ(got[1].body, R"({"text":")" + std::string(899, 'a') + R"(.","encoding":"mp3"})");
  EXPECT_EQ(got[2].body, R"({"text":")" + std::string(899, 'b') + R"(.","encoding":"mp3"})");
  EXPECT_EQ(clip->Audio, bytes("mp3(" + std::to_string(got[1].body.size()) + ")mp3(" +
                               std::to_string(got[2].body.size()) + ")"));
}

TEST(WorkersAITest, RepliesWithoutAudioAreErrors) {
  std::atomic<int> calls{0};
  const std::string html = "<html>" + std::string(2000, 'x') + "</html>";
  StubServer server([&](const StubRequest& r) {
    // Sent as audio with status 200, so only the leading brace gives it away; the content type is
    // not consulted.
    if (base::Contains(r.body, "json")) return StubAnswer{200, R"({"errors":[{"message":"bad"}]})", "audio/mpeg"};
    if (base::Contains(r.body, "html")) return StubAnswer{500, html, "text/html"};
    if (base::Contains(r.body, "empty")) return StubAnswer{200, "", "audio/mpeg"};
    // 202 is a success in HTTP but brings no audio; only 200 is accepted.
    if (base::Contains(r.body, "accepted")) return StubAnswer{202, "queued", "text/plain"};
    // The table's texts are answered above and never reach the counter, so it is still 0 when the
    // three pieces are sent and the second one gets the 429.
    return StubAnswer{++calls == 2 ? 429 : 200, "mp3", "audio/mpeg"};
  });
  WorkersAI engine;
  engine.AccountID = "acc";
  engine.BaseURL = server.URL();

  struct Case {
    const char* text;
    std::string error;
  };
  // The html case expects 300 bytes of the page: the 6 of its opening tag and 294 of filler.
  const Case cases[] = {
      {"json", R"(workersai: no audio in the reply: {"errors":[{"message":"bad"}]})"},
      {"html", "workersai: 500 Internal Server Error: " + html.substr(0, 300)},
      {"empty", "workersai: no audio in the reply: "},
      {"accepted", "workersai: 202 Accepted: queued"},
  };
  for (const Case& c : cases) {
    auto failed = engine.Synthesize(base::Context::Background(), c.text, "");
    ASSERT_FALSE(failed) << c.text;
    EXPECT_EQ(failed.error().Message(), c.error) << c.text;
  }

  // Three pieces, the second refused: the call fails with its error.
  const std::string three = std::string(1500, 'a') + ". " + std::string(1500, 'b') + ". " + std::string(1500, 'c') + ".";
  auto failed = engine.Synthesize(base::Context::Background(), three, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "workersai: 429 Too Many Requests: mp3");
  // Two, not three: the refused piece is not tried again and the last one is never sent.
  EXPECT_EQ(calls, 2);

  server.Stop();
  auto down = engine.Synthesize(base::Context::Background(), "Hi", "");
  ASSERT_FALSE(down);
  // The rest of the message comes from the HTTP client and the system, so only its start is
  // compared.
  EXPECT_TRUE(base::HasPrefix(down.error().Message(), "workersai: Post \"")) << down.error().Message();
}

TEST(WorkersAITest, OnlySynthesizes) {
  WorkersAI engine;
  EXPECT_EQ(engine.Name(), "workersai");
  auto voices = engine.Voices(base::Context::Background());
  ASSERT_TRUE(voices);
  EXPECT_EQ(*voices, (Texts{"thalia", "apollo", "luna", "orion", "athena", "zeus", "helena", "arcas", "asteria",
                            "hermes", "iris", "atlas", "cora", "orpheus", "juno", "mars"}));
  auto spoken = engine.Speak(base::Context::Background(), "Hi", "");
  ASSERT_FALSE(spoken);
  EXPECT_EQ(spoken.error().Message(), "workersai: only synthesizes; play its audio through another engine");
  auto played = engine.PlayAudio(base::Context::Background(), bytes("x"), "audio/mpeg");
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().Message(), "workersai: cannot play audio itself");
}

TEST(SplitForSpeechTest, CutsAtSentenceEndsWithinTheLimit) {
  EXPECT_EQ(splitForSpeech("  short text.  ", 1800), Texts{"short text."});

  const std::string a(900, 'a');
  const std::string b(899, 'b');
  // 1801 bytes, one over the limit: the cut falls on the blank at index 900, and the second piece
  // loses that blank when it is trimmed.
  EXPECT_EQ(splitForSpeech(a + " " + b + ".", 1800), (Texts{a, b + "."}));  // "a..." has no end: one sentence
  EXPECT_EQ(splitForSpeech(std::string(899, 'a') + ". " + b + ".", 1800),
            (Texts{std::string(899, 'a') + ".", b + "."}));

  const auto sizes = [](const Texts& pieces) {
    std::vector<std::size_t> out;
    for (const auto& p : pieces) out.push_back(p.size());
    return out;
  };
  // With no blank to cut at, the limit itself is used: 4000 - 1800 - 1800 = 400.
  EXPECT_EQ(sizes(splitForSpeech(std::string(4000, 'x'), 1800)), (std::vector<std::size_t>{1800, 1800, 400}));

  // A long sentence is cut at its last blank within the limit; the next
  // piece starts with the following word.
  const std::string words = std::string(1000, 'w') + " " + std::string(700, 'v') + " next " + std::string(300, 'u');
  // The text has 2007 bytes with blanks at 1000, 1701 and 1706. The last of them is the cut, which
  // leaves 301 bytes, 300 after trimming.
  const Texts cut = splitForSpeech(words, 1800);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0], std::string(1000, 'w') + " " + std::string(700, 'v') + " next");
  EXPECT_EQ(cut[1], std::string(300, 'u'));

  // Short sentences fill a piece, one blank added after each.
  EXPECT_EQ(splitForSpeech("One. Two. Three.", 11), (Texts{"One.  Two.", "Three."}));
}

TEST(SplitForSpeechTest, SentencesEndAtATerminatorBeforeABlank) {
  // No byte is lost or trimmed here: the sentences joined give the input again.
  EXPECT_EQ(splitSentences("One. Two"), (Texts{"One.", " Two"}));
  // The first dot stands before a digit and the second before a newline; only a blank or the end
  // of the text counts.
  EXPECT_EQ(splitSentences("It took 3.5 s.\nThen"), (Texts{"It took 3.5 s.\nThen"}));
  // In a run of terminators only the last is followed by a blank, so the run stays whole.
  EXPECT_EQ(splitSentences("Wait... what?! Yes."), (Texts{"Wait...", " what?!", " Yes."}));
  EXPECT_EQ(splitSentences(""), Texts{});
}

TEST(UnavailableTest, EveryAttemptFailsWithTheReason) {
  Unavailable engine;
  engine.Engine = "gemini";
  engine.Pool = {"Kore", "Puck"};
  engine.Reason = "no Gemini API key: put it in /s/gemini.key or set GEMINI_API_KEY, or run `pellora setup`";
  EXPECT_EQ(engine.Name(), "gemini");
  EXPECT_EQ(engine.Why(), engine.Reason);
  // A failure would become an empty list here and not match.
  EXPECT_EQ(engine.Voices(base::Context::Background()).value_or(Texts{}), (Texts{"Kore", "Puck"}));

  auto synth = engine.Synthesize(base::Context::Background(), "Hi", "Kore");
  ASSERT_FALSE(synth);
  EXPECT_EQ(synth.error().Message(), engine.Reason);
  auto spoken = engine.Speak(base::Context::Background(), "Hi", "Kore");
  ASSERT_FALSE(spoken);
  EXPECT_EQ(spoken.error().Message(), engine.Reason);
  auto played = engine.PlayAudio(base::Context::Background(), bytes("x"), "audio/mpeg");
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().Message(), engine.Reason);

  // Without any field set, Voices must still succeed: an empty pool is an answer, not an error.
  Unavailable empty;
  auto none = empty.Voices(base::Context::Background());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace pellora::voice
