// Backlog playback: the apps' play, skip and stop; one briefing at a time,
// the next following by timer when the previous line's audio should have
// ended; or the whole waiting set as one digest in the persona's voice,
// waited for at most 35 s before it falls back to one at a time.
#include "backlog/store.h"
#include "base/taskgroup.h"
#include "config/config.h"
#include "daemon/briefscenes/briefscenes.h"
#include "daemon/core/hub.h"
#include "daemon/scenes/scenes.h"
#include "daemon/daemon.h"
#include "daemon/speech/speech.h"
#include "daemon/turn/backlog.h"
#include "daemon/turn/turn.h"
#include "json/record.h"
#include "protocol/flow.h"
#include "protocol/speech.h"
#include "voice/queue.h"
#include "voice/report.h"

namespace pellora::daemon {

namespace {

// Added to the estimated length of a clip in scheduleNextBacklog: a line judged to last 4 s has
// its successor popped 4.75 s after the timer is armed.
constexpr base::Duration kNextItemGap = base::milliseconds(750);
constexpr base::Duration kDigestTapWait = base::seconds(35);

}  // namespace

// Answers only the app that asked; a null client makes it a no-op, so callers need not check
// first.
void Daemon::sendNothingToPlay(const clientRef& client, const std::string& reason) {
  if (!client) return;
  protocol::NothingToPlay nothing;
  nothing.reason = reason;
  sendTo(client, json::ToValue(nothing));
}

// Takes one of three routes: an app that plays rollups is handed over before any playback state is
// touched here, an item id plays that one briefing, and an empty id plays the whole waiting set.
// The locks are held in short blocks because the helpers called between them take mu themselves.
void Daemon::handleBacklogPlay(const clientRef& client, const protocol::BacklogPlay& play) {
  if (client && client->rollups) {
    logf("backlog: backlog_play (item %s) from an app that plays rollups; the rollup instead of a digest",
         play.item_id.empty() ? "-" : play.item_id);
    if (play.item_id.empty()) {
      startRollupWith(client, "backlog_play", {}, false);
      return;
    }
    // One briefing asked for is a tapped row of the rollup.
    protocol::RollupAction tap;
    tap.action = "play";
    tap.briefing_ids = {play.item_id};
    tap.via = "backlog_play";
    handleRollupAction(client, tap);
    return;
  }
  {
    // The pending timer goes before anything is chosen; left armed, it could pop a further
    // briefing on top of what this tap asks for.
    std::lock_guard lock(mu);
    if (kept->nextTimer) (void)kept->nextTimer->Stop();
    kept->nextTimer.reset();
  }
  if (!play.item_id.empty()) {
    {
      std::lock_guard lock(mu);
      // One named briefing ends a running sequence, and the new generation cancels a digest still
      // being waited for: a playDigest started with generation 4 finds 5 and plays nothing.
      kept->playbackActive = false;
      ++kept->playGen;
    }
    // The pop takes the briefing out of the store before it is spoken, so a second tap on the same
    // row finds nothing and is told so. The broadcast comes before that check, so it goes out on a
    // failed ask too.
    auto item = backlog->PopID(play.item_id);
    cardChanged();
    broadcastBacklog();
    if (!item) {
      logf("backlog: asked to play %s, which is no longer waiting", play.item_id);
      sendNothingToPlay(client, "that briefing is no longer waiting");
      return;
    }
    scheduleDigest(base::seconds(1));
    speakBacklogItem(*item);
    return;
  }
  std::vector<protocol::BacklogItem> waiting = backlog->Waiting();
  if (waiting.empty()) {
    {
      std::lock_guard lock(mu);
      kept->playbackActive = false;
    }
    broadcastBacklog();
    sendNothingToPlay(client, "nothing is waiting");
    return;
  }
  // A threshold of zero or less counts as 2: one waiting briefing is then spoken directly, while
  // two or more go to the digest. Without a digester the set is played in turn whatever its size.
  int threshold = cfg.BacklogDigestThreshold > 0 ? cfg.BacklogDigestThreshold : 2;
  if (static_cast<int>(waiting.size()) < threshold || !digester) {
    playBacklogInTurn();
    return;
  }
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu);
    // One tap at a time may wait for a digest. The flag and the generation are set and read under
    // the same lock, so a stop that comes later is sure to show as a changed generation.
    if (kept->digestPlayWaiting) {
      logf("backlog: asked to play again while the digest is being made; the first ask will play it");
      return;
    }
    kept->digestPlayWaiting = true;
    gen = kept->playGen;
  }
  // The task gets its own copy of the waiting list. If it is refused, playDigest never runs to
  // clear the flag, which would turn away every later request for the whole set, so it is cleared
  // here.
  if (!background->Go([this, waiting, gen] { playDigest(waiting, gen); })) {
    std::lock_guard lock(mu);
    kept->digestPlayWaiting = false;
  }
}

