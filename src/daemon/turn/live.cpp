// Live briefings: whether a briefing goes live or is kept, and what becomes
// of one that went live: sent to the attending apps and heard, or kept for
// later when nobody attends by the time its audio is ready, when its speech
// cannot be made, or when no app reports it heard.
#include "base/timer.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/turn/live.h"

namespace pellora::daemon {

namespace {

// A live briefing that no app reports heard this long after its audio ended
// is kept in the backlog.
constexpr base::Duration kHeardGrace = base::seconds(15);
constexpr std::size_t kReasonCut = 160;

std::string cutReason(const std::string& reason) {
  if (base::RuneCount(reason) <= kReasonCut) return reason;
  return base::FirstRunes(reason, kReasonCut) + "...";
}

}  // namespace

// Why nobody can hear a line while apps are connected.
std::string noneAttendingText(const attendanceSummary& report) {
  return base::Sprintf("%d connected, none attending: %s", report.total, report.allText);
}

std::pair<bool, std::string> Daemon::retainDecision() {
  if (cfg.ListenAddr.empty()) return {false, "no client listener, speaking locally"};
  attendanceSummary report = hub->attendance();
  if (report.total == 0) {
    if (cfg.SpeakLocallyWithoutClients) return {false, "no client connected, speaking locally as configured"};
    return {true, "no client connected"};
  }
  if (report.attending == 0) return {true, noneAttendingText(report)};
  return {false, base::Sprintf("%d of %d connected attending: %s", report.attending, report.total, report.allText)};
}

bool Daemon::seenAtEnd(const registry::Session&, const protocol::Answer&) { return false; }

bool Daemon::muteTakes(const registry::Session&, const protocol::Answer&, const std::string&, const std::string&) {
  return false;
}

bool Daemon::liveCallTakes(const registry::Session&, const protocol::Answer&, const std::string&,
                           const std::string&) {
  return false;
}

void liveBriefings::track(const std::string& id, std::shared_ptr<liveBriefing> briefing) {
  std::lock_guard lock(mu);
  live[id] = std::move(briefing);
}

bool liveBriefings::isLive(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = live.find(id);
  return it != live.end() && !it->second->sent;
}

std::shared_ptr<liveBriefing> liveBriefings::take(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = live.find(id);
  if (it == live.end()) return nullptr;
  auto briefing = std::move(it->second);
  live.erase(it);
  return briefing;
}

void liveBriefings::sent(const std::string& id, const std::string& audioID, const std::vector<std::uint8_t>& audio,
                         const std::string& format, base::Duration wait,
                         std::function<void(const std::string&, const std::shared_ptr<liveBriefing>&)> unheard) {
  std::lock_guard lock(mu);
  auto it = live.find(id);
  if (it == live.end()) return;
  it->second->sent = true;
  it->second->audioID = audioID;
  it->second->audio = audio;
  it->second->format = format;
  if (stopped) return;
  it->second->heardCheck = base::AfterFunc(wait, [this, id, unheard = std::move(unheard)] {
    std::shared_ptr<liveBriefing> briefing;
    {
      std::lock_guard lock(mu);
      auto found = live.find(id);
      // Heard (the app's report took it off), or shut-down took it.
      if (stopped || found == live.end()) return;
      briefing = std::move(found->second);
      live.erase(found);
      ++running;
    }
    unheard(id, briefing);
    std::lock_guard lock(mu);
    if (--running == 0) checksEnded.notify_all();
  });
}

std::vector<std::pair<std::string, std::shared_ptr<liveBriefing>>> liveBriefings::stop(base::Duration bound) {
  std::unique_lock lock(mu);
  stopped = true;
  std::vector<std::pair<std::string, std::shared_ptr<liveBriefing>>> left;
  for (auto& [id, briefing] : live) {
    (void)briefing->heardCheck.Stop();
    left.emplace_back(id, std::move(briefing));
  }
  live.clear();
  (void)checksEnded.wait_for(lock, bound, [this] { return running == 0; });
  return left;
}

std::string liveBriefings::unplayable(const std::string& audioID) {
  std::lock_guard lock(mu);
  for (auto& [id, briefing] : live) {
    if (briefing->audioID != audioID) continue;
    briefing->audio.clear();
    briefing->format.clear();
    return id;
  }
  return "";
}

void liveBriefings::heard(const std::string& audioID) {
  std::lock_guard lock(mu);
  for (auto it = live.begin(); it != live.end(); ++it) {
    if (it->second->audioID != audioID) continue;
    live.erase(it);
    return;
  }
}

void Daemon::trackLive(const std::string& id, const registry::Session& s, const protocol::Answer& answer,
                       const std::string& text) {
  auto briefing = std::make_shared<liveBriefing>();
  briefing->session = s;
  briefing->answer = answer;
  briefing->text = text;
  live->track(id, std::move(briefing));
}

bool Daemon::isLiveBriefing(const std::string& id) { return live->isLive(id); }

std::shared_ptr<liveBriefing> Daemon::takeLive(const std::string& id) { return live->take(id); }

void Daemon::retainLive(const std::string& id, const std::string& reason, const std::vector<std::uint8_t>& audio,
                        const std::string& format) {
  if (auto briefing = takeLive(id)) keepLive(id, *briefing, reason, audio, format);
}

void Daemon::keepLive(const std::string& id, const liveBriefing& briefing, const std::string& reason,
                      const std::vector<std::uint8_t>& audio, const std::string& format) {
  logf("briefing %s: kept for later, %s", id, reason);
  keepBriefing(backlogItem(id, briefing.answer, briefing.text, briefing.session), audio, format);
}

void Daemon::keepLiveAtStop(base::Duration bound) {
  for (const auto& [id, briefing] : live->stop(bound)) {
    keepLive(id, *briefing,
             briefing->sent ? "the daemon stopped before an app reported it heard"
                            : "the daemon stopped before it was spoken",
             briefing->audio, briefing->format);
  }
}

bool Daemon::liveAudioReady(const std::string& id, const attendanceSummary& report, const std::vector<std::uint8_t>& audio,
                            const std::string& format) {
  if (cfg.ListenAddr.empty()) return false;
  std::string why;
  if (report.total > 0 && report.attending == 0) {
    why = noneAttendingText(report);
  } else if (report.total == 0 && !cfg.SpeakLocallyWithoutClients) {
    why = "no client connected";
  } else {
    return false;
  }
  {
    std::lock_guard lock(mu);
    pending.erase(id);
  }
  retainLive(id, "nobody was attending by the time its audio was ready (" + why + ")", audio, format);
  return true;
}

void Daemon::liveSent(const std::string& id, const std::string& audioID, const std::string& format,
                      const attendanceSummary&, const std::vector<std::uint8_t>& audio, base::Duration length) {
  if (audioID.empty()) {
    takeLive(id);  // shown, no audio: nothing to hear
    return;
  }
  live->sent(id, audioID, audio, format, length + kHeardGrace,
             [this](const std::string& heardID, const std::shared_ptr<liveBriefing>& b) {
               keepLive(heardID, *b, "no app reported it heard", b->audio, b->format);
             });
}

bool Daemon::speechNotMade(const std::string& id, const std::string& reason) {
  bool keep = isLiveBriefing(id);
  if (keep) retainLive(id, "its speech could not be made (" + cutReason(reason) + ")", {}, "");
  backlogNotHeard(id, "its speech could not be made");
  return keep;
}

void Daemon::handleHeardLive(const std::string& audioID) { live->heard(audioID); }

void Daemon::noteTurnEnded(const registry::Session&, const protocol::Answer&) {}

}  // namespace pellora::daemon
