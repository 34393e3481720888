#include "voice/local_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "voice/voice_test_util.h"

namespace pellora::voice {
namespace {

using namespace std::chrono_literals;
using testutil::FakePrograms;
using testutil::StubAnswer;
using testutil::StubRequest;
using testutil::StubServer;
using testutil::bg;
using testutil::TempDir;
using testutil::bytes;
using Names = std::vector<std::string>;


// A URL on 127.0.0.1 where nothing listens.
std::string deadURL(const std::string& path) {
  // A server is started only to be given a port and is then stopped, so the URL is well formed but
  // a connection to it fails.
  StubServer gone([](const StubRequest&) { return StubAnswer{}; });
  const std::string url = gone.URL(path);
  gone.Stop();
  return url;
}

// Hands the audio back with a mark, so that tests see it was applied.
class MarkingCompressor : public Compressor {
 public:
  // Both halves of the clip get a mark: "RIFFaudio" of type "audio/wav" comes back as
  // "RIFFaudio+z" of type "audio/wav;z". A test can thus tell that the engine took the bytes and
  // the type from the compressor.
  Clip Compress(const base::Context&, const Bytes& audio, const std::string& type) override {
    ++calls;
    Bytes out = audio;
    out.insert(out.end(), {'+', 'z'});
    return Clip{out, type + ";z"};
  }
  // The number of Compress calls, from which a test sees that the warm-up bypassed the compressor.
  std::atomic<int> calls{0};
};

// The engine points at a dead URL, so the voices at the end can only come from the settings:
// asking the server would fail, and value_or would turn that into an empty list that does not
// match.
TEST(LocalHTTPTest, IsMadeFromTheSettings) {
  const std::string url = deadURL("/speak");
  // The two trailing slashes must be gone from engine->URL, and the empty voice member name must
  // fall back to "voice".
  auto engine = NewLocalHTTP(url + "//", "", {"b", "a"}, Player("/bin/true", {}));
  EXPECT_EQ(engine->Name(), "local");
  EXPECT_EQ(engine->URL, url);
  EXPECT_EQ(engine->VoiceField, "voice");
  EXPECT_EQ(engine->HTTP.Options().timeout, 120s);
  EXPECT_EQ(engine->Player.Command(), "/bin/true");
  // Configured voices are served sorted, without asking the server.
  EXPECT_EQ(engine->Voices(bg()).value_or(Names{}), (Names{"a", "b"}));
}

TEST(LocalHTTPTest, ThePlainFormSendsTheTextAndTheVoiceMember) {
  // The stub chooses its answer by the whole body, so the "empty" and "broken" cases match only
  // when no voice member is sent along.
  StubServer server([](const StubRequest& r) {
    if (r.body == R"({"text":"empty"})") return StubAnswer{200, "", "audio/wav"};
    if (r.body == R"({"text":"broken"})") return StubAnswer{500, "  model\n\n  crashed  ", "text/plain"};
    return StubAnswer{200, "RIFFaudio", "audio/wav"};
  });
  auto engine = NewLocalHTTP(server.URL("/speak"), "", {}, Player());

  auto clip = engine->Synthesize(bg(), "Build passed.", "ava");
  ASSERT_TRUE(clip) << clip.error().Message();
  EXPECT_EQ(clip->Audio, bytes("RIFFaudio"));
  EXPECT_EQ(clip->Type, "audio/wav");
  // An empty voice leaves the member out of the body altogether instead of sending an empty
  // string.
  ASSERT_TRUE(engine->Synthesize(bg(), "No voice", ""));
  // The member name is read for each request, so a change on a living engine takes effect with the
  // next one.
  engine->VoiceField = "speaker";
  ASSERT_TRUE(engine->Synthesize(bg(), "Hi", "bob"));

  // A 200 with an empty body still counts as a failure, since there is nothing to play.
  auto empty = engine->Synthesize(bg(), "empty", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "synthesis returned no audio");
  auto broken = engine->Synthesize(bg(), "broken", "");
  ASSERT_FALSE(broken);
  // The reply's text is folded onto one line for the message: outer spaces go and inner runs of
  // white space become one space, so "  model\n\n  crashed  " ends up as "model crashed".
  EXPECT_EQ(broken.error().Message(), "synthesis: 500 Internal Server Error: model crashed");

  auto blank = engine->Synthesize(bg(), " \n ", "ava");  // no request at all
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->Audio.empty());
  EXPECT_EQ(blank->Type, "");

