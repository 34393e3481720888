// Replies from the apps: POST /reply and the app's `reply` message, the
// session a reply is for, and the one road that hands it to the session's
// driver and waits for it to show up in the session's transcript.
#include "daemon/replies/replies.h"

#include <algorithm>

#include "base/files.h"
#include "base/format.h"
#include "base/signal.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/replies/confirm.h"
#include "daemon/replies/uploads.h"
#include "harness/harness.h"
#include "json/record.h"
#include "net/server.h"

namespace pellora::daemon {

namespace {

// Takes a reply from HTTP or a client connection through checks, target resolution and delivery to
// a result. handleReply and replyFromClient validate the input and fill a replyHandOver;
// handOverReply then registers a wait, saves the pictures, calls the driver and waits for the
// arrival signal. Resolution is written against replyReach, and daemonReach at the end connects it
// to the live registry and reply router. The wait must be registered before the driver is called,
// or a fast arrival would be lost.
std::string replyShortID(const std::string& id) { return id.substr(0, 8); }

base::Duration replyElapsed(base::SteadyTime began) {
  return std::chrono::round<std::chrono::milliseconds>(base::SteadyNow() - began);
}

bool isLiveAttachment(const std::vector<std::string>& attached, const std::string& id) {
  return std::find(attached.begin(), attached.end(), id) != attached.end();
}

}  // namespace

// Answers once, after the hand-over has finished, so the request stays open through the arrival
// wait. Input errors become plain-text HTTP errors; once the hand-over has begun, only an outcome
// with a nonzero httpStatus does, and other failures are a 200 whose state says failed.
void Daemon::handleReply(net::ResponseWriter& w, net::ServerRequest& r) {
  auto reply = json::DecodeFirst<protocol::Reply>(r.body);
  if (!reply) return net::HttpError(w, "bad request", 400);
  replyHandOver h;
  h.road = "over http";
  h.began = base::SteadyNow();
  h.replyID = reply->reply_id;
  h.addressed = reply->session_id;
  auto refuse = [&](const std::string& message, int status) {
    logf("reply %s over http: failed after %s (%s)", h.replyID, replyElapsed(h.began), message);
    net::HttpError(w, message, status);
  };
  // Trimming comes first, so blanks count neither as text nor towards the size limit.
  h.text = base::TrimSpace(reply->text);
  if (h.text.empty() && reply->images.empty()) return refuse("text is required", 400);
  if (std::string problem = checkImagesMax(reply->images, kReplyImages); !problem.empty()) return refuse(problem, 400);
  if (h.text.size() > kReplyTextBytes) {
    return refuse(base::Sprintf("text is %d bytes, the limit is %d", h.text.size(), kReplyTextBytes), 413);
  }
  if (reply->session_id == "pellora") return refuse("Pellora is spoken to with an utterance, not a reply", 400);
  h.target = resolveTarget(reply->session_id);
  // resolveTarget returns an empty id only for an empty session_id, so a named session never falls
  // back to the last speaker.
  if (h.target.empty()) {
    auto [target, why] = replyTarget();
    if (target.empty()) return refuse(why, 409);
    h.target = target;
  }
  // Checked on the resolved target, not the addressed id, because a continuation or a shared
  // process may have led to another session.
  if (std::string host = requestHost(r); !hostMayAct(*this, host, h.target)) {
    return refuse("that session runs on another machine; a satellite replies only to its own sessions", 403);
  }
  h.images = std::move(reply->images);
  replyOutcome out = handOverReply(h, driverFor(h.target), nullptr);
  if (out.httpStatus != 0) return net::HttpError(w, out.detail, out.httpStatus);
  protocol::ReplyStatus st;
  st.reply_id = h.replyID;
  st.state = out.state;
  st.detail = out.detail;
  st.ts = base::Time::Now();
  writeJSON(w, json::Encode(st));
}

// Unlike the HTTP road, this one can send two statuses for a reply: accepted once the driver has
// taken it, then the final one. A refused, failed or queued reply gets a single status.
void Daemon::replyFromClient(const clientRef& client, const protocol::Reply& reply) {
  replyHandOver h;
  h.road = "from a client";
  h.began = base::SteadyNow();
  h.replyID = reply.reply_id;
  h.addressed = reply.session_id;
  auto send = [&](protocol::ReplyState state, const std::string& detail) {
    protocol::ReplyStatus st;
    st.reply_id = reply.reply_id;
    st.state = state;
    st.detail = detail;
    st.ts = base::Time::Now();
    sendTo(client, json::ToValue(st));
  };
  auto refuse = [&](const std::string& why) {
    logf("reply %s from a client: failed after %s (%s)", h.replyID, replyElapsed(h.began), why);
    send(protocol::ReplyState::kFailed, why);
  };

  if (reply.session_id == "pellora") return refuse("Pellora is spoken to with an utterance, not a reply");
  h.text = base::TrimSpace(reply.text);
  if (h.text.empty() && reply.images.empty() && !reply.video) return refuse(std::string(protocol::kReplyDetailEmpty));
  // The limit depends on whether a clip comes along, and it goes into h so that the later save
  // applies the same one.
  h.imageLimit = reply.video ? kReplyImagesWithClip : kReplyImages;
  if (std::string problem = checkImagesMax(reply.images, h.imageLimit); !problem.empty()) return refuse(problem);
  if (reply.video) {
    auto [path, problem] = checkVideo(cfg.StateDir, *reply.video, reply.images.size());
    if (!problem.empty()) return refuse(problem);
    // Points into the caller's reply instead of copying it; this holds because handOverReply
    // finishes before this function returns.
    h.clip = &*reply.video;
    h.clipPath = path;
  }
  if (h.text.size() > kReplyTextBytes) {
    return refuse(base::Sprintf("too long: %d bytes, the limit is %d", h.text.size(), kReplyTextBytes));
  }
  h.target = resolveTarget(reply.session_id);
  if (h.target.empty()) {
    auto [target, why] = replyTarget();
    if (target.empty()) return refuse(why);
    h.target = target;
  }
  h.images = reply.images;
  // Uses the same ids in the same order as handOverReply, so both statuses give the session the
  // same name.
  std::string name = nameFor(h.addressed, h.target);
  replyOutcome out = handOverReply(h, driverFor(h.target),
                                   [&] { send(protocol::ReplyState::kAccepted, "handed to " + name); });
  send(out.state, out.detail);
}

// Returns kFailed when nothing was handed over, kQueued when the driver holds the reply for later,
// kDelivered when the arrival was seen, and kAccepted when the wait ran out. The callback runs
// only between a successful, unqueued delivery and the wait. Blocks the caller for up to
// replyArrivalWait.
replyOutcome Daemon::handOverReply(const replyHandOver& h, harness::Driver& driver,
                                   const std::function<void()>& handed) {
  auto failed = [](std::string detail, int httpStatus = 0) {
    return replyOutcome{protocol::ReplyState::kFailed, std::move(detail), httpStatus};
  };
  // The wait and the delivery go under an id of the daemon's own, so that
  // replies whose senders reuse an id (or send none) never share a wait.
  const std::string id = confirmations->newID();
  // Registered before the driver runs: saw ignores ids nobody waits for, so an arrival during
  // DeliverReply would otherwise vanish.
  base::Signal arrived = confirmations->expect(id, h.replyID);
  // Holds a reference to id, so id must be declared first; locals are destroyed in reverse order.
  forgetOnReturn forget{*confirmations, id};

  const std::string name = nameFor(h.addressed, h.target);
  if (std::string host = offlineHost({h.addressed, h.target}); !host.empty()) {
    logf("reply %s %s: refused, %s is on %s, which is not linked", h.replyID, h.road, name, host);
    return failed(name + " is on the " + host + ", which is not connected right now");
  }
  // Asked before the pictures are saved, so a refusal leaves no files behind.
  if (auto refusal = driver.ReplyRefusal(h.target); refusal.refuse) {
    logf("reply %s %s: refused, %s discards replies", h.replyID, h.road, name);
    return failed(name + " discards replies. It was " + refusal.reason + "; see the README");
  }
  auto saved = saveUploadsMax(cfg.StateDir, base::Time::Now(), h.images, h.imageLimit);
  if (!saved) {
    logf("reply %s %s: failed after %s (%s)", h.replyID, h.road, replyElapsed(h.began), saved.error().Message());
    // The only failure here with an HTTP status: the daemon could not store the pictures, which is
    // not the session's doing.
    return failed(saved.error().Message(), 500);
  }

  std::string text = h.text;
  if (text.empty()) {
    // Both callers reject a reply without text, pictures or clip, so the last branch means two or
    // more pictures: three give "(sent 3 images)".
    text = h.clip                ? "(sent a video)"
           : saved->size() == 1 ? "(sent an image)"
                                : base::Sprintf("(sent %d images)", saved->size());
  }
  if (h.clip) text += videoText(h.clipPath, *h.clip);
  if (auto st = driver.DeliverReply(h.target, id, text, *saved); !st) {
    // No session will read these pictures now. After a successful hand-over they stay, even if the
    // arrival goes unseen, because the agent may still open them.
    for (const auto& p : *saved) (void)base::Remove(p);
    logf("reply %s %s: failed after %s (%s)", h.replyID, h.road, replyElapsed(h.began), st.error().Message());
    return failed(st.error().Message());
  }
  // Queueing is optional for a driver. One that queued the reply answers at once, since the
  // arrival may be a whole turn away.
  if (auto* queuer = dynamic_cast<replyQueuer*>(&driver)) {
    if (auto [queued, detail] = queuer->ReplyQueued(h.target, id); queued) {
      logf("reply %s %s: %s", h.replyID, h.road, detail);
      return {protocol::ReplyState::kQueued, detail};
    }
  }
  if (handed) handed();
  if (arrived.WaitFor(replyArrivalWait)) {
    driver.NoteReplyOutcome(h.target, true);
    logf("reply %s %s: arrived in %s (%s) after %s, %d bytes", h.replyID, h.road, name, replyShortID(h.target),
         replyElapsed(h.began), text.size());
    sessionSeen(h.target, "was replied to");
    return {protocol::ReplyState::kDelivered, base::Sprintf("delivered to %s", name)};
  }
  // Not seen within the wait is not a failure: the agent may still take it
  // (a busy session reads its channel late), so the answer says so.
  driver.NoteReplyOutcome(h.target, false);
  logf("reply %s %s: handed to %s (%s) but not seen arriving within %s", h.replyID, h.road, name,
       replyShortID(h.target), replyArrivalWait);
  return {protocol::ReplyState::kAccepted,
          base::Sprintf("%s has not confirmed it yet; it may still arrive. %s", name, driver.UnconfirmedHint())};
}

// Follows ContinuedIn links to the newest session: with s1 continued in s2 and s2 in s3, s1 gives
// s3. An id the registry doesn't know ends the walk and is returned as it is. The eight-step bound
// makes a cycle end too: two sessions pointing at each other come back to the starting id.
std::string continuedTargetIn(replyReach& reach, const std::string& id) {
  std::string at = id;
  for (int step = 0; step < 8; ++step) {
    auto s = reach.session(at);
    if (!s || s->ContinuedIn.empty()) break;
    at = s->ContinuedIn;
  }
  return at;
}

std::string resolveTargetIn(replyReach& reach, const std::string& session_id, const base::LogFunc& logf) {
  if (session_id.empty()) return "";
  std::string id = continuedTargetIn(reach, session_id);
  if (id != session_id) {
    logf("reply for %s routed to %s, where it was continued", replyShortID(session_id), replyShortID(id));
  }
  // A live attachment on the session itself beats one shared through its process.
  if (isLiveAttachment(reach.attachedSessions(), id)) return id;
  auto s = reach.session(id);
  // An unknown id is kept, leaving it to the hand-over to report what is wrong with it.
  if (!s) return id;
  // The same process may be attached under another session id; that attachment is then the way to
  // reach it.
  if (std::string other = reach.attachedForProcess(s->ClaudePID); !other.empty() && other != id) {
    logf("reply for %s routed to %s, same Claude Code process %d", replyShortID(id), replyShortID(other), s->ClaudePID);
    return other;
  }
  return id;
}

// Chooses a target when none was named, returning either an id and an empty reason or an empty id
// and the reason. The session with the newest answer is the sole candidate: if it cannot be
// reached, the reply is refused instead of going to some other session that spoke earlier.
std::pair<std::string, std::string> replyTargetIn(replyReach& reach) {
  std::optional<registry::Session> last;
  for (auto& s : reach.sessions()) {  // most recently seen first: it keeps ties
    if (!s.LastAnswer) continue;
    // Strictly later, so of two answers with the same time the session listed first stays. Moving
    // out of s is fine, as the loop owns the list.
    if (!last || s.LastAnswer->ts.After(last->LastAnswer->ts)) last = std::move(s);
  }
  if (!last) {
    // With no answer anywhere, the latest attachment is the best guess at who is meant.
    std::string attached = reach.mostRecentlyAttached();
    if (attached.empty()) return {"", "no session has spoken yet, and none is reachable"};
    return {attached, ""};
  }
  if (isLiveAttachment(reach.attachedSessions(), last->SessionID)) return {last->SessionID, ""};
  registry::Session rec = *last;
  // The record is read again because the copy from the list may have gone stale; if the session
  // has gone since, the copy serves.
  if (auto now = reach.session(last->SessionID)) rec = *now;
  // Such a driver reaches its session without an attachment, so this comes before the search by
  // process.
  if (reach.driverTakesReplies(rec)) return {rec.SessionID, ""};
  if (std::string other = reach.attachedForProcess(rec.ClaudePID); !other.empty()) return {other, ""};
  std::string name = !rec.Identity.name.empty() ? rec.Identity.name
                     : !rec.Project.empty()     ? rec.Project
                                                : replyShortID(rec.SessionID);
  // The channel flag helps only Claude Code sessions, so other kinds get the sentence without it.
  if (reach.kindOf(rec) == "claude") {
    return {"", base::Sprintf("%s spoke last but cannot receive replies. Start it with the channel flag, or name a "
                              "session explicitly",
                              name)};
  }
  return {"", base::Sprintf("%s spoke last but cannot receive replies. Name a session explicitly", name)};
}

namespace {

// The daemon's registry and reply router, as target resolution sees them.
class daemonReach : public replyReach {
 public:
  explicit daemonReach(Daemon& d) : d(d) {}
  std::optional<registry::Session> session(const std::string& id) override { return d.reg->Get(id); }
  std::vector<registry::Session> sessions() override { return d.reg->All(); }
  std::vector<std::string> attachedSessions() override { return d.replies->attachedSessions(); }
  std::string attachedForProcess(std::int64_t pid) override { return d.replies->attachedForProcess(pid); }
  std::string mostRecentlyAttached() override { return d.replies->mostRecentlyAttached(); }
  // Covers the kinds whose drivers have their own road to the session; a Claude Code session must
  // be attached instead.
  bool driverTakesReplies(const registry::Session& s) override { return d.codexCanReply(s) || d.agyCanReply(s); }
  std::string kindOf(const registry::Session& s) override { return d.kindOf(s); }

 private:
  Daemon& d;
};

}  // namespace

std::string Daemon::continuedTarget(const std::string& session_id) {
  // Holds nothing but a reference to the daemon, so one is built for each call and each lookup
  // sees the current state.
  daemonReach reach(*this);
  return continuedTargetIn(reach, session_id);
}

std::string Daemon::resolveTarget(const std::string& session_id) {
  daemonReach reach(*this);
  return resolveTargetIn(reach, session_id, logf);
}

std::pair<std::string, std::string> Daemon::replyTarget() {
  daemonReach reach(*this);
  return replyTargetIn(reach);
}

}  // namespace pellora::daemon
