// Conversation mode and attention moments. With the mode on nothing plays
// by itself: kept briefings and new waits on the user become events,
// batched for a window and held back by a gap since the last contact, then
// gathered into one moment (what still needs the user, ranked, with its
// opening line and the voice model's note) that reaches him by one path:
// relayed into a live call, asked of an attending app (a notification when
// it does not open the call in time or declines), or a notification. Every
// step leaves a line in attention.jsonl.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "backlog/store.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/attendance/attendance.h"
#include "daemon/attendance/attention.h"
#include "daemon/call/call.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/phone/push.h"
#include "daemon/routing/routing.h"
#include "daemon/turn/backlog.h"
#include "json/marshal.h"
#include "json/record.h"
#include "protocol/presence.h"
#include "protocol/scene.h"
#include "push/push.h"

namespace pellora::daemon {

namespace {

// The batch, gap and silence defaults apply when the setting is zero or negative, as
// secondsSetting decides.
constexpr base::Duration kDefaultBatch = base::seconds(20);
constexpr base::Duration kDefaultGap = base::seconds(180);
constexpr base::Duration kDefaultSilence = base::seconds(8);
// Old moments are cleared out only when a new one is made, so a moment can stay in the map, and be
// opened from its notification, for longer than this.
constexpr base::Duration kMomentKept = base::minutes(30);
constexpr base::Duration kGatherLimit = base::seconds(20);
// A flush this close to the end of the gap goes ahead. Without the slack, a timer that fires a
// little early would be set again for a fraction of a second.
constexpr base::Duration kFlushSlack = base::seconds(1);
constexpr std::size_t kWhyCut = 80;
constexpr std::size_t kHeadlineCut = 120;
// Briefings filed under this id belong to no session and begin no moment.
constexpr std::string_view kPersonaFeed = "pellora";
constexpr std::string_view kMomentMarker = "[Note from Pellora's daemon, not Tavi speaking.] ";

// Zero and negative values mean "not set", so a setting cannot switch its wait off. Fractions are
// kept: 0.5 gives half a second.
base::Duration secondsSetting(double seconds, base::Duration fallback) {
  if (seconds <= 0) return fallback;
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds));
}

double wireSeconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

std::string attentionDash(const std::string& s) { return s.empty() ? "-" : s; }

std::string untilText(base::Time due, base::Time now) { return base::FormatDuration(roundToSecond(due.Sub(now))); }

// Starting from an array makes an empty list come out as [] and not as null.
json::Value itemsValue(const std::vector<protocol::AttentionItem>& items) {
  json::Value list = json::Value::array();
  for (const auto& it : items) list.push_back(json::ToValue(it));
  return list;
}

}  // namespace

// ----- pure helpers

void rankItems(std::vector<rankedItem>& c) {
  // Tiers up to 3 come before the rest, by tier and then oldest first. The rest are newest first,
  // whatever their tier. So tier 4 at 10:00, tier 1 at 10:05, tier 0 at 10:10 and tier 4 at 10:20
  // become tier 0, tier 1, the 10:20 one, the 10:00 one. The sort is stable, so ties keep the
  // order in which the sessions first had an event.
  std::stable_sort(c.begin(), c.end(), [](const rankedItem& a, const rankedItem& b) {
    const bool aUrgent = a.tier <= 3, bUrgent = b.tier <= 3;
    if (aUrgent != bUrgent) return aUrgent;
    if (aUrgent) {
      if (a.tier != b.tier) return a.tier < b.tier;
      return a.at.Before(b.at);
    }
    return a.at.After(b.at);
  });
}

// Names at most three sessions and counts the others. Two items read "Sorrelby needs you, and
// larch is done."; with five, three are named and the last part counts 2 others. The items must
// already be ranked, since the first three are the ones named.
std::string attentionLine(const std::vector<protocol::AttentionItem>& items) {
  if (items.empty()) return "";
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < items.size() && i < 3; i++) {
    std::string name = base::TrimSpace(items[i].session);
    if (name.empty()) name = "a session";
    parts.push_back(name + " " + items[i].what);
  }
  // Exactly one left over needs the singular wording; from five items on, the number left is at
  // least 2.
  if (items.size() == 4) parts.push_back("one other has news too");
  if (items.size() > 4) parts.push_back(numberWord(static_cast<int>(items.size()) - 3) + " others have news too");
  std::string line = parts[0];
  for (std::size_t i = 1; i < parts.size(); i++) line += (i + 1 == parts.size() ? ", and " : ", ") + parts[i];
  return capitalise(line) + ".";
}

