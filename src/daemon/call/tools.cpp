// The voice call's tools: their definitions, the route the phone posts
// each of the model's tool calls to, and the dispatch by name.
#include <nlohmann/json.hpp>

#include <chrono>

#include "base/strings.h"
#include "daemon/call/learn.h"
#include "daemon/call/realtime.h"
#include "daemon/call/tools.h"
#include "daemon/daemon.h"
#include "daemon/walk/livewalk.h"
#include "daemon/walk/walk_tools.h"
#include "json/record.h"
#include "net/server.h"

namespace pellora::daemon {

namespace {

// The most of a request body that is looked at, 64 KiB. A longer request object reaches the
// decoder incomplete.
constexpr std::size_t kToolBodyRead = 65536;

// One tool call as the phone posts it. `arguments` is itself JSON text inside a string, so it is
// decoded a second time, in runOpenAIToolCall; `walk_began` lists scenes to report before the tool
// runs.
struct openaiToolRequest {
  std::string conversation_id;
  std::string call_id;
  std::string name;
  std::string arguments;
  std::vector<std::string> walk_began;
};

// The arguments of the tools dispatched here, pooled in one struct: a tool takes just the members
// it needs, and the others stay empty.
struct openaiToolArgs {
  std::string session;
  std::string text;
  std::string draft_id;
};

// Shared by the three tools that take a session, so the model reads the same instruction for each
// of them.
constexpr std::string_view kSessionParam = "The session's name or project, as Tavi said it, for example quorvane.";

// Must list a learn tool's exact name for the dispatch to reach learnTool; a tool offered to the
// model but left out here would end in the "no tool called" answer.
bool isLearnTool(std::string_view name) {
  return name == "note_gap" || name == "list_gaps" || name == "forget_gap" || name == "approve_gap" ||
         name == "dismiss_gap";
}


// The quoted keys are the wire names the phone sends, so renaming one here breaks the route even
// though the struct still compiles.
void from_json(json::Reader& r, openaiToolRequest& v) {
  r.Read("conversation_id", v.conversation_id);
  r.Read("call_id", v.call_id);
  r.Read("name", v.name);
  r.Read("arguments", v.arguments);
  r.Read("walk_began", v.walk_began);
}

void from_json(json::Reader& r, openaiToolArgs& v) {
  r.Read("session", v.session);
  r.Read("text", v.text);
  r.Read("draft_id", v.draft_id);
}

}  // namespace

// Builds one definition in the function-tool form, with every parameter typed as a string. For
// `{{"session", kSessionParam}}` and `{"session"}` the parameters hold one "session" property and
// `"required":["session"]`.
json::Value openaiFunctionTool(std::string_view name, std::string_view description,
                     const std::vector<std::pair<std::string_view, std::string_view>>& properties,
                     const std::vector<std::string_view>& required) {
  json::Value props = json::Value::object();
  for (const auto& [key, text] : properties) {
    json::Value p = json::Value::object();
    p["type"] = "string";
    // An empty description is left out altogether, as for `draft_id` of send_message.
    if (!text.empty()) p["description"] = std::string(text);
    props[std::string(key)] = std::move(p);
  }
  json::Value params = json::Value::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  // A tool without arguments still gets an object schema with empty properties, but no "required"
  // member.
  if (!required.empty()) {
    json::Value req = json::Value::array();
    for (auto r : required) req.push_back(std::string(r));
    params["required"] = std::move(req);
  }
  json::Value tool = json::Value::object();
  tool["type"] = "function";
  tool["name"] = std::string(name);
  tool["description"] = std::string(description);
  tool["parameters"] = std::move(params);
  return tool;
}

// What the model is offered. The names are matched as plain strings in runOpenAIToolCall, so a
// tool added or renamed here needs the same change there.
std::vector<json::Value> openaiTools() {
  std::vector<json::Value> tools{
      openaiFunctionTool("list_sessions",
               "Every live coding-agent session: name, harness, whether it is working, idle or needs Tavi, what it "
               "is doing now, and how its last turn ended.",
               {}, {}),
      openaiFunctionTool("whats_waiting",
               "What needs Tavi: sessions waiting on a permission prompt or a question, and briefings he has not "
               "heard yet.",
               {}, {}),
      openaiFunctionTool("session_detail",
               "One session's most recent turn in more depth: what it was asked, the steps it took, and how it "
               "signed off.",
               {{"session", kSessionParam}}, {"session"}),
      openaiFunctionTool("whats_new",
               "The catch-up (#648): what changed since Tavi last talked with you, ranked. Sessions that need him "
               "first (prompts, decisions, questions, snags), then finished work, then the quieter ones, one short "
               "headline per session. With only a few, every one has a headline (quieter_headlines); with more, the "
               "quieter ones are a count with a line each, for \"which ones?\". Leaves out what he has already "
               "seen. Use it for \"what's new\", \"what did I miss\", \"catch me up\", \"what's going on\" and any "
               "other way of asking.",
               {}, {}),
      openaiFunctionTool("show_session",
               "Put a session's picture (its briefing's visuals) on the screen while you talk about it. Call it as "
               "you start on a session, and again for the next one; it replaces what was there.",
               {{"session", kSessionParam}}, {"session"}),
      openaiFunctionTool("clear_stage",
               "Take the picture off the screen, back to the orb: when you go back to the overview, or move on to "
               "something that is about no one session.",
               {}, {}),
      openaiFunctionTool("end_call",
               "Hang up, when Tavi says goodbye or that he is done (\"thanks, that's all\", \"bye\"). The call ends "
               "once you have said a short goodbye.",
               {}, {}),
      openaiFunctionTool("draft_message",
               "Prepare a message to send to a session. Does not send it. Returns the session it would go to and a "
               "draft id; read the target and message back to Tavi and ask before sending.",
               {{"session", kSessionParam}, {"text", "The message, in Tavi's words."}}, {"session", "text"}),
      openaiFunctionTool("send_message", "Send a drafted message. Only after Tavi has said yes to the read-back.",
               {{"draft_id", ""}}, {"draft_id"}),
  };
  for (auto& t : learnTools()) tools.push_back(std::move(t));
  return tools;
}

json::Value Daemon::runOpenAIToolCall(const std::string& conversationID, const std::string& callID,
                                      const std::string& name, const std::string& arguments) {
  // Walk tools get the first look, with the arguments still undecoded; an empty result means the
  // call was not one of theirs and the dispatch goes on.
  if (auto walked = runOpenAIWalkTool(*this, conversationID, callID, name, arguments)) return std::move(*walked);
  openaiToolArgs args;
  // Blank arguments count as none, so a tool like list_sessions works whether it is sent "" or
  // "{}".
  if (!base::TrimSpace(arguments).empty()) {
    auto decoded = json::Decode<openaiToolArgs>(arguments);
    // The model gets this as the tool's answer, not as a failed request. The check comes before
    // the name is looked at, so broken arguments are refused even for a tool that takes none.
    if (!decoded) return json::Value{{"error", "the arguments were not valid JSON"}};
    args = std::move(*decoded);
  }
  if (name == "list_sessions") return openaiListSessions(*this);
  if (name == "whats_waiting") return openaiWhatsWaiting(*this);
  if (name == "session_detail") return openaiSessionDetailIn(*this, conversationID, callID, args.session);
  if (name == "whats_new") return whatsNew(*this, conversationID, callID);
  if (name == "show_session") return showSession(*this, conversationID, callID, args.session);
  if (name == "draft_message") return openaiDraftMessage(*this, args.session, args.text);
  if (name == "send_message") return openaiSendMessageIn(*this, conversationID, args.draft_id);
  // Nothing is hung up here: the answer only says that the call is ending, clears the stage and
  // tells the model how to close.
  if (name == "end_call") {
    logf("voice-openai: %s asked to end the call", conversationID.empty() ? "-" : conversationID);
    return json::Value{
        {"ending", true}, {"stage", "cleared"}, {"next", "Say goodbye in two or three words, nothing more."}};
  }
  // Passes on the raw argument text rather than `args`, which has only the session, text and draft
  // id.
  if (isLearnTool(name)) return learnTool(conversationID, name, arguments);
  // No daemon state is touched: the "stage" member of the answer is all there is to it, the same
  // one that end_call sends.
  if (name == "clear_stage") return json::Value{{"stage", "cleared"}};
  return json::Value{{"error", "no tool called " + name}};
}

void Daemon::handleOpenAITool(net::ResponseWriter& w, net::ServerRequest& r) {
  auto decoded = json::DecodeFirst<openaiToolRequest>(std::string_view(r.body).substr(0, kToolBodyRead));
  // Only an unreadable request gets a 400. A tool that fails answers an `error` object, which goes
  // back in `output` like any other answer.
  if (!decoded) return net::HttpError(w, "bad request", 400);
  const openaiToolRequest& req = *decoded;
  // Has to come before the tool runs, so that a walk tool called in this same request finds these
  // scenes already reported.
  for (const auto& scene : req.walk_began) liveWalkHeard(*this, req.conversation_id, scene, 0, 0, false, true);
  // The steady clock keeps the measured time right when the wall clock is adjusted in between.
  auto began = std::chrono::steady_clock::now();
  json::Value answer = runOpenAIToolCall(req.conversation_id, req.call_id, req.name, req.arguments);
  auto text = json::Marshal(sortedMembers(answer));
  // Written out by hand so that `output` is still valid JSON when marshalling the answer failed.
  std::string output = text ? *text : R"({"error":"the answer could not be written"})";
  auto took = std::chrono::steady_clock::now() - began;
  // The log line clips the arguments to 120 and rounds the time, whereas the record below keeps
  // the arguments whole and cuts the time down to full milliseconds: 1.6 ms is logged as 2 ms and
  // recorded as 1.
  logf("voice-openai: %s ran %s(%s) in %v, %d bytes back", req.conversation_id, req.name,
       openaiClip(req.arguments, 120), base::Duration(std::chrono::round<std::chrono::milliseconds>(took)),
       output.size());
  json::Value record = json::Value::object();
  record["kind"] = "tool_run";
  record["conversation_id"] = req.conversation_id;
  record["name"] = req.name;
  record["arguments"] = req.arguments;
  record["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  record["bytes"] = output.size();
  openaiAppend(std::move(record));
  json::Value reply = json::Value::object();
  // The answer goes in as a string, not as a nested object, so the phone receives JSON within
  // JSON, such as `{"output":"{\"stage\":\"cleared\"}"}`. The recorded byte count is that of the
  // inner text, before this escaping.
  reply["output"] = output;
  writeJSON(w, json::Marshal(reply));
}

}  // namespace pellora::daemon
