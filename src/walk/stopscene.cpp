// The scene of a stop: its code, or its sequence diagram or call graph,
// under the rail of the tour's chapters.
#include <set>

#include "base/strings.h"
#include "walk/roles.h"
#include "walk/scenes.h"

namespace pellora::walk {

namespace {

const char* const kDot = " \u00b7 ";

json::Value pictureCue(int word, const char* what, const std::string& target) {
  json::Value c = json::Value::object();
  c["word"] = word;
  c["do"] = what;
  c["target"] = target;
  return c;
}

std::string pictureEyebrow(const Visual& v, std::string_view eyebrow) {
  return clipFit(std::string(eyebrow) + kDot + v.Title, 80);
}

// "src/walk/a.go" gives "a.go", and a path without a slash comes back whole.
std::string lastElement(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Follows the phrases in order and keeps one part lit at a time; phrases whose target is not a
// part are passed over. With enterOnCue, phrases a at word 2, b at 5 and a at 9, and entering a,
// b, c, the cues are: build and light a at 2; build b, unlight a, light b at 5; unlight b, light
// a, build c at 9. The last part stays lit.
json::Value partCues(const Stop& st, const std::function<bool(std::string_view)>& isPart, bool enterOnCue,
                     const std::vector<std::string>& entering) {
  json::Value cues = json::Value::array();
  std::set<std::string, std::less<>> entered;
  std::string previous;
  int lastWord = 0;
  for (const Phrase& ph : st.Phrases) {
    if (!isPart(ph.Target)) continue;
    // The build cue goes ahead of the light cue for the same word, so a part has entered before it
    // is lit. The set lets each part enter once, however often it is named.
    if (enterOnCue && entered.insert(ph.Target).second) cues.push_back(pictureCue(ph.Word, "build", ph.Target));
    if (!previous.empty() && previous != ph.Target) cues.push_back(pictureCue(ph.Word, "unlight", previous));
    if (previous != ph.Target) cues.push_back(pictureCue(ph.Word, "light", ph.Target));
    previous = ph.Target;
    lastWord = ph.Word;
  }
  if (enterOnCue) {
    // Parts that no phrase named still need a build cue, or they would be left waiting to enter.
    // They come at the word of the last phrase that named a part, or at word 0 if none did.
    for (const std::string& id : entering) {
      if (entered.insert(id).second) cues.push_back(pictureCue(lastWord, "build", id));
    }
  }
  return cues;
}

std::pair<json::Value, json::Value> sequenceNode(const Stop& st, std::string_view eyebrow) {
  static const Visual kNone;
  // Without a picture the shared empty Visual stands in, and the node comes out with no lanes and
  // no messages.
  const Visual& v = st.Visual ? *st.Visual : kNone;
  // This one flag both marks the messages as entering on cue and asks partCues for the build cues.
  // The two must agree: a message marked "cue" without a build cue has nothing to bring it in.
  const bool phrased = !st.Phrases.empty();
  json::Value messages = json::Value::array();
  std::set<std::string, std::less<>> ids;
  // The set answers whether a target is a message; this list keeps the messages in picture order
  // for the builds left to the end.
  std::vector<std::string> order;
  for (const Message& msg : v.Messages) {
    json::Value o = json::Value::object();
    o["id"] = msg.ID;
    o["from"] = msg.From;
    o["to"] = msg.To;
    o["label"] = clipFit(msg.Label, 80);
    o["note"] = "line " + std::to_string(msg.Line);
    if (phrased) o["enter"] = "cue";
    messages.push_back(std::move(o));
    ids.insert(msg.ID);
    order.push_back(msg.ID);
  }
  json::Value lanes = json::Value::array();
  for (const std::string& lane : v.Lanes) lanes.push_back(clipFit(lane, 40));
  json::Value node = json::Value::object();
  node["type"] = "sequence";
  node["id"] = "seq";
  node["eyebrow"] = pictureEyebrow(v, eyebrow);
  node["lanes"] = std::move(lanes);
  node["messages"] = std::move(messages);
  json::Value cues = partCues(st, [&](std::string_view id) { return ids.contains(id); }, phrased, order);
  return {std::move(node), std::move(cues)};
}

std::pair<json::Value, json::Value> graphNode(const Stop& st, std::string_view eyebrow) {
  static const Visual kNone;
  const Visual& v = st.Visual ? *st.Visual : kNone;
  // Nodes and edges share one set of ids, so a phrase can light a call as well as a function.
  std::set<std::string, std::less<>> ids;
  json::Value nodes = json::Value::array();
  for (const Node& n : v.Nodes) {
    json::Value o = json::Value::object();
    o["id"] = n.ID;
    o["label"] = clipFit(n.Name, 60);
    o["detail"] = clip(lastElement(n.Path) + ":" + std::to_string(n.Line), 118);
    nodes.push_back(std::move(o));
    ids.insert(n.ID);
  }
  json::Value edges = json::Value::array();
  for (const Edge& e : v.Edges) {
    json::Value o = json::Value::object();
    o["id"] = e.ID;
    o["from"] = e.From;
    o["to"] = e.To;
    o["label"] = "line " + std::to_string(e.Line);
    edges.push_back(std::move(o));
    ids.insert(e.ID);
  }
  json::Value node = json::Value::object();
  node["type"] = "callgraph";
  node["id"] = "graph";
  node["eyebrow"] = pictureEyebrow(v, eyebrow);
  node["nodes"] = std::move(nodes);
  node["edges"] = std::move(edges);
  // Nothing in a graph is marked to enter on cue, so false and the empty list leave only light and
  // unlight cues.
  json::Value cues = partCues(st, [&](std::string_view id) { return ids.contains(id); }, false, {});
  return {std::move(node), std::move(cues)};
}

json::Value stopScene(const Material& m, const Tour& t, const Stop& st) {
  std::string chapterTitle;
  // A chapter id that matches nothing leaves the title empty, and the eyebrow is then just "Stop
  // 3" without the dot.
  for (const Chapter& c : t.Chapters) {
    if (c.ID == st.Chapter) chapterTitle = c.Title;
  }
  std::string eyebrow = st.Kind == "close" ? std::string("One more look") : "Stop " + std::to_string(st.N);
  if (!chapterTitle.empty()) eyebrow += kDot + chapterTitle;

  json::Value main, cues;
  std::string summary;
  // The kind decides, not the mere presence of a picture: a picture of another kind falls through
  // to the code view, as does a stop without one.
  if (st.Visual && st.Visual->Kind == "sequence") {
    std::tie(main, cues) = sequenceNode(st, eyebrow);
    summary = eyebrow + ": " + st.Visual->Title + ", from " + st.Path + ".";
  } else if (st.Visual && st.Visual->Kind == "calls") {
    std::tie(main, cues) = graphNode(st, eyebrow);
    summary = eyebrow + ": " + st.Visual->Title + ".";
  } else {
    std::tie(main, cues) = codeNode(m, st, eyebrow);
    summary = eyebrow + ": " + st.Path + ", lines " + std::to_string(st.From) + " to " + std::to_string(st.To) + ".";
  }
  json::Value children = json::Value::array();
  // The rail is left out for a single chapter, so the main node is the second child or the only
  // one.
  if (t.Chapters.size() > 1) children.push_back(rail(t, st.Chapter));
  children.push_back(std::move(main));
  json::Value root = json::Value::object();
  root["type"] = "stack";
  root["spacing"] = 12;
  root["children"] = std::move(children);
  // A stop title of nothing but spaces counts as missing and gives way to the chapter's title.
  const std::string title =
      eyebrowOf(m.Subject) + ": " + (base::TrimSpace(st.Title).empty() ? chapterTitle : st.Title);
  return newScene(title, summary, std::move(root), std::move(cues));
}

}  // namespace pellora::walk
