// Work done ahead of being asked for: the speech of each kept briefing,
// made by one task from a queue of 32 and stored in the audio store; and the
// digest of the whole waiting set, composed and synthesised by one current
// job that a debounced timer starts, that a tap joins, and whose result a
// one-entry cache keeps for an unchanged waiting set.
#include "backlog/audio.h"
#include "backlog/store.h"
#include "base/taskgroup.h"
#include "brief/digest.h"
#include "config/config.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/speech/speech.h"
#include "daemon/turn/backlog.h"
#include "daemon/turn/turn.h"
#include "voice/engine.h"
#include "voice/queue.h"
#include "voice/report.h"

namespace pellora::daemon {

namespace {

// Turns waiting briefings into ready audio along two paths. Single items go from makeSpeechAhead
// through the queue to presynthOne, which stores the clip under the item's id for preparedAudio.
// For the digest, a timer leads to prepareDigestAhead and digestJobFor, which hands out the cached
// result, the running job or a new one that runDigestJob finishes in the background. The timer,
// current job, waiter counts and cache are guarded by Daemon::mu, while slow synthesis runs
// without it.
constexpr base::Duration kAheadLimit = base::seconds(90);

}  // namespace

// The key depends on order as well as content: ids a and b give "a,b", the reverse gives "b,a" and
// so another digest. An empty list gives an empty key.
std::string backlogItemKey(const std::vector<protocol::BacklogItem>& items) {
  std::string key;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) key += ",";
    key += items[i].id;
  }
  return key;
}

std::vector<brief::DigestItem> Daemon::digestItemsFor(const std::vector<protocol::BacklogItem>& items) {
  base::Time now = base::Time::Now();
  std::vector<brief::DigestItem> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    brief::DigestItem d;
    d.SessionID = item.session_id;
    d.TurnID = item.turn_id;
    d.Project = item.project;
    d.Session = item.identity.name;
    d.Text = item.text;
    d.NeedsInput = item.needs_input;
    // An item with no time, or one stamped later than now, keeps the default Age, so a negative
    // age cannot reach the digester.
    if (!item.ts.IsZero() && item.ts.Before(now)) d.Age = now.Sub(item.ts);
    out.push_back(std::move(d));
  }
  return out;
}

// --- speech made ahead

void Daemon::makeSpeechAhead(const protocol::BacklogItem& item) {
  if (!audio->Enabled() || item.text.empty()) return;
  // Does not wait for room. An item that finds the queue full is only logged, since playing it can
  // still synthesise it.
  if (!kept->presynth.TrySend(item)) {
    logf("backlog: speech-ahead queue is full, %s will be synthesised when played", item.id);
  }
}

void Daemon::startPresynth(const base::Context& ctx) {
  if (!audio->Enabled()) return;
  while (auto item = kept->presynth.Receive(ctx)) presynthOne(ctx, *item);
}

void Daemon::presynthOne(const base::Context& ctx, const protocol::BacklogItem& item) {
  // This reference keeps the engine alive while the raw `synth` pointer is in use, even if the
  // queue changes engines meanwhile.
  auto engine = queue->EngineRef();
  auto* synth = dynamic_cast<voice::Synthesizer*>(engine.get());
  if (!synth) return;
  const base::SteadyTime began = base::SteadyNow();
  base::Context limit = ctx.WithTimeout(kAheadLimit);
  auto clip = synth->Synthesize(limit, daemon::announced(itemLabel(item), item.text), item.identity.voice);
  limit.Cancel();
  auto took = [&] { return voice::roundToMillisecond(base::SteadyNow() - began); };
  std::optional<base::Error> failure;
  if (!clip) failure = clip.error();
  else if (clip->Audio.empty()) failure = base::Error("the speech engine returned no audio");
  if (failure) {
    logf("backlog: making speech ahead for %s failed after %s: %v (it will be synthesised when played instead)",
         item.id, took(), *failure);
    // A synthesis cut short by shut-down says nothing about the engine, so it is not counted.
    // Running into the 90 s limit is counted, because that ends only `limit` and not `ctx`.
    if (!ctx.Done()) speech->failed("speech made ahead for " + item.id, *failure, logf);
    return;
  }
  // Reported before storing: a failed Put is a storage problem and must not mark the engine as
  // failing.
  speech->succeeded(logf);
  if (auto st = audio->Put(item.id, clip->Audio, clip->Type); !st) {
    logf("backlog: storing speech for %s: %v", item.id, st.error());
    return;
  }
  logf("backlog: speech ready for %s, %d bytes %s in %s", item.id, clip->Audio.size(), clip->Type, took());
}