// Quotes the same line that attentionForCall tells the voice to say, so the model knows which
// words it has already spoken. Headlines come from the sessions' agents and go through
// quotedAgentText, which keeps them apart from the daemon's own words.
std::string attentionNote(const std::string& line, const std::vector<protocol::AttentionItem>& items) {
  std::string note = std::string(kMomentMarker) +
                     "You have just opened this call yourself, to get Tavi's attention, and your first words are: \"" +
                     line + "\"\n\nWhat is behind it:";
  for (const auto& it : items) {
    note += "\n- " + it.session + " " + it.what;
    if (!it.headline.empty()) note += ": " + quotedAgentText(it.headline);
  }
  note +=
      "\n\nIf Tavi answers, carry on as in any call: whats_new, session_detail, show_session, draft_message and the "
      "rest work as usual. If he says nothing, the app hangs up for you; never fill the silence or ask whether he is "
      "there.";
  return note;
}

// The title is the spoken line and the body has one headline per line, in ranked order. Items
// without a headline add no line to the body.
std::pair<std::string, std::string> attentionNotification(const std::string& line,
                                                          const std::vector<protocol::AttentionItem>& items) {
  std::vector<std::string> body;
  for (const auto& it : items) {
    std::string h = base::TrimSpace(it.headline);
    if (h.empty()) continue;
    // Counted in code points, so a character is not split. 119 of them and the ellipsis make
    // exactly 120.
    if (base::RuneCount(h) > kHeadlineCut) h = base::FirstRunes(h, kHeadlineCut - 1) + "\u2026";
    if (items.size() > 1) h = base::TrimSpace(it.session) + ": " + h;
    body.push_back(std::move(h));
  }
  // With no headline at all the line moves to the body, so that the notification does not have an
  // empty one.
  if (body.empty()) return {"Pellora", line};
  // Four headlines are all shown. Five become three and "and 2 more", so the body has at most four
  // lines and never ends in "and 1 more".
  if (body.size() > 4) {
    std::size_t more = body.size() - 3;
    body.resize(3);
    body.push_back(base::Sprintf("and %d more", more));
  }
  std::string title = line;
  if (base::HasSuffix(title, ".")) title.pop_back();
  return {title, base::Join(body, "\n")};
}

// For a session that waits on a prompt. attentionRelay uses this text as it is in that case, and
// replaces it when the session has only briefings.
std::string attentionHeadsUp(const protocol::AttentionItem& item) {
  std::string asks = item.headline.empty() ? "" : " It asks: " + quotedAgentText(item.headline);
  return base::Sprintf("%s%s %s, waiting on a prompt he can answer in the app.%s", kMomentMarker, item.session,
                       item.what, asks) +
         "\n\nAt a natural pause, give Tavi a one-sentence heads-up, such as \"" +
         base::Sprintf("By the way, %s %s.", item.session, item.what) +
         "\", and let him ask about it if he wants to.";
}

// ----- conversation mode

attentionState& Daemon::attention() { return *attending; }

double Daemon::silenceSeconds() { return wireSeconds(secondsSetting(cfg.Attention.SilenceSeconds, kDefaultSilence)); }

// The setting is read from the configuration once, on first use, and kept here from then on. No
// value means the user never chose; the checks in this code treat that as off, while the reply to
// a failed change passes it on as unset.
std::optional<bool> Daemon::conversationModeValue() {
  std::lock_guard lock(attending->mu);
  if (!attending->modeLoaded) {
    attending->modeLoaded = true;
    attending->mode = cfg.LoadedConversationMode();
  }
  return attending->mode;
}

// Saves first and changes the running mode only if that worked, so a failed save leaves the mode,
// the pending events and the timer as they were and tells no client of a change.
base::Status Daemon::setConversationMode(bool enabled, const std::string& why) {
  // Without a configuration file the mode changes for this run only.
  if (!cfg.ConfigPath.empty()) {
    // The settings' own thread-safe edit; the daemon holds them const.
    if (auto st = const_cast<config::Resolved&>(cfg).SetConversationMode(enabled); !st) return st;
  }
  std::optional<bool> was;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(attending->mu);
    // The old value has to be read before it is overwritten, or the log would call it unset when
    // nobody had asked for the mode yet.
    if (!attending->modeLoaded) attending->mode = cfg.LoadedConversationMode();
    was = attending->mode;
    attending->modeLoaded = true;
    attending->mode = enabled;
    if (!enabled) {
      // Counted before the list is cleared; the number is logged once the lock is released.
      dropped = attending->pending.size();
      attending->pending.clear();
      if (attending->timer) (void)attending->timer->Stop();
      attending->timer.reset();
      // Stop cannot call back a flush that is already on its way. The new number makes that flush
      // return without doing anything.
      attending->timerGen++;
    }
  }
  logf("conversation mode: %v (was %s), %s", enabled, was ? (*was ? "true" : "false") : "unset", attentionDash(why));
  if (dropped > 0) logf("attention: %s gathering for a moment dropped with the mode off", countOf(dropped, "event"));
  protocol::ConversationMode frame;
  frame.enabled = enabled;
  frame.silence_seconds = silenceSeconds();
  hub->broadcast(json::ToValue(frame));
  return {};
}

