// Steering the rollup end to end: a real daemon with waiting briefings,
// speaking through a local speech server, played to an app that plays
// rollups and reports its playback, steered by what the user says on the
// app's socket (and, for the plan's intents, by test/fakes/claude).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/time.h"
#include "e2e/e2e.h"
#include "e2e/wavspeech.h"
#include "json/parse.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::HasSubstr;

// Seeds a backlog file, starts the daemon on it and steers the rollup over one WebSocket. Waiting,
// the files for the fake model and `routing` must be in place before Play, which builds the
// config, starts the daemon and asks for the backlog. After that Say and Report send frames and
// Next pulls them. Next puts the ones it passes over in `kept`, so a test can ask for frames in
// another order than they came. The strings of this struct go into JSON unescaped, so they must
// hold no quotes or backslashes.
struct waiting {
  const char *id, *project, *kind, *text;
};

class SteerE2E : public DaemonTest {
 protected:
  void SetUp() override {
    // Creates `model` as well. A test that needs a routed answer puts a file here named after the
    // exact words it says.
    std::filesystem::create_directories(model + "/out.by");
    // The fakes come first on PATH, so a program looked up by name is found there before the real
    // one.
    env = {"FAKE_CLAUDE_DIR=" + model, std::string("PATH=") + PELLORA_TESTDATA + "/fakes:" + std::getenv("PATH")};
  }
  // `routing`: the routing model (the fake claude) is asked what was said.
  std::string Config(bool routing = false) const {
    // Without routing the config gains `"summarize": false`; with it the key is left out
    // altogether.
    return std::string(R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "speech_fallback": false,)") +
           (routing ? "" : R"( "summarize": false,)") + R"( "local_tts_url": "http://)" + speech.addr + R"(/tts"})";
  }
  // The briefings the daemon finds waiting when it starts, each from a
  // session of its project.
  void Waiting(const std::vector<waiting>& all) const {
    // One timestamp serves the whole array, so `ts` gives no order among the briefings.
    const std::string ts = base::Time::Now().UTC().Format("2006-01-02T15:04:05Z07:00");
    std::string out = "[";
    for (const waiting& b : all) {
      if (out.size() > 1) out += ",";
      // {"u1", "api", ...} becomes id u1, session s-api and turn t-u1, so two briefings of one
      // project share a session but not a turn.
      out += base::Sprintf(
          R"({"id":"%s","session_id":"s-%s","turn_id":"t-%s","project":"%s","identity":{"name":"%s"},)"
          R"("text":"%s","kind":"%s","kind_from":"model","refined":true,"ts":"%s"})",
          b.id, b.project, b.id, b.project, b.project, b.text, b.kind, ts);
    }
    std::ofstream(home.State() + "/backlog.json") << out << "]";
  }
  // Reads the hello before asking for the backlog, so it never turns up in Next or `kept`.
  void Play() {
    addr = StartWith(Config(routing), env);
    auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?flow=1&rollup=1");
    ASSERT_TRUE(ws) << ws.error().Message();
    app = std::move(*ws);
    ASSERT_TRUE(app->Read(Ctx()));  // the hello
    Send(R"({"type":"backlog_play"})");
  }
  void Send(const std::string& text) {
    ASSERT_TRUE(app->Write(Ctx(), text, net::MessageKind::kText, base::seconds(5)));
  }
  // Numbers the utterances q1, q2 and so on within a test. The text is pasted in unescaped.
  void Say(const std::string& text) {
    Send(R"({"type":"utterance","utterance_id":"q)" + std::to_string(++said) + R"(","text":")" + text + "\"}");
  }
  // Ties the report to its line by the `audio_id` of the speaking record; the word index stays 0
  // whatever the state.
  void Report(const json::Value& speaking, const std::string& state) {
    Send(R"({"type":"playback","audio_id":")" + speaking["audio_id"].get<std::string>() + R"(","state":")" + state +
         R"(","word":0})");
  }
  // The next JSON message that `want` takes; the others are kept, in
  // order, for the next call (audio frames are dropped).
  json::Value Next(const std::function<bool(const json::Value&)>& want) {
    // Frames passed over by earlier calls are older than what the socket still holds, so they are
    // tried first, oldest first.
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (!want(*it)) continue;
      json::Value v = std::move(*it);
      // The value was moved out above, and the erase ends the iterator's life, so the loop must be
      // left at once.
      kept.erase(it);
      return v;
    }
    // Bounds the wait for a frame that never comes. Dropped audio frames count towards the 400,
    // frames taken from `kept` do not.
    for (int i = 0; i < 400; ++i) {
      auto m = app->Read(Ctx());
      if (!m) {
        ADD_FAILURE() << m.error().Message() << "\n" << ReadAll(home.Log());
        return json::Value();
      }
      if (m->kind == net::MessageKind::kBinary) continue;
      auto v = json::Parse(m->data);
      // The predicates call value() on what they are given, which needs an object.
      if (!v || !v->is_object()) continue;
      if (want(*v)) return *v;
      kept.push_back(std::move(*v));
    }
    ADD_FAILURE() << "not in 400 messages";
    return json::Value();
  }
  json::Value NextOfType(const std::string& type) {
    return Next([&](const json::Value& v) { return v.value("type", "") == type; });
  }
  // Plays every line as it comes, reporting it heard, until a line saying
  // `text` comes (it is reported begun, not finished) or the flow ends;
  // the texts of the lines, the last one included.
  std::vector<std::string> PlayUntil(const std::string& text) {
    std::vector<std::string> lines;
    for (;;) {
      // Flow events in other states are not taken here; they stay in `kept` for a later Next.
      json::Value v = Next([](const json::Value& v) {
        const std::string type = v.value("type", "");
        return type == "speaking" ||
               (type == "flow" && (v.value("state", "") == "done" || v.value("state", "") == "stopped"));
      });
      // Null means Next gave up and has already recorded the failure.
      if (v.is_null() || v["type"] == "flow") return lines;
      lines.push_back(v.value("text", ""));
      Report(v, "playing");
      // Returns before "finished" is reported, so what the test says next arrives while this line
      // is still playing.
      if (lines.back() == text) return lines;
      Report(v, "finished");
      if (lines.size() > 30) {
        ADD_FAILURE() << "the rollup never ends";
        return lines;
      }
    }
  }

  WavSpeech speech;
  // `home` belongs to the base class, so it is already built when this initializer runs.
  std::string model = home.State() + "/../model";
  std::vector<std::string> env;
  // Play reads it, so a test has to set it before that call.
  bool routing = false;
  std::string addr;
  std::unique_ptr<net::WebSocket> app;
  std::vector<json::Value> kept;
  int said = 0;
};

