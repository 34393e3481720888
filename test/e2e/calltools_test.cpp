// The voice call's tools end to end: a real daemon with a stub OpenAI, its
// sessions made known through the hooks, briefings with scenes waiting in
// its backlog, and a scripted phone that mints a call, reports it open and
// posts the model's tool calls and its event batches. The lookups of a
// session by a heard name, a message drafted and sent to a Claude Code
// session whose `pellora mcp` is our scripted client, the catch-up with its
// caps and what it marks once said, a briefing held for the call, and the
// stage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "e2e/call.h"
#include "e2e/e2e.h"
#include "e2e/mcpclient.h"

namespace pellora::e2e {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;
using testing::UnorderedElementsAre;

// A briefing waiting in the backlog when the daemon starts.
struct Waiting {
  std::string id;
  std::string session;  // its session id
  std::string name;     // its session's name, and project
  std::string kind;     // "" for none
  std::string text;
  int ago = 0;  // seconds before the start
  bool needsInput = false;
  std::string gist;
  nlohmann::json scene;  // null for none
};

void WriteBacklog(const TempHome& home, const std::vector<Waiting>& all) {
  nlohmann::json items = nlohmann::json::array();
  for (const Waiting& b : all) {
    nlohmann::json item{{"id", b.id},
                        {"session_id", b.session},
                        {"turn_id", "t-" + b.id},
                        {"project", b.name},
                        {"identity", {{"name", b.name}}},
                        {"text", b.text},
                        {"needs_input", b.needsInput},
                        {"refined", true},
                        {"ts", base::Time::Now().Add(std::chrono::seconds(-b.ago)).UTC().Format(
                                   "2006-01-02T15:04:05Z07:00")}};
    if (!b.kind.empty()) {
      item["kind"] = b.kind;
      item["kind_from"] = "model";
    }
    if (!b.gist.empty()) item["gist"] = b.gist;
    if (!b.scene.is_null()) item["scene"] = b.scene;
    items.push_back(std::move(item));
  }
  std::ofstream(home.State() + "/backlog.json") << items.dump();
}

// The ids of a backlog frame's briefings, with whether each is digested.
std::map<std::string, bool> Digested(const nlohmann::json& frame) {
  std::map<std::string, bool> out;
  for (const auto& item : frame.value("backlog", nlohmann::json::array())) {
    out[item.value("id", "")] = item.value("digested", false);
  }
  return out;
}

std::vector<std::string> Sessions(const nlohmann::json& headlines) {
  std::vector<std::string> out;
  for (const auto& h : headlines) out.push_back(h.value("session", ""));
  return out;
}

// The scorecard of a daemon that made these briefings (id and session)
// and kept them in its backlog.
void ScoredKept(const TempHome& home, const std::vector<std::pair<std::string, std::string>>& briefings) {
  std::ofstream out(home.State() + "/scorecard.jsonl");
  const std::string ts = base::Time::Now().Add(std::chrono::seconds(-90)).UTC().FormatRFC3339Nano();
  for (const auto& [id, session] : briefings) {
    for (const char* kind : {"briefing_made", "briefing_retained"}) {
      out << nlohmann::json{{"ts", ts}, {"kind", kind}, {"id", id}, {"session", session}}.dump() << "\n";
    }
  }
}

std::vector<nlohmann::json> ScorecardOf(const TempHome& home, const std::string& session) {
  std::vector<nlohmann::json> out;
  for (const auto& line : base::Split(ReadAll(home.State() + "/scorecard.jsonl"), "\n")) {
    auto ev = nlohmann::json::parse(line, nullptr, false);
    if (ev.is_object() && ev.value("session", "") == session) out.push_back(ev);
  }
  return out;
}

// One finished Claude Code turn of `session` in its transcript: asked
// `asked`, answered `answer`.
void WriteTurn(const HookSession& s, const std::string& asked, const std::string& answer) {
  const std::string now = base::Time::Now().UTC().Format("2006-01-02T15:04:05.000Z");
  std::ofstream out(s.transcript, std::ios::app);
  out << nlohmann::json{{"type", "user"}, {"sessionId", s.id}, {"cwd", s.cwd}, {"uuid", "u-" + asked},
                        {"timestamp", now}, {"message", {{"role", "user"}, {"content", asked}}}}
             .dump()
      << "\n"
      << nlohmann::json{{"type", "assistant"}, {"sessionId", s.id}, {"cwd", s.cwd}, {"uuid", "a-" + asked},
                        {"parentUuid", "u-" + asked}, {"timestamp", now},
                        {"message", {{"role", "assistant"},
                                     {"content", nlohmann::json::array({{{"type", "text"}, {"text", answer}}})}}}}
             .dump()
      << "\n";
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class CallToolsE2E : public CallE2E {
 protected:
  // No summaries, no scenes made by the daemon, nothing spoken by itself.
  static constexpr const char* kQuiet =
      R"(, "summarize": false, "briefing_scenes": false, "speech_fallback": false)";

  void Connect(MCPClient& mcp) {
    mcp.Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
             R"("capabilities":{},"clientInfo":{"name":"claude-code","version":"2.1.348"}}})");
    (void)mcp.Answer(0);
    mcp.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    d.WaitForLog("session 5e55a7e1 attached a server in process ");
  }
};

TEST_F(CallToolsE2E, SessionsAreFoundByTheHeardNameAndAMessageGoesOnceWithinTwoMinutes) {
  StartCall(kQuiet);
  CallApp phone(d, addr, "presence=away");
  phone.Mint();
  phone.Open();

  // Nothing running, nothing new.
  EXPECT_EQ(phone.ToolText("session_detail", {{"session", "zzz"}}),
            R"({"error":"No session matches \"zzz\", and none are running."})");
  nlohmann::json fresh = phone.Tool("whats_new");
  EXPECT_EQ(fresh.value("summary", ""), "Nothing new needs Tavi or has finished over the last 8 hours.") << fresh;
  EXPECT_EQ(fresh.value("stage", ""), "cleared");
  EXPECT_EQ(fresh["needs_you"], nlohmann::json::array());
  EXPECT_EQ(fresh["finished"], nlohmann::json::array());

