// Steering the rollup: the briefings a spoken phrase names, skip, only,
// more and enough with their replies, and the spoken commands, app actions
// and plan intents that run them.
#include <algorithm>

#include <re2/re2.h>

#include "base/strings.h"
#include "base/taskgroup.h"
#include "catchup/text.h"
#include "daemon/attendance/attendance.h"
#include "daemon/briefscenes/briefscenes.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"
#include "daemon/flows/rollup_lines.h"
#include "daemon/flows/rollup_steer.h"
#include "daemon/routing/routing.h"
#include "daemon/turn/backlog.h"
#include "walk/text.h"

namespace pellora::daemon {

namespace {

// What a cleaned phrase never names: the briefing being played, and the rest.
bool pointsAtNoBriefing(std::string_view phrase) {
  return phrase.empty() || phrase == "this" || phrase == "that" || phrase == "it" || phrase == "rest";
}

// A name as it is compared with a spoken one: lower case, letters and digits.
std::string nameKey(std::string_view name) { return alnum(base::ToLower(name)); }

// Either name may be cut short. The spoken "atl" fits "atlas", and "atlasproject" fits "atlas"
// because that has at least four characters, but "apiary" does not fit "api". An empty `spoken`
// would fit every name that is not empty, so the caller must rule it out.
bool nameMatches(const std::string& candidate, const std::string& spoken) {
  if (candidate.empty()) return false;
  return candidate == spoken || base::HasPrefix(candidate, spoken) ||
         (candidate.size() >= 4 && base::HasPrefix(spoken, candidate));
}

// The ids of an intent: split at every "," and " ", blanks dropped.
std::vector<std::string> intentIDs(std::string_view text) {
  // Order and duplicates are kept: "a, b" gives a and b, the empty piece between comma and space
  // being dropped.
  std::vector<std::string> ids;
  std::string id;
  for (char c : text) {
    if (c == ',' || c == ' ') {
      if (!base::TrimSpace(id).empty()) ids.push_back(base::TrimSpace(id));
      id.clear();
    } else {
      id += c;
    }
  }
  if (!base::TrimSpace(id).empty()) ids.push_back(base::TrimSpace(id));
  return ids;
}

std::string flowID(const std::weak_ptr<flow>& f) {
  auto open = f.lock();
  return open ? open->id : "-";
}

}  // namespace

// Gives the possible readings as pairs of verb and phrase. Enough and more stand alone, but one
// sentence may fit both only and skip; then only comes first and the caller takes the first whose
// phrase names a briefing.
std::vector<std::pair<std::string, std::string>> steerReadings(const std::string& plain) {
  const Tables& t = tables();
  if (RE2::FullMatch(plain, *t.steerEnoughRE)) return {{"enough", ""}};
  if (RE2::FullMatch(plain, *t.steerMoreRE)) return {{"more", ""}};
  std::vector<std::pair<std::string, std::string>> out;
  std::string first, second;
  if (RE2::FullMatch(plain, *t.steerOnlyRE, &first, &second)) out.emplace_back("only", first + second);
  if (RE2::FullMatch(plain, *t.steerSkipRE, &first)) out.emplace_back("skip", first);
  return out;
}

std::string targetPhrase(std::string_view phrase) {
  std::string p = base::TrimSpace(base::ToLower(phrase));
  // Removing noise words can bring others into a place where the pattern matches them, so it is
  // run three times.
  for (int i = 0; i < 3; ++i) {
    RE2::GlobalReplace(&p, *tables().targetNoiseRE, "");
    p = base::TrimSpace(p);
  }
  return p;
}

// Gives words only when all the briefings are of one kind: "the", the number spelt out unless it
// is one, and the noun. A mixed or empty list gives an empty string, and the caller words its
// reply differently.
std::string restWords(const std::vector<protocol::BacklogItem>& briefings) {
  if (briefings.empty()) return "";
  const std::string kind = kindOf(briefings.front());
  for (const auto& b : briefings) {
    if (kindOf(b) != kind) return "";
  }
  const int n = static_cast<int>(briefings.size());
  if (n == 1) return "the " + kindNoun(kind, 1);
  return "the " + numberWord(n) + " " + kindNoun(kind, n);
}

std::string moreTarget(std::int64_t place, const std::vector<flowPart>& parts) {
  // A place beyond the end starts from the last part, and a negative one finds nothing.
  const std::int64_t from = std::min<std::int64_t>(place, static_cast<std::int64_t>(parts.size()) - 1);
  for (std::int64_t i = from; i >= 0; --i) {
    if (!parts[i].Item.empty()) return parts[i].Item;
  }
  return "";
}

// The last value says whether the phrase was understood as naming briefings. For a kind of
// briefing it is true even if no ids are left, so `skip` and `only` can say so; for a name that
// fits nothing it is false, and the utterance may be read another way.
std::tuple<std::vector<std::string>, std::string, bool> rollupHost::targets(const std::string& phrase) {
  const std::string cleaned = targetPhrase(phrase);
  if (pointsAtNoBriefing(cleaned)) return {{}, "", false};
  std::vector<std::string> ids;
  std::lock_guard lock(mu);
  if (auto tier = tables().targetTiers.find(cleaned); tier != tables().targetTiers.end()) {
    const std::vector<std::string>& kinds = tier->second;
    for (const std::string& id : order) {
      auto it = items.find(id);
      // Briefings put off for later can still be named, which lets `only` bring them back; heard
      // ones cannot.
      if (it == items.end() || heard.contains(id)) continue;
      if (std::find(kinds.begin(), kinds.end(), kindOf(it->second)) != kinds.end()) ids.push_back(id);
    }
    std::vector<std::string> nouns;
    for (const std::string& kind : kinds) nouns.push_back(kindNoun(kind, 2));
    return {ids, "the " + walk::joinAnd(nouns), true};
  }
  const std::string spoken = alnum(cleaned);
  // Fewer than three characters would be the start of too many names, as `nameMatches` accepts
  // prefixes.
  if (spoken.size() < 3) return {{}, "", false};
  std::string label;
  for (const std::string& id : order) {
    auto it = items.find(id);
    if (it == items.end() || heard.contains(id)) continue;
    const protocol::BacklogItem& b = it->second;
    // The name is tried before the project, and the loop stops at the first that fits, so an id is
    // added once even if both do.
    for (const std::string* candidate : {&b.identity.name, &b.project}) {
      if (!nameMatches(nameKey(*candidate), spoken)) continue;
      ids.push_back(id);
      if (label.empty()) {
        label = *candidate;
        // The label comes from the first briefing that fits, and its project is preferred if that
        // begins with what was said. For "atlas" and the project "atlas-web", the label is
        // "atlas-web".
        if (!b.project.empty() && base::HasPrefix(nameKey(b.project), spoken)) label = b.project;
      }
      break;
    }
  }
  if (ids.empty()) return {{}, "", false};
  return {ids, label, true};
}

// Returns what was said in reply, or an empty string when the replan adds no spoken line.
std::string rollupHost::skip(const std::vector<std::string>& ids, const std::string& label, const std::string& via) {
  if (ids.empty()) {
    const std::string said = "There aren't any of those left.";
    d.sayAsPellora(said);
    resumeIfHeld(via);
    return said;
  }
  const std::string named = catchup::orStr(label, "some");
  d.logf("rollup: %s skips %s (%d briefings) via %s", flowID(flow), named, ids.size(), viaOr(via));
  const std::set<std::string> dropped(ids.begin(), ids.end());
  {
    std::lock_guard lock(mu);
    // Must come before the replan, which leaves out whatever is in `later`.
    later.insert(ids.begin(), ids.end());
  }
  const std::string ack = replanAround(
      [&](const std::string& id) { return dropped.contains(id); }, via,
      [&](const std::vector<protocol::BacklogItem>& rest) -> std::string {
        if (rest.empty()) return "";
        // Names what is left if it is all of one kind, and otherwise what was skipped.
        if (std::string words = restWords(rest); !words.empty()) return "Sure, just " + words + " then.";
        return "Sure, skipping " + catchup::orStr(label, "those") + ".";
      },
      "skipped " + named);
  resumeIfHeld(via);
  return ack;
}

// Keeps the named briefings and puts the other unheard ones off for later, so they drop out of the
// plan but are not lost.
std::string rollupHost::only(const std::vector<std::string>& ids, const std::string& label, const std::string& via) {
  if (ids.empty()) {
    const std::string said = "There's nothing like that left to play.";
    d.sayAsPellora(said);
    resumeIfHeld(via);
    return said;
  }
  const std::set<std::string> kept(ids.begin(), ids.end());
  int putOff = 0;
  {
    // The backlog's lock comes after the host's.
    std::lock_guard lock(mu);
    for (const std::string& id : ids) {
      // A named briefing may have been put off earlier or be new to the rollup. It is taken out of
      // `later`, or added to `order` if it is still waiting, as the replan finds briefings only
      // through `order`.
      later.erase(id);
      if (items.contains(id)) continue;
      if (auto [b, waiting] = d.waitingItem(id); waiting) {
        order.push_back(id);
        items[id] = std::move(b);
      }
    }
    for (const std::string& id : order) {
      if (kept.contains(id) || heard.contains(id) || later.contains(id)) continue;
      later.insert(id);
      ++putOff;
    }
  }
  const std::string named = catchup::orStr(label, "those");
  d.logf("rollup: %s plays just %s (%d briefings) via %s; %d more left for later", flowID(flow), named, ids.size(),
         viaOr(via), putOff);
  // The part being told is given up unless its briefing is among those kept.
  const std::string ack = replanAround(
      [&](const std::string& id) { return !kept.contains(id); }, via,
      [&](const std::vector<protocol::BacklogItem>& rest) -> std::string {
        if (rest.empty()) return "";
        return label.empty() ? "Sure." : "Sure, just " + label + ".";
      },
      "just " + named);
  resumeIfHeld(via);
  return ack;
}

namespace {

// An acknowledgement said inside the flow in the persona's voice, not
// recorded in the persona's feed.
flowPart steerPart(const std::shared_ptr<rollupHost>& host, const std::string& said) {
  // The part has no `Item`, so it never counts as a briefing, and the kind "steer" lets a later
  // replan cut it off while it plays.
  flowPart p;
  p.Kind = "steer";
  p.Say = said;
  p.Speak = [host](const std::string& text, const sceneDoc& scene, const flowLine& line) {
    return host->speakPellora(false, text, scene, line);
  };
  return p;
}

}  // namespace

// Plans again around the part being told. `drop` says which briefings are no longer wanted, and
// `line` words the acknowledgement from what is left. Returns the acknowledgement, or an empty
// string if none was put into the flow.
std::string rollupHost::replanAround(const std::function<bool(const std::string&)>& drop, const std::string& via,
                                     const std::function<std::string(const std::vector<protocol::BacklogItem>&)>& line,
                                     const std::string& reason) {
  flowRef f = flow.lock();
  if (!f) return "";
  const auto [place, parts] = d.flowPlace(f);
  const protocol::FlowMark mark = d.flowMarkOf(f).first;
  const auto count = static_cast<std::int64_t>(parts.size());
  // The part being told stays and the new plan follows it, unless nothing
  // of it is worth keeping.
  std::int64_t cut = std::min(place + 1, count);
  if (place >= 0 && place < count) {
    const flowPart& p = parts[static_cast<std::size_t>(place)];
    // The current part is cut off if its briefing is dropped, if it is only a connecting, closing
    // or steering line, or if none of it has been told, save for an overview. With part 3 half
    // told and kept, the cut is 4; if its briefing is dropped, it is 3.
    if ((!p.Item.empty() && drop(p.Item)) || p.Kind == "connective" || p.Kind == "ending" || p.Kind == "steer" ||
        (p.Kind != "overview" && mark.part == place && mark.word == 0)) {
      cut = place;
    }
  }
  int tier = carriedTier(cut, parts);
  // A current part that stays lies before the cut, so its briefing is not planned a second time.
  const std::vector<protocol::BacklogItem> rest = remaining({}, itemsBefore(cut, parts));
  std::vector<flowPart> head;
  std::string ack;
  // Spoken only if the current part is cut off and the request came by voice. Otherwise that part
  // plays on, and an acknowledgement after it would come too late.
  if (cut == place && via == "voice" && line) {
    ack = line(rest);
    if (!ack.empty()) {
      head.push_back(steerPart(shared_from_this(), ack));
      // After an acknowledgement the script starts at the tier of the first briefing left, not at
      // the tier of the one told before.
      if (!rest.empty()) tier = daemon::tierOf(rest.front());
    }
  }
  handOn(cut, std::move(head), rest, tier, reason);
  return ack;
}

// Puts `head` in at the given place and plans what remains behind it. Unlike `replanAround`, it
// cuts exactly there, even if the current part is half told.
void rollupHost::replanWith(std::int64_t at, std::vector<flowPart> head, const std::string& reason) {
  flowRef f = flow.lock();
  if (!f) return;
  const std::vector<flowPart> parts = d.flowPartsOf(f);
  // A place of -1 becomes 0, and one beyond the end becomes the end.
  const std::int64_t cut = std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(parts.size()));
  std::set<std::string> skip = itemsBefore(cut, parts);
  int tier = 0;
  // What follows is scripted after the last briefing in `head`. If `head` has none, as with a
  // steering line alone, the tier is taken from before the cut.
  for (auto p = head.rbegin(); p != head.rend() && tier == 0; ++p) {
    if (!p->Item.empty()) tier = tierOf(p->Item);
  }
  // Briefings in `head` are about to be told, so they must not be planned again behind it.
  for (const flowPart& p : head) skip.insert(p.Item);
  if (tier == 0) tier = carriedTier(cut, parts);
  handOn(cut, std::move(head), remaining({}, skip), tier, reason);
}