  const auto got = server.Requests();
  // Three spoken texts, the empty reply and the 500 make five; the blank text adds none.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/speak");
  EXPECT_EQ(got[0].header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(got[0].header.Has("Authorization"));
  EXPECT_EQ(got[0].body, R"({"text":"Build passed.","voice":"ava"})");
  EXPECT_EQ(got[1].body, R"({"text":"No voice"})");
  // The members stand in name order, so "speaker" comes before "text", while "voice" above came
  // after it.
  EXPECT_EQ(got[2].body, R"({"speaker":"bob","text":"Hi"})");
}

TEST(LocalHTTPTest, TheOpenAIFormPostsTheSpeechRequestWithTheKey) {
  StubServer server([](const StubRequest& r) {
    // This reply has status 200 but carries a JSON error that repeats the key. It tests both that
    // JSON is not taken for audio and that the key stays out of the error message.
    if (base::Contains(r.body, "\"input\":\"json\"")) {
      return StubAnswer{200, R"({"error":"bad key sk-secret-123456"})", "application/json"};
    }
    return StubAnswer{200, "ID3mp3", "application/octet-stream"};
  });
  // The voice member name given here has no effect in the "openai" form: the first body below
  // still says "voice".
  auto engine = NewLocalHTTP(server.URL("/v1/audio/speech"), "speaker", {}, Player());
  engine->API = "openai";
  engine->APIKey = "sk-secret-123456";

  auto clip = engine->Synthesize(bg(), "Hello there.", "nova");
  ASSERT_TRUE(clip) << clip.error().Message();
  EXPECT_EQ(clip->Audio, bytes("ID3mp3"));
  // The server's vague "application/octet-stream" is not passed on; the clip is labelled as the
  // MP3 that was asked for.
  EXPECT_EQ(clip->Type, "audio/mpeg");

  engine->Model = "kokoro";
  auto refused = engine->Synthesize(bg(), "json", "");
  ASSERT_FALSE(refused);
  // The reply is quoted to help find the cause, with the key replaced by "[key]".
  EXPECT_EQ(refused.error().Message(), R"(synthesis: no audio in the reply: {"error":"bad key [key]"})");

  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/v1/audio/speech");
  EXPECT_EQ(got[0].header.Get("Authorization"), "Bearer sk-secret-123456");
  // With Model unset the request names "tts-1"; the second request shows a set Model in its place
  // and, for an empty voice, no voice member.
  EXPECT_EQ(got[0].body, R"({"model":"tts-1","input":"Hello there.","voice":"nova","response_format":"mp3"})");
  EXPECT_EQ(got[1].body, R"({"model":"kokoro","input":"json","response_format":"mp3"})");
}

TEST(LocalHTTPTest, ClipsAreCompressedButTheWarmUpIsNot) {
  StubServer server([](const StubRequest&) { return StubAnswer{200, "RIFFaudio", "audio/wav"}; });
  auto engine = NewLocalHTTP(server.URL("/speak"), "", {}, Player());
  auto compressor = std::make_shared<MarkingCompressor>();
  engine->Compressor = compressor;

  auto clip = engine->Synthesize(bg(), "Hi", "");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->Audio, bytes("RIFFaudio+z"));
  EXPECT_EQ(clip->Type, "audio/wav;z");

  ASSERT_TRUE(engine->Warm(bg(), "ava"));
  // Still one call, from Synthesize: Warm sends a real request but its audio does not go through
  // the compressor.
  EXPECT_EQ(compressor->calls, 1);
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].body, R"({"text":"ok","voice":"ava"})");

  // From here on nothing listens, so both calls must report the failed connection. The stub's
  // requests are read before this point.
  server.Stop();
  EXPECT_FALSE(engine->Warm(bg(), "ava"));
  auto down = engine->Synthesize(bg(), "Hi", "");
  ASSERT_FALSE(down);
  EXPECT_TRUE(base::HasPrefix(down.error().Message(), "Post \"" + engine->URL + "\": ")) << down.error().Message();
}

