// The answer across projects: the model weighs the projects' glances, its
// reply is grounded against the projects' ids, and without a usable reply
// the projects with unfinished work are listed plainly.
#include "catchup/overview.h"

#include <chrono>
#include <map>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "catchup/compose.h"
#include "catchup/patterns.h"
#include "catchup/scenes.h"
#include "catchup/text.h"
#include "json/record.h"

namespace pellora::catchup {

// The code below depends on several parts of this text: the keys "say", "items", "id" and "why"
// are those the decoder reads, the "project:" ids are those projectID builds, and the double
// brackets are what groundLine and SplitMarkers work on. The limit of four matches
// kMaxSuggestions. Change them together.
const std::string_view kOverviewSystem = R"PROMPT(You are Pellora. Tavi asked what he should work on next, across all of his software projects. What you write is read aloud, and the screen shows the projects as you name them.

You are given one line of evidence per project, each with an id in square brackets. Use only that evidence: never invent a fact, a number or what a project is about beyond what its line says. If you are unsure, say so.

Choose up to four projects where his attention would matter most right now, most important first. What matters: work left half done (unmerged branches, uncommitted changes, open pull requests, failing checks), things only he can do (a QA checklist to try, a review), and a project that has gone quiet with something unfinished, which is worth naming precisely because it is easy to forget (say how long it has been quiet). A project is not important just because it is busy today; one with nothing open needs nothing.

Write "say" as three or four short spoken sentences, at most 55 words in all, plain and warm, no lists, no markdown, no dashes, no ids read out. Put each project's id in double square brackets immediately before its name, every time you name it, for example: "[[project:tamsel]]Tamsel has seven pull requests failing checks." The markers are removed before speaking and tell the screen when to show each project. End with the one you would pick first and why, in a few words.

Output one JSON object and nothing else, no fence:
{"say":"...","items":[{"id":"project:quorvane","why":"why it deserves attention now, at most 12 words"}]})PROMPT";

namespace {

// Holds for the model's picks, the projects added from its speech and the plain fallback list
// alike.
constexpr std::size_t kMaxSuggestions = 4;

struct overviewPick {
  std::string ID;
  std::string Why;
};
void from_json(json::Reader& r, overviewPick& v) {
  r.Read("id", v.ID);
  r.Read("why", v.Why);
}
struct overviewReply {
  std::string Say;
  std::vector<overviewPick> Items;
};
void from_json(json::Reader& r, overviewReply& v) {
  r.Read("say", v.Say);
  r.Read("items", v.Items);
}

// The one form of a project's id. The lookup table, marks, evidence and cards all compare it as
// text, so it has to be built here everywhere.
std::string projectID(const Glance& g) { return "project:" + g.Name; }

// The text from the first "{" through the last "}" of a reply, or all of it.
std::string replyObject(std::string_view reply) {
  // Drops a code fence or chatter around the object. Without a "{" before a "}" the whole text is
  // returned, and decoding it then decides.
  const std::string text = base::TrimSpace(reply);
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open != std::string::npos && close != std::string::npos && open < close)
    return text.substr(open, close - open + 1);
  return text;
}

// The spoken text when the model gave nothing usable, and its suggestions.
std::string fallbackText(const std::vector<Glance>& glances, base::Time now, std::vector<Item>& suggestions) {
  for (const Glance& g : glances) {
    if (suggestions.size() == kMaxSuggestions) break;
    if (g.OpenPRs + g.Unmerged + g.WIP > 0)
      suggestions.push_back(glanceItem(g, static_cast<int>(suggestions.size()) + 1, "Has unfinished work", now));
  }
  if (suggestions.empty())
    return "I could not weigh them up just now, and none of your projects has open or unmerged work.";
  std::vector<std::string> phrases;
  for (const Item& item : suggestions) {
    std::string phrase = item.Project;
    // Quiet time is mentioned from 72 hours on. A project without a known last activity has a zero
    // time and gets no such remark. " ago" is cut off so that the words fit after "quiet for".
    if (const base::Time when = item.Evidence.When; !when.IsZero() && now.Sub(when) >= std::chrono::hours(72)) {
      phrase += ", quiet for " + base::TrimSuffix(Ago(now.Sub(when)), " ago");
    }
    phrases.push_back(std::move(phrase));
  }
  return "I could not weigh them up just now. The projects with unfinished work, most recently active first: " +
         spokenList(phrases) + ".";
}

}  // namespace

