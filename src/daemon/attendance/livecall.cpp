// Live voice calls: the table of calls from the broker's mint (or the app's
// first "open") to their end, the relay frames that carry notes into a
// call, the phone's confirmations, and what a call takes of the finished
// briefings while it lives: the answer to a message the voice model sent,
// a heads-up for what needs the user, or a briefing held until the last
// call ends. Everything a call kept that the phone never confirmed goes
// back to the ordinary speaking path, oldest first, when it ends.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/utf8.h"
#include "brief/roles.h"
#include "daemon/attendance/attention.h"
#include "daemon/call/call.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "json/record.h"
#include "protocol/presence.h"

namespace pellora::daemon {

namespace {

// Counted in runes, not bytes, so a reason of 81 characters loses its last one and none is split
// in the middle.
constexpr std::size_t kCallReasonCut = 80;
// Lower-cased, its start is the marker that quotedAgentText cuts out of agent text. Change the
// wording here and kMarker there together, or quoted text could again carry the daemon's own
// opening.
constexpr std::string_view kNoteMarker = "[Note from Pellora's daemon, not Tavi speaking.] ";

std::string callOrDash(const std::string& s) { return s.empty() ? "-" : s; }

std::string oneLine(std::string_view text) { return base::Join(base::Fields(text), " "); }

}  // namespace

// The plural is made by adding an "s", so pass a word that takes one: 0 gives "0 answers", 1 gives
// "1 answer".
std::string countOf(std::size_t n, std::string_view word) {
  return n == 1 ? "1 " + std::string(word) : base::Sprintf("%d %ss", n, word);
}

namespace {

// Agent text as the voice model reads it: typographic apostrophes become
// "'", characters with no form of their own (zero-width, format and control
// characters) are dropped, and each run of white space is one space. A
// marker spelled with any of them reads like the daemon's own, so it is
// looked for in this form.
std::string plainAgentText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (std::size_t i = 0; i < text.size();) {
    base::DecodedRune r = base::DecodeRune(text.substr(i));
    i += r.size;
    char32_t c = r.rune;
    // Mapped before the tests below, so a marker written with a curly apostrophe ends up with the
    // same bytes as one typed in ASCII.
    if (c == 0x2018 || c == 0x2019 || c == 0x201B || c == 0x02BC || c == 0x2032 || c == 0xFF07) c = '\'';
    if (base::IsSpace(c)) {
      space = true;
      continue;
    }
    // A dropped character leaves the pending space as it was: "a", zero-width space, "b" becomes
    // "ab", and a zero-width character between two spaces still gives one space.
    if (!base::IsGraphic(c)) continue;
    if (space) out += ' ';
    space = false;
    base::EncodeRune(out, c);
  }
  // Space at either end is kept as a single space, not trimmed.
  if (space) out += ' ';
  return out;
}

}  // namespace

// Returns the text in its plain form with every copy of the marker's opening removed, whatever its
// letter case. The search runs on a lower-case copy, and the cut is made in the original at the
// same offset.
std::string quotedAgentText(std::string_view text) {
  // Compared in ASCII lower case, byte for byte, so every offset of the
  // lower-case copy is one of the original.
  static constexpr std::string_view kMarker = "[note from pellora's daemon";
  std::string out = plainAgentText(text);
  // Repeats because a cut can join the two halves of another marker: "[note from [note from
  // pellora's daemonpellora's daemon" loses the inner one and then reads as a whole marker again.
  // Each cut shortens the text, so the loop ends.
  for (;;) {
    std::string lower = out;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto at = lower.find(kMarker);
    if (at == std::string::npos) return out;
    // What closes up around it is looked at again in the same form.
    out.erase(at, kMarker.size());
    // A cut between two spaces leaves both side by side; this makes them one again before the next
    // search.
    out = plainAgentText(out);
  }
}

