// Live briefings: whether a briefing goes live or is kept, and what becomes
// of one that went live. A live briefing is tracked from before its speech
// is queued; when its audio is ready the attendance is asked again; once
// the audio went out it waits for an app's heard report until the end of
// the live audio already out plus 15 s. An app that stops attending, leaves
// or stays silent sends it to the backlog with its audio (retained), and a
// later heard report still takes it off.
#include <algorithm>

#include "backlog/audio.h"
#include "backlog/store.h"
#include "base/strings.h"
#include "base/timer.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/attendance/attendance.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/turn/backlog.h"
#include "daemon/turn/live.h"
#include "protocol/speech.h"

namespace pellora::daemon {

namespace {

// A live briefing that no app reports heard this long after the live audio
// ends is retained.
constexpr base::Duration kHeardGrace = base::seconds(15);
// An entry still waiting for its audio this long after tracking began is
// no longer followed up.
constexpr base::Duration kAudioWait = base::minutes(5);
constexpr std::size_t kReasonCut = 160;

std::string cutReason(const std::string& reason) {
  if (base::RuneCount(reason) <= kReasonCut) return reason;
  return base::FirstRunes(reason, kReasonCut) + "...";
}

bool holds(const std::vector<std::shared_ptr<hubClient>>& list, const clientRef& c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

// Decides, under the table's lock, that the entry goes to the backlog:
// false when it already went, or when a heard report took it first. Heard
// and retained are both decided under that lock, so never both.
bool claimRetained(liveBriefing& e) {
  if (e.retained || e.heard) return false;
  e.retained = true;
  (void)e.timer.Stop();
  return true;
}

// A briefing reported heard after it went to the backlog comes off it.
void takeHeardOff(Daemon& d, const liveBriefing& e, const std::string& description) {
  if (!d.backlog->PopID(e.id)) return;
  d.logf("briefing %s heard on %s after it was retained, taken off the backlog (%d waiting)", e.id, description,
         d.backlog->Count());
  {
    std::lock_guard lock(d.mu);
    d.kept->cachedDigest.reset();
  }
  d.forgetAudioFor();
  d.backlogChanged();
}

}  // namespace

base::Duration roundToSecond(base::Duration d) {
  const base::Duration s = base::seconds(1);
  base::Duration r = d % s;
  if (d < base::Duration::zero()) {
    r = -r;
    return r + r < s ? d + r : d + r - s;
  }
  return r + r < s ? d - r : d + s - r;
}

std::pair<bool, std::string> Daemon::retainDecisionFor(const attendanceSummary& report) {
  if (cfg.ListenAddr.empty()) return {false, "no client listener, speaking locally"};
  if (report.total == 0) {
    if (cfg.SpeakLocallyWithoutClients) return {false, "no client connected, speaking locally as configured"};
    return {true, "no client connected"};
  }
  if (report.attending == 0) {
    return {true, base::Sprintf("%d connected, none attending: %s", report.total, report.allText)};
  }
  return {false, base::Sprintf("%d of %d connected attending: %s", report.attending, report.total, report.allText)};
}

std::pair<bool, std::string> Daemon::retainDecision() { return retainDecisionFor(hub->attendance()); }

void Daemon::trackLive(const std::string& id, const registry::Session& s, const protocol::Answer& answer,
                       const std::string& text) {
  auto entry = std::make_shared<liveBriefing>();
  entry->id = id;
  entry->session = s;
  entry->answer = answer;
  entry->text = text;
  entry->created = base::Time::Now();
  {
    std::lock_guard lock(live->mu);
    if (auto it = live->table.find(id); it != live->table.end()) (void)it->second->timer.Stop();
    live->table[id] = std::move(entry);
  }
  trimLive();
}

void Daemon::trimLive() {
  base::Time now = base::Time::Now();
  std::vector<liveEntry> stale;
  {
    std::lock_guard lock(live->mu);
    for (auto& [id, e] : live->table) {
      if (e->sent || e->retained || !now.After(e->created.Add(kAudioWait))) continue;
      // Kept in the table, retained, so that audio coming after all is
      // kept with it instead of going out untracked.
      if (!claimRetained(*e)) continue;
      e->awaitsAudio = true;
      stale.push_back(e);
    }
  }
  for (const liveEntry& e : stale) {
    logf("briefing %s never reached its audio, no longer followed up", e->id);
    keepRetained(e, "its audio did not come within 5 minutes");
  }
  for (;;) {
    liveEntry oldest;
    {
      std::lock_guard lock(live->mu);
      if (live->table.size() <= liveBriefings::kMaxEntries) return;
      for (auto& [id, e] : live->table) {
        // Still waiting for its audio, or kept while its audio is still to
        // come: that audio must find it here, to be kept and not sent.
        if ((!e->sent && !e->retained) || e->awaitsAudio) continue;
        if (!oldest || e->created.Before(oldest->created)) oldest = e;
      }
      if (!oldest) return;
      live->table.erase(oldest->id);
      (void)oldest->timer.Stop();
    }
    retainLive(oldest, "too many briefings waiting to be heard");
  }
}

bool Daemon::isLiveBriefing(const std::string& id) {
  std::lock_guard lock(live->mu);
  auto it = live->table.find(id);
  if (it == live->table.end()) return false;
  const liveBriefing& e = *it->second;
  return !e.sent && (!e.retained || e.awaitsAudio);
}

bool Daemon::liveAudioReady(const std::string& id, const attendanceSummary& report,
                            const std::vector<std::uint8_t>& audio, const std::string& format) {
  liveEntry e;
  bool late = false;
  {
    std::lock_guard lock(live->mu);
    auto it = live->table.find(id);
    if (it == live->table.end() || it->second->sent) return false;
    e = it->second;
    if (e->retained && !e->awaitsAudio) return false;
    late = e->awaitsAudio;
    if (late) e->awaitsAudio = false;
  }
  if (late) {
    // Trimming already kept it in the backlog: its audio joins it there.
    {
      std::lock_guard lock(mu);
      pending.erase(id);
    }
    if (!audio.empty() && this->audio && this->audio->Enabled()) {
      if (auto st = this->audio->Put(id, audio, format); !st) logf("backlog: keeping the audio of %s: %v", id, st.error());
    }
    logf("briefing %s: its audio came after it was kept, so it stays in the backlog", id);
    return true;
  }
  auto [keep, reason] = retainDecisionFor(report);
  if (!keep) {
    if (!openRollup()) return false;
    reason = "a rollup started meanwhile, so it joins it";
  }
  {
    std::lock_guard lock(mu);
    pending.erase(id);
  }
  {
    std::lock_guard lock(live->mu);
    e->audio = audio;
    e->audioType = format;
  }
  retainLive(e, "nobody was attending by the time its audio was ready (" + reason + ")");
  return true;
}

void Daemon::liveSent(const std::string& id, const std::string& audioID, const std::string& format,
                      const attendanceSummary& report, const std::vector<std::uint8_t>& audio, base::Duration length) {
  liveEntry e;
  base::Duration waited{};
  {
    std::lock_guard lock(live->mu);
    auto it = live->table.find(id);
    if (it == live->table.end() || it->second->sent || it->second->retained) return;
    e = it->second;
    if (!audioID.empty() && report.unreported == 0) {
      e->sent = true;
      e->audioID = audioID;
      e->audio = audio;
      e->audioType = format;
      e->sentTo = report.reportedClients;
      base::Time now = base::Time::Now();
      base::Time base = live->liveTail.After(now) ? live->liveTail : now;
      live->liveTail = base.Add(length);
      e->until = live->liveTail.Add(kHeardGrace);
      e->sentSummary = report.allText;
      e->waited = e->until.Sub(now);
      waited = e->waited;
      if (!live->stopped) {
        e->timer = base::AfterFunc(waited, [this, id] {
          {
            std::lock_guard lock(live->mu);
            if (live->stopped) return;
            ++live->running;
          }
          liveExpired(id);
          settleLive("it has had time to finish playing");
          std::lock_guard lock(live->mu);
          if (--live->running == 0) live->timersEnded.notify_all();
        });
      }
    } else {
      live->table.erase(it);
    }
  }
  const std::string& session = e->answer.session_id;
  if (audioID.empty()) {
    logf("briefing %s went out live with no audio, nothing to follow up", id);
    scoreBriefingLive(id, session, report, false, length);
    return;
  }
  scoreBriefingLive(id, session, report, true, length);
  if (report.unreported > 0) {
    logf("briefing %s sent live; %d attending client(s) report no presence, so it counts as heard on sending", id,
         report.unreported);
    scoreBriefingHeard(id, session, "sent to an older build");
    return;
  }
  logf("briefing %s sent live (%s), waiting up to %s to hear it was heard: %s", id, audioID,
       base::FormatDuration(roundToSecond(waited)), report.allText);
}

void Daemon::liveExpired(const std::string& id) {
  liveEntry e;
  {
    std::lock_guard lock(live->mu);
    auto it = live->table.find(id);
    if (it == live->table.end() || !it->second->sent || !claimRetained(*it->second)) return;
    e = it->second;
  }
  logf("briefing %s (%s): no word it was heard %s after it went to %s; treating it as unheard", id, e->audioID,
       base::FormatDuration(roundToSecond(e->waited)), e->sentSummary);
  keepRetained(e, "the wait to hear it was heard ran out");
}

void Daemon::settleLive(const std::string& reason) {
  base::Time now = base::Time::Now();
  std::vector<liveEntry> sent;
  {
    std::lock_guard lock(live->mu);
    for (auto& [id, e] : live->table) {
      if (e->sent && !e->retained) sent.push_back(e);
    }
  }
  for (const liveEntry& e : sent) {
    bool awaited = false;
    for (const clientRef& c : e->sentTo) {
      presenceRecord p = hub->presenceOf(c);
      if (p.connected && (p.presence.attends() || !now.After(e->until))) {
        awaited = true;
        break;
      }
    }
    if (awaited) continue;
    {
      std::lock_guard lock(live->mu);
      auto it = live->table.find(e->id);
      if (it == live->table.end() || it->second != e || !claimRetained(*e)) continue;
    }
    keepRetained(e, "nobody who was attending said they heard it, " + reason);
  }
}

// An app leaving while the daemon stops settles nothing: the shut-down
// keeps every briefing still waiting, saying why.
void Daemon::clientLeft(std::uint64_t client_id) {
  if (runningContext().Done()) return;
  settleLive(base::Sprintf("client %d disconnected", client_id));
}

void Daemon::retainLive(const liveEntry& e, const std::string& reason) {
  {
    std::lock_guard lock(live->mu);
    if (!claimRetained(*e)) return;
  }
  keepRetained(e, reason);
}

void Daemon::keepRetained(const liveEntry& e, const std::string& reason) {
  std::vector<std::uint8_t> audio;
  std::string type;
  {
    std::lock_guard lock(live->mu);
    if (e->heard) return;  // reported heard before it could be stored: not kept
    audio = std::move(e->audio);
    e->audio.clear();
    type = e->audioType;
  }
  const std::string& name = e->session.Identity.name.empty() ? e->answer.project : e->session.Identity.name;
  logf("briefing %s from %s: retained after going live, %s", e->id, name, reason);
  scoreBriefingRetained(e->id, e->answer.session_id, reason);
  protocol::BacklogItem item = backlogItem(e->id, e->answer, e->text, e->session);
  if (auto now = reg->Get(e->answer.session_id)) {
    if (auto m = muteOf(*now)) {
      item.muted = m->Everything || (!e->answer.needs_input && now->Waiting.kind.empty());
    }
  }
  keepBriefing(std::move(item), audio, type);
  bool heardMeanwhile = false;
  std::string heardOn;
  {
    std::lock_guard lock(live->mu);
    e->stored = true;
    heardMeanwhile = e->heard;
    heardOn = e->heardOn;
  }
  // A heard report that came while it was being stored left taking it off
  // to this step.
  if (heardMeanwhile) takeHeardOff(*this, *e, heardOn);
}

void Daemon::retainLive(const std::string& id, const std::string& reason, const std::vector<std::uint8_t>& audio,
                        const std::string& format) {
  liveEntry e;
  {
    std::lock_guard lock(live->mu);
    auto it = live->table.find(id);
    if (it == live->table.end() || it->second->retained) return;
    e = it->second;
    if (!audio.empty()) {
      e->audio = audio;
      e->audioType = format;
    }
  }
  retainLive(e, reason);
}

std::vector<liveEntry> Daemon::stopLiveTimers(base::Duration bound) {
  std::vector<liveEntry> left;
  std::unique_lock lock(live->mu);
  live->stopped = true;
  for (auto& [id, e] : live->table) {
    (void)e->timer.Stop();
    if (!e->retained) left.push_back(e);
  }
  (void)live->timersEnded.wait_for(lock, bound, [this] { return live->running == 0; });
  return left;
}

void Daemon::keepLiveAtStop(base::Duration bound) {
  std::vector<liveEntry> left = stopLiveTimers(bound);
  // No heard report can come any more: what still waits for one, or for
  // its audio, is kept now, before the last save.
  for (const liveEntry& e : left) {
    retainLive(e, e->sent ? "the daemon stopped before an app reported it heard"
                          : "the daemon stopped before it was spoken");
  }
}

bool Daemon::speechNotMade(const std::string& id, const std::string& reason) {
  bool keep = isLiveBriefing(id);
  if (keep) {
    {
      // No audio comes for it any more: the table's cap may take it out.
      std::lock_guard lock(live->mu);
      if (auto it = live->table.find(id); it != live->table.end()) it->second->awaitsAudio = false;
    }
    retainLive(id, "its speech could not be made (" + cutReason(reason) + ")", {}, "");
  }
  backlogNotHeard(id, "its speech could not be made");
  return keep;
}

std::string Daemon::unplayableLive(const std::string& audioID) {
  std::lock_guard lock(live->mu);
  for (auto& [id, e] : live->table) {
    if (e->audioID != audioID) continue;
    e->audio.clear();
    e->audioType.clear();
    return id;
  }
  return "";
}

void Daemon::handleHeard(const clientRef& client, const protocol::Heard& heard) {
  std::string audioID = base::TrimSpace(heard.audio_id);
  if (audioID.empty()) return;
  // An unpaired app that sees no sessions got no briefing: its word counts
  // for nothing.
  if (!clientSeesSessions(*client)) return;
  if (digestHeard(client, audioID)) return;
  presenceRecord who = hub->presenceOf(client);
  std::string description = describeClient(who.id, who.presence);
  liveEntry e;
  bool counts = false;
  bool retained = false;
  bool stored = false;
  {
    std::lock_guard lock(live->mu);
    for (auto& [id, entry] : live->table) {
      if (entry->audioID == audioID) {
        e = entry;
        break;
      }
    }
    if (!e) return;
    counts = holds(e->sentTo, client) || (who.connected && who.presence.attends());
    if (counts) {
      live->table.erase(e->id);
      (void)e->timer.Stop();
      e->audio.clear();
      e->heard = true;
      e->heardOn = description;
      retained = e->retained;
      stored = e->stored;
    }
  }
  if (!counts) {
    logf("briefing %s played on %s, which nobody was attending; still owed", e->id, description);
    return;
  }
  scoreBriefingHeard(e->id, e->answer.session_id, "live");
  // Retained but not yet stored: storing it ends with taking it off.
  if (!retained || !stored) {
    logf("briefing %s heard on %s", e->id, description);
    return;
  }
  takeHeardOff(*this, *e, description);
}

}  // namespace pellora::daemon