Item glanceItem(const Glance& g, int rank, std::string_view why, base::Time now) {
  Item item;
  item.Rank = rank;
  item.Evidence = Evidence{.ID = projectID(g), .Kind = "project", .Title = g.Name, .Detail = g.Dir, .When = g.LastActivity};
  item.Why = std::string(why);
  item.Project = g.Name;
  item.Tags = g.Tags(now);
  return item;
}

// Finds projects by name in a text without markers. A mark's position is the index of the
// blank-separated word, counted from 0: in "Try Tamsel's tests" the mark for tamsel is at 1.
std::vector<Mark> nameMarks(std::string_view text, const std::vector<Glance>& glances) {
  std::vector<Mark> marks;
  const std::vector<std::string> words = base::Fields(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Punctuation goes first, because in "Tamsel's," the comma would hide the possessive ending.
    // Case is folded on both sides of the comparison.
    std::string word = base::ToLower(base::Trim(words[i], ".,;:!?'\"()"));
    if (base::HasSuffix(word, "'s")) word.resize(word.size() - 2);
    // The curly apostrophe takes three bytes in UTF-8, so the length to cut is taken from the text
    // itself and not written as 2.
    if (base::HasSuffix(word, "\u2019s")) word.resize(word.size() - std::string_view("\u2019s").size());
    // Pure punctuation leaves nothing to compare, yet its index still counts, which keeps later
    // positions right.
    if (word.empty()) continue;
    for (const Glance& g : glances) {
      if (word == base::ToLower(g.Name)) marks.push_back(Mark{projectID(g), static_cast<int>(i)});
    }
  }
  return marks;
}

json::Value overviewScene(const std::vector<Mark>& marks, const std::vector<Item>& items) {
  // Cards wait for a cue only if there are marks to give one; with none they are all shown at
  // once.
  const std::string enter = marks.empty() ? "now" : "cue";
  json::Value cards = json::Value::array();
  std::map<std::string, std::string> card_of;  // evidence id -> card id
  std::vector<std::string> ids, titles;
  for (const Item& item : items) {
    // Card ids run p1, p2 and so on in the order of the items. card_of ties each evidence id to
    // its card, so that cardCues can turn marks on projects into cues on cards.
    const std::string id = base::Sprintf("p%d", static_cast<int>(ids.size()) + 1);
    json::Value card = {{"id", id}, {"rank", item.Rank}, {"title", item.Project}, {"enter", enter},
                        {"ref", refJSON(item.Evidence)}};
    if (!item.Why.empty()) card["detail"] = item.Why;
    if (!item.Tags.empty()) card["tags"] = tagsJSON(item.Tags);
    cards.push_back(std::move(card));
    card_of[item.Evidence.ID] = id;
    ids.push_back(id);
    titles.push_back(item.Project);
  }
  std::string summary = "Where your attention would matter most";
  if (!titles.empty()) summary += ": " + base::Join(titles, ", ");
  summary += ".";
  json::Value root = {{"type", "list"},
                      {"id", "projects"},
                      {"eyebrow", "Where your attention matters"},
                      {"items", std::move(cards)}};
  return newScene("What to work on next", summary, std::move(root), cardCues(marks, card_of, ids));
}