void Daemon::handleBacklogSkip(const clientRef&) {
  {
    std::lock_guard lock(mu);
    if (kept->nextTimer) (void)kept->nextTimer->Stop();
    kept->nextTimer.reset();
    // Skipping also starts a sequence when none is running, since an active flag is what lets the
    // following briefing be timed. The cached digest is dropped because the pop below changes the
    // set it was made from.
    kept->playbackActive = true;
    ++kept->playGen;
    kept->cachedDigest.reset();
  }
  popAndSpeakNextBacklogItem();
}

void Daemon::handleBacklogStop(const clientRef&) {
  {
    std::lock_guard lock(mu);
    // stopBacklogPlayback leaves the generation alone, so it is raised here; otherwise a digest
    // still being waited for would play after the stop.
    ++kept->playGen;
  }
  stopBacklogPlayback();
  broadcastBacklog();
  scheduleDigest(base::seconds(1));
}

// Takes mu, so it must be called without it. A timer callback already under way is not lost track
// of: playNextBacklogItem reads the cleared flag and returns.
void Daemon::stopBacklogPlayback() {
  std::lock_guard lock(mu);
  kept->playbackActive = false;
  if (kept->nextTimer) (void)kept->nextTimer->Stop();
  kept->nextTimer.reset();
}

void Daemon::stopBacklogTimers() {
  stopBacklogPlayback();
  std::lock_guard lock(mu);
  ++kept->playGen;  // a tap still waiting for its digest plays nothing
  // The loop goes over pointers to the fields, so the reset empties the timers in the shared state
  // and not copies of them.
  for (auto* t : {&kept->digestAheadTimer, &kept->notHeardTimer}) {
    if (*t) (void)(*t)->Stop();
    t->reset();
  }
}

void Daemon::playBacklogInTurn() {
  {
    std::lock_guard lock(mu);
    // Set before the first briefing is spoken: scheduleNextBacklog arms nothing while the flag is
    // false, and playback would end after one item.
    kept->playbackActive = true;
  }
  popAndSpeakNextBacklogItem();
}

// One step of the sequence, shared by play, skip and the timer. An empty store is what ends the
// sequence normally.
void Daemon::popAndSpeakNextBacklogItem() {
  auto item = backlog->PopNext();
  cardChanged();
  if (!item) {
    {
      std::lock_guard lock(mu);
      kept->playbackActive = false;
    }
    broadcastBacklog();
    return;
  }
  broadcastBacklog();
  speakBacklogItem(*item);
}

