// The voice call's catch-up, whats_new: what changed since the user last
// talked with Pellora, one headline per session, ranked and capped; the
// headline maker, which the attention moments share; and the time the last
// live call ended.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "backlog/store.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "daemon/attendance/attention.h"
#include "daemon/call/call.h"
#include "daemon/call/tools.h"
#include "daemon/daemon.h"
#include "daemon/turn/backlog.h"

namespace pellora::daemon {

namespace {

// A headline candidate's urgency (0 is a prompt waiting, 9 none) and the
// phrase said for it.
struct tierPhrase {
  int tier;
  const char* what;
};

// A known kind decides alone; needsInput only matters for an empty or unknown kind, so a
// "progress" briefing that asks something still gets tier 5. whatsNew sorts by these numbers: up
// to 3 needs the user, 4 is finished, and anything above is quieter.
tierPhrase briefingTier(const std::string& kind, bool needsInput) {
  if (kind == "decision") return {1, "needs a decision"};
  if (kind == "question") return {1, "has a question"};
  if (kind == "snag") return {2, "hit a snag"};
  if (kind == "done") return {4, "finished"};
  if (kind == "progress") return {5, "made progress"};
  return needsInput ? tierPhrase{3, "is asking you something"} : tierPhrase{4, "finished"};
}

const char* waitPhrase(const std::string& kind) {
  if (kind == "question") return "has a question waiting";
  if (kind == "peer_message") return "has a message from another session for you to approve";
  return "is waiting on a permission prompt";
}

// Falls from the most telling text to the least: the first question of a question prompt, the
// prompt's description, the tool's name. With none of them the result is empty, and the headline
// then rests on the wait phrase alone.
std::string waitText(const protocol::Waiting& w) {
  if (w.kind == "question" && w.question && !w.question->questions.empty()) return w.question->questions[0].question;
  if (w.prompt && !w.prompt->description.empty()) return w.prompt->description;
  if (!w.tool.empty()) return "to run " + w.tool;
  return "";
}

std::string briefingText(const protocol::BacklogItem& it) {
  if (!it.gist.empty()) return it.gist;
  return firstSentence(base::TrimSpace(it.short_).empty() ? it.text : it.short_);
}

}  // namespace

// A mark in first place does not end a sentence: ".env is missing. Fix it" comes back whole, while
// "Pick one. Or the other." gives "Pick one."
std::string firstSentence(std::string_view text) {
  std::string joined = base::Join(base::Fields(text), " ");
  auto at = joined.find_first_of(".!?");
  if (at == std::string::npos || at == 0 || at + 1 == joined.size()) return joined;
  return joined.substr(0, at + 1);
}

// Only a clipped text loses its trailing punctuation: cut to 14 words, "... fourteen, fifteen"
// ends in "fourteen…". A text of n words or fewer keeps its own ending, and for a text with words
// an n of zero or less leaves just the "…".
std::string clipWords(std::string_view text, int n) {
  std::vector<std::string> words = base::Fields(text);
  if (static_cast<int>(words.size()) <= n) return base::Join(words, " ");
  words.resize(static_cast<std::size_t>(std::max(n, 0)));
  std::string out = base::Join(words, " ");
  while (!out.empty() && (out.back() == ',' || out.back() == ';' || out.back() == ':')) out.pop_back();
  return out + "\u2026";
}

// Gathers a candidate for the waiting prompt, each backlog item and each held briefing, then
// headlines the most urgent. The bool is false when the group has no candidate; the headline then
// carries only the session's name and id.
std::pair<catchupHeadline, bool> Daemon::catchupHeadlineOf(const catchupConfig& settings, const catchupGroup& g) {
  catchupHeadline h;
  h.Session = g.name.empty() ? "a session" : g.name;
  h.sessID = g.sessionID;
  struct cand {
    int tier;
    std::string what;
    std::string text;
    base::Time at;
  };
  std::vector<cand> all;
  if (g.waiting) all.push_back({0, waitPhrase(g.waiting->kind), waitText(*g.waiting), g.waiting->since});
  for (const auto& it : g.items) {
    tierPhrase tp = briefingTier(it.kind, it.needs_input);
    all.push_back({tp.tier, tp.what, briefingText(it), it.ts});
    // Every item is listed, not just the one headlined, so once the answer is said all of the
    // session's briefings count as told, including those only counted in More.
    h.told.push_back(it.id);
    h.HasPicture = h.HasPicture || !it.scene.is_null();
  }
  for (const auto& held : g.held) {
    // A held briefing has no backlog record with a kind, so a temporary one is filled from its
    // answer and classified by traitsNow. It goes no further than that; the headline text comes
    // from the held briefing itself.
    protocol::BacklogItem record;
    record.session_id = held->answer.session_id;
    record.project = held->answer.project;
    record.needs_input = held->answer.needs_input;
    record.identity = held->session.Identity;
    record.text = held->text;
    record.ts = held->at;
    tierPhrase tp = briefingTier(traitsNow(std::move(record)).kind, held->answer.needs_input);
    all.push_back({tp.tier, tp.what, firstSentence(held->text), held->at});
    h.held.push_back(held);
  }
  if (all.empty()) return {h, false};
  const cand* best = &all[0];
  for (const auto& c : all) {
    // Within a tier the latest wins, and only when strictly later, so on equal times the first
    // gathered stays: items before held briefings. A waiting prompt is the sole source of tier 0
    // and therefore beats everything else.
    if (c.tier < best->tier || (c.tier == best->tier && c.at.After(best->at))) best = &c;
  }
  h.tier = best->tier;
  h.What = best->what;
  h.at = best->at;
  // Every text here is an agent's own words, read by the voice model.
  h.Headline = clipWords(quotedAgentText(best->text), static_cast<int>(settings.HeadlineWords));
  h.Ago = openaiAgo(h.at, callNow(*this));
  // Counts candidates, not sessions: a waiting prompt, two items and one held briefing make four,
  // so More is 3.
  h.More = static_cast<int>(all.size()) - 1;
  return {h, true};
}

// Found by the JSON library through argument lookup, which is what lets listOf push a headline
// straight into an array. The tier, the ids and the held pointers are left out on purpose: the
// voice model has no use for them.
void to_json(json::Value& j, const catchupHeadline& v) {
  j = json::Value{{"session", v.Session}, {"what", v.What}, {"headline", v.Headline}};
  if (!v.Ago.empty()) j["ago"] = v.Ago;
  if (v.More != 0) j["more"] = v.More;
  if (v.HasPicture) j["has_picture"] = true;
}

namespace {

// Needs-you by tier, oldest first; the others newest first. The session id
// comes last, so headlines equal in both keys always come in one order.
bool needsFirst(const catchupHeadline& a, const catchupHeadline& b) {
  if (a.tier != b.tier) return a.tier < b.tier;
  if (a.at != b.at) return a.at < b.at;
  return a.sessID < b.sessID;
}
bool newestFirst(const catchupHeadline& a, const catchupHeadline& b) {
  if (a.at != b.at) return a.at > b.at;
  return a.sessID < b.sessID;
}

// The sessions only counted: their names, and a line each for "which ones?".
json::Value countObject(const std::vector<catchupHeadline>& hs) {
  json::Value sessions = json::Value::array(), lines = json::Value::array();
  for (const auto& h : hs) {
    sessions.push_back(h.Session);
    lines.push_back(h.Session + " " + h.What + (h.Headline.empty() ? "" : ": " + h.Headline));
  }
  return json::Value{{"count", hs.size()}, {"sessions", std::move(sessions)}, {"lines", std::move(lines)}};
}

json::Value listOf(const std::vector<catchupHeadline>& hs) {
  json::Value out = json::Value::array();
  for (const auto& h : hs) out.push_back(h);
  return out;
}

constexpr const char* kSayAllNamed =
    "Every item here gets one short headline, the session's name first: needs-you first, then finished, then "
    "quieter_headlines last (\"and docs-site made progress on the search page\"). No detail, then stop and let Tavi "
    "steer. If anything moved on while he was in it, say so in one line, without detail.";
// "Their lines" are the "lines" member made by countObject; they have to be in the same answer for
// the model to reply without another tool call.
constexpr const char* kSayCapped =
    "A few short headlines, needs-you first, then finished, then the quieter count in one phrase that names them "
    "(\"and three others ticking along: docs-site, billing and brask\"). One short sentence each, no detail, then stop "
    "and let Tavi steer. If he asks which ones, or about the others, give one short line each from their lines, "
    "without calling another tool. If anything moved on while he was in it, say so in one line, without detail.";

}  // namespace

// Snapshots the shared state, groups what waits by session, makes one headline per group, then
// sorts and caps them. What is headlined goes into a mark held under the conversation and call id;
// nothing leaves the backlog here, so an answer that is never spoken loses no news.
json::Value whatsNew(Daemon& d, const std::string& conversationID, const std::string& callID) {
  const daemon::openaiRealtimeConfig settings = d.openaiRealtimeConfig();
  std::map<std::string, catchupSeen, std::less<>> seen;
  base::Time ended;
  {
    // Copies what is needed and lets go at once, because this mutex must not be held during the
    // calls below.
    std::lock_guard lock(d.catchup->mu);
    seen = d.catchup->seen;
    ended = d.catchup->lastCallEnded;
  }
  const base::Time now = callNow(d);
  base::Time since;
  std::string sinceText;
  // The start time only filters last answers in the moved-on check further down. Backlog items and
  // held briefings are reported however old they are.
  if (!ended.IsZero()) {
    since = ended;
    sinceText = "since we last talked, " + openaiAgo(ended, now);
  } else {
    since = now.Add(-std::chrono::hours(settings.SinceHours));
    sinceText = base::Sprintf("over the last %d hours", settings.SinceHours);
  }

  // Groups by session id: the map's order is the last sort key's.
  std::map<std::string, catchupGroup> groups;
  // The first non-empty name wins. Live waiting sessions are added first, so their names take
  // precedence over those in backlog items and held briefings.
  auto groupOf = [&](const std::string& id, const std::string& name) -> catchupGroup& {
    catchupGroup& g = groups[id];
    g.sessionID = id;
    if (g.name.empty()) g.name = name;
    return g;
  };
  std::map<std::string, std::string> movedOn;  // session id -> name
  // Taken once and walked twice, so the waiting prompts and the moved-on check rest on the same
  // state of the sessions.
  const std::vector<protocol::SessionView> views = d.sessionViews();
  int working = 0;
  for (const auto& v : views) {
    if (v.state == "working") ++working;
    if (v.waiting) groupOf(v.session_id, openaiLineOf(v, now).Name).waiting = v.waiting;
  }
  // The conditional yields a temporary list that lives for the whole loop, which is why its items
  // may be moved into the groups. Without a backlog store the list is empty.
  for (auto& it : d.backlog ? d.backlog->Waiting() : std::vector<protocol::BacklogItem>{}) {
    const std::string name = it.identity.name.empty() ? it.project : it.identity.name;
    // A look strictly later than the briefing means the user has already seen it. A session may
    // still be in both places: an older briefing puts it in movedOn while a newer one is
    // headlined.
    if (auto look = seen.find(it.session_id); look != seen.end() && look->second.at.After(it.ts)) {
      movedOn[it.session_id] = name;
      continue;
    }
    groupOf(it.session_id, name).items.push_back(std::move(it));
  }
  std::vector<std::shared_ptr<heldBriefing>> held;
  {
    liveCallState& calls = d.liveCalls();
    std::lock_guard lock(calls.mu);
    held = calls.deferred;
  }
  for (const auto& b : held) {
    groupOf(b->answer.session_id, b->label.empty() ? b->answer.project : b->label).held.push_back(b);
  }
  for (const auto& v : views) {
    auto look = seen.find(v.session_id);
    if (look == seen.end() || !v.last_answer || v.last_answer->ts.Before(since) || groups.contains(v.session_id)) {
      continue;
    }
    // A look up to 60 seconds before the answer still counts as being there when it came: 60
    // seconds before passes, 61 does not.
    if (look->second.at.Before(v.last_answer->ts.Add(-base::seconds(60)))) continue;
    movedOn[v.session_id] = openaiLineOf(v, now).Name;
  }

  std::vector<catchupHeadline> needs, finished, quieter;
  for (const auto& [id, g] : groups) {
    auto [h, found] = d.catchupHeadlineOf(settings, g);
    if (!found) continue;
    (h.tier <= 3 ? needs : h.tier == 4 ? finished : quieter).push_back(std::move(h));
  }
  std::stable_sort(needs.begin(), needs.end(), needsFirst);
  std::stable_sort(finished.begin(), finished.end(), newestFirst);
  std::stable_sort(quieter.begin(), quieter.end(), newestFirst);

  const std::size_t total = needs.size() + finished.size() + quieter.size();
  // The limit is on sessions of all three lists together: five fit the default, six are capped.
  // Zero sessions count as all named, unless the limit is zero or negative, which turns the rule
  // off.
  const bool allNamed = settings.NameAllUpto > 0 && total <= static_cast<std::size_t>(settings.NameAllUpto);
  std::vector<catchupHeadline> moreNeeding, quieterHeadlines;
  if (allNamed) {
    quieterHeadlines = std::move(quieter);
    // A moved-from vector has no guaranteed content, and quieter is tested and counted again
    // below, so it is emptied explicitly.
    quieter.clear();
  } else {
    auto cut = [](std::vector<catchupHeadline>& list, std::int64_t keep) {
      std::vector<catchupHeadline> rest;
      if (list.size() > static_cast<std::size_t>(keep)) {
        rest.assign(std::make_move_iterator(list.begin() + keep), std::make_move_iterator(list.end()));
        list.resize(static_cast<std::size_t>(keep));
      }
      return rest;
    };
    moreNeeding = cut(needs, settings.NeedsMax);
    std::vector<catchupHeadline> overflow = cut(finished, settings.FinishedMax);
    // Finished sessions past their limit are not dropped but counted with the quieter ones, placed
    // ahead of those that only made progress.
    quieter.insert(quieter.begin(), std::make_move_iterator(overflow.begin()),
                   std::make_move_iterator(overflow.end()));
  }

  auto mark = std::make_shared<catchupMark>();
  mark->tool = "whats_new";
  mark->at = now;
  // The lists that are only counted, moreNeeding and quieter, are left out, so their briefings
  // stay waiting for a later answer.
  for (const auto* list : {&needs, &finished, &quieterHeadlines}) {
    for (const auto& h : *list) {
      mark->told.insert(mark->told.end(), h.told.begin(), h.told.end());
      mark->held.insert(mark->held.end(), h.held.begin(), h.held.end());
      catchupRemember(d, conversationID, h.sessID, &groups[h.sessID]);
    }
  }
  // Counted before the mark is moved away in the next call, since the log line needs it.
  const std::size_t toldCount = mark->told.size() + mark->held.size();
  catchupHold(d, conversationID, callID, std::move(mark));

  std::vector<std::string> movedNames;
  for (const auto& [id, name] : movedOn) movedNames.push_back(name);
  std::sort(movedNames.begin(), movedNames.end());
  const std::size_t toLearn = d.learnList({"pending"}).size();

  json::Value answer = json::Value::object();
  answer["since"] = sinceText;
  answer["needs_you"] = listOf(needs);
  answer["finished"] = listOf(finished);
  answer["working_now"] = working;
  answer["stage"] = "cleared";
  if (!quieterHeadlines.empty()) answer["quieter_headlines"] = listOf(quieterHeadlines);
  if (!moreNeeding.empty()) answer["more_needing_you"] = countObject(moreNeeding);
  if (!quieter.empty()) answer["quieter"] = countObject(quieter);
  if (!movedNames.empty()) answer["moved_on_while_you_were_in_it"] = movedNames;
  if (total == 0) answer["summary"] = "Nothing new needs Tavi or has finished " + sinceText + ".";
  if (toLearn > 0) answer["things_to_learn"] = toLearn;
  std::string say = allNamed ? kSayAllNamed : kSayCapped;
  if (toLearn > 0) {
    say += " Last of all, in one quiet phrase, \"and " +
           (toLearn == 1 ? std::string("one thing to learn")
                         : numberWord(static_cast<int>(toLearn)) + " things to learn") +
           "\"; nothing more about them unless he asks.";
  }
  answer["how_to_say_it"] = say;

  d.logf("voice-openai: %s whats_new: %d need you (+%d), %d finished, %d quieter (%d named, all named: %v), %d moved "
         "on while seen; %d told if said",
         conversationID.empty() ? "-" : conversationID, needs.size(), moreNeeding.size(), finished.size(),
         quieter.size() + quieterHeadlines.size(), quieterHeadlines.size(), allNamed, movedNames.size(), toldCount);
  return answer;
}

base::Time Daemon::lastCallEnded() {
  std::lock_guard lock(catchup->mu);
  return catchup->lastCallEnded;
}

void Daemon::catchupCallEnded() {
  // The clock may be a caller's function, so it is read before the lock is taken.
  const base::Time now = callNow(*this);
  std::lock_guard lock(catchup->mu);
  catchup->lastCallEnded = now;
}

std::string randomHex(std::size_t n) {
  auto token = base::RandomHexToken(n);
  return token ? *token : std::string(2 * n, '0');
}

}  // namespace pellora::daemon