// Always gives an answer with one beat. The model's reply is used if it can be read and says
// something; otherwise the text and suggestions come from the glances alone and Fallback is set.
Answer ComposeOverview(const base::Context& ctx, Model* model, base::Time now, base::Duration gather,
                       const base::LogFunc& logf, const std::vector<Glance>& glances) {
  Answer answer;
  answer.Kind = "overview";
  answer.Gather = gather;
  std::map<std::string, const Glance*, std::less<>> by_id;
  // The map points into the caller's vector, so it is good only during this call.
  for (const Glance& g : glances) by_id[projectID(g)] = &g;  // a later glance of the same name wins
  const base::SteadyTime start = base::SteadyNow();
  // A set, so that an unknown id used both in the speech and in the items counts once.
  std::set<std::string> dropped;

  // Steps that can fail: ask, read, ground, and keep what is left to say.
  overviewReply reply;
  std::string grounded;
  // Stops at the first step that fails. It leaves its results in reply and grounded, which are
  // used only on success; ids already put in dropped are counted even if a later step fails.
  const auto compose = [&]() -> base::Status {
    if (model == nullptr) return base::Fail("no model");
    base::Result<std::string> text = model->Complete(ctx, std::string(kOverviewSystem), GlanceFacts(now, glances), "overview");
    if (!text) return base::Fail(text.error());
    base::Result<overviewReply> decoded = json::Decode<overviewReply>(replyObject(*text));
    if (!decoded) return base::Fail(decoded.error());
    reply = std::move(*decoded);
    auto [line, unknown] = groundLine(reply.Say, [&](std::string_view id) { return by_id.contains(id); });
    dropped.insert(unknown.begin(), unknown.end());
    grounded = std::move(line);
    // The markers are removed from a copy, so a reply made of markers alone counts as saying
    // nothing. grounded keeps them for SplitMarkers.
    std::string bare = grounded;
    RE2::GlobalReplace(&bare, patterns().markerRe, "");
    if (base::TrimSpace(bare).empty()) return base::Fail("the overview said nothing");
    return {};
  };
  const base::Status composed = compose();
  // Measured before the outcome is looked at, so a failed attempt's time is reported too.
  answer.Compose = base::SteadyNow() - start;

  std::string spoken;
  std::vector<Mark> marks;
  std::vector<Item> suggestions;
  if (composed) {
    std::tie(spoken, marks) = SplitMarkers(grounded);
    // If the reply carried no usable markers, the project names in the spoken text serve instead.
    if (marks.empty()) marks = nameMarks(spoken, glances);
    std::set<std::string> chosen;
    // The rank comes from what was accepted, not from the place in the reply: an unknown id, then
    // A, A and B give A rank 1 and B rank 2.
    for (const overviewPick& pick : reply.Items) {
      if (suggestions.size() == kMaxSuggestions) break;
      const auto found = by_id.find(pick.ID);
      if (found == by_id.end()) {
        dropped.insert(pick.ID);
        continue;
      }
      // One suggestion per project: a repeated id would give two cards with
      // one ref, which the scene format refuses.
      if (!chosen.insert(pick.ID).second) continue;
      suggestions.push_back(glanceItem(*found->second, static_cast<int>(suggestions.size()) + 1,
                                       clip(oneLine(pick.Why), 120), now));
    }
    // Projects that are spoken of but missing from the items fill the places left, in the order of
    // their marks and with an empty reason, so the screen has cards for them too.
    for (const Mark& m : marks) {
      if (suggestions.size() == kMaxSuggestions) break;
      const auto found = by_id.find(m.ID);
      if (found == by_id.end() || !chosen.insert(m.ID).second) continue;
      suggestions.push_back(glanceItem(*found->second, static_cast<int>(suggestions.size()) + 1, "", now));
    }
  } else {
    logf("catchup: overview failed, answering from the evidence alone: %v", composed.error().Message());
    answer.Fallback = true;
    spoken = fallbackText(glances, now, suggestions);
    // The fallback text has no markers, so its cues come from the names in it.
    marks = nameMarks(spoken, glances);
  }
  json::Value scene = overviewScene(marks, suggestions);
  answer.Beats.emplace();
  // The suggestions are copied into the beat here because the next statement moves them into the
  // answer; the two must stay in this order.
  answer.Beats->push_back(Beat{.Kind = "overview", .Say = std::move(spoken), .Scene = std::move(scene), .Items = suggestions});
  answer.Suggestions = std::move(suggestions);
  answer.Dropped = static_cast<int>(dropped.size());
  return answer;
}

}  // namespace pellora::catchup