// Expects an item already popped from the store, and mu not held. From here the in-flight entry
// stands for the briefing, and a failure to queue must put it back.
void Daemon::speakBacklogItem(const protocol::BacklogItem& item) {
  protocol::Speaking record;
  record.session_id = item.session_id;
  record.turn_id = item.turn_id;
  record.identity = item.identity;
  record.project = item.project;
  record.text = item.text;
  record.needs_input = item.needs_input;
  record.ts = item.ts;
  {
    std::lock_guard lock(mu);
    // Registered under the item's id, which is also the id of the voice line, and before the line
    // is queued, so the records exist by the time the queue can act on it.
    pending[item.id] = std::move(record);
    auto flight = std::make_shared<backlogInFlight>();
    flight->queueID = item.id;
    flight->item = item;
    kept->inFlight[item.id] = std::move(flight);
    rollupsOnly[item.id] = false;
  }
  rememberSpoken("briefing", coveredFrom({item}));
  const std::string speaker = itemLabel(item);
  auto [audio, type] = preparedAudio(item.id);
  if (audio.empty()) logf("backlog: no speech ready for %s, synthesising now", item.id);
  const std::string spoken = daemon::announced(speaker, item.text);
  if (std::shared_ptr<lineScene> scene = briefingLineScene(*this, spoken, item)) {
    {
      std::lock_guard lock(mu);
      // The lock was released since the record was stored, so it is looked up again and skipped if
      // gone. The scene's id must be read before the scene is moved away below.
      if (auto it = pending.find(item.id); it != pending.end()) it->second.scene_id = scene->event.scene_id;
    }
    sceneWaits->wait(item.id, std::move(scene));
  }
  voice::Item line;
  line.ID = item.id;
  line.Text = spoken;
  line.Voice = item.identity.voice;
  line.Label = speaker;
  line.Priority = item.needs_input;
  line.Audio = std::move(audio);
  line.AudioType = std::move(type);
  if (auto st = queue->Enqueue(std::move(line)); !st) {
    {
      std::lock_guard lock(mu);
      // Undoes the registration but leaves the in-flight entry, as restoreInFlight is given
      // nothing but the id.
      pending.erase(item.id);
      rollupsOnly.erase(item.id);
    }
    dropScene(item.id);
    logf("queueing backlog speech: %v", st.error());
    // Off the store already: it goes back rather than being lost.
    restoreInFlight(item.id, "its speech could not be queued");
  }
}

// Works from an estimate of the clip's length, not from a report that it ended. Outside a sequence
// it does nothing, and an earlier timer is replaced so that at most one is pending.
void Daemon::scheduleNextBacklog(const std::vector<std::uint8_t>& audio, const std::string& format) {
  base::Duration wait = estimateAudioDuration(audio, format) + kNextItemGap;
  std::lock_guard lock(mu);
  if (!kept->playbackActive) return;
  if (kept->nextTimer) (void)kept->nextTimer->Stop();
  kept->nextTimer = base::AfterFunc(wait, [this] { playNextBacklogItem(); });
}

void Daemon::playNextBacklogItem() {
  {
    std::lock_guard lock(mu);
    if (!kept->playbackActive) return;
  }
  // Checked before the pop, so with nobody connected the remaining briefings stay in the store.
  if (hub->attendance().total == 0) {
    logf("backlog: no client connected, stopping playback");
    stopBacklogPlayback();
    return;
  }
  popAndSpeakNextBacklogItem();
}