// Prefers the waiting copy and falls back on the one the host knows, whether heard or not, since
// more may be asked about a briefing that has left the list. The text is the full one, not the
// short line.
std::function<std::pair<std::string, sceneDoc>()> rollupHost::makeFull(const std::string& id) {
  return [self = shared_from_this(), id]() -> std::pair<std::string, sceneDoc> {
    auto [fresh, waiting] = self->d.waitingItem(id);
    protocol::BacklogItem b;
    {
      std::lock_guard lock(self->mu);
      if (waiting) {
        self->items[id] = fresh;
        b = std::move(fresh);
      } else if (auto it = self->items.find(id); it != self->items.end()) {
        b = it->second;
      } else {
        return {"", nullptr};
      }
    }
    std::string text = announced(itemLabel(b), b.text);
    sceneDoc scene = briefingSceneDoc(text, b.text, b);
    return {std::move(text), std::move(scene)};
  };
}

std::string rollupHost::more(const std::string& given, const std::string& via) {
  flowRef f = flow.lock();
  if (!f) return "";
  const auto [place, parts] = d.flowPlace(f);
  const std::string id = given.empty() ? moreTarget(place, parts) : given;
  protocol::BacklogItem b;
  bool known = false;
  if (!id.empty()) {
    {
      std::lock_guard lock(mu);
      if (auto it = items.find(id); it != items.end()) {
        b = it->second;
        known = true;
      }
    }
    // The waiting list's copy replaces the host's, as it may be newer.
    if (auto [fresh, waiting] = d.waitingItem(id); waiting) {
      b = std::move(fresh);
      known = true;
    }
  }
  if (!known) {
    const std::string said = "There's nothing to tell you more about yet.";
    d.sayAsPellora(said);
    resumeIfHeld(via);
    return said;
  }
  // Without a short form the briefing is told in full in the first place, so there is nothing to
  // add.
  if (base::TrimSpace(b.short_).empty()) {
    if (place >= 0 && place < static_cast<std::int64_t>(parts.size()) &&
        parts[static_cast<std::size_t>(place)].Item == id) {
      d.logf("rollup: more of %s via %s, which is being played in full; carrying on", id, viaOr(via));
      // The listener is hearing the full text already, so the part is not restarted.
      resumeIfHeld(via);
      return "";
    }
    d.logf("rollup: more of %s via %s, but it was played in full", id, viaOr(via));
    const std::string said = "That was all of it.";
    // The cut is at the current part, whose briefing is not skipped, so it is planned again after
    // this line unless it was heard, put off or summed.
    replanWith(place, {steerPart(shared_from_this(), said)}, "nothing more");
    return said;
  }
  d.logf("rollup: %s plays %s in full via %s", f->id, id, viaOr(via));
  flowPart p;
  p.Kind = "briefing";
  // The words are set now as well as by `Make`; `canMore` compares this text to see that the full
  // version is already in the plan.
  p.Say = announced(itemLabel(b), b.text);
  {
    std::lock_guard lock(mu);
    p.Stop = ++stops;
  }
  p.Group = b.session_id;
  p.Item = id;
  p.Speak = [self = shared_from_this(), id](const std::string& text, const sceneDoc& scene, const flowLine& line) {
    return self->speakBriefing(id, text, scene, line);
  };
  p.Make = makeFull(id);
  replanWith(place, {std::move(p)}, "in full");
  // No words come back, as the briefing itself is the reply.
  return "";
}