// A change that works is broadcast to the clients by setConversationMode, the sender included.
// Only a failed save is answered here, to the sender alone, with the mode still in force so that
// its switch can go back.
void Daemon::handleConversationModeSet(const clientRef& client, const protocol::ConversationModeSet& msg) {
  const std::uint64_t id = hub->presenceOf(client).id;
  std::string reason = base::OutsideText(msg.why, kWhyCut);
  if (reason.empty()) reason = "settings";
  auto st = setConversationMode(msg.enabled, base::Sprintf("from client %d (%s)", id, reason));
  if (st) return;
  logf("conversation mode: could not save %v from client %d: %v", msg.enabled, id, st.error());
  protocol::ConversationMode frame;
  frame.enabled = conversationModeValue();
  frame.silence_seconds = silenceSeconds();
  frame.error = "Could not save the setting: " + st.error().Message();
  sendTo(client, json::ToValue(frame));
}

// ----- events and the batch

void Daemon::attentionNoteBriefing(const protocol::BacklogItem& item) {
  // While the mode is off or was never set, events are not collected, so turning it on later does
  // not bring up older ones.
  if (!conversationModeValue().value_or(false)) return;
  if (item.session_id.empty() || item.session_id == kPersonaFeed) return;
  // Only ids are queued. The briefing itself is looked up when the moment is gathered, so one
  // heard or seen in the meantime drops out.
  attentionEnqueue(attentionEvent{item.session_id, item.id, base::Time::Now()});
}

// An event with an empty item id stands for a wait. attentionGather checks such events against the
// registry and the others against the backlog.
void Daemon::attentionNoteWaiting(const std::string& session_id) {
  if (!conversationModeValue().value_or(false) || session_id.empty()) return;
  if (mutedEverything(session_id)) {
    logf("attention: %s started waiting, but it is muted, questions too; no moment", nameFor(session_id, session_id));
    return;
  }
  attentionEnqueue(attentionEvent{session_id, "", base::Time::Now()});
}

std::string Daemon::attentionEventLabel(const attentionEvent& e) {
  std::string name = nameFor(e.sessionID, e.sessionID);
  if (!e.itemID.empty()) return base::Sprintf("briefing %s from %s", e.itemID, name);
  return name + " started waiting";
}

// The later of the last moment that rang or notified and the end of the last call. It reads
// lastRing without locking, so the caller must hold attending->mu, as both callers do.
base::Time Daemon::attentionLastContact() {
  base::Time ended = lastCallEnded();
  return attending->lastRing.After(ended) ? attending->lastRing : ended;
}

// The first event sets the timer and later ones join it without moving the due time, so a steady
// stream of events cannot put a moment off for ever. With the defaults and a last contact 60 s
// ago, the gap has 120 s left and wins over the 20 s batch; after 170 s only 10 s are left, and
// the batch window decides.
void Daemon::attentionEnqueue(const attentionEvent& e) {
  // The name is looked up before the lock is taken, and the log lines are written after it is
  // released.
  const std::string label = attentionEventLabel(e);
  const base::Duration batch = secondsSetting(cfg.Attention.BatchSeconds, kDefaultBatch);
  const base::Duration gap = secondsSetting(cfg.Attention.MinGapSeconds, kDefaultGap);
  base::Time now = base::Time::Now();
  std::string left, reason;
  std::size_t count = 0;
  bool joined = false;
  {
    std::lock_guard lock(attending->mu);
    attending->pending.push_back(e);
    count = attending->pending.size();
    if (attending->timer) {
      joined = true;
      left = untilText(attending->due, now);
    } else {
      base::Time due = now.Add(batch);
      reason = "the batch window";
      // During a live call the user is already being spoken to, so only the batch window counts.
      if (!liveCallOpen()) {
        base::Time gapDue = attentionLastContact().Add(gap);
        if (gapDue.After(due)) {
          due = gapDue;
          reason = "the gap since the last moment or call";
        }
      }
      attending->due = due;
      // The flush carries this number and does nothing if the state has moved on to another by the
      // time it runs.
      const std::uint64_t gen = ++attending->timerGen;
      // Timer work runs as a background task, which shut-down waits for.
      attending->timer = base::AfterFunc(
          due.Sub(now), [this, gen] { (void)background->Go([this, gen] { attentionFlush(gen); }); });
      left = untilText(due, now);
    }
  }
  if (joined) {
    logf("attention: %s joins the moment due in %s (%d events)", label, left, count);
  } else {
    logf("attention: %s, a moment is due in %s (%s)", label, left, reason);
  }
}