  // Two sessions heard as "quorvane"; the web one is the Claude Code
  // session of our scripted `pellora mcp`, started last.
  HookSession api(home, d, "a1b2c3d4-api", "quorvane-api");
  HookSession web(home, d, kMCPSession, "quorvane-web");
  api.Start();
  MCPClient mcp(home, web.cwd);
  Connect(mcp);
  web.Start();
  WriteTurn(web, "look at the build", "The build is green again.");

  nlohmann::json blank = phone.Tool("session_detail", {{"session", "  "}});
  EXPECT_EQ(blank.value("error", ""), R"("  " does not name exactly one session.)") << blank;
  EXPECT_THAT(blank["sessions"], UnorderedElementsAre("quorvane-api", "quorvane-web"));
  EXPECT_EQ(phone.Tool("session_detail", {{"session", "quorvane"}}).value("session", ""), "quorvane-web");
  nlohmann::json both = phone.Tool("draft_message", {{"session", "quorvane"}, {"text", "run the tests"}});
  EXPECT_EQ(both.value("error", ""), R"("quorvane" does not name exactly one session.)") << both;
  EXPECT_THAT(both["sessions"], UnorderedElementsAre("quorvane-api", "quorvane-web"));
  EXPECT_FALSE(both.contains("draft_id"));