// True if the latest briefing up to the current part has a short form and its part does not
// already hold the full announcement. This lets the offer of more disappear once the full text is
// playing.
bool rollupHost::canMore(const std::vector<flowPart>& parts, std::int64_t current) {
  const std::string id = moreTarget(current, parts);
  if (id.empty()) return false;
  std::string full;
  {
    std::lock_guard lock(mu);
    auto it = items.find(id);
    if (it == items.end() || base::TrimSpace(it->second.short_).empty()) return false;
    full = announced(itemLabel(it->second), it->second.text);
  }
  const std::int64_t from = std::min<std::int64_t>(current, static_cast<std::int64_t>(parts.size()) - 1);
  for (std::int64_t i = from; i >= 0; --i) {
    // Scanning backwards finds the latest part for the briefing, so a full telling put in after a
    // short one is the one that counts.
    if (parts[i].Item == id) return parts[i].Say != full;
  }
  return false;
}

std::vector<std::string> rollupHost::laterIDs() {
  std::lock_guard lock(mu);
  std::vector<std::string> ids;
  // Goes through `order` and not the set itself, so the ids come in the rollup's order and not
  // sorted by id.
  for (const std::string& id : order) {
    if (later.contains(id) && !heard.contains(id)) ids.push_back(id);
  }
  return ids;
}