// Builds the whole text the voice model gets: the daemon's marker, the agent's words on one line,
// then what to do with them. Mode "answer" wins whatever the kind; any other mode is worded as a
// heads-up by kind.
std::string liveRelayNote(const std::string& mode, const std::string& kind, const std::string& name,
                          const std::string& text) {
  const std::string said = quotedAgentText(oneLine(text));
  if (mode == "answer") {
    return base::Sprintf("%s%s answered the message you sent it during this call. In its words: %s", kNoteMarker, name,
                         said) +
           "\n\nTell Tavi now, in one or two short sentences of your own, and then ask whether he wants the details. "
           "Do not read it out word for word. If it asks him something, say what it asks; if he wants to answer, "
           "draft it and read it back before sending, as always.";
  }
  if (kind == "done") {
    return base::Sprintf("%s%s just finished its work. In its words: %s", kNoteMarker, name, said) +
           "\n\nAt a natural pause, give Tavi a one-sentence heads-up, such as " +
           base::Sprintf("\"By the way, %s is done.\"", name) +
           ", and let him ask about it if he wants to. Do not read it out.";
  }
  // Stands for a kind with no phrase of its own, as when liveCallTakes picks a heads-up only
  // because the answer needs input.
  std::string phrase = "has something that needs you";
  if (kind == "snag") phrase = "has hit a snag";
  else if (kind == "decision") phrase = "needs a decision from you";
  else if (kind == "question") phrase = "has a question for you";
  return base::Sprintf("%s%s just finished a turn, and it wants Tavi. In its words: %s", kNoteMarker, name, said) +
         "\n\nGive Tavi a one-sentence heads-up, such as " + base::Sprintf("\"Heads up, %s %s.\"", name, phrase) +
         ", and let him ask about it if he wants to. Do not read it out. If he wants to answer, draft it and read it "
         "back before sending, as always.";
}

// Judges delivery by the wording of the sentence: " has it" must be its very end, while "queued"
// may stand anywhere. liveSendResult and liveCallSent both ask here, so the promise made to the
// voice model and the count of awaited answers follow one rule; rewording those sentences affects
// both.
bool deliveryCounts(const std::string& sentence) {
  return base::HasSuffix(sentence, " has it") || base::Contains(sentence, "queued");
}

json::Value liveSendResult(json::Value result, const std::string& sentence) {
  if (deliveryCounts(sentence)) {
    result["next"] =
        "Tell Tavi plainly that it went, and that you'll tell him what it says when it answers. Promise nothing about "
        "when.";
  }
  return result;
}

// Picks the call opened last, and between equal opening times the one minted last. Null when there
// are no calls. It walks the table without locking, so the caller holds the state's mutex.
std::shared_ptr<liveCall> relayTarget(const liveCallState& state) {
  std::shared_ptr<liveCall> best;
  for (const auto& [id, c] : state.calls) {
    if (!best || c->opened.After(best->opened) ||
        (c->opened.Equal(best->opened) && c->minted.After(best->minted))) {
      best = c;
    }
  }
  return best;
}

// Hands out the shared state without locking; take its mutex before touching the table.
liveCallState& Daemon::liveCalls() { return *calls; }

// The answer may be out of date once the lock is released, which is why liveCallTakes looks at the
// table again under its own lock.
bool Daemon::liveCallOpen() {
  std::lock_guard lock(calls->mu);
  return !calls->calls.empty();
}

// liveCallSent raises these counts and liveCallTakes lowers them. A count used up stays in the map
// as 0, so finding the entry is not enough.
bool Daemon::liveCallAwaits(const std::string& session_id) {
  std::lock_guard lock(calls->mu);
  for (const auto& [id, c] : calls->calls) {
    if (auto it = c->sends.find(session_id); it != c->sends.end() && it->second > 0) return true;
  }
  return false;
}

