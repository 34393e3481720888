// The call's stage: show_session puts a session's briefing scene on the
// screen of the one app that carries the call, its question card left off
// when the question is not a real choice.
#include <algorithm>
#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "daemon/attendance/attention.h"
#include "daemon/briefscenes/briefscenes.h"
#include "daemon/call/tools.h"
#include "daemon/daemon.h"
#include "daemon/scenes/scenes.h"
#include "json/marshal.h"
#include "protocol/scene.h"
#include "scene/scene.h"

namespace pellora::daemon {

namespace {

// The ID of the question card in a scene. Parts that belong to the card are recognised by this ID
// or by the prefix "decision-".
constexpr std::string_view kDecision = "decision";

std::string dashIfEmpty(const std::string& s) { return s.empty() ? "-" : s; }

bool isString(const json::Value& v, std::string_view s) {
  // The type is tested first, because get_ref throws on a value that is not a string.
  return v.is_string() && v.get_ref<const std::string&>() == s;
}

// The member `key` of an object, or null when it is not there.
const json::Value* member(const json::Value& obj, std::string_view key) {
  // Any value may be passed, also one that is no object. The pointer leads into `obj` and is good
  // only as long as that is not changed or moved.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool hasIDOf(const json::Value& v, std::string_view id) {
  const json::Value* m = member(v, "id");
  return m != nullptr && isString(*m, id);
}

// An answer after which nothing of the session was put up; `cleared` adds
// the stage member.
json::Value notShown(const std::string& label, const std::string& why, bool cleared) {
  json::Value a = json::Value::object();
  a["session"] = label;
  a["shown"] = false;
  // Left out when the call has no client or the sending failed, since the answer then makes no
  // claim about what is on the stage.
  if (cleared) a["stage"] = "cleared";
  a["why"] = why;
  return a;
}

// The briefing whose picture goes up: the latest with a scene among the
// undigested ones, else among the digested; on equal times the earlier in
// the list stays.
const protocol::BacklogItem* stagePick(const std::vector<protocol::BacklogItem>& items) {
  // The first pass takes the undigested briefings and the second the digested, so an old
  // undigested scene wins over a newer digested one. The strict comparison keeps the earlier entry
  // on equal times. The result points into `items`.
  for (bool digested : {false, true}) {
    const protocol::BacklogItem* best = nullptr;
    for (const protocol::BacklogItem& it : items) {
      if (it.scene.is_null() || it.digested != digested) continue;
      if (best == nullptr || it.ts.After(best->ts)) best = &it;
    }
    if (best != nullptr) return best;
  }
  return nullptr;
}

// The picture the call's catch-up memory keeps for the session.
std::optional<protocol::BacklogItem> rememberedPicture(Daemon& d, const std::string& conversationID,
                                                       const std::string& sessionID) {
  // Returned as a copy, so the caller can use it after the lock is released.
  std::lock_guard lock(d.catchup->mu);
  auto convo = d.catchup->pictures.find(conversationID);
  if (convo == d.catchup->pictures.end()) return std::nullopt;
  auto pic = convo->second.find(sessionID);
  if (pic == convo->second.end()) return std::nullopt;
  return pic->second;
}

// Walks the whole tree below the card, adding to the caller's count and question. Options are
// counted at any depth, by a `ref` whose `kind` is "option".
void countChoice(const json::Value& v, int& options, std::optional<std::string>& question) {
  if (v.is_object()) {
    if (const json::Value* ref = member(v, "ref"); ref != nullptr && ref->is_object()) {
      if (const json::Value* kind = member(*ref, "kind"); kind != nullptr && isString(*kind, "option")) ++options;
    }
    // Only the first "decision-q" met counts. One without a text sets an empty question, which
    // still stops later ones from being taken.
    if (!question && hasIDOf(v, "decision-q")) {
      const json::Value* text = member(v, "text");
      question = text != nullptr && text->is_string() ? text->get<std::string>() : std::string();
    }
    for (const auto& [key, m] : v.items()) countChoice(m, options, question);
  } else if (v.is_array()) {
    for (const json::Value& e : v) countChoice(e, options, question);
  }
}

}  // namespace

// Searches depth first, a node before its children, and returns a pointer into the tree that was
// passed in.
const json::Value* findDecision(const json::Value& node) {
  if (node.is_object()) {
    if (hasIDOf(node, kDecision)) return &node;
    for (const auto& [key, m] : node.items()) {
      if (const json::Value* hit = findDecision(m)) return hit;
    }
  } else if (node.is_array()) {
    for (const json::Value& e : node) {
      if (const json::Value* hit = findDecision(e)) return hit;
    }
  }
  return nullptr;
}

// Drops the cards from arrays that are members of an object, at every depth. The node passed in is
// not removed itself, so a root that is the card has to be dealt with by the caller beforehand.
void pruneDecision(json::Value& node) {
  if (node.is_array()) {
    for (json::Value& e : node) pruneDecision(e);
    return;
  }
  if (!node.is_object()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    json::Value& v = it.value();
    if (v.is_array()) {
      json::Value kept = json::Value::array();
      for (json::Value& e : v) {
        // The elements that stay are moved, not copied; the emptied array is replaced right after
        // the loop.
        if (!hasIDOf(e, kDecision)) kept.push_back(std::move(e));
      }
      v = std::move(kept);
    }
    // Run after the filtering, so the walk does not go into a card that was just dropped.
    pruneDecision(v);
  }
}

// "Ship it now?" passes by its question mark and "Which: red or blue" by its first word, once the
// colon is cut and the case lowered. "Approve the plan" passes by neither.
bool phrasedAsQuestion(std::string_view text) {
  static constexpr std::array<std::string_view, 20> kAsking{
      "which", "what", "how", "should", "shall", "do",    "does", "would", "will", "can",
      "could", "is",   "are", "where",  "when",  "who",   "why",  "want",  "pick", "choose"};
  const std::string t = base::TrimSpace(text);
  if (base::Contains(t, "?")) return true;
  const std::string word = base::ToLower(base::Trim(base::Cut(t, " ").before, ",:;"));
  return std::find(kAsking.begin(), kAsking.end(), word) != kAsking.end();
}

bool realChoice(const json::Value& decision) {
  int options = 0;
  std::optional<std::string> question;
  countChoice(decision, options, question);
  // Both conditions are needed: two options under a plain statement are no choice, nor is a
  // question with one option. A card without a question gives an empty text, which does not count
  // as asking.
  return options >= 2 && phrasedAsQuestion(question.value_or(""));
}

// Returns the scene to show and whether the card was taken out. A scene without a card or with a
// real choice comes back as it was, with false; no scene with true means that nothing but the card
// was in it.
std::pair<std::optional<json::Value>, bool> liveStageScene(json::Value doc) {
  const json::Value* found = member(doc, "root");
  if (found == nullptr || !found->is_object() || !hasID(*found, std::string(kDecision))) return {std::move(doc), false};
  const json::Value* decision = findDecision(*found);
  if (decision == nullptr || realChoice(*decision)) return {std::move(doc), false};
  // Pruning works on what a node holds, so a root that is itself the card is settled here.
  if (hasIDOf(*found, kDecision)) return {std::nullopt, true};

  // The root is moved out of the document, so `found` and `decision`, which point into it, must
  // not be used from here on.
  json::Value root = std::move(doc["root"]);
  pruneDecision(root);
  // A stack left without children has nothing to show, and a stack with a single child is replaced
  // by that child. Other kinds of root stay as they are after the pruning.
  if (const json::Value* type = member(root, "type"); type != nullptr && isString(*type, "stack")) {
    const json::Value* children = member(root, "children");
    const std::size_t left = children != nullptr && children->is_array() ? children->size() : 0;
    if (left == 0) return {std::nullopt, true};
    if (left == 1 && (*children)[0].is_object()) {
      json::Value only = std::move(root["children"][0]);
      root = std::move(only);
    }
  }
  doc["root"] = std::move(root);

  // Cues that point at the card would have no target any more. Those aimed at "decision" or at an
  // ID such as "decision-q" go, and an emptied list is removed altogether.
  if (auto cues = doc.find("cues"); cues != doc.end() && cues->is_array()) {
    json::Value kept = json::Value::array();
    for (json::Value& cue : *cues) {
      const json::Value* target = member(cue, "target");
      const bool onCard = target != nullptr && target->is_string() &&
                          (isString(*target, kDecision) ||
                           base::HasPrefix(target->get_ref<const std::string&>(), "decision-"));
      if (!onCard) kept.push_back(std::move(cue));
    }
    if (kept.empty()) doc.erase("cues");
    else *cues = std::move(kept);
  }
  if (auto styles = doc.find("styles"); styles != doc.end() && styles->is_object()) {
    // Erasing a key that is not there does nothing, so no check is needed first.
    styles->erase(std::string(kDecision));
    if (styles->empty()) doc.erase("styles");
  }
  if (auto summary = doc.find("summary"); summary != doc.end() && summary->is_string()) {
    const std::string& s = summary->get_ref<const std::string&>();
    const std::size_t at = s.find(". It asks: ");
    // In "Two builds ran. It asks: Ship it?" the match starts at index 14, and taking 15
    // characters leaves "Two builds ran." with its full stop.
    if (at != std::string::npos && at > 0) *summary = s.substr(0, at + 1);
  }
  return {std::move(doc), true};
}

// An exact match on the ID comes first. An empty ID is accepted only when a single call is
// running, since with two it would be unclear which one is meant; otherwise the result is null.
std::shared_ptr<hubClient> liveCallClient(Daemon& d, const std::string& conversationID) {
  liveCallState& calls = d.liveCalls();
  std::lock_guard lock(calls.mu);
  if (auto it = calls.calls.find(conversationID); it != calls.calls.end()) return it->second->client;
  if (conversationID.empty() && calls.calls.size() == 1) return calls.calls.begin()->second->client;
  return nullptr;
}

// Finds the session, picks its picture, trims the question card, validates the scene and sends it
// to the call's one app. Each step that fails returns an answer with a reason the voice can speak,
// so the later steps can rely on the earlier results.
json::Value showSession(Daemon& d, const std::string& conversationID, const std::string& callID,
                        const std::string& session) {
  const openaiFound found = openaiFind(d, session, false);
  if (!found.found) {
    json::Value a = openaiNotFound(session, found.labels);
    a["stage"] = "cleared";
    return a;
  }
  const std::string label = openaiLabel(found.candidate);
  const std::string convo = dashIfEmpty(conversationID);

  const std::vector<protocol::BacklogItem> items =
      catchupDive(d, conversationID, callID, "show_session", found.candidate.SessionID);
  std::optional<protocol::BacklogItem> picture;
  // Briefings from the dive come first; the catch-up memory is asked only when none of them has a
  // scene. The pick is copied, so both sources end in the same optional.
  if (const protocol::BacklogItem* pick = stagePick(items)) picture = *pick;
  else picture = rememberedPicture(d, conversationID, found.candidate.SessionID);
  if (!picture) {
    d.logf("voice-openai: %s show_session(%s): no briefing with a scene; stage cleared", convo, label);
    return notShown(label, "There is no picture for " + label + ". Carry on talking; nothing is on the stage.", true);
  }

  const std::shared_ptr<hubClient> app = liveCallClient(d, conversationID);
  // Checked before the scene is built, because without a client there is nowhere to send it.
  if (!app) return notShown(label, "The phone is not on the call yet, so nothing could be shown.", false);

  json::Value doc = briefingSceneDoc("", picture->text, *picture);
  if (doc.is_null()) return notShown(label, "Its picture could not be read.", true);
  auto [stage, changed] = liveStageScene(std::move(doc));
  // An empty stage here means that the card was the whole picture. That is no failure, so the
  // answer tells the voice to carry on.
  if (!stage) {
    d.logf("voice-openai: %s show_session(%s): briefing %s's scene is only a question that is not a choice; stage "
           "cleared",
           convo, label, picture->id);
    return notShown(label,
                    "Its picture is only its question, which you are saying anyway. Carry on talking; nothing is on "
                    "the stage.",
                    true);
  }
  if (changed) {
    d.logf("voice-openai: %s show_session(%s): briefing %s's question card left off the stage: not a choice", convo,
           label, picture->id);
  }

  // The trimmed scene is turned into text and validated anew, since taking parts out has changed
  // the document. What gets sent is the checked document, not `stage`.
  auto text = json::Marshal(*stage);
  if (!text) return notShown(label, "Its picture could not be read.", true);
  scene::Checked checked = scene::ValidateJSON(*text);
  if (!checked.problems.empty() || !checked.doc) {
    d.logf("voice-openai: show_session(%s): scene of %s does not validate: %s", label, picture->id,
           base::Join(checked.problems, "; "));
    return notShown(label, "Its picture could not be shown.", true);
  }

  protocol::Scene ev;
  // A fresh ID for each showing; the success line in the log names it, which ties the briefing to
  // the scene on the screen.
  ev.scene_id = d.sceneWaits->nextID();
  ev.plugin = "live-call";
  auto [reached, sent] = sendScene(d, std::vector<std::shared_ptr<hubClient>>{app}, *checked.doc, ev);
  // Two ways to fail: sending returned an error, or it went through but reached no client. The
  // error is looked at first, because its message exists only in that case.
  if (!sent || reached == 0) {
    const std::string reason = !sent ? sent.error().Message() : "this app does not draw scenes";
    d.logf("voice-openai: show_session(%s): not shown: %s", label, reason);
    return notShown(label, "It could not be shown: " + reason, false);
  }
  d.logf("voice-openai: %s show_session(%s): briefing %s's scene on the stage as %s", convo, label, picture->id,
         ev.scene_id);

  // The gist and the text are the agent's words: no copy of the daemon's
  // own note marker reaches the voice model through them.
  const std::string about = base::TrimSpace(picture->gist).empty() ? picture->text : picture->gist;
  json::Value a = json::Value::object();
  a["session"] = label;
  a["shown"] = true;
  // The text is quoted before it is clipped to 20 words. It comes from the gist, or from the full
  // text when the gist is blank.
  a["about"] = clipWords(quotedAgentText(about), 20);
  a["next"] =
      "It is on the stage now. Talk about it; do not describe the picture. When you move on to another session call "
      "show_session for it, and clear_stage when you go back to the overview or move to nothing in particular.";
  return a;
}

}  // namespace pellora::daemon