// Also works when the flow is already gone: then nothing is ended, but the reply is still said.
std::string rollupHost::enough(const std::string& via) {
  flowRef f = flow.lock();
  if (f) d.flows->endFlow(f, kFlowStopped, "enough, by " + viaOr(via));
  std::vector<protocol::BacklogItem> waiting;
  for (auto& b : d.rankedWaitingAll()) {
    if (!b.muted) waiting.push_back(std::move(b));
  }
  std::string said = "Okay.";
  if (!waiting.empty()) {
    // The ending's usual first sentence is taken off, as "Okay." stands in its place and only the
    // part about what is left should follow.
    said += " " + base::TrimSpace(base::TrimPrefix(endingLine(waiting, false).say, "That's it for now."));
  }
  d.logf("rollup: %s stopped as enough via %s; %d still waiting", f ? f->id : "-", viaOr(via), waiting.size());
  d.sayAsPellora(said);
  return said;
}

void rollupHost::resumeIfHeld(const std::string& via) {
  flowRef f = flow.lock();
  // A flow in any other state is left alone, so callers can use this after every steer without
  // checking first.
  if (!f || d.flowMarkOf(f).second != kFlowHeld) return;
  d.logf("rollup: %s was held to talk; carrying on after a steer via %s", f->id, viaOr(via));
  d.flows->resumeFlow(f, false);
}