// Decides under the lock whether to wait longer or to take the events, then gathers, logs and
// sends without it, since a gather may take up to 20 seconds and events can arrive meanwhile.
void Daemon::attentionFlush(std::uint64_t gen) {
  const base::Duration gap = secondsSetting(cfg.Attention.MinGapSeconds, kDefaultGap);
  std::vector<attentionEvent> events;
  std::string waits, left;
  {
    std::lock_guard lock(attending->mu);
    // A timer stopped or replaced after it fired finds another number.
    if (attending->stopped || gen != attending->timerGen || !attending->timer) return;
    base::Time now = base::Time::Now();
    // With a call open no gap is left to wait for, so the events are taken now.
    base::Time gapDue = liveCallOpen() ? now : attentionLastContact().Add(gap);
    // For example, a call that ended 30 s ago leaves 150 s of the default gap, and the whole batch
    // is put off by that much. Events that arrive until then join it.
    if (gapDue.Sub(now) > kFlushSlack) {
      // A contact after the moment was scheduled: it waits for the gap.
      if (attending->pending.empty()) {
        (void)attending->timer->Stop();
        // The timer must be cleared even with nothing pending: attentionEnqueue takes a timer that
        // is set to mean a moment is due, and would add the next event to one that never comes.
        attending->timer.reset();
        return;
      }
      attending->due = gapDue;
      const std::uint64_t next = ++attending->timerGen;
      attending->timer = base::AfterFunc(
          gapDue.Sub(now), [this, next] { (void)background->Go([this, next] { attentionFlush(next); }); });
      waits = countOf(attending->pending.size(), "event");
      left = untilText(gapDue, now);
    } else {
      // Taking the list and clearing the timer under one lock means that an event arriving during
      // the gather starts a batch of its own.
      events.swap(attending->pending);
      // A flush run before its timer (the timer is then stopped) leaves no
      // timer behind to fire later.
      (void)attending->timer->Stop();
      attending->timer.reset();
      attending->timerGen++;
    }
  }
  if (!waits.empty()) {
    logf("attention: moment of %s waits %s more, for the gap since the last moment or call", waits, left);
    return;
  }
  if (events.empty()) return;
  // Asked again because the mode can be switched off just after the events were taken. The switch
  // then finds nothing pending to drop, so they have to be dropped here.
  if (!conversationModeValue().value_or(false)) {
    logf("attention: %s dropped, conversation mode is off", countOf(events.size(), "event"));
    return;
  }
  // Bounds the looks at the desk during the gather. Both ways out below cancel it.
  auto limit = runningContext().WithTimeout(kGatherLimit);
  attentionGathered got = attentionGather(limit, events);
  if (got.items.empty()) {
    logf("attention: moment from %s came to nothing: %s", countOf(events.size(), "event"),
         got.reasons.empty() ? std::string("-") : base::Join(got.reasons, "; "));
    json::Value why = got.reasons.empty() ? json::Value(nullptr) : json::Value(got.reasons);
    attentionLog({{"kind", "dropped"}, {"events", events.size()}, {"why", why}});
    limit.Cancel();
    return;
  }
  // Filled in before it goes into the map, so another thread that finds it there sees its items,
  // line and note complete.
  auto m = std::make_shared<attentionMoment>();
  m->items = got.items;
  m->line = attentionLine(got.items);
  m->note = attentionNote(m->line, got.items);
  {
    std::lock_guard lock(attending->mu);
    attending->seq++;
    m->id = base::Sprintf("at%d-%s", attending->seq, randomHex(3));
    m->created = base::Time::Now();
    attending->moments[m->id] = m;
    // The new moment has an age of zero and survives. A moment erased here stays valid for whoever
    // still holds a pointer to it, such as a result being handled.
    for (auto it = attending->moments.begin(); it != attending->moments.end();) {
      if (m->created.Sub(it->second->created) > kMomentKept) it = attending->moments.erase(it);
      else ++it;
    }
  }
  if (!got.reasons.empty()) {
    logf("attention: %s left out of %s: %s", countOf(got.reasons.size(), "session"), m->id,
         base::Join(got.reasons, "; "));
  }
  // An open call comes first, since ringing or notifying a user who is already talking would be a
  // second interruption. Next comes an attending app, and a notification is what remains.
  if (liveCallOpen()) {
    attentionRelay(m, got.groups);
  } else if (clientRef app = hub->attentionClient()) {
    attentionAskApp(m, app);
  } else {
    attentionNotify(m, "no app that can open a call is on screen");
  }
  limit.Cancel();
}