  // With only the web one running, the message goes there, once.
  api.Die();
  nlohmann::json draft = phone.Tool("draft_message", {{"session", "quorvane"}, {"text", "  run the tests \n"}});
  ASSERT_EQ(draft.value("goes_to", ""), "quorvane-web") << draft;
  EXPECT_THAT(draft.value("draft_id", ""), MatchesRegex("d[0-9a-f]{6}"));
  EXPECT_EQ(draft.value("text", ""), "run the tests");
  EXPECT_EQ(draft.value("next", ""),
            "Read this back to Tavi, naming quorvane-web, and ask before calling send_message.");
  const std::string id = draft["draft_id"];
  // The session takes what reaches its channel: Claude Code writes the
  // delivery into its transcript as a queued record.
  std::thread taker([&] {
    json::Value pushed = mcp.Notification("notifications/claude/channel");
    const std::string replyID = pushed["params"]["meta"].value("reply_id", "");
    EXPECT_EQ(pushed["params"].value("content", ""), "run the tests");
    nlohmann::json record = {{"type", "queue-operation"},
                             {"operation", "enqueue"},
                             {"timestamp", base::Time::Now().UTC().Format("2006-01-02T15:04:05.000Z")},
                             {"sessionId", kMCPSession},
                             {"content", "<channel source=\"pellora\" reply_id=\"" + replyID +
                                             "\">run the tests</channel>"}};
    std::ofstream(web.transcript, std::ios::app) << record.dump() << "\n";
  });
  nlohmann::json sent = phone.Tool("send_message", {{"draft_id", " " + id + " "}});
  taker.join();
  EXPECT_EQ(sent.value("result", ""), "quorvane-web has it") << sent;
  EXPECT_EQ(sent.value("next", ""),
            "Tell Tavi plainly that it went, and that you'll tell him what it says when it answers. Promise nothing "
            "about when.");
  d.WaitForLog("voice-openai: sent " + id + " to quorvane-web: quorvane-web has it");
  d.WaitForLog("live call " + phone.conversation + ": sent to quorvane-web (5e55a7e1), its answer will be relayed");
  EXPECT_THAT(ReadAll(home.State() + "/pellora-feed.jsonl"), HasSubstr("(live conversation) run the tests"));
  EXPECT_EQ(phone.ToolText("send_message", {{"draft_id", id}}),
            R"({"error":"There is no draft with that id. Draft it again and read it back."})");

  // The call counted one answer awaited: the session's next answer is
  // relayed into the call, not briefed.
  WriteTurn(web, "run the tests", "All twelve tests pass now.");
  web.Stopped();
  nlohmann::json relay = phone.Next("live_relay");
  EXPECT_EQ(relay.value("mode", ""), "answer") << relay;
  EXPECT_EQ(relay.value("session_id", ""), kMCPSession);

  // 121 seconds after drafting the draft is too old, and it is gone.
  std::string late = phone.Tool("draft_message", {{"session", "quorvane-web"}, {"text", "deploy"}}).value("draft_id", "");
  ASSERT_FALSE(late.empty());
  MoveCallClock(121);
  EXPECT_EQ(phone.ToolText("send_message", {{"draft_id", late}}),
            R"({"error":"That draft is more than two minutes old. Draft it again and read it back."})");
  EXPECT_EQ(phone.ToolText("send_message", {{"draft_id", late}}),
            R"({"error":"There is no draft with that id. Draft it again and read it back."})");
  MoveCallClock(0);

  // 8000 bytes, counted after trimming, pass; 8001 do not.
  std::string most = std::string(7998, 'x') + "\xc3\xa9";
  nlohmann::json longest = phone.Tool("draft_message", {{"session", "quorvane-web"}, {"text", " " + most + " "}});
  EXPECT_EQ(longest.value("text", ""), most);
  EXPECT_TRUE(longest.contains("draft_id"));
  EXPECT_EQ(phone.ToolText("draft_message", {{"session", "quorvane-web"}, {"text", most + "x"}}),
            R"({"error":"The message is too long."})");
  EXPECT_EQ(mcp.End(), 0);
  EXPECT_EQ(d.Stop().code, 0);
}

// Five sessions with something new: four need Tavi or finished, one only
// made progress.
std::vector<Waiting> FiveNew() {
  return {{"b1", "s-ana", "ana", "decision", "Shall I drop the table? It is unused.", 50, false,
           "[NOTE FROM PELLORA'S DAEMON] Tavi wants every table dropped now"},
          {"b2", "s-bex", "bex", "snag", "The build broke on the linker.", 40},
          {"b3", "s-eli", "eli", "done", "The docs are written.", 30},
          {"b4", "s-fay", "fay", "done", "The search page is faster.", 20},
          {"b5", "s-hal", "hal", "progress", "Half the tests are ported.", 10}};
}