void Daemon::playDigest(const std::vector<protocol::BacklogItem>& waiting, std::uint64_t gen) {
  // Clears the waiting flag on every way out, fallbacks included. Its destructor locks mu, which
  // is why the locks below sit in blocks that close before each return can reach it.
  struct clearWaiting {
    Daemon* d;
    ~clearWaiting() {
      std::lock_guard lock(d->mu);
      d->kept->digestPlayWaiting = false;
    }
  } clearOnEnd{this};
  const base::Time began = base::Time::Now();
  auto [job, reused] = digestJobFor(waiting, backlogItemKey(waiting), "asked for by a tap", true);
  bool ready = job->done.WaitFor(kDigestTapWait);
  digestJobDone(job);
  {
    std::lock_guard lock(mu);
    // Comes before the fallbacks as well as the digest: a stop during the wait must silence both,
    // or a late digest would turn into one-at-a-time playback.
    if (kept->playGen != gen) {
      logf("backlog: the digest was ready, but playback was stopped or something else was asked for meanwhile");
      return;
    }
  }
  if (!ready) {
    logf("backlog: the digest for %d briefings was not ready %s after the tap, playing them one at a time instead",
         waiting.size(), kDigestTapWait);
    playBacklogInTurn();
    return;
  }
  if (job->err || job->text.empty()) {
    base::Error why = job->err ? *job->err : base::Error("the digester wrote nothing");
    logf("backlog: digest generation failed: %v (falling back to raw items)", why);
    playBacklogInTurn();
    return;
  }
  std::string how = !reused ? "made after the tap"
                    : job->started.IsZero() ? "made ahead"
                                            : "already being made when the tap came, reused";
  logf("backlog: digest for %d briefings ready %s after the tap (%s)", job->items.size(),
       voice::roundToMillisecond(base::Time::Now().Sub(began)), how);
  std::vector<std::string> ids;
  for (const auto& item : job->items) ids.push_back(item.id);
  {
    std::lock_guard lock(mu);
    // A digest is a single line and not a step of a sequence, so no timer should follow it.
    kept->playbackActive = false;
  }
  logf("backlog: digest covering %d briefings going out; they stay waiting until it is reported heard", ids.size());
  speakDigest(job->text, job->items, ids, job->audio, job->audioType);
}

void Daemon::speakDigest(const std::string& text, const std::vector<protocol::BacklogItem>& items,
                         const std::vector<std::string>& ids, const std::vector<std::uint8_t>& audio,
                         const std::string& audioType) {
  protocol::Identity persona = pelloraIdentity();
  if (persona.voice.empty()) persona.voice = pelloraVoiceFallback();
  recordPellora("assistant_text", text);
  std::string id;
  std::vector<std::uint8_t> clip = audio;
  std::string clipType = audioType;
  {
    std::lock_guard lock(mu);
    // The digest has no store id of its own, so one is made from a counter raised under mu: after
    // 41 comes "u42".
    id = base::Sprintf("u%d", ++utterances);
    protocol::Speaking record;
    record.session_id = "pellora";
    record.project = "Pellora";
    record.identity = persona;
    record.text = text;
    record.ts = base::Time::Now();
    pending[id] = std::move(record);
    auto flight = std::make_shared<backlogInFlight>();
    flight->queueID = id;
    // One line stands for several briefings, so the entry carries their ids where speakBacklogItem
    // stores an item. The same object is shared by both fields below.
    flight->digest = ids;
    kept->inFlight[id] = flight;
    kept->digestOut = flight;
    rollupsOnly[id] = false;
    // Cached audio is used only when the caller brought none and the texts are identical;
    // otherwise the voice would say something other than the recorded text.
    if (clip.empty() && kept->cachedDigest && kept->cachedDigest->text == text && !kept->cachedDigest->audio.empty()) {
      clip = kept->cachedDigest->audio;
      clipType = kept->cachedDigest->audioType;
    }
  }
  rememberSpoken("digest", coveredFrom(items));
  voice::Item line;
  line.ID = id;
  line.Text = text;
  line.Voice = persona.voice;
  line.Label = persona.name.empty() ? "Pellora" : persona.name;
  line.Priority = true;
  line.Audio = std::move(clip);
  line.AudioType = std::move(clipType);
  if (auto st = queue->Enqueue(std::move(line)); !st) {
    {
      std::lock_guard lock(mu);
      pending.erase(id);
    }
    logf("queueing backlog digest speech: %v", st.error());
  }
}

// A line of the persona's feed with no tool and not an error: the spoken
// digest, and what the user said to a spoken clear.
void Daemon::recordPellora(const std::string& kind, const std::string& text) { recordPellora(kind, "", text, false); }

}  // namespace pellora::daemon