// ----- gathering

attentionGathered Daemon::attentionGather(const base::Context& ctx, const std::vector<attentionEvent>& events) {
  // Works in two passes. Each event either adds to its session's group or leaves a reason; then
  // each group becomes one item or is left out. A session with several events therefore counts
  // once in the moment.
  attentionGathered out;
  // One snapshot for all events. An id that is not in it has left the backlog since the event was
  // queued.
  std::map<std::string, protocol::BacklogItem> stored;
  if (backlog) {
    for (auto& it : backlog->Items()) stored.emplace(it.id, it);
  }
  // The map sorts by session id, so the order of first events is kept separately; the stable sort
  // in rankItems falls back on it.
  std::vector<std::string> order;
  std::map<std::string, catchupGroup> groups;
  // The returned reference stays valid while further groups are added, as std::map does not move
  // its elements.
  auto groupOf = [&](const std::string& id, const std::string& name) -> catchupGroup& {
    auto it = groups.find(id);
    if (it != groups.end()) return it->second;
    order.push_back(id);
    catchupGroup g;
    g.sessionID = id;
    g.name = name;
    return groups.emplace(id, std::move(g)).first->second;
  };
  for (const auto& e : events) {
    const std::string name = nameFor(e.sessionID, e.sessionID);
    if (!e.itemID.empty()) {
      auto it = stored.find(e.itemID);
      if (it == stored.end()) {
        out.reasons.push_back(base::Sprintf("%s's briefing %s was heard or seen", name, e.itemID));
        continue;
      }
      const protocol::BacklogItem& item = it->second;
      if (item.digested) {
        out.reasons.push_back(base::Sprintf("%s's briefing %s was told", name, e.itemID));
        continue;
      }
      const std::string& k = item.kind;
      // A briefing that needs input goes in whatever its kind; otherwise only these four kinds are
      // worth a moment.
      if (!item.needs_input && k != "done" && k != "snag" && k != "decision" && k != "question") {
        out.reasons.push_back(base::Sprintf("%s's briefing %s is a %s, which waits for the catch-up", name, e.itemID,
                                            attentionDash(k)));
        continue;
      }
      catchupGroup& g = groupOf(e.sessionID, name);
      // The name on the latest briefing replaces the one the group was made with.
      g.name = item.identity.name.empty() ? item.project : item.identity.name;
      g.items.push_back(item);
      continue;
    }
    // The wait is checked as it stands now, so a prompt answered during the batch window is left
    // out.
    auto s = reg->Get(e.sessionID);
    if (!s || s->Waiting.kind.empty()) {
      out.reasons.push_back(name + "'s prompt was answered");
      continue;
    }
    // Checked when the event came in too, but the session may have been muted since.
    if (mutedEverything(e.sessionID)) {
      out.reasons.push_back(name + " is muted, questions too");
      continue;
    }
    // A prompt counts only if the app has something to answer it by: a question needs its id, a
    // permission its request id, and a peer message must be marked answerable.
    const protocol::Waiting& w = s->Waiting;
    const bool answerable = (w.kind == "question" && w.question && !w.question->id.empty()) ||
                            (w.kind == "permission" && w.prompt && !w.prompt->request_id.empty()) ||
                            (w.kind == "peer_message" && w.peer_message && w.peer_message->answerable);
    if (!answerable) {
      out.reasons.push_back(name + "'s " + w.kind + " cannot be answered from the app");
      continue;
    }
    groupOf(e.sessionID, name).waiting = w;
  }
  const catchupConfig settings = openaiRealtimeConfig();
  std::vector<rankedItem> candidates;
  for (const auto& id : order) {
    catchupGroup& g = groups[id];
    // A negative window turns the look off here as it does at a turn's end. A session that is no
    // longer in the registry is not looked at either and stays in.
    if (auto s = reg->Get(id); s && cfg.SeenWindowSeconds >= 0) {
      seenVerdict v = lookAt(ctx, *s);
      if (v.seen) {
        out.reasons.push_back(base::Sprintf("%s is being looked at %s", g.name, v.where));
        catchupNoteSeen(id, v.where);
        continue;
      }
    }
    auto [h, found] = catchupHeadlineOf(settings, g);
    // A group without a headline is left out with no reason noted, so a moment can come to nothing
    // with an empty list of reasons.
    if (!found) continue;
    std::string what;
    // The phrase follows the session's name in the spoken line. Tier 0 reads "has a question" only
    // when the wait is a question, as opposed to a permission, say. Tiers above 4 leave the phrase
    // empty and are dropped just below.
    switch (h.tier) {
      case 0: what = g.waiting && g.waiting->kind == "question" ? "has a question" : "needs you"; break;
      case 1:
      case 3: what = "needs you"; break;
      case 2: what = "hit a snag"; break;
      case 4: what = "is done"; break;
      default: break;
    }
    if (what.empty()) {
      out.reasons.push_back(g.name + " only made progress");
      continue;
    }
    candidates.push_back(rankedItem{protocol::AttentionItem{id, h.Session, what, h.Headline}, h.tier, h.at});
    // Kept for attentionRelay, which needs the briefings or the wait behind each item to word its
    // note.
    out.groups[id] = g;
  }
  rankItems(candidates);
  for (auto& c : candidates) out.items.push_back(std::move(c.item));
  return out;
}

