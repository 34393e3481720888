// Speech health: failures and recoveries of the engines, the probes of the
// local speech server, the short status under "speech" in /status, the
// rollup's retry, the apps' reports of audio they could not play, and the
// speech made for briefings that waited through an outage.
#include "backlog/audio.h"
#include "backlog/store.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/speech/speech.h"
#include "daemon/turn/backlog.h"
#include "daemon/turn/live.h"
#include "voice/engine.h"
#include "voice/fallback.h"
#include "voice/local_http.h"
#include "voice/log_engine.h"
#include "voice/queue.h"
#include "voice/unavailable.h"

namespace pellora::daemon {

namespace {

// Deadline on the context of the single clip retrySpeech asks for.
constexpr base::Duration kRetryLimit = base::seconds(10);
constexpr base::Duration kLocalProbeLimit = base::seconds(2);
// Passed to OutsideText for the audio id as well as for the reason, so changing it touches both.
constexpr std::size_t kUnplayableReasonCut = 80;

// Rounds to the nearest second for the log, a tie going to the even one: 1.6 s becomes 2 s, and an
// outage of 0.4 s is logged as none.
base::Duration roundedToSeconds(base::Duration d) { return std::chrono::round<std::chrono::seconds>(d); }

}  // namespace

// Returns true only when a server that was down answers again, which probeLocal takes as its cue
// to catch up. Probes that find down, down, up, up return false, false, true, false.
bool speechHealth::localProbed(bool reachable, const std::string& url, const base::LogFunc& logf) {
  bool knew, wasUp;
  base::Time downSince;
  {
    std::lock_guard lock(mu);
    knew = localKnown;
    wasUp = localUp;
    localKnown = true;
    localUp = reachable;
    // Set only on the way into an outage, or when the very first probe finds the server down, so
    // later failed probes do not move the start. Down at 10:00:00, still down at 10:00:30 and up
    // at 10:01:00 is logged as one minute.
    if (!reachable && (!knew || wasUp)) localDownSince = base::Time::Now();
    downSince = localDownSince;
  }
  // The first probe has no earlier state to compare with, so it logs nothing; what it found is
  // already stored for speechStatus.
  if (!knew) return false;
  if (wasUp && !reachable) {
    logf("engine: the local engine at %s stopped answering", url);
    return false;
  }
  if (!wasUp && reachable) {
    logf("engine: the local engine at %s is answering again, after %s down", url,
         roundedToSeconds(base::Time::Now().Sub(downSince)));
    return true;
  }
  return false;
}

// Counts a run of failures that lasts until succeeded() ends it. The first failure fixes the start
// time, and later ones raise the count and replace the error text.
void speechHealth::failed(const std::string& what, const base::Error& err, const base::LogFunc& logf) {
  int count;
  base::Time since;
  {
    std::lock_guard lock(mu);
    if (!failing) {
      failing = true;
      failingSince = base::Time::Now();
      failures = 0;
    }
    // Taken under the lock so that of several callers failing at once just one sees 1 and writes
    // the long message below. The logging itself runs after the lock is released.
    count = ++failures;
    lastErr = err.Message();
    since = failingSince;
  }
  if (count == 1) {
    logf("SPEECH FAILING: every speech engine failed for %s: %v. Nothing can be heard until one answers; briefings "
         "are kept in the backlog meanwhile",
         what, err);
    return;
  }
  logf("SPEECH FAILING: every speech engine failed again for %s (%d failures since %s): %v", what, count,
       since.Local().Format("15:04:05"), err);
}

// Ends the run of failures and logs only if there was one, so calling it after an ordinary success
// is silent. failingSince keeps its old value and means something only while failing is set.
void speechHealth::succeeded(const base::LogFunc& logf) {
  int count;
  base::Time since;
  bool was;
  {
    std::lock_guard lock(mu);
    was = failing;
    count = failures;
    since = failingSince;
    failing = false;
    failures = 0;
    lastErr.clear();
  }
  if (was) {
    logf("speech: working again after %d failure(s) over %s", count, roundedToSeconds(base::Time::Now().Sub(since)));
  }
}

// Copies everything under one lock so the values belong together. They are passed by position, so
// their order must follow the snapshot's fields.
speechHealth::snapshot speechHealth::read() {
  std::lock_guard lock(mu);
  return snapshot{localKnown, localUp, localDownSince, failing, failingSince, failures, lastErr};
}

// The first condition that holds decides: a run of total failures outranks what the engine says of
// itself, and "ok" is left when nothing else applies. With no queue and no such run there is no
// status at all.
std::optional<protocol::SpeechStatus> Daemon::speechStatus() {
  speechHealth::snapshot h = speech->read();
  if (h.failing) {
    return protocol::SpeechStatus{"failing",
                                  base::Sprintf("every engine failed, %d time(s) in a row: %s", h.failures, h.lastErr),
                                  h.failingSince};
  }
  if (!queue) return std::nullopt;
  // Holds the engine for the whole method, which the raw pointers cast from it below depend on.
  auto engine = queue->EngineRef();
  if (auto* none = dynamic_cast<voice::Unavailable*>(engine.get())) {
    return protocol::SpeechStatus{"failing", none->Reason, base::Time()};
  }
  auto* fallback = dynamic_cast<voice::Fallback*>(engine.get());
  if (fallback) {
    voice::FallbackHealth fh = fallback->Health();
    // The fallback's own record of its primary counts only while the probe does not report the
    // server down. When it does, the branch below gives the address and the start of the outage
    // instead.
    if (fh.PrimaryFailing && !h.localDown()) {
      return protocol::SpeechStatus{
          "fallback", "the local engine is failing (" + fh.PrimaryErr + "), the fallback is speaking", fh.PrimarySince};
    }
  }
  if (h.localDown()) {
    if (fallback) {
      return protocol::SpeechStatus{
          "fallback", "the local engine is not answering at " + cfg.LocalTTSURL + ", the fallback is speaking",
          h.localDownSince};
    }
    return protocol::SpeechStatus{"failing",
                                  "the local engine is not answering at " + cfg.LocalTTSURL +
                                      " and there is no fallback, so nothing can be heard",
                                  h.localDownSince};
  }
  if (dynamic_cast<voice::Log*>(engine.get())) {
    return protocol::SpeechStatus{"silent", "the log engine writes speech to the log", base::Time()};
  }
  return protocol::SpeechStatus{"ok", "", base::Time()};
}

// Asks the engine for one short clip and returns true only if audio came back. A failed attempt is
// logged but not added to the count that failed() keeps.
bool Daemon::retrySpeech() {
  if (!queue) return false;
  auto engine = queue->EngineRef();
  auto* synth = dynamic_cast<voice::Synthesizer*>(engine.get());
  if (!synth || dynamic_cast<voice::Unavailable*>(engine.get())) return false;
  std::string voice = voices->persona();
  base::Context limit = base::Context::Background().WithTimeout(kRetryLimit);
  auto clip = synth->Synthesize(limit, "ok", voice);
  limit.Cancel();
  // A clip without audio is a failure too, although the call itself returned no error.
  if (!clip || clip->Audio.empty()) {
    if (!clip) logf("speech: still failing when asked again: %v", clip.error());
    else logf("speech: still failing when asked again: %v", base::Error("the speech engine returned no audio"));
    return false;
  }
  // Ends the run first, so the status stops saying "failing" before the waiting briefings are
  // worked through in the background.
  speech->succeeded(logf);
  (void)background->Go([this] { speakAheadAfterOutage(); });
  return true;
}

// Probes only a LocalHTTP engine, used directly or as the primary of a Fallback; with another
// engine it returns at once. The queue must exist before this is called.
void Daemon::probeLocal(const base::Context& ctx) {
  auto engine = queue->EngineRef();
  auto local = std::dynamic_pointer_cast<voice::LocalHTTP>(engine);
  if (auto wrapped = std::dynamic_pointer_cast<voice::Fallback>(engine)) {
    local = std::dynamic_pointer_cast<voice::LocalHTTP>(wrapped->Primary);
  }
  if (!local) return;
  base::Context limit = ctx.WithTimeout(kLocalProbeLimit);
  bool reachable = local->Reachable(limit);
  limit.Cancel();
  // Goes on only at a recovery, so steady probes, up or down, end here.
  if (!speech->localProbed(reachable, cfg.LocalTTSURL, logf)) return;
  speakAheadAfterOutage();
  // A list that came from memory or is empty is fetched afresh. The task gets ctx and not limit,
  // which is already cancelled by now.
  if (local->VoicesFromMemory() || voices->pool().empty()) {
    logf("engine: listing voices again now the local engine answers");
    (void)base::Go([this, ctx] { (void)tryLoadVoices(ctx); });
  }
}

void Daemon::handleUnplayable(const clientRef& client, const protocol::Unplayable& msg) {
  // The id comes from the app, so it is cleaned before it is logged or looked up; one with nothing
  // left is dropped without a log line.
  std::string audioID = base::OutsideText(msg.audio_id, kUnplayableReasonCut);
  if (audioID.empty()) return;
  // An app that may not see sessions was sent no audio: its report would
  // only throw away speech and put back briefings that others heard.
  if (!clientSeesSessions(*client)) {
    refuseUnpaired(client, "unplayable", json::Value());
    return;
  }
  presenceRecord who = hub->presenceOf(client);
  std::string reason = base::OutsideText(msg.reason, kUnplayableReasonCut);
  if (reason.empty()) reason = "-";
  logf("client %d could not play %s: %s", who.id, audioID, reason);
  std::string liveID = unplayableLive(audioID);
  // Audio store, digest and backlog know the item without the leading "a", while unplayableLive
  // gets the id as sent. "a17" becomes "17", and an id without the prefix stays as it is.
  std::string itemID = audioID.starts_with("a") ? audioID.substr(1) : audioID;
  if (audio->Enabled()) audio->Remove(itemID);
  {
    std::lock_guard lock(mu);
    // The cached digest goes only if this item is the digest that was sent out; a report about
    // other audio leaves it alone.
    if (kept->digestOut && kept->digestOut->queueID == itemID) kept->cachedDigest.reset();
  }
  if (!liveID.empty()) retainLive(liveID, base::Sprintf("client %d could not play its audio", who.id), {}, "");
  backlogNotHeard(itemID, base::Sprintf("client %d could not play it", who.id));
}

// Makes the speech still lacking for waiting briefings, after retrySpeech or probeLocal has seen
// an engine recover.
void Daemon::speakAheadAfterOutage() {
  if (!backlog || !audio || !audio->Enabled()) return;
  int queued = 0;
  for (const auto& item : backlog->Waiting()) {
    // Briefings that already have audio are passed over and not counted: of three waiting with one
    // prepared, two are made and the log says 2.
    if (!preparedAudio(item.id).first.empty()) continue;
    makeSpeechAhead(item);
    ++queued;
  }
  if (queued > 0) {
    logf("backlog: making speech for %d briefing(s) that waited through the outage", queued);
    scheduleDigest(base::seconds(5));
  }
}

}  // namespace pellora::daemon