TEST(LocalHTTPTest, LearnsTheVoicesOnceAndRemembersThem) {
  // The list mixes the entry forms a server may send: plain strings, objects with an "id" and
  // objects with a "name". The object with both empty and the number 7 are dropped without
  // spoiling the rest, and the result is sorted to a, b, c.
  StubServer server([](const StubRequest& r) {
    if (r.path == "/voices") {
      return StubAnswer{200, R"({"voices":["b",{"id":"a"},{"name":"c"},{"id":"","name":""},7],"other":1})",
                        "application/json"};
    }
    return StubAnswer{404, "404 page not found", "text/plain"};
  });
  TempDir state;
  // The query belongs to the speech endpoint only: the list is asked for at "/voices" with an
  // empty query.
  auto engine = NewLocalHTTP(server.URL("/speak?x=1"), "", {}, Player());
  engine->RememberPath = state.File("voices.json");

  EXPECT_EQ(engine->Voices(bg()).value_or(Names{}), (Names{"a", "b", "c"}));
  EXPECT_EQ(engine->Voices(bg()).value_or(Names{}), (Names{"a", "b", "c"}));
  // The list came from the server in this run, not from the file at RememberPath.
  EXPECT_FALSE(engine->VoicesFromMemory());
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);  // learnt once, then kept
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].raw_query, "");
  EXPECT_FALSE(got[0].header.Has("Authorization"));  // the plain form sends no key
  // The file ties the sorted list to the engine's URL, so that a list learnt from one server is
  // not served for another.
  EXPECT_EQ(base::ReadFile(state.File("voices.json")).value_or(""),
            R"({"url":")" + engine->URL + R"(","voices":["a","b","c"]})");
  EXPECT_EQ(base::Stat(state.File("voices.json"))->Perm(), 0600u);

  // The same list after a restart does not rewrite the file.
  ASSERT_TRUE(base::WriteFile(state.File("voices.json"),
                              R"({ "url": ")" + engine->URL + R"(", "voices": ["c", "b", "a"] })", 0600));
  auto restarted = NewLocalHTTP(engine->URL, "", {}, Player());
  restarted->RememberPath = engine->RememberPath;
  ASSERT_TRUE(restarted->Voices(bg()));
  ASSERT_TRUE(base::WriteFile(state.File("voices.json"),
                              R"({ "url": ")" + engine->URL + R"(", "voices": ["a", "b", "c"] })", 0600));
  auto again = NewLocalHTTP(engine->URL, "", {}, Player());
  again->RememberPath = engine->RememberPath;
  ASSERT_TRUE(again->Voices(bg()));
  // The spaces inside the braces are the evidence: a rewrite would have produced the compact form
  // checked further up.
  EXPECT_EQ(base::ReadFile(state.File("voices.json")).value_or(""),
            R"({ "url": ")" + engine->URL + R"(", "voices": ["a", "b", "c"] })");
}

TEST(LocalHTTPTest, AnOpenAIServerIsAskedBesideItsSpeechEndpointFirst) {
  StubServer server([](const StubRequest& r) {
    if (r.path == "/voices") return StubAnswer{200, R"({"voices":["nova","alloy"]})", "application/json"};
    return StubAnswer{404, "404 page not found", "text/plain"};
  });
  auto engine = NewLocalHTTP(server.URL("/v1/audio/speech"), "", {}, Player());
  engine->API = "openai";
  engine->APIKey = "local-key";
  EXPECT_EQ(engine->Voices(bg()).value_or(Names{}), (Names{"alloy", "nova"}));
  const auto got = server.Requests();
  // The path beside the speech endpoint is tried first and answers 404, so the second request goes
  // to "/voices" at the root. In this form the list request carries the key as well.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/v1/audio/voices");
  EXPECT_EQ(got[0].header.Get("Authorization"), "Bearer local-key");
  EXPECT_EQ(got[1].path, "/voices");
}

TEST(LocalHTTPTest, AServerWithoutAVoiceListOffersNoChoice) {
  // One directory serves all the cases. This works because none of them may create the file, so
  // each starts without one.
  TempDir state;
  for (const StubAnswer& answer : {StubAnswer{500, "oops", "text/plain"}, StubAnswer{200, "not json", "text/plain"},
                                   StubAnswer{200, R"({"voices":[]})", "application/json"},
                                   StubAnswer{200, R"(["a"])", "application/json"}}) {
    StubServer server([&](const StubRequest&) { return answer; });
    auto engine = NewLocalHTTP(server.URL("/speak"), "", {}, Player());
    engine->RememberPath = state.File("voices.json");
    auto voices = engine->Voices(bg());
    // A server that answers, but with an error or no usable list, gives success with no voices;
    // only a server that cannot be reached makes Voices fail.
    ASSERT_TRUE(voices) << answer.body << ": " << voices.error().Message();
    EXPECT_TRUE(voices->empty()) << answer.body;
    EXPECT_FALSE(base::Exists(state.File("voices.json"))) << answer.body;
    ASSERT_TRUE(engine->Voices(bg()));
    EXPECT_EQ(server.Requests().size(), 2u) << answer.body;  // nothing learnt: asked again
  }
}