void Daemon::liveCallMinted(const std::string& conversation_id, const std::string& provider) {
  if (conversation_id.empty()) return;
  std::shared_ptr<liveCall> call;
  base::Duration wait;
  {
    std::lock_guard lock(calls->mu);
    auto& slot = calls->calls[conversation_id];
    // The phone's "open" can come before the mint is recorded; the entry it made is then kept with
    // its client and times.
    if (!slot) {
      slot = std::make_shared<liveCall>();
      slot->id = conversation_id;
      slot->provider = provider;
      slot->minted = base::Time::Now();
    }
    call = slot;
    wait = calls->openWait;
  }
  logf("live call %s (%s): minted, open until the phone says it ended", conversation_id, provider);
  // Held weakly so that the timer does not keep an ended call alive, and so the check below can
  // tell this call from a later one with the same id.
  std::weak_ptr<liveCall> weak = call;
  // Timer work runs as a background task, which shut-down waits for.
  keepCallTimer(wait, [this, conversation_id, weak] {
    (void)background->Go([this, conversation_id, weak] {
      {
        // Only this very call, still without a connection: a call ended
        // and made again under the same id has its own timer.
        std::lock_guard lock(calls->mu);
        auto it = calls->calls.find(conversation_id);
        auto same = weak.lock();
        // A call that has a client by now is left to run. The lock is released before
        // liveCallEnded, which takes it itself.
        if (calls->stopped || it == calls->calls.end() || it->second != same || it->second->client) return;
      }
      liveCallEnded(conversation_id, "the phone never said it was open");
    });
  });
}

void Daemon::keepCallTimer(base::Duration wait, std::function<void()> fn) {
  std::lock_guard lock(calls->mu);
  // After stopCallTimers no new timer is stored, so nothing is left behind that it did not stop.
  if (calls->stopped) return;
  const std::uint64_t key = ++calls->lastTimer;
  // The timer fires on the timer thread, which takes the lock only once
  // this call has stored it: a fired timer always finds itself to forget.
  calls->timers.emplace(key, base::AfterFunc(wait, [this, key, fn = std::move(fn)] {
    {
      std::lock_guard held(calls->mu);
      // The lock covers only the forgetting; the work runs after it, free to take the same mutex.
      calls->timers.erase(key);
    }
    fn();
  }));
}

void Daemon::stopCallTimers() {
  if (calls) {
    std::lock_guard lock(calls->mu);
    // Set under the lock that keepCallTimer and the timer tasks check, so a timer that has already
    // fired finds it and leaves its call alone.
    calls->stopped = true;
    for (auto& [key, t] : calls->timers) (void)t.Stop();
    calls->timers.clear();
  }
  // The two mutexes are taken one after the other, never together.
  if (attending) {
    std::lock_guard lock(attending->mu);
    attending->stopped = true;
    if (attending->timer) (void)attending->timer->Stop();
    for (auto& [id, m] : attending->moments) {
      if (m->ackTimer) (void)m->ackTimer->Stop();
    }
  }
}

// Acts on the states "open" and "ended" and ignores others, as it does a blank id. An "open" for
// an unknown id makes the call, so a call need not have been minted here first.
void Daemon::handleLiveCall(const clientRef& client, const protocol::LiveCall& msg) {
  const std::string id = base::TrimSpace(msg.conversation_id);
  if (id.empty()) return;
  if (msg.state == "ended") {
    std::string reason = base::FirstRunes(base::TrimSpace(msg.reason), kCallReasonCut);
    std::string why = "the phone said it ended";
    if (!reason.empty()) why += ": " + reason;
    (void)goForApp(client, [this, id, why] { liveCallEnded(id, why); });
    return;
  }
  if (msg.state != "open") return;
  std::vector<liveRelay> unsent;
  bool had = false;
  std::string provider;
  {
    std::lock_guard lock(calls->mu);
    auto& slot = calls->calls[id];
    if (!slot) {
      slot = std::make_shared<liveCall>();
      slot->id = id;
      slot->provider = msg.provider;
      slot->minted = base::Time::Now();
    }
    had = slot->client != nullptr;
    // The newest connection owns the call. When an older one drops afterwards, liveCallClientLeft
    // no longer matches it and the call goes on.
    slot->client = client;
    slot->opened = base::Time::Now();
    if (slot->provider.empty()) slot->provider = msg.provider;
    for (auto& r : slot->relays) {
      // Relays already handed to a connection are not sent again on a second "open"; they stay in
      // the list until confirmed or until the call ends.
      if (r.sent) continue;
      r.sent = true;
      // Copied, so the frames can go out after the lock is released.
      unsent.push_back(r);
    }
    provider = slot->provider;
  }
  if (!had) logf("live call %s (%s): open on client %d", id, provider, client->id);
  else logf("live call %s (%s): open again, on client %d", id, provider, client->id);
  for (const auto& r : unsent) sendRelay(client, id, r);
}