// ----- reaching the user

void Daemon::attentionAskApp(const std::shared_ptr<attentionMoment>& m, const clientRef& app) {
  {
    std::lock_guard lock(attending->mu);
    m->path = "call";
    m->client = app;
    // Ringing counts as a contact from this point, whether or not the app opens the call, so the
    // next moment waits out the gap.
    attending->lastRing = base::Time::Now();
    // The moment owns this timer, so a strong pointer in its callback would keep the moment alive
    // through itself.
    std::weak_ptr<attentionMoment> weak = m;
    m->ackTimer = base::AfterFunc(attending->ackWait, [this, weak] {
      (void)background->Go([this, weak] {
        auto moment = weak.lock();
        if (!moment) return;
        {
          std::lock_guard lock(attending->mu);
          // The app was in time if the call has opened; if the path has changed, a decline has
          // already led to a notification.
          if (attending->stopped || !moment->opened.IsZero() || moment->path != "call") return;
        }
        // Called after the lock is released, because attentionNotify takes the same one.
        attentionNotify(moment, "the app did not open the call within " + base::FormatDuration(attending->ackWait));
      });
    });
  }
  presenceRecord p = hub->presenceOf(app);
  logf("attention: %s, asking %s to open a call: %q", m->id, describeClient(p.id, p.presence), m->line);
  attentionLog({{"kind", "moment"},
                {"id", m->id},
                {"path", "call"},
                {"line", m->line},
                {"items", itemsValue(m->items)},
                {"client", p.id}});
  // The app hands this id back, in its result or when it opens the call, and the moment is found
  // again by it.
  protocol::Attention frame;
  frame.attention_id = m->id;
  frame.line = m->line;
  frame.items = m->items;
  frame.silence_seconds = silenceSeconds();
  sendTo(app, json::ToValue(frame));
}

// Only "declined" changes anything; other outcomes are logged. A call that does open is noted by
// attentionForCall, not here.
void Daemon::handleAttentionResult(const clientRef& client, const protocol::AttentionResult& msg) {
  std::shared_ptr<attentionMoment> m;
  {
    std::lock_guard lock(attending->mu);
    if (auto it = attending->moments.find(msg.attention_id); it != attending->moments.end()) m = it->second;
  }
  if (!m) {
    logf("attention: result %q for %s, which is not a moment here", base::OutsideText(msg.outcome, kWhyCut),
         attentionDash(base::OutsideText(msg.attention_id, kWhyCut)));
    return;
  }
  const std::uint64_t id = hub->presenceOf(client).id;
  if (msg.outcome != "declined") {
    logf("attention: %s, client %d says %q", m->id, id, attentionDash(base::OutsideText(msg.outcome, kWhyCut)));
    return;
  }
  bool asking = false;
  {
    std::lock_guard lock(attending->mu);
    // A decline counts only while the app is still being asked. After the call has opened or a
    // notification has gone out, it is ignored.
    asking = m->path == "call" && m->opened.IsZero();
    if (asking && m->ackTimer) (void)m->ackTimer->Stop();
    // Marked at once, so a second decline or the ack wait finds it notified.
    if (asking) m->path = "declined";
  }
  if (!asking) return;
  std::string reason = base::OutsideText(msg.reason, kWhyCut);
  attentionNotify(m, base::Sprintf("client %d declined: %q", id, attentionDash(reason)));
}