TEST(LocalHTTPTest, WhileTheServerIsDownTheRememberedVoicesServe) {
  TempDir state;
  const std::string url = deadURL("/speak");
  // The remembered list counts only if its URL equals the engine's. It is written unsorted here,
  // and the engine must hand it out sorted.
  ASSERT_TRUE(base::WriteFile(state.File("voices.json"), R"({"url":")" + url + R"(","voices":["b","a"]})", 0600));
  auto engine = NewLocalHTTP(url, "", {}, Player());
  engine->RememberPath = state.File("voices.json");
  EXPECT_EQ(engine->Voices(bg()).value_or(Names{}), (Names{"a", "b"}));
  EXPECT_TRUE(engine->VoicesFromMemory());

  // Now the file belongs to another URL. The same engine must fail, which also shows that voices
  // served from memory a moment ago are not kept as if they had been learnt.
  ASSERT_TRUE(base::WriteFile(state.File("voices.json"), R"({"url":"http://elsewhere","voices":["a"]})", 0600));
  auto failed = engine->Voices(bg());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::HasPrefix(failed.error().Message(), "voice service not answering: Get \"")) << failed.error().Message();
}

TEST(LocalHTTPTest, ReachableDialsTheServersPort) {
  struct Case {
    const char* url;
    // What to dial, or nullopt when the URL yields no usable address.
    std::optional<hostPort> address;
  };
  const Case cases[] = {
      {"https://tts.example.com/v1/audio/speech", hostPort{"tts.example.com", "443"}},
      {"http://tts.example.com/speak", hostPort{"tts.example.com", "80"}},
      {"http://[::1]/speak", hostPort{"::1", "80"}},
      {"http://[::1]:8880", hostPort{"::1", "8880"}},
      {"http://user@box.local:5002/api?x=1", hostPort{"box.local", "5002"}},
      {"localhost:8880/speak", std::nullopt},
      {"127.0.0.1:8880", std::nullopt},
      {"/speak", std::nullopt},
      {"http://host:port/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(probeAddress(c.url), c.address) << c.url;

  StubServer server([](const StubRequest&) { return StubAnswer{}; });
  auto engine = NewLocalHTTP(server.URL("/speak"), "", {}, Player());
  EXPECT_TRUE(engine->Reachable(bg()));
  EXPECT_TRUE(server.Requests().empty());  // nothing is sent
  // The URL is read at each call, so one engine can be pointed at a dead port and then at a URL
  // with no address; both are simply not reachable.
  engine->URL = deadURL("/speak");
  EXPECT_FALSE(engine->Reachable(bg()));
  engine->URL = "localhost:8880";
  EXPECT_FALSE(engine->Reachable(bg()));
}

TEST(LocalHTTPTest, PlaysThroughATemporaryFileThatIsRemovedAfterwards) {
  FakePrograms fakes({"mpv"});
  // Makes the fake player copy the file named by its last argument, because the engine's temporary
  // file is gone by the time the test could read it.
  fakes.Set("FAKE_COPY_LAST", fakes.File("played"));
  auto engine = NewLocalHTTP(deadURL(""), "", {}, FindPlayer());
  ASSERT_TRUE(engine->PlayAudio(bg(), bytes("ID3mp3"), "audio/mpeg"));
  ASSERT_TRUE(engine->PlayAudio(bg(), {}, "audio/mpeg"));  // nothing to play
  fakes.Set("FAKE_EXIT", "1");
  // A player that exits with an error makes PlayAudio fail; the loop below checks that its
  // temporary file was removed all the same.
  EXPECT_FALSE(engine->PlayAudio(bg(), bytes("RIFF"), "audio/wav"));

  const auto runs = fakes.Runs();
  // The empty clip succeeded without starting a player, so there are two runs for three calls.
  ASSERT_EQ(runs.size(), 2u);
  // The second run overwrote the first one's copy.
  EXPECT_EQ(base::ReadFile(fakes.File("played")).value_or(""), "RIFF");
  for (const auto& run : runs) {
    const std::string& file = run.back();
    EXPECT_TRUE(base::HasPrefix(base::Base(file), "pellora-")) << file;
    EXPECT_FALSE(base::Exists(file)) << file;
  }
  // The file's ending follows the content type, "audio/mpeg" giving .mp3 and "audio/wav" giving
  // .wav.
  EXPECT_TRUE(base::HasSuffix(runs[0].back(), ".mp3"));
  EXPECT_TRUE(base::HasSuffix(runs[1].back(), ".wav"));

  // An engine whose Player has no program fails at playback, not when it is made, and the message
  // says what to install.
  auto silent = NewLocalHTTP(deadURL(""), "", {}, Player());
  auto played = silent->PlayAudio(bg(), bytes("ID3"), "audio/mpeg");
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().Message(), "no audio player found: install ffplay, mpv or sox");
}

}  // namespace
}  // namespace pellora::voice
