// Backlog audio in flight: every line spoken from the backlog has a record
// by its queue id until its audio has had time to play or it is put back.
// A single briefing is off the store while it plays and goes back when its
// audio reaches no one, cannot be made or played, or the last app leaves;
// a digest's briefings stay waiting until an app reports it heard, or are
// counted heard on sending when an attending app cannot report.
#include "backlog/audio.h"
#include "backlog/store.h"
#include "daemon/core/hub.h"
#include "daemon/core/presence.h"
#include "daemon/daemon.h"
#include "daemon/turn/backlog.h"
#include "voice/queue.h"

namespace pellora::daemon {

namespace {

// A record in kept->inFlight gets a play-out time from backlogAudioSent, and leaves here either on
// a heard report or through restoreInFlight, which puts its briefing back or lets it go. A digest
// is also held as kept->digestOut: digestGoingOut ties it to an audio id, digestHeard matches an
// app's report to that id, and markDigestCovered takes its briefings off the waiting list. All of
// this is guarded by mu, which is released before the hub or the store is called.
constexpr base::Duration kDigestHeardGrace = base::seconds(15);

}  // namespace

void Daemon::digestGoingOut(const std::string& id, const std::string& audioID) {
  std::shared_ptr<backlogInFlight> out;
  {
    std::lock_guard lock(mu);
    out = kept->digestOut;
    // Binds the audio id once. A different digest, or one that already has its id, is left alone,
    // so a repeated call cannot overwrite who it was sent to.
    if (!out || out->queueID != id || !out->audioID.empty()) return;
    out->audioID = audioID;
  }
  attendanceSummary report = hub->attendance();
  {
    std::lock_guard lock(mu);
    out->sentTo.clear();
    // These pointers serve only as keys: digestHeard asks whether the reporting client is among
    // them.
    for (const auto& c : report.reportedClients) out->sentTo.insert(c.get());
  }
  if (audioID.empty()) return;
  if (report.unreported > 0) {
    // An app that cannot report presence gives no later proof of hearing. Passing heard as false
    // keeps the in-flight record, so restoreInFlight can still make the briefings owed again.
    markDigestCovered(
        out, false,
        base::Sprintf("counted heard on sending: %d attending client(s) report no presence", report.unreported));
    return;
  }
  logf("backlog: digest %s (%s) sent covering %d briefings; they stay waiting until it is reported heard: %s", id,
       audioID, out->digest ? out->digest->size() : 0, report.allText);
}

void Daemon::backlogAudioSent(const std::string& id, base::Duration wait, int receivers) {
  std::shared_ptr<backlogInFlight> flight;
  bool isDigestOut = false;
  {
    std::lock_guard lock(mu);
    auto it = kept->inFlight.find(id);
    if (it == kept->inFlight.end()) return;
    flight = it->second;
    flight->until = base::Time::Now().Add(wait);
    isDigestOut = flight->digest && kept->digestOut == flight;
  }
  if (receivers == 0) {
    restoreInFlight(id, "its audio went to no one");
    return;
  }
  if (flight->item) scoreBriefingHeard(flight->item->id, flight->item->session_id, "playback");
  if (!isDigestOut) return;
  // A digest with 40 seconds to play is looked at after 55. There is one timer, so the previous
  // one is stopped before a new one is set.
  base::Duration after = wait + kDigestHeardGrace;
  std::lock_guard lock(mu);
  if (kept->notHeardTimer) (void)kept->notHeardTimer->Stop();
  kept->notHeardTimer = base::AfterFunc(after, [this, flight, after] { digestNotHeardYet(flight, after); });
}

// Only writes a log line; the briefings were never taken off the list, so there is nothing to
// undo. A digest since replaced or already covered is passed over.
void Daemon::digestNotHeardYet(const std::shared_ptr<backlogInFlight>& flight, base::Duration waited) {
  {
    std::lock_guard lock(mu);
    if (kept->digestOut != flight || flight->marked) return;
  }
  logf("backlog: digest %s not reported heard after %s; its %d briefings stay waiting", flight->queueID,
       std::chrono::round<std::chrono::seconds>(waited), flight->digest ? flight->digest->size() : 0);
}

// True means that the audio id is that of the digest now out, even if the report is then not
// counted; false leaves the report to the caller.
bool Daemon::digestHeard(const clientRef& client, const std::string& audioID) {
  std::shared_ptr<backlogInFlight> out;
  bool wasSent = false;
  {
    std::lock_guard lock(mu);
    out = kept->digestOut;
    if (!out || out->audioID.empty() || out->audioID != audioID) return false;
    wasSent = out->sentTo.count(client.get()) > 0;
  }
  // Audio ids are easy to guess: with pairing required only a paired app's
  // report counts.
  if (pairingRequired() && client->device.empty()) {
    logf("backlog: digest %s reported heard by unpaired client %d, not counted", out->queueID, client->id);
    return true;
  }
  presenceRecord presence = hub->presenceOf(client);
  std::string who = describeClient(presence.id, presence.presence);
  std::size_t covered = out->digest ? out->digest->size() : 0;
  // A client the digest was sent to is believed whatever its presence is now. Another one is
  // refused only if it reports presence and is not attending.
  if (!wasSent && presence.presence.reported && !presence.presence.attending) {
    logf("backlog: digest %s reported heard on %s, which nobody was attending; its %d briefings stay waiting",
         out->queueID, who, covered);
    return true;
  }
  markDigestCovered(out, true, "heard on " + who);
  return true;
}

void Daemon::markDigestCovered(const std::shared_ptr<backlogInFlight>& flight, bool heard, const std::string& why) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu);
    // Comes before the marked test on purpose: a digest already counted on sending still loses its
    // record once a real report arrives, so a later stop cannot make it owed again. The pointer
    // comparison spares a newer record under the same queue id.
    if (heard) {
      flight->heard = true;
      if (auto it = kept->inFlight.find(flight->queueID); it != kept->inFlight.end() && it->second == flight) {
        kept->inFlight.erase(it);
      }
    }
    if (flight->marked) return;
    flight->marked = true;
    if (flight->digest) ids = *flight->digest;
  }
  if (auto st = backlog->MarkDigested(ids); !st) {
    logf("backlog: recording digest coverage: %v", st.error());
    return;
  }
  logf("backlog: digest %s %s; %d briefings it covered are off the waiting list, %d still waiting", flight->queueID,
       why, ids.size(), backlog->Count());
  scoreBriefingsHeard(ids, "digest");
  backlogChanged();
}