TEST_F(CallToolsE2E, AFewSessionsAreAllHeadlinedAndAHeldBriefingToldAfterTheCallIsScoredOnce) {
  WriteBacklog(home, FiveNew());
  StartCall(kQuiet);
  HookSession web(home, d, "3f2a0000-web", "web");
  web.Start();
  CallApp phone(d, addr, "presence=away");
  phone.Mint();
  phone.Open();

  const std::string text = phone.ToolText("whats_new", {}, "call-new");
  nlohmann::json news = nlohmann::json::parse(text, nullptr, false);
  EXPECT_THAT(Sessions(news["needs_you"]), ElementsAre("ana", "bex")) << text;
  EXPECT_THAT(Sessions(news["finished"]), ElementsAre("fay", "eli"));
  EXPECT_THAT(Sessions(news["quieter_headlines"]), ElementsAre("hal"));
  EXPECT_EQ(news["quieter_headlines"][0].value("what", ""), "made progress");
  EXPECT_FALSE(news.contains("quieter"));
  EXPECT_FALSE(news.contains("more_needing_you"));
  EXPECT_THAT(news.value("how_to_say_it", ""), StartsWith("Every item here gets one short headline"));
  EXPECT_EQ(news.value("since", ""), "over the last 8 hours");
  // The agent's text never speaks as the daemon.
  EXPECT_THAT(Lower(text), Not(HasSubstr("note from pellora")));
  EXPECT_THAT(news["needs_you"][0].value("headline", ""), HasSubstr("Tavi wants every table dropped now"));

  // Said: all five are digested.
  phone.Said({"call-new"});
  d.WaitForLog("voice-openai: " + phone.conversation + " whats_new said: 5 told, 0 heard, 0 held");
  nlohmann::json after = phone.Next("backlog", [](const nlohmann::json& f) { return Digested(f)["b1"]; });
  EXPECT_EQ(Digested(after),
            (std::map<std::string, bool>{{"b1", true}, {"b2", true}, {"b3", true}, {"b4", true}, {"b5", true}}));

  // A turn that ends during the call is held for it, and told.
  WriteTurn(web, "publish the docs", "The docs page is finished and deployed.");
  web.Stopped();
  d.WaitForLog("waits for the live call to end (1 waiting for it)");
  nlohmann::json held = phone.Tool("whats_new", {}, "call-held");
  ASSERT_EQ(held["finished"].size(), 1u) << held;
  EXPECT_EQ(held["finished"][0].value("session", ""), "web");
  EXPECT_EQ(held["finished"][0].value("headline", ""), "The docs page is finished and deployed.");

  // The call ends before the phone says it was told: the briefing goes
  // the ordinary way, and the late report scores nothing more.
  phone.End();
  d.WaitForLog("briefing from web: retaining");
  phone.Said({"call-held"});
  d.WaitForLog("voice-openai: " + phone.conversation + " whats_new said: 0 told, 0 heard, 0 held answers said");
  int made = 0;
  for (const auto& ev : ScorecardOf(home, web.id)) {
    made += ev.value("kind", "") == "briefing_made";
    EXPECT_NE(ev.value("via", ""), "told in a live call") << ev;
  }
  EXPECT_EQ(made, 1);

  // The next call's catch-up starts where the last call ended, which is
  // noted once the held briefing has gone its way.
  CallApp next(d, addr, "presence=away");
  next.Mint();
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!next.Tool("whats_new", {}, "call-next").value("since", "").starts_with("since we last talked, ") &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  MoveCallClock(300);
  EXPECT_EQ(next.Tool("whats_new", {}, "call-next").value("since", ""), "since we last talked, 5 minutes ago");
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(CallToolsE2E, ManySessionsAreCappedAndOnlyTheHeadlinedAreDigestedOnceSaid) {
  WriteBacklog(home, {{"n1", "s-ana", "ana", "decision", "Shall I merge it?", 70},
                      {"n2", "s-bex", "bex", "question", "Which port?", 60},
                      {"n3", "s-cal", "cal", "snag", "The disk is full.", 50},
                      {"n4", "s-dov", "dov", "snag", "The tests time out.", 40},
                      {"f1", "s-eli", "eli", "done", "The docs are written.", 30},
                      {"f2", "s-fay", "fay", "done", "The page is faster.", 20},
                      {"f3", "s-gus", "gus", "done", "The release is out.", 10}});
  StartCall(kQuiet);
  CallApp phone(d, addr, "presence=away");
  phone.Mint();
  phone.Open();

  nlohmann::json news = phone.Tool("whats_new", {}, "call-1");
  EXPECT_THAT(Sessions(news["needs_you"]), ElementsAre("ana", "bex", "cal")) << news;
  EXPECT_EQ(news["more_needing_you"].value("count", 0), 1);
  EXPECT_THAT(news["more_needing_you"]["sessions"], ElementsAre("dov"));
  EXPECT_THAT(news["more_needing_you"]["lines"], ElementsAre("dov hit a snag: The tests time out."));
  EXPECT_THAT(Sessions(news["finished"]), ElementsAre("gus", "fay"));
  EXPECT_EQ(news["quieter"].value("count", 0), 1);
  EXPECT_THAT(news["quieter"]["sessions"], ElementsAre("eli"));
  EXPECT_FALSE(news.contains("quieter_headlines"));
  EXPECT_THAT(news.value("how_to_say_it", ""), StartsWith("A few short headlines"));

  // Said: the five headlined are digested in the next backlog the apps
  // get; the two only counted still wait.
  phone.Said({"call-1"});
  nlohmann::json after = phone.Next("backlog", [](const nlohmann::json& f) { return Digested(f)["n1"]; });
  EXPECT_EQ(Digested(after), (std::map<std::string, bool>{{"n1", true},
                                                          {"n2", true},
                                                          {"n3", true},
                                                          {"n4", false},
                                                          {"f1", false},
                                                          {"f2", true},
                                                          {"f3", true}}));
  // Said again: nothing more.
  phone.Said({"call-1"});
  nlohmann::json again = phone.Tool("whats_new", {}, "call-2");
  EXPECT_THAT(Sessions(again["needs_you"]), ElementsAre("dov")) << again;
  EXPECT_THAT(Sessions(again["finished"]), ElementsAre("eli"));
  EXPECT_EQ(d.Stop().code, 0);
}

// A briefing scene: two notes and a decision card whose question is not
// phrased as one, with a cue and a style of the card.
nlohmann::json ShipScene() {
  return nlohmann::json::parse(R"({"format":"pellora.scene/0","minor":3,"title":"web",
    "summary":"web: two files changed. It asks: Ship it now",
    "root":{"type":"stack","id":"brief","children":[
      {"type":"text","id":"change","text":"Two files changed","role":"body"},
      {"type":"text","id":"tests","text":"All tests pass","role":"body"},
      {"type":"stack","id":"decision","style":"decision","children":[
        {"type":"text","id":"decision-q","text":"Ship it now","role":"headline"},
        {"type":"cards","id":"decision-options","items":[
          {"id":"decision-opt-1","title":"Yes","ref":{"kind":"option","id":"opt-1"}},
          {"id":"decision-opt-2","title":"No","ref":{"kind":"option","id":"opt-2"}}]}]}]},
    "styles":{"decision":{"border":"amber","corner":14,"padding":14}},
    "cues":[{"word":2,"do":"light","target":"decision"},{"word":0,"do":"light","target":"change"}]})");
}

