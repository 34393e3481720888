// Confirming replies to Antigravity sessions: a reply sent through the API
// arrives when its tag "pellora:<reply id>" shows on a user-input step of
// the state stream; a typed one when a user entry of the transcript holds
// its words. Arrivals wake the reply road and leave the book; the outcomes
// the road no longer waits for are told to the apps and kept 600 s for apps
// that connect. A review every 3 s gives up on replies never seen, retries
// the ones held while agy worked, and settles those a restart left behind.
#include <fstream>

#include "antigravity/lsapi/service.h"
#include "antigravity/state.h"
#include "base/format.h"
#include "base/strings.h"
#include "convo/entry.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/antigravitydriver/driver.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/panes/screen.h"
#include "daemon/replies/confirm.h"
#include "daemon/replies/drivers.h"
#include "daemon/replies/replies.h"
#include "json/record.h"

namespace pellora::daemon {

namespace {

// How far an entry's timestamp may lie before the reply's base time and still count as that reply.
// With a base time of 12:00:10 the earliest accepted entry is 12:00:08.
constexpr base::Duration kEntrySlack = std::chrono::seconds(2);
// Recovered replies are checked one after another, so this bounds how long one slow snapshot can
// hold up the others.
constexpr base::Duration kCheckLimit = std::chrono::seconds(15);

// True when the outcome has to be told to the apps, because the hand-over is no longer waiting for
// it. One reason is enough: a restart, a queued, steered or held reply, or more time gone than
// replyArrivalWait.
bool agyLate(const agyReply& r, base::Time now) {
  return r.recovered || r.State == "queued" || r.Steered || r.Held || now.Sub(r.baseTime()) > replyArrivalWait;
}

// "6h0m0s"
std::string hoursText(base::Duration d) {
  // Hours are not folded into days. 3725 s gives 3725 / 3600 = 1, 125 / 60 = 2 and 3725 % 60 = 5,
  // so "1h2m5s".
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return base::Sprintf("%dh%dm%ds", s / 3600, s % 3600 / 60, s % 60);
}

// The cast is unchecked: whatever is registered under "antigravity" must be an antigravityDriver.
antigravityDriver& agyDriver(Daemon& d) { return static_cast<antigravityDriver&>(d.drivers->of("antigravity")); }

}  // namespace

void Daemon::noteAgyReplyEvent(const lsapi::Event& ev) {
  if (ev.Kind == lsapi::kProcessReady) {
    // Ready is not looked at, so both gaining and losing the token announce the sessions of that
    // process again.
    for (const auto& s : reg->All()) {
      if (kindOf(s) == "antigravity" && s.ClaudePID == ev.Process.PID) announceSession(s);
    }
    return;
  }
  // Both the start and the finish of a user-input step can carry the tag. The second sighting is
  // harmless, since the first took the reply out of the book.
  if (ev.Kind != lsapi::kStepStarted && ev.Kind != lsapi::kStepFinished) return;
  if (!ev.Step || !ev.Step->UserInput) return;
  const lsapi::UserInput& input = *ev.Step->UserInput;
  for (const auto& tag : input.tags) {
    if (std::string id = replyOfTag(tag); !id.empty()) {
      agyReplyArrived(id, "on the API's stream", static_cast<int>(input.media.size()));
    }
  }
}

// Works in two passes: entries are matched to replies first, and the matched replies leave the
// book afterwards.
void Daemon::noteAgyArrivals(const std::string& session_id, const std::vector<convo::Entry>& records) {
  if (session_id.empty()) return;
  if (agyReplies->empty()) return;
  std::vector<std::string> found;
  for (const auto& e : records) {
    if (e.Type != "user" || e.Texts.empty()) continue;
    // The ids found so far are passed along because they are still in the book. Without them, two
    // entries with the same words would both match the earliest reply and the second reply would
    // stay unconfirmed.
    if (std::string id = typedReplyFor(session_id, base::Join(e.Texts, "\n"), e.Timestamp, found); !id.empty()) {
      found.push_back(id);
    }
  }
  for (const auto& id : found) agyReplyArrived(id, "in the transcript", -1);
}

// Finds the earliest typed reply whose words, squashed, occur inside the squashed entry. The entry
// may hold more than the reply. An empty result means no match.
std::string Daemon::typedReplyFor(const std::string& session_id, const std::string& text, base::Time at,
                                  const std::vector<std::string>& taken) {
  const std::string shown = squash(text);
  std::lock_guard lock(agyReplies->mu);
  return agyReplies->earliestLocked([&](const std::string& id, const agyReply& r) {
    // Replies sent through the API are left out, as their tag identifies them. One whose SentAt is
    // still zero cannot be matched either.
    return r.SessionID == session_id && r.Route == "pane" && !r.SentAt.IsZero() &&
           std::find(taken.begin(), taken.end(), id) == taken.end() &&
           shown.find(squash(agyStripControls(r.Text))) != std::string::npos &&
           notBefore(at, r.baseTime().Add(-kEntrySlack));
  });
}

void Daemon::agyReplyArrived(const std::string& reply_id, const std::string& how, int pictures) {
  // Comes before the book is consulted, so a waiting hand-over is woken even when the reply is no
  // longer booked.
  confirmations->saw(reply_id);
  std::optional<agyReply> was = agyReplies->take(reply_id, logf);
  if (!was) return;
  const bool late = agyLate(*was, base::Time::Now());
  const std::string name = nameFor(was->SessionID, was->SessionID);
  std::string note;
  // A count of -1 means the source cannot tell, as with the transcript, and adds no note. One
  // picture seen of two sent gives ", with 1 of its 2 pictures".
  if (pictures >= 0 && static_cast<std::size_t>(pictures) < was->Images.size()) {
    note = base::Sprintf(", with %d of its %d pictures", pictures, was->Images.size());
  }
  logf("antigravity reply %s arrived in %s (%s), seen %s, %s after it was handed over%s", reply_id, name,
       bookShortID(was->SessionID), how,
       std::chrono::round<std::chrono::milliseconds>(base::Time::Now().Sub(was->baseTime())), note);
  // An arrival in time is reported by the hand-over that saw() woke; telling it here as well would
  // give the apps the outcome twice.
  if (!late) return;
  tellAgyReply(lateStatus(was->appID(), protocol::ReplyState::kDelivered, "delivered to " + name));
  sessionSeen(was->SessionID, "was replied to");
}

void Daemon::tellAgyReply(const protocol::ReplyStatus& st) { agyReplies->tell(st, agyTimings.kept, hub.get()); }

void Daemon::replayAgyReplyStatuses(const clientRef& client) { agyReplies->replay(client, agyTimings.kept); }

void Daemon::runAgyReplies(const base::Context& ctx) {
  everyPass(ctx, agyTimings.review, [&] { reviewAgyReplies(ctx); });
}

// The sweep only sorts: a non-empty reason gives the reply up, the three lists collect the others
// that need work. Checking, sending and retrying talk to agy and follow once the sweep is over.
void Daemon::reviewAgyReplies(const base::Context& ctx) {
  const base::Time now = base::Time::Now();
  // Worded to follow the session's name, which is put in front of it both in the log and in the
  // message to the apps.
  const std::string defaultReason =
      "never showed it arriving. Antigravity never showed it arriving; look at the session before sending it again";
  std::vector<std::shared_ptr<agyReply>> toCheck, toSend, toRetry;
  auto gaveUp = agyReplies->sweep([&](const std::shared_ptr<agyReply>& r) {
    auto session = reg->Get(r->SessionID);
    const bool live = session && sessionAlive(*session);
    const base::Duration age = now.Sub(r->baseTime());
    std::string reason;
    const std::string& state = r->State;
    if (state == "queued" && !live) {
      reason = "Antigravity exited before it ran";
    } else if (state == "held" && !live) {
      reason = "exited before its turn ended, so the reply was never typed";
    } else if (state == "held" && r->recovered && !r->checked) {
      // A reply held before a restart is looked for first, since typing it straight away could
      // enter it twice.
      toCheck.push_back(r);
    } else if (state == "held" && now.Sub(r->At) > agyTimings.heldGiveUp) {
      // Counted from At, unlike the other limits here, which use the age since baseTime().
      reason = "was still working " + hoursText(agyTimings.heldGiveUp) + " later, so the reply was never typed";
    } else if (state == "held") {
      toRetry.push_back(r);
    } else if (state == "sent" && r->Steered && age > agyTimings.steeredGiveUp) {
      reason = defaultReason;
    } else if (((state == "sent" && !r->Steered) || state == "typed") && age > agyTimings.typedGiveUp) {
      reason = defaultReason;
    } else if (state == "queued" && age > agyTimings.heldGiveUp) {
      reason = defaultReason;
    } else if (state == "sending" && r->checked && !live) {
      // Already looked for and not found, and there is no live session left to send it to.
      reason = defaultReason;
    } else if (r->recovered && !r->checked) {
      toCheck.push_back(r);
    } else if (r->recovered && r->checked && state == "sending") {
      // The check found no trace of it, so it is handed over again.
      toSend.push_back(r);
    }
    return reason;
  });
  for (const auto& [r, reason] : gaveUp) {
    const std::string name = nameFor(r.SessionID, r.SessionID);
    logf("antigravity reply %s to %s: %s, %s after it was %s; giving up on it", r.ReplyID, name, reason,
         std::chrono::round<std::chrono::seconds>(now.Sub(r.At)), r.State);
    // A reply that is not late still has its hand-over waiting, which reports the failure itself.
    if (agyLate(r, now)) tellAgyReply(lateStatus(r.appID(), protocol::ReplyState::kFailed, name + " " + reason));
  }
  // The lists were filled before any check ran, so a reply checked in this pass is sent again in a
  // later one at the earliest.
  for (const auto& r : toCheck) checkRecoveredAgyReply(ctx, r);
  for (const auto& r : toSend) resendAgyReply(ctx, r);
  for (const auto& r : toRetry) tryHeldAgyReply(ctx, r);
}

void Daemon::tryHeldAgyReply(const base::Context& ctx, const std::shared_ptr<agyReply>& r) {
  auto s = reg->Get(r->SessionID);
  auto [route, why] = agyRoute(s ? *s : registry::Session{});
  {
    std::lock_guard lock(agyReplies->mu);
    // Looked at again under the lock, because the reply may have been taken, sent or claimed since
    // the sweep listed it.
    if (r->busy || r->State != "held" || !agyReplies->bookedLocked(r)) return;
    if (route.empty()) return;
    r->Route = route;
    // Claims the reply while the lock is released for sending, so that another attempt returns at
    // the test above.
    r->busy = true;
  }
  base::Context window = ctx.WithTimeout(agyTimings.sendWindow);
  auto sent = route == "api" ? sendAgyAPI(window, r) : typeAgyReply(window, r);
  window.Cancel();
  {
    std::lock_guard lock(agyReplies->mu);
    r->busy = false;
    if (sent) (void)agyReplies->saveLocked();
  }
  if (sent) {
    logf("antigravity reply %s to %s: handed over (%s) after being held while it worked", r->ReplyID,
         bookShortID(r->SessionID), route);
  } else if (!isAgyWorking(sent.error())) {
    // agy still working is the expected outcome and is not logged; otherwise each review would
    // repeat the line.
    logf("antigravity reply %s: still held: %v", r->ReplyID, sent.error());
  }
}

// Looks for a reply from before a restart, first by its tag in the conversation, then by its words
// in the transcript.
void Daemon::checkRecoveredAgyReply(const base::Context& ctx, const std::shared_ptr<agyReply>& r) {
  const agyReply copy = agyReplies->copy(r);
  registry::Session s;
  if (auto known = reg->Get(copy.SessionID)) s = *known;
  bool found = false, byAPI = false;
  std::string how;
  if (auto client = agyClient(s)) {
    base::Context limit = ctx.WithTimeout(kCheckLimit);
    auto state = client->Snapshot(limit, copy.SessionID, "pellora-reply-check");
    limit.Cancel();
    if (!state) {
      logf("antigravity reply %s: reading %s to look for it: %v", copy.ReplyID, bookShortID(copy.SessionID),
           state.error());
    } else {
      // Set once the snapshot was read, so that a missing tag then counts as evidence against a
      // reply sent through the API.
      byAPI = true;
      found = state->TaggedSteps(kReplyTag).contains(std::string(kReplyTag) + copy.ReplyID);
      if (found) how = "in the conversation, after the restart";
    }
  }
  // Typed and held replies carry no tag to find, and without a snapshot the transcript is the one
  // source left.
  if (!found && (copy.Route == "pane" || copy.State == "held" || !byAPI) && transcriptShowsAgyReply(s, copy)) {
    found = true;
    how = "in the transcript, after the restart";
  }
  // Marked even when neither source could be read; otherwise the reply would be checked again each
  // pass and not reach the resend.
  agyReplies->markChecked(r);
  if (found) agyReplyArrived(copy.ReplyID, how, -1);
}

bool Daemon::transcriptShowsAgyReply(const registry::Session& s, const agyReply& r) {
  return agyTranscriptShows(s.TranscriptPath, r.Text, r.baseTime().Add(-kEntrySlack));
}

bool agyTranscriptShows(const std::string& path, std::string_view text, base::Time from) {
  if (path.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // A parser without the conversation's state: going over old lines again
  // must not move the live conversation's state (its last prompt) back.
  convo::Parser parse = antigravity::ParserFor("");
  if (!parse) return false;
  const std::string words = squash(agyStripControls(text));
  // Line by line: a transcript can be far larger than what is worth holding.
  std::string line;
  while (std::getline(in, line)) {
    // A cheap text test that spares parsing the lines that cannot be user input.
    if (line.empty() || line.find("USER_INPUT") == std::string::npos) continue;
    auto e = parse(line);
    if (!e || e->Type != "user") continue;
    if (squash(base::Join(e->Texts, "\n")).find(words) == std::string::npos) continue;
    // The same words from an earlier time do not end the search, since a later entry may still be
    // the reply.
    if (notBefore(e->Timestamp, from)) return true;
  }
  return false;
}

void Daemon::resendAgyReply(const base::Context& ctx, const std::shared_ptr<agyReply>& r) {
  auto s = reg->Get(r->SessionID);
  const bool live = s && sessionAlive(*s);
  auto [route, why] = agyRoute(s ? *s : registry::Session{});
  {
    std::lock_guard lock(agyReplies->mu);
    if (!r->checked || r->busy || !agyReplies->bookedLocked(r)) return;
    // The pane cannot carry pictures, so such a reply is not claimed and stays booked.
    if (!route.empty() && !(route == "pane" && !r->Images.empty())) {
      r->Route = route;
      r->busy = true;
    }
  }
  if (route.empty()) {
    // A session that is gone is not logged here; the next sweep gives the reply up.
    if (live) logf("antigravity reply %s: not reachable yet to send again (%s)", r->ReplyID, why);
    return;
  }
  if (route == "pane" && !r->Images.empty()) return;  // it waits for the API route
  logf("antigravity reply %s to %s: the daemon stopped before handing it over; sending it now (%s)", r->ReplyID,
       bookShortID(r->SessionID), route);
  base::Context window = ctx.WithTimeout(agyTimings.sendWindow);
  auto sent = sendAgyReply(window, r);
  window.Cancel();
  bool failed = false;
  {
    std::lock_guard lock(agyReplies->mu);
    r->busy = false;
    if (!sent && isAgyWorking(sent.error())) {
      // agy is at work: the reply waits for the turn's end like any held one.
      r->State = "held";
      r->Held = true;
    } else if (!sent && !ctx.Done()) {
      // When the context is done the daemon is stopping, so the failure says nothing about the
      // session. The reply then stays in the book for the next start.
      failed = true;
      agyReplies->dropLocked(r);
    }
    (void)agyReplies->saveLocked();
  }
  const std::string name = nameFor(r->SessionID, r->SessionID);
  if (failed) {
    tellAgyReply(
        lateStatus(r->appID(), protocol::ReplyState::kFailed, name + " could not take it: " + sent.error().Message()));
  } else if (sent || isAgyWorking(sent.error())) {
    auto [queued, detail] = agyDriver(*this).ReplyQueued(r->SessionID, r->ReplyID);
    if (queued) tellAgyReply(lateStatus(r->appID(), protocol::ReplyState::kQueued, detail));
  }
}

}  // namespace pellora::daemon