void Daemon::backlogNotHeard(const std::string& id, const std::string& reason) {
  {
    std::lock_guard lock(mu);
    auto it = kept->inFlight.find(id);
    if (it == kept->inFlight.end()) return;
    // A zero time tells restoreInFlight that the line has not played out, however long ago it was
    // sent.
    it->second->until = base::Time();
  }
  restoreInFlight(id, reason);
}

void Daemon::restoreBacklogInFlight(std::string_view reason) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu);
    // The ids are copied first because restoreInFlight takes mu itself and erases from this map.
    for (const auto& [id, flight] : kept->inFlight) ids.push_back(id);
  }
  // restoreInFlight stops playback on its own, so this call is needed only when there is no
  // record.
  if (ids.empty()) stopBacklogPlayback();
  for (const auto& id : ids) restoreInFlight(id, std::string(reason));
}

void Daemon::restoreInFlight(const std::string& queueID, const std::string& why) {
  std::shared_ptr<backlogInFlight> flight;
  bool wasMarked = false;
  {
    std::lock_guard lock(mu);
    auto it = kept->inFlight.find(queueID);
    if (it != kept->inFlight.end()) {
      flight = it->second;
      kept->inFlight.erase(it);
      // For a line sent at 12:00:00 with 30 seconds to play, a restore at 12:00:20 puts it back,
      // while one at 12:00:40 just drops the record. A zero time, not yet sent or reported
      // unheard, counts as not played.
      if (!flight->until.IsZero() && flight->until.Before(base::Time::Now())) {
        flight.reset();  // it has had time to play out
      } else if (flight->digest) {
        // The flag is moved into a local and cleared, so that the same digest could be marked
        // again later.
        wasMarked = flight->marked;
        flight->marked = false;
      }
    }
  }
  stopBacklogPlayback();
  if (!flight || !backlog) return;
  if (flight->item) {
    const protocol::BacklogItem& item = *flight->item;
    // A line put back does not stay queued as well: taken from the backlog
    // again, it would go out twice under one id.
    if (queue && !queue->Remove([&](const voice::Item& line) { return line.ID == queueID; }).empty()) {
      dropLine(queueID);
      std::lock_guard lock(mu);
      rollupsOnly.erase(queueID);
    }
    if (auto st = backlog->Restore(item); !st) {
      logf("backlog: putting back %s: %v", item.id, st.error());
      return;
    }
    logf("backlog: put back %s, %s", item.id, why);
    scoreBriefingRestored(item.id, item.session_id, why);
    backlogChanged();
    return;
  }
  const std::vector<std::string> ids = flight->digest.value_or(std::vector<std::string>{});
  if (ids.empty()) {
    backlogChanged();
    return;
  }
  for (const auto& id : ids) scoreBriefingRestored(id, "", "digest " + why);
  // Only a digest that was marked had taken its briefings off the waiting list. Otherwise they are
  // still there, and the store is not touched.
  if (wasMarked) {
    if (auto st = backlog->UnmarkDigested(ids); !st) {
      logf("backlog: making a digest's items owed again: %v", st.error());
      return;
    }
    logf("backlog: %d briefings owed again, their digest %s", ids.size(), why);
    backlogChanged();
    return;
  }
  logf("backlog: digest %s not heard, %s; its %d briefings are still waiting", queueID, why, ids.size());
}

}  // namespace pellora::daemon