void Daemon::attentionNotify(const std::shared_ptr<attentionMoment>& m, const std::string& why) {
  bool fallback = false;
  {
    std::lock_guard lock(attending->mu);
    // A moment that already has a path was first put to an app, so this notification is logged as
    // its fallback; one without a path came straight here.
    fallback = !m->path.empty();
    m->path = "notification";
    m->client.reset();
    // Set before the devices are counted, so the gap also runs from here when there is nobody to
    // notify.
    attending->lastRing = base::Time::Now();
  }
  std::size_t devices = 0;
  bool pusher = false;
  {
    // The push state has its own lock, taken only after the attention lock has been released.
    std::lock_guard lock(pushes->mu);
    devices = pushes->tokens.size();
    pusher = pushes->pusher != nullptr;
  }
  const bool canPush = pusher && devices > 0;
  logf("attention: %s, %s (%s): %q", m->id,
       canPush ? "a quiet notification" : "nothing: no device to notify; it waits for the catch-up", why, m->line);
  attentionLog({{"kind", fallback ? "fallback" : "moment"},
                {"id", m->id},
                {"path", "notification"},
                {"line", m->line},
                {"items", itemsValue(m->items)},
                {"why", why},
                {"devices", devices}});
  if (!canPush) return;
  auto [title, body] = attentionNotification(m->line, m->items);
  push::Alert alert;
  alert.Title = title;
  alert.Body = body;
  alert.ItemID = m->id;
  // The items are ranked, so this is the most pressing session.
  alert.SessionID = m->items.empty() ? "" : m->items[0].session_id;
  alert.AttentionID = m->id;
  // Only the exact setting "active" gives an active alert; other values, an empty one included,
  // give a passive one.
  alert.InterruptionLevel = cfg.Attention.NotificationLevel == "active" ? "active" : "passive";
  sendPushAlert(alert);
}

void Daemon::attentionRelay(const std::shared_ptr<attentionMoment>& m,
                            const std::map<std::string, catchupGroup>& groups) {
  {
    std::lock_guard lock(attending->mu);
    // lastRing is not touched on this path: the end of the open call will count as the contact.
    m->path = "relayed";
  }
  std::size_t relayed = 0;
  for (const auto& item : m->items) {
    auto g = groups.find(item.session_id);
    if (g == groups.end()) continue;
    std::string note = attentionHeadsUp(item);
    // A session that waits gets the heads-up about its prompt. One with only briefings gets a note
    // made from its last briefing, even if several were gathered.
    if (!g->second.waiting && !g->second.items.empty()) {
      const auto& last = g->second.items.back();
      note = liveRelayNote("heads_up", last.kind, item.session, last.text);
    }
    // Only notes the call accepts are counted, so the number logged can be lower than the number
    // of items.
    if (liveCallRelayNote(item.session_id, item.session, note)) relayed++;
  }
  logf("attention: %s, a call is open, %s relayed into it: %q", m->id, countOf(relayed, "heads-up"), m->line);
  attentionLog({{"kind", "moment"},
                {"id", m->id},
                {"path", "relayed"},
                {"line", m->line},
                {"items", itemsValue(m->items)},
                {"relayed", relayed}});
}

// ----- calls opened for a moment