std::pair<std::vector<std::uint8_t>, std::string> Daemon::preparedAudio(const std::string& id) {
  if (!audio->Enabled()) return {};
  auto got = audio->Get(id);
  return {std::move(got.bytes), std::move(got.type)};
}

void Daemon::forgetAudioFor() {
  if (!audio->Enabled()) return;
  // The ids come from all items of the backlog, not just the waiting ones, so the audio of an item
  // still listed there stays among those to keep.
  std::vector<std::string> ids;
  for (const auto& item : backlog->Items()) ids.push_back(item.id);
  audio->Keep(ids);
}

// --- the digest made ahead

void Daemon::scheduleDigest(base::Duration delay) {
  if (!backlog) return;
  std::lock_guard lock(mu);
  // Stopping the earlier timer makes a burst of changes end in one run, `delay` after the last of
  // them.
  if (kept->digestAheadTimer) (void)kept->digestAheadTimer->Stop();
  kept->digestAheadTimer = base::AfterFunc(delay, [this] { prepareDigestAhead(); });
}

void Daemon::prepareDigestAhead() {
  prepareRollupAhead();
  std::vector<protocol::BacklogItem> waiting = backlog->Waiting();
  if (!digester) return;
  // A threshold of zero or below falls back to 2, so a single briefing gets no digest unless 1 is
  // configured.
  int threshold = cfg.BacklogDigestThreshold > 0 ? cfg.BacklogDigestThreshold : 2;
  if (static_cast<int>(waiting.size()) < threshold) return;
  auto [rollups, connected] = hub->rollupClients();
  // When every connected app takes rollups, none needs this digest. With no app connected it is
  // still made, for whoever connects next.
  if (connected > 0 && rollups == connected) return;
  (void)digestJobFor(waiting, backlogItemKey(waiting), "ahead of being asked for", false);
}

// The flag returned is true when the result or job already existed and false when this call made
// it. With `wait`, the caller is counted on a running job and takes itself off again with
// digestJobDone; the count is what keeps a job from being abandoned.
std::pair<std::shared_ptr<digestJob>, bool> Daemon::digestJobFor(const std::vector<protocol::BacklogItem>& items,
                                                                 const std::string& key, const std::string& reason,
                                                                 bool wait) {
  std::shared_ptr<digestJob> job;
  std::string knownText;
  std::shared_ptr<digestJob> abandoned;
  // The job depends on no request; shut-down ends it.
  base::Context run = runningContext();
  {
    std::lock_guard lock(mu);
    auto& cache = kept->cachedDigest;
    // Only a digest with both text and speech counts as finished. It is handed out as a job whose
    // `done` is already closed, so callers treat it like any other.
    if (cache && cache->itemKey == key && !cache->text.empty() && !cache->audio.empty()) {
      auto made = std::make_shared<digestJob>();
      made->key = key;
      made->items = items;
      made->text = cache->text;
      made->audio = cache->audio;
      made->audioType = cache->audioType;
      made->done.Close();
      return {made, true};
    }
    if (kept->job && kept->job->key == key) {
      if (wait) ++kept->job->waiters;
      return {kept->job, true};
    }
    // A job for an older set is cancelled only if nobody waits for it. With waiters it runs on to
    // its end, though it is no longer the current job.
    if (kept->job && kept->job->waiters == 0) abandoned = kept->job;
    // A cached text whose speech failed is used again, so the new job skips composing and only
    // synthesises.
    if (cache && cache->itemKey == key) knownText = cache->text;
    job = std::make_shared<digestJob>();
    job->key = key;
    job->items = items;
    job->started = base::Time::Now();
    job->scope = run.WithCancel();
    job->waiters = wait ? 1 : 0;
    kept->job = job;
  }
  if (abandoned) {
    abandoned->scope.Cancel();
    logf("backlog: abandoning the digest for %d briefings, the waiting set changed", abandoned->items.size());
  }
  logf("backlog: making the digest for %d briefings, %s", items.size(), reason);
  std::shared_ptr<brief::Digester> with = digester;
  if (!background->Go([this, job, with, knownText] { runDigestJob(job, with, knownText); })) {
    job->err = base::Error("the digest could not be started");
    std::lock_guard lock(mu);
    // Another call may have put a newer job here meanwhile; only this job's own entry may be
    // cleared. `err` is set before `done` closes, so whoever joined finds the reason.
    if (kept->job == job) kept->job.reset();
    job->done.Close();
  }
  return {job, false};
}