std::pair<protocol::FlowMark, std::string> Daemon::flowMarkOf(const std::shared_ptr<flow>& f) {
  if (!f) return {};
  std::lock_guard lock(flows->mu);
  // The bookmark, when there is one, outranks the place worked out now. Mark and state are read
  // under one lock, so they belong together.
  return {f->bookmark ? *f->bookmark : flows->placeNowLocked(*f), f->state};
}

// Tries the readings in a fixed order: the reply to a draft, a steering command, then a choice
// among answers. A false second value means none of them fitted and the utterance is free for
// other handling.
std::pair<utteranceResult, bool> Daemon::rollupUtterance556(const std::string& text) {
  auto host = openRollup();
  if (!host) return {utteranceResult{}, false};
  // An answer waiting to be confirmed takes its yes, no or correction first.
  if (auto [r, taken] = rollupAnswerUtterance(host, text); taken) return {r, true};
  const std::string command = plainCommand(text);
  if (command.empty()) return {utteranceResult{}, false};
  for (const auto& [verb, phrase] : steerReadings(command)) {
    std::vector<std::string> ids;
    std::string label;
    if (verb == "only" || verb == "skip") {
      bool named = false;
      std::tie(ids, label, named) = host->targets(phrase);
      // A phrase that names no briefing rules out only this reading; the next may still fit, and
      // after the last the utterance is tried as an answer.
      if (!named) continue;
    }
    // Recorded once a reading is settled and before it runs, so the user's words stand ahead of
    // the reply.
    recordPellora("user_text", text);
    std::string said;
    if (verb == "enough") {
      said = host->enough("voice");
    } else if (verb == "more") {
      said = host->more("", "voice");
    } else if (verb == "only") {
      said = host->only(ids, label, "voice");
    } else {
      said = host->skip(ids, label, "voice");
    }
    return {utteranceResult{said, false, std::nullopt, ""}, true};
  }
  // Not steering: perhaps one of the answers of the briefing being answered.
  return rollupChoiceUtterance(host, text);
}

