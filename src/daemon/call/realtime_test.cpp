// The voice call's settings and prices, the instructions, and the four
// voice-call routes on the daemon's real app listener, with a stub of
// OpenAI's client-secret endpoint on 127.0.0.1.
#include "daemon/call/realtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/taskgroup.h"
#include "client/stub_server_testing.h"
#include "daemon/call/call_testing.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "net/client.h"
#include "pairing/store.h"

namespace pellora::daemon {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

// Each setting has its own rule for when a given value gives way to the default, so the cases
// differ field by field. With no settings text at all, every field checked here takes its default,
// and the key file is placed under the state directory passed in.
TEST(OpenAISettings, DefaultsEachUnderItsOwnCondition) {
  auto none = openaiRealtimeConfigFrom(std::nullopt, "/s", nullptr);
  EXPECT_EQ(none.KeyFile, "/s/openai.key");
  EXPECT_EQ(none.Model, "gpt-realtime-2.1");
  EXPECT_EQ(none.Voice, "marin");
  EXPECT_EQ(none.Eagerness, "high");
  EXPECT_EQ(none.ReasoningEffort, "low");
  EXPECT_EQ(none.TranscriptionModel, "gpt-4o-mini-transcribe");
  EXPECT_EQ(none.NoiseReduction, "");
  EXPECT_EQ(none.Speed, 1.0);
  EXPECT_EQ(none.SecretSeconds, 120);
  // The five catch-up limits are compared as one list, so a mismatch prints them together.
  EXPECT_EQ((std::vector<std::int64_t>{none.NeedsMax, none.FinishedMax, none.NameAllUpto, none.HeadlineWords,
                                       none.SinceHours}),
            (std::vector<std::int64_t>{3, 2, 5, 14, 8}));

  // Zero speed falls back to 1.0 and a needs limit of -3 falls back to 3, while -5 seconds and a
  // name limit of -1 are kept as given. The unknown member is ignored, and "off" is kept as an
  // ordinary string for the mint to interpret.
  auto set = openaiRealtimeConfigFrom(
      R"({"speed":0,"secret_seconds":-5,"catchup_name_all_upto":-1,"catchup_needs_max":-3,)"
      R"("transcription_model":"off","unknown":[1]})",
      "/s", nullptr);
  EXPECT_EQ(set.Speed, 1.0);
  EXPECT_EQ(set.SecretSeconds, -5);
  EXPECT_EQ(set.NameAllUpto, -1);
  EXPECT_EQ(set.NeedsMax, 3);
  EXPECT_EQ(set.TranscriptionModel, "off");
  // For the name limit zero means unset and gives 5, unlike the -1 above, which stands.
  EXPECT_EQ(openaiRealtimeConfigFrom(R"({"catchup_name_all_upto":0,"secret_seconds":0})", "/s", nullptr).NameAllUpto,
            5);

  std::string bad;
  // The model here is a valid one, so getting the default back shows that the bad speed discards
  // the good members too. The fault comes back through the last argument, which the other calls
  // pass as null.
  auto wrong = openaiRealtimeConfigFrom(R"({"model":"gpt-realtime-2.1-mini","speed":"fast"})", "/s", &bad);
  EXPECT_EQ(wrong.Model, "gpt-realtime-2.1") << "a type fault drops the whole file";
  EXPECT_NE(bad, "");
}

TEST(OpenAIPrices, UsageIsPricedPerModel) {
  // The counts disagree on purpose. Cached text (150) exceeds all text (100), and neither
  // input_tokens, image_tokens nor the cached_tokens total has a term in the expected cost; the
  // detail counts alone decide it.
  auto usage = openaiUsageFrom(json::Parse(R"({"input_tokens":9,"input_token_details":{"text_tokens":100,)"
                                           R"("audio_tokens":1000,"image_tokens":7,"cached_tokens":50,)"
                                           R"("cached_tokens_details":{"text_tokens":150,"audio_tokens":200}},)"
                                           R"("output_token_details":{"text_tokens":10,"audio_tokens":20}})")
                                   .value());
  // Stops the test here on a failed decode, since the lines below dereference the result.
  ASSERT_TRUE(usage);
  // Fresh text is floored at 0: 0*4 + 150*0.4 + 800*32 + 200*0.4 + 10*24 + 20*64.
  EXPECT_DOUBLE_EQ(openaiCost("gpt-realtime-2.1", *usage), (60 + 25600 + 80 + 240 + 1280) / 1e6);
  // A model without a price entry is charged at the gpt-realtime-2.1 rates rather than at zero.
  EXPECT_DOUBLE_EQ(openaiCost("no-such-model", *usage), openaiCost("gpt-realtime-2.1", *usage));
  // The same split at the smaller model's rates: 9 + 8000 + 60 + 24 + 400 = 8493 millionths, or
  // $0.008493.
  EXPECT_DOUBLE_EQ(openaiCost("gpt-realtime-2.1-mini", *usage), (150 * 0.06 + 800 * 10 + 200 * 0.3 + 10 * 2.4 + 20 * 20) / 1e6);
  // A count of the wrong type is a decode fault, whereas a null usage is accepted.
  EXPECT_FALSE(openaiUsageFrom(json::Parse(R"({"input_tokens":"many"})").value()));
  EXPECT_TRUE(openaiUsageFrom(json::Value(nullptr)));
}

TEST(OpenAIHelpers, ClipURLStatsAndInstructions) {
  // Runs of whitespace, line breaks included, become one space and the ends are trimmed, which
  // brings this text under the limit, so no ellipsis is added.
  EXPECT_EQ(openaiClip("  a \n\t b  ", 10), "a b");
  // The ellipsis comes on top of the limit: three bytes are kept and then it is appended.
  EXPECT_EQ(openaiClip("abcdef", 3), "abc\u2026");
  // The limit counts bytes. The accented letter takes two bytes in UTF-8, so a cut after byte 2
  // would split it, and the cut moves back to after the "a".
  EXPECT_EQ(openaiClip("a\u00e9b", 2), "a\u2026") << "never half a character";
  // The trailing slash is dropped so the path has no double slash, and https becomes wss just as
  // http becomes ws below.
  EXPECT_EQ(openaiRealtimeURL("https://api.openai.com/", "m"), "wss://api.openai.com/v1/realtime?model=m");
  EXPECT_EQ(openaiRealtimeURL("http://127.0.0.1:5", "m"), "ws://127.0.0.1:5/v1/realtime?model=m");

  EXPECT_EQ(openaiStats({}), "none");
  EXPECT_EQ(openaiStats({7}), "median 7ms, p90 7ms, min 7ms, max 7ms, n=1");
  // With two values both ranks round up to index 1: floor(0.5 * 1 + 0.5) = 1 and floor(0.9 * 1 +
  // 0.5) = 1, so the median is the larger value, not the mean.
  EXPECT_EQ(openaiStats({10, 20}), "median 20ms, p90 20ms, min 10ms, max 20ms, n=2");
  // The input is in descending order to show that it gets sorted. The median index is floor(0.5 *
  // 9 + 0.5) = 5, which holds 6, and the p90 index is floor(0.9 * 9 + 0.5) = 8, which holds 9.
  EXPECT_EQ(openaiStats({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}), "median 6ms, p90 9ms, min 1ms, max 10ms, n=10");

  // A style of nothing but whitespace must count as no style, so the text still ends with its
  // standard last sentence.
  catchupConfig style;
  style.Style = "  \n ";
  std::string none = openaiInstructionsFrom({}, style);
  EXPECT_TRUE(none.starts_with(kOpenAIPersonaText));
  EXPECT_THAT(none, HasSubstr("Speak English.\n\nThere are no sessions running right now.\n\nWalking Tavi"));
  EXPECT_TRUE(none.ends_with("offer to show whatever he names.")) << "a blank style adds nothing";
  style.Style = " brief, please ";
  // A blank first member falls back to the second, which gives docs-site. Names that differ just
  // in case collapse into the first spelling seen, so Quorvane is listed once.
  std::string named = openaiInstructionsFrom({{"Quorvane", "quorvane"}, {"", "docs-site"}, {" ", "QUORVANE"}}, style);
  EXPECT_THAT(named, HasSubstr("are called: Quorvane, docs-site. Listen for these names;"));
  // The style is trimmed and comes last, after the session names, since its own wording says it
  // wins over anything above.
  EXPECT_TRUE(named.ends_with(
      "names.\n\nHow Tavi wants the catch-up told, which wins over anything above: brief, please"));

  auto tools = openaiTools();
  // The count and the positions below are pinned, so adding or moving a tool means updating this
  // test and the total of 30 in the mint test.
  ASSERT_EQ(tools.size(), 14u);
  EXPECT_EQ(tools[8]["name"], "send_message");
  EXPECT_EQ(tools[9]["name"], "note_gap");
  EXPECT_FALSE(tools[8]["parameters"]["properties"]["draft_id"].contains("description"));
  // A tool with no mandatory parameters leaves "required" out instead of sending an empty list.
  EXPECT_FALSE(tools[0]["parameters"].contains("required"));
}

// A daemon serving its app listener on a free loopback port, one paired
// device, and a stub OpenAI that the realtime base address points at.
class VoiceRoutesTest : public calltest::CallDaemonTest {
 protected:
  // The order matters. The stub must exist before its port can go into the environment, and the
  // port, the key file and the paired device are all in place before the listener thread starts.
  void SetUp() override {
    stub = std::make_unique<stub::StubServer>([this](const stub::Seen& s) { return answer(s); });
    sandbox.Setenv("PELLORA_OPENAI_REALTIME_BASE_URL", "http://127.0.0.1:" + std::to_string(stub->Port()));
    config::testing::Sandbox::Write(state("openai.key"), "sk-test-key\n");
    // Port 0 lets the system choose a free port, so the test has to learn the real address from
    // the log.
    Start(R"({"listen_addr": "127.0.0.1:0"})");
    auto made = d->pairs->PairDirect("Pad", "ios", "code");
    ASSERT_TRUE(made);
    credential = made->credential;
    served = base::Context::Background().WithCancel();
    // Serving blocks, so it gets its own thread, which ends when TearDown cancels the context.
    listener = std::thread([this] { d->serveClients(served); });
    // Polls the log up to 500 times with 10 ms between tries, about five seconds, and stops as
    // soon as an address is found.
    for (int i = 0; i < 500 && addr.empty(); ++i) {
      for (const auto& l : lines()) {
        auto at = l.find("clients may connect at ws://");
        if (at != std::string::npos) addr = l.substr(at + 28, l.find("/ws", at) - at - 28);
      }
      std::this_thread::sleep_for(10ms);
    }
    // Without an address each request would go to a malformed URL, so the test stops here instead.
    ASSERT_FALSE(addr.empty());
  }
  // Cancel comes before join, or the join would wait on a server that has no reason to stop. The
  // joinable check covers a SetUp that failed before the thread began; destroying a thread that is
  // still joinable would terminate the process.
  void TearDown() override {
    served.Cancel();
    if (listener.joinable()) listener.join();
  }
  std::string answer(const stub::Seen&) {
    // Pairs with the lock a test takes when it swaps the answer while the stub is running.
    std::lock_guard lock(stubMu);
    return stubAnswer;
  }
  // The defaults make the request a paired app would send: JSON, a bearer credential and no
  // Origin. Each later argument spoils one of these, so a test can provoke one refusal at a time.
  net::Response post(const std::string& path, const std::string& body, const std::string& type = "application/json",
                     bool paired = true, const std::string& origin = "") {
    net::Request req;
    req.method = "POST";
    req.url = "http://" + addr + path;
    req.body = body;
    if (!type.empty()) req.header.Set("Content-Type", type);
    if (paired) req.header.Set("Authorization", "Bearer " + credential);
    if (!origin.empty()) req.header.Set("Origin", origin);
    // Thirty seconds is longer than the daemon's own 15-second mint limit, so a test sees the
    // daemon's 502 and not a timeout of its own.
    auto got = net::Client(net::ClientOptions{.timeout = base::seconds(30)}).Do(base::Context::Background(), req);
    EXPECT_TRUE(got) << got.error().Message();
    // A transport failure is recorded by the line above, and the empty response lets the test
    // carry on without dereferencing an error.
    return got ? *got : net::Response{};
  }
  net::Response get(const std::string& path, bool paired = true) {
    net::Request req;
    req.url = "http://" + addr + path;
    if (paired) req.header.Set("Authorization", "Bearer " + credential);
    auto got = net::Client(net::ClientOptions{.timeout = base::seconds(30)}).Do(base::Context::Background(), req);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : net::Response{};
  }
  // Reads the call log as it stands now, one record per line in the order written. The newline at
  // the end of the file yields an empty piece, which is skipped.
  std::vector<json::Value> logRecords() {
    std::vector<json::Value> out;
    for (const auto& line : base::Split(config::testing::Sandbox::Read(state("voice-openai.jsonl")), "\n")) {
      if (!line.empty()) out.push_back(json::Parse(line).value());
    }
    return out;
  }