void Daemon::digestJobDone(const std::shared_ptr<digestJob>& job) {
  std::lock_guard lock(mu);
  // Jobs handed out from the cache have no waiters counted, so the check keeps the count from
  // going below zero.
  if (job->waiters > 0) --job->waiters;
}

// Composes the text unless it is known, speaks it, then publishes under the lock. Composing,
// retries included, and speaking each have a 90 s limit of their own. Failed speech does not fail
// the job: the text is still kept, with empty audio.
void Daemon::runDigestJob(const std::shared_ptr<digestJob>& job, const std::shared_ptr<brief::Digester>& with,
                          const std::string& knownText) {
  std::string text = knownText;
  std::optional<base::Error> err;
  if (text.empty()) {
    if (!with) {
      err = base::Error("no digester configured");
    } else {
      base::Context composing = job->scope.WithTimeout(kAheadLimit);
      brief::DigestInput input{digestItemsFor(job->items)};
      auto outcome = brief::DigestWithRetry(composing, *with, input);
      composing.Cancel();
      if (outcome.err) err = outcome.err;
      else if (outcome.text.empty()) err = base::Error("the digester wrote nothing");
      else text = outcome.text;
    }
  }
  if (!err) {
    job->text = text;
    auto engine = queue->EngineRef();
    if (auto* synth = dynamic_cast<voice::Synthesizer*>(engine.get())) {
      base::Context speaking = job->scope.WithTimeout(kAheadLimit);
      auto clip = synth->Synthesize(speaking, text, pelloraVoiceFallback());
      speaking.Cancel();
      std::optional<base::Error> failure;
      if (!clip) failure = clip.error();
      else if (clip->Audio.empty()) failure = base::Error("the speech engine returned no audio");
      if (!failure) {
        job->audio = std::move(clip->Audio);
        job->audioType = clip->Type;
        speech->succeeded(logf);
      } else if (!job->scope.Done()) {
        logf("backlog: making digest speech failed: %v", *failure);
        speech->failed("the digest made ahead", *failure, logf);
      }
    }
  }
  bool cancelled = job->scope.Done();
  std::vector<protocol::BacklogItem> waiting;
  // Read again because the set may have changed during the work. After a cancel it stays empty, so
  // its key cannot match that of a job with items, and nothing is cached.
  if (!cancelled && !err) waiting = backlog->Waiting();
  std::string line;
  {
    std::lock_guard lock(mu);
    if (kept->job == job) kept->job.reset();
    base::Duration took = voice::roundToMillisecond(base::Time::Now().Sub(job->started));
    // A cancel that came after the speech was made does not discard it: the job ends without an
    // error and its waiters can still use the audio.
    if (cancelled && job->audio.empty()) {
      base::Error why("the digest was abandoned");
      job->err = err ? base::Errorf("%v: %v", *err, why) : why;
    } else if (err) {
      job->err = err;
      line = base::Sprintf("backlog: making the digest for %d briefings failed after %s: %v", job->items.size(), took,
                           *err);
    } else if (backlogItemKey(waiting) == job->key) {
      kept->cachedDigest = backlogDigestCache{job->text, job->key, job->audio, job->audioType};
      line = base::Sprintf("backlog: digest ready for %d briefings in %s, %d bytes of speech", job->items.size(), took,
                           job->audio.size());
    } else {
      line = base::Sprintf("backlog: digest for %d briefings made in %s, but the waiting set changed meanwhile",
                           job->items.size(), took);
    }
  }
  if (!line.empty()) logf("%s", line);
  // Closed last, once text, audio, error and cache are settled, since waiters read the job's
  // fields after this.
  job->done.Close();
  job->scope.Cancel();
}



}  // namespace pellora::daemon
