// The cloud speech engines end to end: a missing key stands in with a
// sentence that says how to fix it, and a key with a stand-in Gemini service
// gets a line to a connected app as MP3 with its word timings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "e2e/e2e.h"
#include "e2e/webturn.h"
#include "json/parse.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::HasSubstr;

// A stand-in for Gemini's interactions endpoint: every request gets 1.2 s
// (times `scale`) of 16-bit samples at 24000 Hz, a tone with a pause in its
// middle.
class GeminiStub {
 public:
  explicit GeminiStub(double scale = 1) {
    std::string samples;
    const auto add = [&](double seconds, bool loud) {
      for (int i = 0; i < static_cast<int>(seconds * 24000); ++i) {
        const auto v = static_cast<std::int16_t>(loud ? ((i / 27) % 2 == 0 ? 8000 : -8000) : 0);
        samples.push_back(static_cast<char>(v & 0xFF));
        samples.push_back(static_cast<char>((v >> 8) & 0xFF));
      }
    };
    add(0.4 * scale, true);
    add(0.3 * scale, false);
    add(0.5 * scale, true);
    reply_ = R"({"steps":[{"type":"model_output","content":[{"type":"audio","mime_type":"audio/L16;rate=24000","data":")" +
             base::Base64Encode(samples) + R"("}]}]})";
    auto router = std::make_shared<net::Router>();
    (void)router->Handle("POST /v1beta/interactions", [this](net::ResponseWriter& w, net::ServerRequest& r) {
      {
        std::lock_guard lock(mu);
        keys.push_back(r.header.Get("x-goog-api-key"));
      }
      w.Headers().Set("Content-Type", "application/json");
      w.Write(reply_);
    });
    auto listener = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(listener);
    addr = listener->Addr();
    server_ = std::make_unique<net::Server>(std::move(*listener), router);
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~GeminiStub() {
    server_->Close();
    thread_.join();
  }

  std::string addr;
  std::mutex mu;
  std::vector<std::string> keys;

 private:
  std::string reply_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
};

// A home with a Claude Code transcript whose last turn has an answer, and a
// fake model that briefs it with one sentence, so that a Stop hook makes a
// live briefing for an attending app.
class CloudSpeechTest : public DaemonTest {
 protected:
  void SetUp() override {
    std::string dir = home.Home() + "/.claude/projects/-home-ana-web";
    std::filesystem::create_directories(dir);
    transcript = dir + "/3f2a.jsonl";
    CopyTwoTurnsNow(transcript);
    model = home.State() + "/../model";
    std::filesystem::create_directories(model);
    std::ofstream(model + "/out") << "The linter found nothing to fix in web.\n";
  }
  std::vector<std::string> Env(const std::string& gemini) const {
    return {"FAKE_CLAUDE_DIR=" + model, "GEMINI_API_KEY=AIzaE2eTestKey123456",
            "PELLORA_GEMINI_BASE_URL=http://" + gemini};
  }
  std::string StopBody() const { return R"({"session_id":"3f2a","transcript_path":")" + transcript + "\"}"; }
  std::string transcript;
  std::string model;
};

TEST_F(CloudSpeechTest, AMissingKeySaysHowToFixIt) {
  StartWith(R"({"listen_addr": "", "engine": "gemini"})");
  const std::string reason = "no Gemini API key: put it in " + home.State() +
                             "/gemini.key or set GEMINI_API_KEY, or run `pellora setup`";
  d.WaitForLog("engine: gemini chosen, but " + reason + ". Briefings wait until it has one");
  auto said = Post(d, "/say", R"({"text":"Hello there"})");
  EXPECT_EQ(said.status_code, 200) << said.body;
  d.WaitForLog("speech failed for \"say\" via gemini: " + reason);
  EXPECT_EQ(d.Stop().code, 0);
}

// Reads frames until the line's audio has come: its `speaking` record and
// the binary frame after it.
struct Heard {
  nlohmann::json speaking;
  std::string frame;
};
Heard listen(net::WebSocket& ws) {
  Heard heard;
  for (int i = 0; i < 30 && heard.frame.empty(); ++i) {
    auto m = ws.Read(Ctx());
    if (!m) {
      ADD_FAILURE() << m.error().Message();
      break;
    }
    if (m->kind == net::MessageKind::kBinary) {
      heard.frame = m->data;
      continue;
    }
    auto v = nlohmann::json::parse(m->data, nullptr, false);
    if (v.is_object() && v.value("type", "") == "speaking") heard.speaking = v;
  }
  return heard;
}

TEST_F(CloudSpeechTest, GeminiSpeechReachesTheAppAsMP3WithItsWords) {
  GeminiStub gemini;
  std::string addr =
      StartWith(R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "engine": "gemini"})", Env(gemini.addr));
  d.WaitForLog("engine: Gemini host overridden to http://" + gemini.addr);
  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=attending");
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->Read(Ctx()));  // the hello
  EXPECT_EQ(Post(d, "/hook/stop", StopBody()).status_code, 200);

  const Heard heard = listen(**ws);
  ASSERT_TRUE(heard.speaking.is_object()) << ReadAll(home.Log());
  EXPECT_EQ(heard.speaking["audio_format"], "audio/mpeg");
  ASSERT_TRUE(heard.speaking.contains("words")) << heard.speaking.dump();
  const auto& words = heard.speaking["words"];
  ASSERT_GE(words.size(), 2u) << heard.speaking.dump();
  EXPECT_EQ(words.back()["word"], "web.");
  for (std::size_t i = 1; i < words.size(); ++i) {
    EXPECT_LE(words[i - 1]["end_ms"].get<int>(), words[i]["start_ms"].get<int>()) << heard.speaking.dump();
  }
  ASSERT_FALSE(heard.frame.empty());
  const std::string audio = heard.frame.substr(1 + static_cast<unsigned char>(heard.frame[0]));
  EXPECT_TRUE(audio.rfind("ID3", 0) == 0 || (audio.size() > 1 && static_cast<unsigned char>(audio[0]) == 0xFF))
      << "not MP3";
  d.WaitForLog("captions: estimated word timings for ");
  {
    std::lock_guard lock(gemini.mu);
    ASSERT_FALSE(gemini.keys.empty());
    EXPECT_EQ(gemini.keys.back(), "AIzaE2eTestKey123456");
  }
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(CloudSpeechTest, WithoutAnUsableFFmpegTimingsAreStillEstimated) {
  GeminiStub gemini(0.5);  // the WAV goes out as it is: small enough for the test's frame limit
  const std::string notExecutable = home.State() + "/ffmpeg";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  ::chmod(notExecutable.c_str(), 0644);
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "engine": "gemini", "ffmpeg_path": ")" +
                                   notExecutable + R"("})",
                               Env(gemini.addr));
  d.WaitForLog("captions: ffmpeg_path " + notExecutable +
               " is not an executable file, so word timings are estimated without the pauses in the audio");
  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=attending");
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->Read(Ctx()));
  EXPECT_EQ(Post(d, "/hook/stop", StopBody()).status_code, 200);
  const Heard heard = listen(**ws);
  ASSERT_TRUE(heard.speaking.is_object()) << ReadAll(home.Log());
  EXPECT_EQ(heard.speaking["audio_format"], "audio/wav");  // nothing compresses it either
  EXPECT_GE(heard.speaking["words"].size(), 2u) << heard.speaking.dump();
  d.WaitForLog("captions: estimated word timings for ");
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