void Daemon::rollupSteerAction(const clientRef&, const protocol::RollupAction& action) {
  auto host = openRollup();
  if (!host) {
    logf("rollup: %s via %s, but no rollup is playing", action.action, viaOr(action.via));
    return;
  }
  const std::vector<std::string>& ids = action.briefing_ids;
  if (action.action == "more") {
    // Without an id, `more` picks the briefing itself from the current place.
    host->more(ids.empty() ? "" : ids.front(), action.via);
  } else if (action.action == "only") {
    host->only(ids, "", action.via);
  } else if (action.action == "answer") {
    if (ids.empty() || action.option.empty()) {
      logf("rollup: an answer via %s without a briefing or an option, ignoring", viaOr(action.via));
      return;
    }
    // The answer's delivery must not hold up the app's reader.
    (void)background->Go([this, host, id = ids.front(), option = action.option, via = action.via] {
      chooseAnswer(host, id, option, "", via);
    });
  }
}

// Runs an intent of the form "verb" or "verb:arguments". The second value is false when no rollup
// is open or the verb is not known.
std::pair<std::string, bool> Daemon::runRollupIntent(const std::string& text) {
  auto host = openRollup();
  if (!host) return {"", false};
  const std::string intent = base::TrimSpace(text);
  const std::string lower = base::ToLower(intent);
  // The verb is compared in lower case, but the ids are cut from the original text, so their case
  // is kept.
  if (base::HasPrefix(lower, "later:")) return {host->skip(intentIDs(intent.substr(6)), "", "voice"), true};
  if (base::HasPrefix(lower, "only:")) return {host->only(intentIDs(intent.substr(5)), "", "voice"), true};
  if (lower == "more") return {host->more("", "voice"), true};
  if (base::HasPrefix(lower, "more:")) return {host->more(base::TrimSpace(intent.substr(5)), "voice"), true};
  if (lower == "enough") return {host->enough("voice"), true};
  if (!base::HasPrefix(lower, "answer:")) return {"", false};
  // The form is "answer:id:choice", so "answer:b12:yes" gives the id b12 and the choice "yes".
  // Only the first colon after the verb splits, so a choice may contain colons itself; without
  // that colon the choice is empty.
  const std::string rest = intent.substr(7);
  const std::size_t colon = rest.find(':');
  const std::string id = base::TrimSpace(rest.substr(0, colon));
  const std::string choice = colon == std::string::npos ? "" : base::TrimSpace(rest.substr(colon + 1));
  std::string option;
  {
    std::lock_guard lock(host->mu);
    if (auto it = host->items.find(id); it != host->items.end()) {
      for (const auto& o : it->second.options) {
        if (base::EqualFold(o.id, choice)) option = o.id;
      }
    }
  }
  // A choice that matches an option's id, in any case, is passed on as that option. Anything else
  // goes in the next argument, as the answer's own wording.
  return {chooseAnswer(host, id, option, option.empty() ? choice : "", "voice"), true};
}

}  // namespace pellora::daemon
