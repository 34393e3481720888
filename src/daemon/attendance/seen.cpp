// Sessions the user has seen, and the look at a turn's end. A session seen
// (its view on screen, its feed opened, a reply sent to it, or a look that
// found the user watching it) has its waiting briefings taken off the
// backlog as heard. At a turn's end a look at the desk starts at once, so
// that it reflects the moment the turn ended; the briefing consults it
// before anything else and is not briefed when the turn was seen. An unseen
// turn's terminal is watched for a window afterwards.
#include <algorithm>

#include "backlog/store.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "config/config.h"
#include "daemon/attendance/attendance.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/turn/backlog.h"
#include "daemon/turn/live.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kLookLimit = base::seconds(8);
constexpr base::Duration kLookWait = base::seconds(5);
constexpr base::Duration kFreshAfter = base::seconds(3);
constexpr base::Duration kLookKept = base::seconds(600);
constexpr base::Duration kWatchPass = base::seconds(10);
constexpr std::string_view kPelloraFeed = "pellora";

std::string briefingCount(std::size_t n) {
  return n == 1 ? std::string("1 briefing") : base::Sprintf("%d %ss", n, "briefing");
}

// The look's own context, tied to no request.
template <class F>
auto withLookLimit(F&& f) {
  base::Context ctx = base::Context::Background().WithTimeout(kLookLimit);
  auto v = f(ctx);
  ctx.Cancel();
  return v;
}

}  // namespace

void Daemon::sessionSeen(const std::string& session_id, const std::string& reason) {
  if (session_id.empty() || session_id == kPelloraFeed || !backlog) return;
  catchupNoteSeen(session_id, reason);
  std::vector<std::string> ids;
  for (const auto& item : backlog->Items()) {
    if (item.session_id == session_id && !item.digested) ids.push_back(item.id);
  }
  if (ids.empty()) return;
  for (const auto& id : ids) (void)backlog->PopID(id);
  scoreBriefingsHeard(ids, "seen");
  {
    std::lock_guard lock(mu);
    kept->cachedDigest.reset();
  }
  forgetAudioFor();
  logf("seen: %s %s, %s taken off the backlog (%d waiting)", nameFor(session_id, session_id), reason,
       briefingCount(ids.size()), backlog->Count());
  backlogChanged();
}

void Daemon::noteTurnEnded(const registry::Session& s, const protocol::Answer& answer) {
  if (cfg.SeenWindowSeconds < 0 || answer.session_id.empty()) return;
  auto look = std::make_shared<turnLook>();
  look->at = base::Time::Now();
  {
    std::lock_guard lock(looks->mu);
    std::erase_if(looks->looks, [&](const auto& kv) { return look->at.Sub(kv.second->at) > kLookKept; });
    looks->looks[answer.session_id + "/" + answer.turn_id] = look;
  }
  auto started = background->Go([this, s, look] {
    look->v = withLookLimit([&](const base::Context& ctx) { return lookAt(ctx, s); });
    look->done.Close();
  });
  if (!started) {
    look->v.why = "the daemon is stopping";
    look->done.Close();
  }
}

