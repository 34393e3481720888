// Comment cards on the stop's scene: a draft's card placed under its line
// in every scene of its stop, turned green when posted, taken out when
// dropped. Scenes are never changed in place: each change is made on a deep
// copy that replaces the part's scene.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/resumed.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/walk.h"

namespace pellora::daemon {

namespace {

// At most this many cards in one node; a card's text at most this many code
// points.
constexpr std::size_t kCardsPerNode = 8;
constexpr std::size_t kCardTextRunes = 1100;
// A word past the end of any part: every cue of the scene counts as fired.
constexpr std::int64_t kPastEveryWord = 1048576;

bool hasCard(std::string_view kind) { return kind == "comment" || kind == "issue" || kind == "ask"; }

// The id follows from the draft's id alone, so a later card for the same draft (edited or posted)
// finds and replaces the earlier one, and cardOff can take it out without any stored link.
std::string cardID(const walkDraft& d) { return "c-" + d.id; }

bool showsCode(const json::Value& node) {
  auto type = node.find("type");
  return type != node.end() && type->is_string() && (*type == "code" || *type == "diff");
}

// A missing key and a value that is not a string both read as "", so callers need no type check of
// their own.
std::string textOf(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isCard(const json::Value& entry, const std::string& id) {
  return entry.is_object() && textOf(entry, "id") == id;
}

json::Value cardOf(const walkDraft& d) {
  json::Value card = json::Value::object();
  card["type"] = "comment";
  card["id"] = cardID(d);
  card["line"] = d.line;
  card["path"] = d.path;
  card["author"] = "Tavi";
  // The ellipsis counts towards the limit: 1101 code points become the first 1099 plus "…", 1100
  // in all, while a text of exactly 1100 stays whole.
  card["text"] = base::RuneCount(d.text) > kCardTextRunes ? base::FirstRunes(d.text, kCardTextRunes - 1) + "…" : d.text;
  card["footer"] = cardFooter(d);
  card["tone"] = d.state == kDraftPosted ? "green" : "amber";
  return card;
}

// Sets `enter` "cue" on the card's entry in every node of the scene.
void setCardEnter(json::Value& scene, const std::string& id) {
  eachSceneNode(scene, [&](json::Value& node) {
    auto comments = node.find("comments");
    if (comments == node.end() || !comments->is_array()) return;
    for (json::Value& entry : *comments) {
      if (isCard(entry, id)) entry["enter"] = "cue";
    }
  });
}

json::Value cue(std::int64_t word, const char* what, const std::string& target) {
  json::Value c = json::Value::object();
  c["word"] = word;
  c["do"] = what;
  c["target"] = target;
  return c;
}

}  // namespace

std::string cardFooter(const walkDraft& d) {
  if (d.state == kDraftPosted) {
    return d.kind == "comment" ? base::Sprintf("Posted to PR #%d", d.pr) : "Sent to " + d.target;
  }
  // Every state other than posted ends up here, so a failed draft still reads as not posted, not
  // filed or not sent.
  if (d.kind == "comment") return base::Sprintf("Draft for %s #%d, not posted", d.repo, d.pr);
  if (d.kind == "issue") return "Draft issue for " + d.repo + ", not filed";
  return "Draft for " + d.target + ", not sent";
}

// Puts the card into the stored scenes of the draft's stop, then builds a separate scene to show
// now, with its own short cue list. Returns null when the kind has no card or no scene of the stop
// could take it.
json::Value cardOnStop(Daemon& d, const std::shared_ptr<flow>& f, const walkDraft& draft, bool enter) {
  if (!hasCard(draft.kind)) return nullptr;
  const json::Value card = cardOf(draft);
  json::Value chosen;
  std::int64_t word = 0;
  {
    std::lock_guard lock(d.flows->mu);
    // A bookmark, when set, decides where the listener is; the live place is asked for only
    // without one.
    const protocol::FlowMark place = f->bookmark ? *f->bookmark : d.flows->placeNowLocked(*f);
    bool listenerTook = false;
    for (std::size_t i = 0; i < f->parts.size(); ++i) {
      flowPart& part = f->parts[i];
      if (part.Stop != draft.stop || part.Scene.is_null()) continue;
      auto [scene, placed] = sceneWithCard(part.Scene, card, draft.line);
      if (!placed) continue;
      part.Scene = std::move(scene);
      // The listener's own part wins over an earlier pick. With parts 1 and 2 on the stop and the
      // listener in part 2, part 1 is chosen first and then replaced, along with its word. With
      // the listener in another stop, part 1 stays and counts as fully played.
      if (static_cast<std::int64_t>(i) == place.part) {
        chosen = part.Scene;
        word = place.word;
        listenerTook = true;
      } else if (chosen.is_null() && !listenerTook) {
        chosen = part.Scene;
        word = kPastEveryWord;
      }
    }
  }
  if (chosen.is_null()) return nullptr;
  json::Value scene = resumedScene(chosen, std::max<std::int64_t>(word, 0), 0);
  json::Value cues = json::Value::array();
  // Keeps just the build cues at word 0, so what is already built stays visible. Other lights go,
  // leaving the draft's line as the one lit, and so do cues at later words or with a word that is
  // no integer.
  for (const json::Value& c : asSlice(scene.value("cues", json::Value()))) {
    if (!c.is_object()) continue;
    auto at = c.find("word");
    std::optional<std::int64_t> w = at != c.end() ? intValue(*at) : std::nullopt;
    if (w && *w == 0 && textOf(c, "do") == "build") cues.push_back(c);
  }
  cues.push_back(cue(0, "light", highlightAt(scene, draft.line, "h-" + draft.id)));
  // The entering mark and its cue go on the returned scene only. The stored scenes already hold
  // the card without them, so it is simply there when they are shown again.
  if (enter) {
    setCardEnter(scene, cardID(draft));
    cues.push_back(cue(1, "build", cardID(draft)));
  }
  scene["cues"] = std::move(cues);
  return scene;
}

void cardOff(Daemon& d, const std::shared_ptr<flow>& f, const walkDraft& draft) {
  const std::string id = cardID(draft);
  std::lock_guard lock(d.flows->mu);
  for (flowPart& part : f->parts) {
    if (part.Stop != draft.stop || part.Scene.is_null()) continue;
    json::Value scene = deepCopy(part.Scene);
    eachSceneNode(scene, [&](json::Value& node) {
      if (!showsCode(node)) return;
      auto comments = node.find("comments");
      if (comments == node.end()) return;
      json::Value kept = json::Value::array();
      for (const json::Value& entry : asSlice(*comments)) {
        if (!isCard(entry, id)) kept.push_back(entry);
      }
      // An emptied list is removed with its key, so the node has no "comments" left over.
      if (kept.empty()) {
        node.erase("comments");
      } else {
        *comments = std::move(kept);
      }
    });
    part.Scene = std::move(scene);
  }
}

// Returns a copy with the card in the first code or diff node that shows the line and has room,
// and whether one was found. The scene passed in is not changed.
std::pair<json::Value, bool> sceneWithCard(const json::Value& scene, const json::Value& card, int line) {
  json::Value copy = deepCopy(scene);
  const std::string id = textOf(card, "id");
  bool placed = false;
  eachSceneNode(copy, [&](json::Value& node) {
    if (placed || !showsCode(node) || !nodeShowsLine(node, line)) return;
    json::Value comments = json::Value::array();
    for (const json::Value& entry : asSlice(node.value("comments", json::Value()))) {
      // The card's old copy is left out before the count below, so a node holding eight cards can
      // still have one of them edited.
      if (!isCard(entry, id)) comments.push_back(entry);
    }
    // A full node is left as it was, and the walk goes on to the next node showing the line.
    if (comments.size() >= kCardsPerNode) return;
    comments.push_back(deepCopy(card));
    node["comments"] = std::move(comments);
    placed = true;
  });
  return {std::move(copy), placed};
}

// Counts through the source from first_line, or from 1 when that is missing, zero or no integer.
// In a diff, removed lines take no number: from 10, " a", "-gone", "+b", " c" gives 10 for " a",
// 11 for "+b" and 12 for " c".
bool nodeShowsLine(const json::Value& node, int line) {
  if (!node.is_object()) return false;
  std::int64_t number = 1;
  if (auto first = node.find("first_line"); first != node.end()) {
    if (std::optional<std::int64_t> n = intValue(*first); n && *n != 0) number = *n;
  }
  const bool diff = textOf(node, "type") == "diff";
  for (const std::string& text : base::Split(textOf(node, "source"), "\n")) {
    if (diff && base::HasPrefix(text, "-")) continue;
    if (number == line) return true;
    ++number;
  }
  return false;
}

// Returns the id a light cue should target for the line, adding a highlight to the scene passed in
// if the first node showing the line has no fitting one.
std::string highlightAt(json::Value& scene, int line, const std::string& id) {
  std::optional<std::string> found;
  eachSceneNode(scene, [&](json::Value& node) {
    if (found || !showsCode(node) || !nodeShowsLine(node, line)) return;
    json::Value& highlights = node["highlights"];
    if (!highlights.is_array()) highlights = json::Value::array();
    for (const json::Value& h : highlights) {
      if (!h.is_object()) continue;
      auto at = h.find("line");
      auto tokens = h.find("tokens");
      // A highlight limited to some tokens would light just part of the line, so only one with
      // absent, null or empty tokens is reused.
      const bool wholeLine = tokens == h.end() || tokens->is_null() || (tokens->is_array() && tokens->empty());
      if (at != h.end() && intValue(*at) == line && wholeLine && !textOf(h, "id").empty()) {
        found = textOf(h, "id");
        return;
      }
    }
    json::Value added = json::Value::object();
    added["id"] = id;
    added["line"] = line;
    highlights.push_back(std::move(added));
    found = id;
  });
  // With no node showing the line, the offered id comes back although no highlight carries it.
  return found.value_or(id);
}

// Anything but an array, null included, becomes an empty one, so callers can loop over an optional
// field directly.
json::Value asSlice(const json::Value& v) {
  if (v.is_array()) return v;
  return json::Value::array();
}

}  // namespace pellora::daemon