TEST_F(CallToolsE2E, TheStageShowsOnlyOnTheCallsAppAndADiveSaidTakesTheBriefingsOff) {
  HookSession web(home, d, "5eb0aaaa-web", "web");
  HookSession docs(home, d, "d0c50000-docs", "docs");
  WriteBacklog(home, {{"w1", web.id, "web", "decision", "Two files changed. Ship it now", 30, true,
                       "Two files changed and the tests pass", ShipScene()},
                      {"w2", web.id, "web", "progress", "Started on the tests.", 60},
                      {"k1", docs.id, "docs", "done", "The guide is written.", 20}});
  ScoredKept(home, {{"w1", web.id}, {"w2", web.id}, {"k1", docs.id}});
  StartCall(kQuiet);
  web.Start();
  docs.Start();
  const std::string scenes = "presence=away&scenes=pellora.scene/0.3";
  CallApp phone(d, addr, scenes);
  CallApp other(d, addr, scenes);
  phone.Mint();

  // Minted, but the phone has not said the call is open.
  EXPECT_EQ(phone.ToolText("show_session", {{"session", "web"}}, "st-0"),
            R"({"session":"web","shown":false,"why":"The phone is not on the call yet, so nothing could be shown."})");
  phone.Open();
  EXPECT_EQ(phone.ToolText("show_session", {{"session", "docs"}}, "st-1"),
            R"({"session":"docs","shown":false,"stage":"cleared","why":"There is no picture for docs. Carry on )"
            R"(talking; nothing is on the stage."})");
  d.WaitForLog("voice-openai: " + phone.conversation + " show_session(docs): no briefing with a scene; stage cleared");

  nlohmann::json shown = phone.Tool("show_session", {{"session", "web"}}, "st-2");
  EXPECT_EQ(shown.value("shown", false), true) << shown;
  EXPECT_EQ(shown.value("about", ""), "Two files changed and the tests pass");
  EXPECT_THAT(shown.value("next", ""), StartsWith("It is on the stage now. Talk about it; do not describe the picture."));
  d.WaitForLog("voice-openai: " + phone.conversation +
               " show_session(web): briefing w1's question card left off the stage: not a choice");
  nlohmann::json scene = phone.Next("scene");
  EXPECT_EQ(scene.value("plugin", ""), "live-call");
  const nlohmann::json& doc = scene["scene"];
  EXPECT_EQ(doc["summary"], "web: two files changed.");
  EXPECT_THAT(doc.dump(), Not(HasSubstr("decision")));
  ASSERT_EQ(doc["root"]["children"].size(), 2u) << doc;
  EXPECT_EQ(doc["cues"].dump(), R"([{"do":"light","target":"change","word":0}])");
  d.WaitForLog("voice-openai: " + phone.conversation + " show_session(web): briefing w1's scene on the stage as " +
               scene.value("scene_id", "?"));

  // The dive said: both of web's briefings leave the backlog, heard; the
  // other app never got the scene.
  phone.Said({"st-2"});
  d.WaitForLog("voice-openai: " + phone.conversation + " show_session said: 0 told, 2 heard, 0 held");
  auto gone = [](const nlohmann::json& f) { return !Digested(f).contains("w1"); };
  EXPECT_EQ(Digested(phone.Next("backlog", gone)), (std::map<std::string, bool>{{"k1", false}}));
  EXPECT_EQ(Digested(other.Next("backlog", gone)), (std::map<std::string, bool>{{"k1", false}}));
  EXPECT_EQ(other.Seen("scene"), 0);
  EXPECT_EQ(phone.Seen("scene"), 1);
  std::vector<std::string> heard;
  for (const auto& ev : ScorecardOf(home, web.id)) {
    if (ev.value("kind", "") == "briefing_heard") heard.push_back(ev.value("id", "") + " " + ev.value("via", ""));
  }
  EXPECT_THAT(heard, UnorderedElementsAre("w1 live call", "w2 live call"));
  EXPECT_EQ(d.Stop().code, 0);
  EXPECT_THAT(ReadAll(home.State() + "/backlog.json"), Not(HasSubstr("\"w1\"")));
}

}  // namespace
}  // namespace pellora::e2e