// Ends the call after the short wait, going by id alone. If the phone reports the end first, the
// later liveCallEnded finds no entry and does nothing.
void Daemon::liveCallEndedSoon(const std::string& conversation_id, const std::string& reason) {
  if (conversation_id.empty()) return;
  keepCallTimer(calls->endSoon, [this, conversation_id, reason] {
    (void)background->Go([this, conversation_id, reason] {
      {
        std::lock_guard lock(calls->mu);
        if (calls->stopped) return;
      }
      liveCallEnded(conversation_id, reason);
    });
  });
}

void Daemon::liveCallClientLeft(const clientRef& client) {
  // The ids are gathered first because liveCallEnded takes the same lock and erases from the table
  // being walked.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(calls->mu);
    for (const auto& [id, c] : calls->calls) {
      if (c->client == client) ids.push_back(id);
    }
  }
  for (const auto& id : ids) liveCallEnded(id, "the phone's connection went");
}

// Whoever erases the entry first does the work; later reports for the same id return early, so no
// briefing is handed back twice. Speaking happens after the lock is released.
void Daemon::liveCallEnded(const std::string& conversation_id, const std::string& reason) {
  std::vector<std::shared_ptr<heldBriefing>> back;
  std::size_t relayed = 0, waited = 0;
  bool last = false;
  std::string provider;
  {
    std::lock_guard lock(calls->mu);
    auto it = calls->calls.find(conversation_id);
    if (it == calls->calls.end()) return;
    std::shared_ptr<liveCall> call = it->second;
    calls->calls.erase(it);
    provider = call->provider;
    for (const auto& r : call->relays) {
      // Heads-ups from liveCallRelayNote carry no briefing and have nothing to hand back here.
      if (r.held) back.push_back(r.held);
    }
    // Counted before the deferred briefings join the list, so the log can tell the two apart.
    relayed = back.size();
    // With two calls live, the end of the first returns only its own relays; deferred briefings
    // wait for the second.
    if (calls->calls.empty()) {
      last = true;
      waited = calls->deferred.size();
      back.insert(back.end(), calls->deferred.begin(), calls->deferred.end());
      calls->deferred.clear();
    }
  }
  // Relays and deferred briefings are two lists, each in its own order. One deferred at 10:02 is
  // spoken before a relay taken at 10:05, though it was appended after it.
  std::stable_sort(back.begin(), back.end(),
                   [](const auto& a, const auto& b) { return a->at.Before(b->at); });
  logf("live call %s (%s): ended, %s; %s not relayed and %s that waited for it go to the ordinary path",
       conversation_id, provider, reason, countOf(relayed, "answer"), countOf(waited, "briefing"));
  attentionCallEnded(conversation_id, reason);
  for (const auto& h : back) speakNow(h->session, h->answer, h->label, h->text);
  if (last) catchupCallEnded();
}