bool Daemon::seenAtEnd(const registry::Session& s, const protocol::Answer& answer) {
  if (cfg.SeenWindowSeconds < 0 || answer.session_id.empty()) return false;
  std::shared_ptr<turnLook> look;
  {
    std::lock_guard lock(looks->mu);
    auto it = looks->looks.find(answer.session_id + "/" + answer.turn_id);
    if (it != looks->looks.end()) {
      look = it->second;
      looks->looks.erase(it);
    }
  }
  std::string name = !s.Identity.name.empty() ? s.Identity.name : !answer.project.empty() ? answer.project : "a session";
  std::string label = base::Sprintf("%s (%s)", name, answer.session_id.substr(0, 8));
  std::string turn = answer.turn_id.empty() ? "-" : answer.turn_id;
  base::Time end = look ? look->at : base::Time::Now();

  seenVerdict v;
  if (look) {
    if (look->done.WaitFor(kLookWait)) {
      v = look->v;
    } else {
      v.why = "the look at its end took too long";
    }
  }
  std::string when = "as it ended";
  if (!v.seen && (!look || base::Time::Now().Sub(end) > kFreshAfter)) {
    seenVerdict fresh = withLookLimit([&](const base::Context& ctx) { return lookAt(ctx, s); });
    if (fresh.seen) {
      v = fresh;
      if (look) when = base::FormatDuration(roundToSecond(base::Time::Now().Sub(end))) + " after it ended";
    } else if (!look) {
      v = fresh;
    }
  }
  if (v.seen) {
    logf("seen: turn %s of %s seen %s %s; not briefed", turn, label, when, v.where);
    catchupNoteSeen(answer.session_id, v.where);
    return true;
  }
  base::Duration window = base::seconds(std::max(cfg.SeenWindowSeconds, 0));
  logf("seen: turn %s of %s not seen %s (%s); briefing it, and watching %s more for a look", turn, label, when, v.why,
       base::FormatDuration(roundToSecond(window - base::Time::Now().Sub(end))));
  if (window > base::Duration::zero()) {
    base::Time deadline = end.Add(window);
    (void)background->Go([this, s, id = answer.session_id, t = turn, label, deadline] {
      watchTurn(s, id, t, label, deadline);
    });
  }
  return false;
}

void Daemon::watchTurn(const registry::Session& s, const std::string& session_id, const std::string& turn_id,
                       const std::string& label, base::Time deadline) {
  if (s.MuxSession.empty() || s.MuxPane.empty()) return;
  const base::Context& stop = looks->stop;
  while (base::Time::Now().Before(deadline)) {
    base::Duration nap = std::min(kWatchPass, deadline.Sub(base::Time::Now()));
    if (stop.WaitFor(nap)) return;  // the daemon is stopping
    if (!hasUnheard(session_id)) continue;
    seenVerdict v = withLookLimit([&](const base::Context& ctx) { return lookAtTerminal(ctx, s); });
    if (v.seen) {
      logf("seen: turn %s of %s seen %s; its waiting briefing comes off", turn_id, label, v.where);
      sessionSeen(session_id, "was seen " + v.where);
      return;
    }
  }
  if (hasUnheard(session_id)) {
    logf("seen: turn %s of %s not looked at within the window; its briefing stays", turn_id, label);
  }
}

bool Daemon::hasUnheard(const std::string& session_id) {
  if (backlog) {
    for (const auto& item : backlog->Items()) {
      if (item.session_id == session_id && !item.digested) return true;
    }
  }
  std::lock_guard lock(live->mu);
  for (const auto& [id, e] : live->table) {
    if (e->answer.session_id == session_id && !e->retained) return true;
  }
  return false;
}

seenVerdict Daemon::lookAt(const base::Context& ctx, const registry::Session& s) {
  seenVerdict apps = lookAtApps(s.SessionID);
  if (apps.seen) return apps;
  seenVerdict terminal = lookAtTerminal(ctx, s);
  if (terminal.seen) return terminal;
  return seenVerdict{.seen = false, .where = {}, .why = "app: " + apps.why + "; terminal: " + terminal.why};
}

seenVerdict Daemon::lookAtApps(const std::string& session_id) {
  std::vector<std::string> others;
  for (const viewer& v : hub->viewers()) {
    if (v.viewing.empty() || v.viewing == kPelloraFeed) continue;
    if (v.viewing != session_id && resolveTarget(v.viewing) != session_id) continue;
    std::string description = describeClient(v.id, v.presence);
    if (v.presence.reported && v.presence.attending) {
      return seenVerdict{.seen = true, .where = "in the app, on " + description, .why = {}};
    }
    others.push_back(std::move(description));
  }
  if (!others.empty()) return seenVerdict{.seen = false, .where = {}, .why = "its view is open only on " + base::Join(others, "; ")};
  return seenVerdict{.seen = false, .where = {}, .why = "no app has its view on screen"};
}

}  // namespace pellora::daemon
