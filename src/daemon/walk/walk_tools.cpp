/*
 * Describes the walkthrough functions to a model and carries out the calls it makes to them. A
 * call arrives as a tool name and raw JSON text: the name is checked first, the text is decoded
 * into one shared record, and the call then goes either to a tool that needs no open walkthrough
 * or to the one open in that conversation. Moves about the tour must also pass a check that the
 * stop on screen has been said. Bad input is answered with an object holding an `error` text, so
 * the model has words to act on.
 */
#include "daemon/walk/walk_tools.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/strings.h"
#include "daemon/call/code.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/walk/livewalk.h"

namespace pellora::daemon {

namespace {

// The arguments as an object; an empty one when they are not one. Members
// are read one by one, so one of the wrong type leaves only itself empty.
json::Value argumentObject(const std::string& arguments) {
  // The last argument turns exceptions off: broken text parses to a discarded value, which is no
  // object and so ends up as the empty one.
  json::Value v = json::Value::parse(arguments, nullptr, false);
  return v.is_object() ? v : json::Value::object();
}

std::string stringMember(const json::Value& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A member as its raw JSON text; empty when it is missing.
std::string rawMember(const json::Value& args, const char* key) {
  // The text keeps its JSON form: 3 gives `3`, "3" keeps its quotes, and an explicit null gives
  // `null`, not an empty string.
  auto it = args.find(key);
  return it != args.end() ? it->dump() : std::string();
}

// The arguments of every walk tool; `stop` and `line` as raw JSON.
struct walkArgs {
  // These are the members that must be text: one of another type refuses the whole call. `stop`
  // and `line` are kept raw, so a badly typed one gets through decoding and is dealt with by the
  // tool that reads it.
  std::string subject, project, skip, to, question, kind, pace, text, draftID;
  std::string stop, line;
};

// The arguments read into the record; none when they are no JSON object of
// it (a text member holding anything but a text or null).
std::optional<walkArgs> decodeWalkArgs(const std::string& arguments) {
  walkArgs a;
  // Blank arguments count as a call with nothing filled in, which is what a tool without
  // parameters needs; parsed as JSON they would be refused.
  if (base::TrimSpace(arguments).empty()) return a;
  json::Value v = json::Value::parse(arguments, nullptr, false);
  if (v.is_discarded() || !(v.is_object() || v.is_null())) return std::nullopt;
  if (v.is_null()) return a;
  // The first entry spells out `std::pair` to fix the element type for the braced ones after it. A
  // new text argument needs a row here as well as its member in `walkArgs`.
  for (auto [key, into] : {std::pair{"subject", &a.subject}, {"project", &a.project}, {"skip", &a.skip},
                           {"to", &a.to}, {"question", &a.question}, {"kind", &a.kind}, {"pace", &a.pace},
                           {"text", &a.text}, {"draft_id", &a.draftID}}) {
    auto it = v.find(key);
    // An explicit null is the same as leaving the member out: the field stays empty.
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *into = it->get<std::string>();
  }
  a.stop = rawMember(v, "stop");
  a.line = rawMember(v, "line");
  return a;
}

// One argument's schema: its type and, when given, a description or an
// enum list.
struct walkParam {
  // The tool list fills these by position, so their order matters: an enum parameter passes "" for
  // the description to reach `values`.
  std::string_view name;
  std::string_view type = "string";
  std::string_view description;
  std::vector<std::string_view> values;  // an enum instead of a description
};

json::Value walkTool(std::string_view name, std::string_view description, const std::vector<walkParam>& params,
                 const std::vector<std::string_view>& required) {
  json::Value props = json::Value::object();
  for (const walkParam& p : params) {
    json::Value schema{{"type", std::string(p.type)}};
    // The enum wins: a description given along with values is dropped.
    if (!p.values.empty()) {
      json::Value list = json::Value::array();
      for (auto v : p.values) list.push_back(std::string(v));
      schema["enum"] = std::move(list);
    } else if (!p.description.empty()) {
      schema["description"] = std::string(p.description);
    }
    props[std::string(p.name)] = std::move(schema);
  }
  json::Value parameters{{"type", "object"}, {"properties", std::move(props)}};
  // With nothing required the `required` member is left out altogether, rather than sent as an
  // empty list.
  if (!required.empty()) {
    json::Value list = json::Value::array();
    for (auto r : required) list.push_back(std::string(r));
    parameters["required"] = std::move(list);
  }
  return json::Value{{"type", "function"},
                     {"name", std::string(name)},
                     {"description", std::string(description)},
                     {"parameters", std::move(parameters)}};
}

// Only "slower" turns slow pacing on, after trimming and lowercasing, so " Slower " counts; any
// other word, or none, sets the pace back to normal. The choice is kept in `slow`, and the `next`
// text tells the model how to behave from here.
json::Value paceAnswer(Daemon& d, const std::string& conv, liveWalk& w, const std::string& pace) {
  const bool slower = base::ToLower(base::TrimSpace(pace)) == "slower";
  {
    std::lock_guard lock(w.mu);
    w.slow = slower;
  }
  d.logf("voice-openai: %s walkthrough %s: pace slower %v", walkOrDash(conv), w.id, slower);
  if (slower) {
    return json::Value{{"pace", "slower"},
                       {"next", "From now on say each stop more slowly, and after each one wait for Tavi to say go "
                                "on before calling walk_next. Carry on now with walk_resume."}};
  }
  return json::Value{{"pace", "normal"},
                     {"next", "Back to carrying straight on after each stop. Carry on now with walk_resume."}};
}

// The moves refused while a stop is up and unsaid. walk_resume and walk_deeper are not among them,
// so an interrupted stop can still be picked up or asked about.
bool movesTheTour(std::string_view name) {
  return name == "walk_next" || name == "walk_back" || name == "walk_jump" || name == "walk_show";
}

// Runs a tool that needs an open walkthrough. The caller has already checked the name, decoded the
// arguments and refused a move that came too early; `w.mu` must not be held here, since paceAnswer
// takes it.
json::Value runOnWalk(Daemon& d, const std::string& conv, liveWalk& w, const std::string& name, const walkArgs& a) {
  if (name == "walk_status") return liveWalkStatusWith(d, w, false);
  if (name == "walk_show") {
    auto n = jsonInt(a.stop);
    if (!n) return json::Value{{"error", "Say which stop: 0 for the overview, or 1, 2 and on."}};
    // Clamped before narrowing to int, so a huge number can't wrap round to some other stop:
    // 5000000000 becomes 1073741824, and -7 becomes -1.
    return liveWalkShow(d, conv, w, static_cast<int>(std::clamp<std::int64_t>(*n, -1, 1 << 30)), "show");
  }
  if (name == "walk_next") return liveWalkNext(d, conv, w, a.skip);
  if (name == "walk_back") return liveWalkBack(d, conv, w);
  if (name == "walk_jump") return liveWalkJump(d, conv, w, a.to);
  if (name == "walk_resume") return liveWalkResume(d, conv, w);
  if (name == "walk_deeper") return liveWalkDeeper(d, conv, w, a.question);
  if (name == "walk_stop") return liveWalkStop(d, conv, w);
  if (name == "walk_pace") return paceAnswer(d, conv, w, a.pace);
  if (name == "walk_draft") {
    // A line that can't be read as a number is passed on as 0 instead of refusing the draft,
    // unlike the stop of walk_show.
    const std::int64_t line = jsonInt(a.line).value_or(0);
    return liveWalkDraft(d, conv, w, a.kind, a.text, static_cast<int>(std::clamp<std::int64_t>(line, -1, 1 << 30)));
  }
  if (name == "walk_edit") return liveWalkEdit(d, w, a.draftID, a.text);
  if (name == "walk_post") return liveWalkPost(d, w, a.draftID);
  if (name == "walk_drop") return liveWalkDrop(d, w, a.draftID);
  // Reached by a name that is in the table of walk tools but has no branch above.
  return json::Value{{"error", "no tool called " + name}};
}

}  // namespace

// The tools offered to the model. Each name here must also be in `tables().walkToolNames`, or the
// call is handed back as not a walk tool, and needs a branch in runOpenAIWalkTool or runOnWalk.
// Parameter names must match the keys read there.
std::vector<json::Value> openaiWalkTools() {
  std::vector<json::Value> tools{findPRsTool(), showCodeTool()};
  tools.push_back(walkTool(
      "walk_start",
      "Start a walkthrough of some code, planned in the background: a pull request (\"quorvane 402\", "
      "\"tavibrenek/pellora 649\"), a branch, a file, how a feature works, or what a session changed. Answers at "
      "once. Asking again for one already planned, or with no subject, picks it up where it was.",
      {{"subject", "string",
        "What to walk through, in Tavi's words, with the project or repository he named. A pull request on a "
        "repository he names outright is \"owner/repo #N\", as find_prs gives it when he cannot say its number."},
       {"project", "string", "The project, when he named it separately."}},
      {}));
  tools.push_back(walkTool("walk_status",
                       "How the walkthrough is coming along: still planning (and how long so far, what it is "
                       "reading), ready, or playing, with its chapters and stops.",
                       {}, {}));
  tools.push_back(walkTool("walk_show",
                       "Put a stop of the walkthrough on Tavi's screen and get its line to say. Stop 0 is the "
                       "overview (what it is and the map of chapters), then 1, 2 and on.",
                       {{"stop", "integer"}}, {"stop"}));
  tools.push_back(walkTool("walk_next",
                       "The next stop: after the one on screen, or after the one he interrupted. With skip, past "
                       "every stop that is about what he named (\"the tests\", \"the docs\").",
                       {{"skip", "string", "What to skip, in his words. Leave out to just go on."}}, {}));
  tools.push_back(walkTool("walk_back", "The stop before the one on screen.", {}, {}));
  tools.push_back(walkTool("walk_jump",
                       "Jump to the stop about what he named (\"the migration\", \"the login route\", \"the tests\").",
                       {{"to", "string", "What to jump to, in his words."}}, {"to"}));
  tools.push_back(walkTool("walk_resume",
                       "Carry on with the tour where it was, after an interruption or a question: the stop he cut "
                       "into, from the sentence it was in, or the next stop if that one was finished.",
                       {}, {}));
  tools.push_back(walkTool("walk_deeper",
                       "Answer a question about the code in the walkthrough (\"why is that async?\", \"go deeper on "
                       "that\", \"more detail on this part\", \"what calls this?\"), from the code itself, with the "
                       "right lines on his screen. Works after the tour has been said to its end too. To just see "
                       "some code, use show_code.",
                       {{"question", "string", "His question, in his words."}}, {"question"}));
  tools.push_back(walkTool("walk_pace",
                       "Tavi asked for the tour slower (wait for him after each stop) or back to normal (carry "
                       "straight on).",
                       {{"pace", "string", "", {"slower", "normal"}}}, {"pace"}));
  tools.push_back(walkTool("walk_stop",
                       "Stop the walkthrough (\"stop the walkthrough\", \"that's enough\"). Its place is kept, so "
                       "walk_start later picks it up where it stopped.",
                       {}, {}));
  // The enum guides the model but is not checked on the way in: `kind` reaches liveWalkDraft just
  // as it was sent.
  tools.push_back(walkTool(
      "walk_draft",
      "Draft something about the code on screen. Nothing is posted or sent; read the draft back and ask. kind: "
      "comment (a review comment on the pull request at the line, for \"flag that\"), issue (\"make an issue of "
      "that\"), ask (a request to the session that owns the project, for \"ask the session to fix it\"), approve "
      "(\"looks good\"), review (post the comments kept as one review), or note (\"remember this\", kept in "
      "Pellora's own notes at once).",
      {{"kind", "string", "", {"comment", "issue", "ask", "approve", "review", "note"}},
       {"text", "string", "What Tavi said with it, in his words; empty if he said only the request."},
       {"line", "integer", "A line number he named; leave out otherwise."}},
      {"kind"}));
  tools.push_back(walkTool("walk_edit", "Change a draft's words to what Tavi said, then read it back again.",
                       {{"draft_id", "string"}, {"text", "string", "The new words."}}, {"draft_id", "text"}));
  tools.push_back(walkTool("walk_post", "Post or send a draft. Only after Tavi has clearly said yes to its read-back.",
                       {{"draft_id", "string"}}, {"draft_id"}));
  tools.push_back(walkTool("walk_drop", "Throw a draft away, when Tavi says no or to drop it.", {{"draft_id", "string"}},
                       {"draft_id"}));
  return tools;
}

// Runs one call by name. No value means the name is not a walk tool and the caller still has to
// handle it; a value is the answer, which may be an error. The order matters: the tools that work
// without an open walkthrough come before the lookup that would refuse them.
std::optional<json::Value> runOpenAIWalkTool(Daemon& d, const std::string& conversationID, const std::string& callID,
                                             const std::string& name, const std::string& arguments) {
  if (!tables().walkToolNames.contains(name)) {
    // Some other tool was called while this conversation has a walkthrough, so the stage is marked
    // as taken for it. Without a conversation or a walkthrough nothing is recorded.
    if (!conversationID.empty() && liveWalkFor(d, conversationID) != nullptr) {
      liveWalkState& reg = liveWalks(d);
      std::lock_guard lock(reg.mu);
      reg.stageTaken[conversationID] = true;
    }
    return std::nullopt;
  }
  const std::optional<walkArgs> args = decodeWalkArgs(arguments);
  // This covers broken text, JSON that is neither an object nor null, such as `[1]`, and a text
  // member of the wrong type, such as {"text": 5}.
  if (!args) return json::Value{{"error", "the arguments were not valid JSON"}};
  if (name == "walk_start") return liveWalkStart(d, conversationID, args->subject, args->project);
  if (name == "show_code") {
    // Read again from the raw text, since `walkArgs` has no place for members such as `code` or
    // `file`. The strict decoding has already run, so a numeric `project` is refused above, while
    // a numeric `code` just reads as empty.
    json::Value a = argumentObject(arguments);
    liveShowCodeArgs decoded{stringMember(a, "code"), stringMember(a, "project"), stringMember(a, "session"),
                             stringMember(a, "file"), rawMember(a, "line"),       rawMember(a, "pr")};
    return liveShowCode(d, conversationID, decoded);
  }
  if (name == "find_prs") {
    json::Value a = argumentObject(arguments);
    return liveFindPRs(d, conversationID, stringMember(a, "repo"), stringMember(a, "words"),
                       stringMember(a, "author"), stringMember(a, "state"));
  }
  // Holding the shared pointer keeps the walkthrough alive for the whole call, while the helpers
  // work on a plain reference to it.
  std::shared_ptr<liveWalk> w = liveWalkFor(d, conversationID);
  if (w == nullptr) {
    return json::Value{{"error", "No walkthrough is open. Start one with walk_start when Tavi asks for one."}};
  }
  {
    // The time is noted even for a call refused just below. The lock ends with this block because
    // paceAnswer locks the same mutex later.
    std::lock_guard lock(w->mu);
    w->moved = base::Time::Now();
  }
  if (movesTheTour(name)) {
    // A refusal is returned as the answer itself; the tour doesn't move and noteShown is not
    // called.
    if (auto refusal = w->refuseUnsaid(name)) {
      d.logf("voice-openai: %s walkthrough %s: %s refused: stop %d is up and not yet said", walkOrDash(conversationID),
             w->id, name, w->unsaidStop());
      return refusal;
    }
  }
  json::Value answer = runOnWalk(d, conversationID, *w, name, *args);
  // Comes after the tool has run, and also when its answer is an error, such as walk_show without
  // a readable stop.
  w->noteShown(callID);
  return answer;
}

}  // namespace pellora::daemon