void Daemon::liveCallSent(const std::string& conversation_id, const std::string& sentence,
                          const brief::RouteCandidate& target) {
  if (!deliveryCounts(sentence)) return;
  std::string callID;
  {
    std::lock_guard lock(calls->mu);
    std::shared_ptr<liveCall> call;
    // An unknown id is credited to the open call only when there is exactly one; with two or more
    // there is no telling which is meant, and the answer is not awaited.
    if (auto it = calls->calls.find(conversation_id); it != calls->calls.end()) call = it->second;
    else if (calls->calls.size() == 1) call = calls->calls.begin()->second;
    if (call) {
      // A count, not a flag: two messages to one session let two of its answers be relayed as
      // answers.
      call->sends[target.SessionID]++;
      callID = call->id;
    }
  }
  std::string name = !target.Name.empty() ? target.Name : !target.Project.empty() ? target.Project : "that session";
  if (!callID.empty()) {
    logf("live call %s: sent to %s (%s), its answer will be relayed", callID, name, target.SessionID.substr(0, 8));
  } else {
    logf("live call: sent to %s, but no open call %q to relay its answer into; it will be briefed", name,
         conversation_id);
  }
}

// The session's id and label come from the held briefing if there is one, otherwise from the
// relay's own fields.
void Daemon::sendRelay(const clientRef& client, const std::string& conversation_id, const liveRelay& relay) {
  protocol::LiveRelay frame;
  frame.conversation_id = conversation_id;
  frame.relay_id = relay.id;
  frame.mode = relay.mode;
  frame.kind = relay.kind;
  frame.text = relay.text;
  if (relay.held) {
    frame.session_id = relay.held->answer.session_id;
    frame.session = relay.held->label;
  } else {
    frame.session_id = relay.sessionID;
    frame.session = relay.session;
  }
  sendTo(client, json::ToValue(frame));
}

void Daemon::handleLiveRelayed(const clientRef&, const protocol::LiveRelayed& msg) {
  std::optional<liveRelay> found;
  std::string callID;
  {
    std::lock_guard lock(calls->mu);
    for (auto& [id, c] : calls->calls) {
      // Without a conversation id all calls are searched. Relay ids come from one counter shared
      // by all calls, so the id alone finds the right one.
      if (!msg.conversation_id.empty() && id != msg.conversation_id) continue;
      auto it = std::find_if(c->relays.begin(), c->relays.end(),
                             [&](const liveRelay& r) { return r.id == msg.relay_id; });
      if (it == c->relays.end()) continue;
      found = *it;
      callID = id;
      // Once out of the list, the briefing can't be handed back by liveCallEnded and spoken a
      // second time.
      c->relays.erase(it);
      break;
    }
  }
  if (!found) {
    if (liveWalkRelaySaid(msg.relay_id)) return;
    logf("live call %s: relay %s reported said, but it is not one waiting (already back on the ordinary path?)",
         callOrDash(msg.conversation_id), callOrDash(msg.relay_id));
    return;
  }
  if (!found->held) {
    logf("live call %s: heads-up %s (a prompt, #672) said in the call", callID, found->id);
    return;
  }
  const heldBriefing& h = *found->held;
  logf("live call %s: relay %s from %s said in the call, counted heard", callID, found->id, h.label);
  if (!found->id.empty()) {
    // Made and heard are both scored at the confirmation, so a relay the phone never confirms gets
    // neither score here.
    scoreBriefingMade(found->id, h.answer.session_id);
    scoreBriefingHeard(found->id, h.answer.session_id, "relayed in a live call");
  }
  rememberSpoken("briefing", {coveredSession{h.answer.session_id, h.answer.turn_id, h.session.Identity.name,
                                             h.answer.project, h.answer.cwd, h.text, h.answer.needs_input}});
}