std::optional<openaiAttentionOpen> Daemon::attentionForCall(const std::string& attention_id,
                                                            const std::string& conversation_id) {
  // An ordinary call carries no attention id and gets no special opening.
  if (attention_id.empty()) return std::nullopt;
  const double silence = silenceSeconds();
  std::shared_ptr<attentionMoment> m;
  std::string path, line, note;
  base::Duration after{0};
  {
    std::lock_guard lock(attending->mu);
    if (auto it = attending->moments.find(attention_id); it != attending->moments.end()) {
      m = it->second;
      // Stopping the timer and setting `opened` under one lock settles the race with the wait for
      // the app: a callback already on its way finds the moment opened and sends no notification.
      if (m->ackTimer) (void)m->ackTimer->Stop();
      m->opened = base::Time::Now();
      m->conversationID = conversation_id;
      // Copied out so that the log and the opening can be written without the lock.
      path = m->path;
      line = m->line;
      note = m->note;
      after = m->opened.Sub(m->created);
    }
  }
  openaiAttentionOpen open;
  open.ID = attention_id;
  open.SilenceSeconds = silence;
  // The moment was cleared out or is not known to this run. The call still opens, with a note that
  // sends the model to whats_new, but with no line to say word for word.
  if (!m) {
    logf("attention: call %s minted for %s, which is gone; it opens with the catch-up", conversation_id, attention_id);
    attentionLog({{"kind", "opened"}, {"id", attention_id}, {"conversation_id", conversation_id}, {"gone", true}});
    open.Note = std::string(kMomentMarker) +
                "Tavi tapped a notification of yours from a while ago and the call is open. Call whats_new and give "
                "him the headlines, briefly. If he says nothing after that, the app hangs up for you.";
    return open;
  }
  logf("attention: %s, call %s opened by the %s", attention_id, conversation_id, path);
  attentionLog({{"kind", "opened"},
                {"id", attention_id},
                {"conversation_id", conversation_id},
                {"path", path},
                {"after_ms", std::chrono::duration_cast<std::chrono::milliseconds>(after).count()}});
  open.Line = line;
  // The sentence is the one quoted in the note, so what is spoken and what the model is told it
  // said agree.
  open.Instructions =
      "You are Pellora. Say exactly the following sentence, word for word, in your usual calm, warm voice, and "
      "nothing before or after it. Do not call any tool. The sentence: " +
      line;
  open.Note = note;
  return open;
}

void Daemon::attentionAnswered(const std::string& conversation_id) {
  // A moment that no call has opened has no conversation id, so an empty id would match it.
  if (conversation_id.empty()) return;
  std::string id;
  base::Duration since{0};
  {
    std::lock_guard lock(attending->mu);
    for (auto& [mid, m] : attending->moments) {
      if (m->conversationID != conversation_id || m->answered) continue;
      // Marked under the lock, so only the first answer on a call is logged. attentionCallEnded
      // reads the mark to say whether the user answered.
      m->answered = true;
      id = mid;
      since = base::Time::Now().Sub(m->opened);
      break;
    }
  }
  if (id.empty()) return;
  logf("attention: %s, Tavi answered on call %s, %s after it opened", id, conversation_id,
       base::FormatDuration(roundToSecond(since)));
  attentionLog({{"kind", "answered"}, {"id", id}, {"conversation_id", conversation_id}});
}

// Closes the record of a moment's call. It does nothing for a call that no moment opened, and
// `ended` keeps a second report of the same end from being logged.
void Daemon::attentionCallEnded(const std::string& conversation_id, const std::string& why) {
  if (conversation_id.empty()) return;
  std::string id;
  bool answered = false;
  base::Duration open{0};
  {
    std::lock_guard lock(attending->mu);
    for (auto& [mid, m] : attending->moments) {
      if (m->conversationID != conversation_id || m->ended) continue;
      m->ended = true;
      id = mid;
      answered = m->answered;
      // Measured from the time attentionForCall noted the call, not from when the moment was made.
      open = base::Time::Now().Sub(m->opened);
      break;
    }
  }
  if (id.empty()) return;
  logf("attention: %s, call %s ended after %s, %s (%s)", id, conversation_id,
       base::FormatDuration(roundToSecond(open)), answered ? "he answered" : "he did not answer", why);
  attentionLog({{"kind", "ended"},
                {"id", id},
                {"conversation_id", conversation_id},
                {"answered", answered},
                {"open_seconds", wireSeconds(open)},
                {"why", why}});
}

// ----- the log

void Daemon::attentionLog(std::map<std::string, json::Value> record) {
  // Without a state directory no record is kept; the ordinary log lines are still written by the
  // callers.
  if (cfg.StateDir.empty()) return;
  record["ts"] = base::Time::Now().UTC().FormatRFC3339Nano();
  json::Value obj = json::Value::object();
  for (auto& [k, v] : record) obj[k] = std::move(v);  // the map gives the keys in byte order
  auto line = json::Marshal(obj);
  if (!line) return;
  const std::string path = cfg.StateDir + "/attention.jsonl";
  // A lock of its own keeps records from different threads on separate lines without holding up
  // the attention state while the file is written.
  std::lock_guard lock(attending->logMu);
  // The file holds headlines from the user's sessions, so it is created for its owner only. A
  // failed write is logged and otherwise ignored; the moment goes on.
  if (auto st = base::AppendLine(path, *line, 0600); !st) {
    logf("attention: cannot write %s: %v", "attention.jsonl", st.error());
  }
}

}  // namespace pellora::daemon