  std::unique_ptr<stub::StubServer> stub;
  // Guards stubAnswer, which the stub reads through answer() while a test may replace it.
  std::mutex stubMu;
  std::string stubAnswer = stub::HttpAnswer("200 OK", R"({"value":"ek_test","expires_at":1700000000})");
  std::string credential;
  // A placeholder until SetUp puts a cancellable context here; TearDown and the listener thread
  // share this member.
  base::Context served = base::Context::Background();
  std::thread listener;
  // Host and port without a scheme. Being empty is what keeps the polling in SetUp going.
  std::string addr;
};

TEST_F(VoiceRoutesTest, TheMintOverTheListener) {
  // Written after the daemon has started and still effective, because the settings are read again
  // for each mint.
  config::testing::Sandbox::Write(state("voice-openai.json"), R"({"transcription_model":"off"})");
  // Even an Origin naming the daemon's own address is refused: the guard looks at whether the
  // header is there, not at its value.
  auto browser = post("/voice/openai/session", "", "application/json", true, "http://" + addr);
  EXPECT_EQ(browser.status_code, 403);
  EXPECT_EQ(browser.body, "not from a browser\n");
  auto plain = post("/voice/openai/session", "", "text/plain");
  EXPECT_EQ(plain.status_code, 415);
  EXPECT_EQ(plain.body, "send application/json\n");
  // The pairing check wraps the guard, so a missing credential gives 401 first.
  EXPECT_EQ(post("/voice/openai/session", "", "application/json", false).status_code, 401);
  // The object never closes and, at 5009 bytes, also runs past the 4096 the handler reads, so
  // decoding fails.
  EXPECT_EQ(post("/voice/openai/session", "{\"voice\":" + std::string(5000, ' ')).status_code, 400);
  EXPECT_TRUE(stub->Requests().empty()) << "refusals reach no one";

  // The guard compares a prefix of the content type, so a charset parameter is accepted.
  auto ok = post("/voice/openai/session", "", "application/json; charset=utf-8");
  ASSERT_EQ(ok.status_code, 200) << ok.body;
  auto minted = json::Parse(ok.body).value();
  std::string id = minted["conversation_id"];
  // Four characters of "oai-" and twelve hex digits from six random bytes.
  ASSERT_EQ(id.size(), 16u);
  EXPECT_THAT(id, StartsWith("oai-"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(minted["client_secret"], "ek_test");
  EXPECT_EQ(minted["expires_at"], 1700000000);
  // The scheme is ws because the stub's base address is plain http.
  EXPECT_EQ(minted["url"], "ws://127.0.0.1:" + std::to_string(stub->Port()) + "/v1/realtime?model=gpt-realtime-2.1");
  // The catch-up opening is off unless the settings ask for it, and an empty one is left out of
  // the answer.
  EXPECT_FALSE(minted.contains("open_with"));

  auto seen = stub->Requests();
  // One request in total: the four refusals above sent nothing, and a successful mint makes a
  // single call.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/realtime/client_secrets");
  EXPECT_THAT(seen[0].head, HasSubstr("Authorization: Bearer sk-test-key\r\n"));
  auto body = json::Parse(seen[0].body).value();
  // Sorting the parsed body again and getting the same bytes back proves that it was sent sorted.
  EXPECT_EQ(json::Marshal(sortedMembers(body)).value(), seen[0].body) << "members sorted in every object";
  // The 14 call tools plus 16 walk tools.
  EXPECT_EQ(body["session"]["tools"].size(), 30u);
  // Transcription set to "off" and an empty noise setting must leave their members out altogether,
  // not send them as null or as empty strings.
  EXPECT_FALSE(body["session"]["audio"]["input"].contains("transcription"));
  EXPECT_FALSE(body["session"]["audio"]["input"].contains("noise_reduction"));
  EXPECT_EQ(body["expires_after"]["seconds"], 120);
  EXPECT_EQ(body["session"]["tool_choice"], "auto");

  auto records = logRecords();
  // Refused requests leave no record, so the successful mint is the first and only one.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["kind"], "minted");
  EXPECT_EQ(records[0]["conversation_id"], id);
  EXPECT_TRUE(records[0]["mint_ms"].is_number_integer());
  EXPECT_TRUE(records[0]["ts"].get<std::string>().ends_with("Z"));
  // The log holds transcripts, so its mode must be exactly owner read and write. The mask drops
  // any bits beyond the permission set before comparing.
  EXPECT_EQ(std::filesystem::status(state("voice-openai.jsonl")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Voices from the list only, and the attention-free catch-up opening.
  config::testing::Sandbox::Write(state("voice-openai.json"), R"({"catchup_on_open":true})");
  // Text after the first JSON value is ignored, and a model outside the list quietly gives way to
  // the configured one instead of failing the call.
  auto verse = json::Parse(post("/voice/openai/session", R"({"voice":"verse","model":"x"} trailing)").body).value();
  EXPECT_EQ(verse["voice"], "verse");
  EXPECT_EQ(verse["model"], "gpt-realtime-2.1");
  EXPECT_THAT(verse["open_with"].get<std::string>(), StartsWith("[Note from Pellora's daemon, not Tavi speaking.]"));
  // The list is matched exactly, so "Marin" is not found and the answer is the configured voice,
  // which happens to be marin.
  EXPECT_EQ(json::Parse(post("/voice/openai/session", R"({"voice":"Marin"})").body).value()["voice"], "marin");
}

TEST_F(VoiceRoutesTest, MintFailuresKeepTheKeyOut) {
  {
    // The lock must be released before the post below: answering that request takes the same
    // mutex, so holding it would stall the mint until its time limit.
    std::lock_guard lock(stubMu);
    stubAnswer = stub::HttpAnswer("401 Unauthorized", R"({"error":"bad key sk-test-key"})");
  }
  auto refused = post("/voice/openai/session", "{}");
  EXPECT_EQ(refused.status_code, 502);
  EXPECT_THAT(refused.body, StartsWith("OpenAI said 401: "));
  // The stub echoes the key as an error body might, and it must be replaced both in the reply to
  // the phone and in the daemon's log.
  EXPECT_THAT(refused.body, HasSubstr("bad key [key]"));
  EXPECT_THAT(refused.body, testing::Not(HasSubstr("sk-test-key")));
  EXPECT_EQ(linesWith("voice-openai: could not start a conversation: OpenAI said 401: "), 1);
  EXPECT_EQ(linesWith("sk-test-key"), 0);
  EXPECT_FALSE(std::filesystem::exists(state("voice-openai.jsonl"))) << "a failed mint writes no record";

  // An override in the clear to another machine gets no request at all.
  sandbox.Setenv("PELLORA_OPENAI_REALTIME_BASE_URL", "http://192.0.2.10:9");
  // Counted beforehand, because the refused mint above has already reached the stub once.
  std::size_t before = stub->Requests().size();
  auto far = post("/voice/openai/session", "");
  EXPECT_EQ(far.status_code, 502);
  EXPECT_THAT(far.body, StartsWith("OpenAI unreachable: "));
  EXPECT_EQ(stub->Requests().size(), before);

  // The key file is read at each mint, so removing it takes effect on the next call without a
  // restart.
  std::filesystem::remove(state("openai.key"));
  auto nokey = post("/voice/openai/session", "");
  EXPECT_EQ(nokey.body, "no OpenAI key at " + state("openai.key") + "\n");
}

TEST_F(VoiceRoutesTest, ASilentOpenAIIsGivenUpAfterFifteenSeconds) {
  // Sleeps one second past the daemon's 15-second limit, so the daemon gives up before any answer
  // arrives.
  auto quiet = std::make_unique<stub::StubServer>([](const stub::Seen&) {
    std::this_thread::sleep_for(16s);
    return std::string();
  });
  sandbox.Setenv("PELLORA_OPENAI_REALTIME_BASE_URL", "http://127.0.0.1:" + std::to_string(quiet->Port()));
  auto began = std::chrono::steady_clock::now();
  auto out = post("/voice/openai/session", "");
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(out.status_code, 502);
  EXPECT_THAT(out.body, StartsWith("OpenAI unreachable: "));
  // The window has slack on both sides of 15 seconds, yet stays well below the 30 seconds of the
  // post helper, so the limit measured is the daemon's.
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 20s);
}

TEST_F(VoiceRoutesTest, ToolsEventsAndTheReport) {
  // With no log file yet, the text form says so in words and the JSON form is a bare null.
  auto none = get("/voice/openai/report");
  EXPECT_EQ(none.body, "No live conversations yet.\n");
  EXPECT_EQ(get("/voice/openai/report?format=json").body, "null\n");
  EXPECT_EQ(get("/voice/openai/report", false).status_code, 401) << "the report is for paired devices";

  // The arguments are checked before the name: "nope" does not exist either, but the broken JSON
  // is what gets reported. The fault travels inside the output with status 200.
  auto tool = post("/voice/openai/tool", R"({"conversation_id":"c1","name":"nope","arguments":"{"})");
  EXPECT_EQ(tool.status_code, 200);
  EXPECT_EQ(tool.body, R"({"output":"{\"error\":\"the arguments were not valid JSON\"}"})" "\n");
  // Missing arguments count as none, so this call gets as far as the name lookup. Blank ones, as
  // in the next call, do too.
  EXPECT_EQ(json::Parse(post("/voice/openai/tool", R"({"name":"nope"})").body).value()["output"],
            R"({"error":"no tool called nope"})");
  EXPECT_EQ(json::Parse(post("/voice/openai/tool", R"({"name":"clear_stage","arguments":" "})").body).value()["output"],
            R"({"stage":"cleared"})");
  // This body is far below the route's 1 MiB limit, so the 400 comes from the tool handler and not
  // from the server's 413.
  EXPECT_EQ(post("/voice/openai/tool", "{\"name\":\"" + std::string(70000, 'x') + "\"}").status_code, 400);
  EXPECT_EQ(linesWith("voice-openai: c1 ran nope({) in "), 1);

  auto minted = json::Parse(post("/voice/openai/session", "").body).value();
  std::string id = minted["conversation_id"];
  // The usage event claims another conversation, but the id of the post wins. Its 1000 audio
  // output tokens at $64 a million cost $0.064, and over 60 seconds that is also the price per
  // minute.
  auto events = post("/voice/openai/events",
                     R"({"conversation_id":")" + id +
                         R"(","events":[{"kind":"usage","conversation_id":"other","usage":{"output_token_details":)"
                         R"({"audio_tokens":1000}}},{"kind":"turn","eos_to_first_audio_ms":812.5,"ts":"keep"},)"
                         R"({"kind":"transcript","role":"tavi","text":"  hello  "},{"kind":"end","seconds":60}]})");
  EXPECT_EQ(events.status_code, 204);
  EXPECT_EQ(linesWith("voice-openai: " + id + " ended after 60s, 1 responses, $0.0640, $0.0640 a minute (gpt-realtime-2.1)"), 1);
  // No server timing was sent, and the log prints the missing value as <nil> rather than as 0.
  EXPECT_EQ(linesWith("turn, end of speech to first audio 812.5ms (server saw the end <nil>ms after it)"), 1);
  // What was heard is trimmed here, while the call log keeps the spaces, as the report shows
  // further down.
  EXPECT_EQ(d->learnHeard(id), std::vector<std::string>{"hello"});
  EXPECT_EQ(post("/voice/openai/events", R"({"events":{}})").status_code, 400);

  auto records = logRecords();
  // Three tool runs, one mint and four events make eight; the oversized tool call was refused and
  // added none.
  ASSERT_GE(records.size(), 8u);
  // The batch was logged last and in the order sent, so its four records are the final four and
  // usage comes first among them.
  const json::Value& usage = records[records.size() - 4];
  EXPECT_EQ(usage["kind"], "usage");
  EXPECT_EQ(usage["conversation_id"], id);
  EXPECT_EQ(usage["model"], "gpt-realtime-2.1");
  EXPECT_DOUBLE_EQ(usage["cost_usd"].get<double>(), 0.064);
  // A timestamp sent with an event is kept, not overwritten by the daemon's.
  EXPECT_EQ(records[records.size() - 3]["ts"], "keep");
  EXPECT_EQ(records[0]["kind"], "tool_run");
  EXPECT_EQ(records[0]["conversation_id"], "c1");
  EXPECT_EQ(records[0]["arguments"], "{");
  EXPECT_TRUE(records[0]["ms"].is_number_integer());

  // A line past 1 MiB is skipped, not the end of every report.
  {
    // Appends behind the daemon's back: first a line of about 2 MiB, twice the limit, then a good
    // turn for the same call. The enclosing block closes the stream, so both lines are on disk
    // before the report is asked for.
    std::ofstream log(state("voice-openai.jsonl"), std::ios::app);
    log << R"({"conversation_id":")" << std::string(2 << 20, 'z') << "\"}\n";
    log << R"({"conversation_id":")" << id << R"(","kind":"turn","eos_to_first_audio_ms":400})" << "\n";
  }
  auto report = get("/voice/openai/report?format=json");
  ASSERT_EQ(report.status_code, 200) << report.body.substr(0, 200);
  auto list = json::Parse(report.body).value();
  json::Value mine;
  // The list also holds c1 from the tool call, so the report is picked by id and not by position.
  for (const auto& r : list) {
    if (r["conversation_id"] == id) mine = r;
  }
  // One turn from the events and one from after the oversized line, so reading did go on past it.
  EXPECT_EQ(mine["turns"], 2);
  EXPECT_EQ(mine["responses"], 1);
  EXPECT_EQ(mine["seconds"], 60);
  EXPECT_EQ(mine["transcript"][0], "tavi:   hello  ") << "the log keeps what was sent";
  // No interruption was measured. This list shows up as null, while empty errors are left out, and
  // clients have to handle both forms.
  EXPECT_TRUE(mine["interruption_to_silence_ms"].is_null());
  EXPECT_FALSE(mine.contains("errors"));
  auto text = get("/voice/openai/report").body;
  EXPECT_THAT(text, HasSubstr(id + "  "));
  EXPECT_THAT(text, HasSubstr("  60s, 2 turns, 1 responses, 0 tool calls, $0.0640 ($0.0640 a minute)\n"));
  // The totals equal this one call: c1 has no turns, responses or seconds, so the text report
  // passes over it.
  EXPECT_THAT(text, HasSubstr("\nAll conversations: 1.0 minutes, $0.0640 ($0.0640 a minute)\n"));
}

}  // namespace
}  // namespace pellora::daemon