// True means the briefing now sits in a call's relays or among the deferred, and the phone's
// confirmation or liveCallEnded settles it from there. False means nothing was kept.
bool Daemon::liveCallTakes(const registry::Session& s, const protocol::Answer& answer, const std::string& label,
                           const std::string& text) {
  if (!liveCallOpen()) return false;
  const std::string name = label.empty() ? answer.project : label;
  protocol::BacklogItem probe;
  // Built only to ask traitsNow for the kind, then given up; this is done before the lock is
  // taken.
  probe.session_id = answer.session_id;
  probe.project = answer.project;
  probe.identity = s.Identity;
  probe.text = text;
  probe.needs_input = answer.needs_input;
  probe.ts = base::Time::Now();
  const std::string kind = traitsNow(std::move(probe)).kind;
  // The time stored here is what liveCallEnded sorts by.
  auto held = std::make_shared<heldBriefing>(heldBriefing{s, answer, label, text, base::Time::Now()});
  const bool conversation = conversationModeValue().value_or(false);

  std::string mode;
  std::string callID;
  clientRef client;
  liveRelay relay;
  std::size_t waiting = 0;
  {
    std::lock_guard lock(calls->mu);
    if (calls->calls.empty()) return false;
    std::shared_ptr<liveCall> target;
    for (auto& [id, c] : calls->calls) {
      if (auto it = c->sends.find(answer.session_id); it != c->sends.end() && it->second > 0) {
        // Each answer uses up one send. A session that was sent one message and finishes two turns
        // gets its first relayed as an answer; the second is judged like any other briefing.
        it->second--;
        target = c;
        mode = "answer";
        break;
      }
    }
    if (!target) {
      target = relayTarget(*calls);
      // Work that is merely done interrupts only in conversation mode, and an unset mode counts as
      // off. Otherwise the mode stays empty and the briefing is deferred.
      if (answer.needs_input || kind == "question" || kind == "decision" || kind == "snag" ||
          (kind == "done" && conversation)) {
        mode = "heads_up";
      }
    }
    if (mode.empty()) {
      calls->deferred.push_back(held);
      waiting = calls->deferred.size();
    } else {
      {
        // Taken while calls->mu is held, so code holding mu must not go on to take calls->mu, or
        // the two could deadlock.
        std::lock_guard idLock(mu);
        relay.id = base::Sprintf("u%d", ++utterances);
      }
      relay.held = held;
      relay.mode = mode;
      relay.kind = kind;
      relay.text = liveRelayNote(mode, kind, name, text);
      // Decided under the same lock that adds the relay. An "open" arriving just after sees either
      // a relay marked sent and skips it, or an unsent one and sends it, so it goes out once.
      relay.sent = target->client != nullptr;
      target->relays.push_back(relay);
      callID = target->id;
      client = target->client;
    }
  }
  if (mode.empty()) {
    logf("briefing from %s: a %s, waits for the live call to end (%d waiting for it)", name, callOrDash(kind),
         waiting);
    return true;
  }
  if (client) {
    logf("briefing from %s: relayed into live call %s as %s (%s, a %s)", name, callID, relay.id, mode,
         callOrDash(kind));
    sendRelay(client, callID, relay);
  } else {
    logf("briefing from %s: relay %s (%s, a %s) waits for live call %s to open", name, relay.id, mode,
         callOrDash(kind), callID);
  }
  return true;
}

// Relays a note that has no briefing behind it. False means no call is live and nothing was
// queued; true can also mean that the note waits for the call to open.
bool Daemon::liveCallRelayNote(const std::string& session_id, const std::string& session, const std::string& note) {
  liveRelay relay;
  std::string callID;
  clientRef client;
  {
    std::lock_guard lock(calls->mu);
    auto target = relayTarget(*calls);
    if (!target) return false;
    {
      std::lock_guard idLock(mu);
      relay.id = base::Sprintf("u%d", ++utterances);
    }
    relay.sessionID = session_id;
    relay.session = session;
    relay.mode = "heads_up";
    relay.kind = "attention";
    relay.text = note;
    relay.sent = target->client != nullptr;
    // Listed before the frame is sent, so a quick confirmation from the phone finds it.
    target->relays.push_back(relay);
    callID = target->id;
    client = target->client;
  }
  if (client) {
    logf("live call %s: heads-up %s about %s's prompt relayed", callID, relay.id, session);
    sendRelay(client, callID, relay);
  } else {
    logf("live call %s: heads-up %s about %s waits for the call to open", callID, relay.id, session);
  }
  return true;
}

}  // namespace pellora::daemon