TEST_F(SteerE2E, SkipTheSnagsBetweenPartsIsAcknowledgedAndTheRestPlaysWithoutThem) {
  Waiting({{"u1", "api", "decision", "Should the cache be per user or global?"},
           {"u2", "web", "snag", "The build is red on the main branch."},
           {"u3", "docs", "snag", "The link checker fails on two pages."},
           {"u4", "api", "progress", "Half of the tests are ported."},
           {"u5", "site", "done", "The layout is fixed on small screens."}});
  Play();
  // Leaves u2, the first snag, begun but not finished.
  PlayUntil("The build is red on the main branch.");
  Say("Skip the snags.");
  // Speaking records that arrive before this status are kept, so the PlayUntil below still sees
  // them in order.
  EXPECT_EQ(NextOfType("utterance_status").value("spoken", ""), "Sure, skipping the snags.");
  // No line here has an empty text, so this plays on until the flow is done or stopped.
  const std::vector<std::string> rest = PlayUntil("");
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front(), "Sure, skipping the snags.");
  EXPECT_THAT(rest, testing::Contains("Half of the tests are ported."));
  EXPECT_THAT(rest, testing::Contains("The layout is fixed on small screens."));
  EXPECT_THAT(rest, testing::Not(testing::Contains("The link checker fails on two pages.")));
  EXPECT_THAT(rest, testing::Not(testing::Contains("The build is red on the main branch.")));
  // The count is two because u2 is included although its line had begun; u3 is the other.
  EXPECT_THAT(ReadAll(home.Log()), HasSubstr("rollup: rollup-1 skips the snags (2 briefings) via voice\n"));
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(SteerE2E, EnoughWithTwoSnagsWaitingStopsTheRollupAndSaysSo) {
  Waiting({{"u1", "web", "snag", "The build is red on the main branch."},
           {"u2", "docs", "snag", "The link checker fails on two pages."}});
  Play();
  (void)NextOfType("speaking");
  // No playback has been reported yet, so neither snag counts as heard and both are still waiting.
  Say("That's enough.");
  EXPECT_EQ(NextOfType("utterance_status").value("spoken", ""), "Okay. Still waiting: two snags.");
  d.WaitForLog("flow: rollup-1 stopped: enough, by voice\n");
  d.WaitForLog("rollup: rollup-1 stopped as enough via voice; 2 still waiting\n");
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(SteerE2E, ThePlansLaterIntentListsItsBriefingsInTheFlowEvent) {
  Waiting({{"u1", "api", "done", "The checkout tests pass."},
           {"u2", "web", "done", "The layout is fixed."},
           {"u3", "docs", "done", "The guide is written."},
           {"u4", "site", "done", "The links are checked."}});
  // The ids are parted once by a comma and once by a space only; both must split, giving three
  // ids.
  std::ofstream(model + "/out.by/put those three aside for now")
      << R"({"intents":[{"kind":"flow","text":"LATER: u1, u2 u3","say":""}]})";
  routing = true;
  Play();
  (void)NextOfType("speaking");
  Say("put those three aside for now");
  // Flow events without a filled `later` are passed over. contains() has to come first, since []
  // on a const object needs the key to exist.
  json::Value ev = Next([](const json::Value& v) { return v.value("type", "") == "flow" && v.contains("later") &&
                                                          !v["later"].empty(); });
  // The compact dump checks the order as well, and that u4 is not in the list.
  EXPECT_EQ(ev["later"].dump(), R"(["u1","u2","u3"])");
  d.WaitForLog("rollup: rollup-1 skips some (3 briefings) via voice\n");
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
