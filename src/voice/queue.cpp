/*
 * Speaks items one at a time on a worker thread. Enqueue inserts under mu and wakes run, which
 * takes the front item, copies the engine and callbacks under the same lock, then speaks through
 * utter with the lock released, so a slow engine holds up no other method. Stop and StopWithin set
 * closed, wake the worker and wait for done, which run closes as it ends; closed is never set back
 * to false.
 */
#include "voice/queue.h"

#include <iterator>
#include <utility>

#include "base/context.h"
#include "base/strings.h"

namespace pellora::voice {

base::Result<std::unique_ptr<Queue>> NewQueue(std::shared_ptr<Engine> engine, base::Duration timeout,
                                              base::LogFunc logf) {
  std::unique_ptr<Queue> q(new Queue(std::move(engine), timeout, std::move(logf)));
  // The thread keeps a plain pointer: moving the unique_ptr to the caller leaves the object in
  // place, and the destructor waits for the thread.
  Queue* worker = q.get();
  if (auto started = q->worker.Go([worker] { worker->run(); }); !started) {
    // No worker to wait for: the queue is dropped as a stopped one.
    q->closed = true;
    q->done.Close();
    return base::Fail(started.error());
  }
  return q;
}

Queue::Queue(std::shared_ptr<voice::Engine> engine, base::Duration timeout, base::LogFunc logf)
    : engine(std::move(engine)), logf(std::move(logf)), timeout(timeout) {}

Queue::~Queue() {
  Stop();
  // Stop returns early if the queue was closed before, so the worker is waited for here as well.
  worker.Wait();
}

base::Status Queue::Enqueue(Item item) {
  {
    std::lock_guard lock(mu);
    if (closed) return base::Fail("voice queue is closed", base::ErrorKind::kClosed);
    auto at = items.end();
    if (item.Priority) {
      // With P1, A, B waiting and a priority item P2 coming in, the scan stops at A, which gives
      // P1, P2, A, B.
      at = items.begin();
      while (at != items.end() && at->Priority) ++at;
    }
    items.insert(at, std::move(item));
  }
  // One wake-up is enough, as only the worker waits on cond.
  cond.notify_one();
  return {};
}

std::vector<Item> Queue::Remove(const std::function<bool(const Item&)>& match) {
  std::vector<Item> removed;
  std::lock_guard lock(mu);
  std::deque<Item> kept;
  for (Item& item : items) {
    if (match(item)) {
      removed.push_back(std::move(item));
    } else {
      kept.push_back(std::move(item));
    }
  }
  items = std::move(kept);
  return removed;
}

std::size_t Queue::Depth() const {
  std::lock_guard lock(mu);
  return items.size();
}

std::string Queue::Speaking() const {
  std::lock_guard lock(mu);
  return speaking;
}

std::string Queue::Engine() const {
  auto current = EngineRef();
  return current ? current->Name() : "none";
}

std::shared_ptr<voice::Engine> Queue::EngineRef() const {
  std::lock_guard lock(mu);
  return engine;
}

void Queue::SetCallbacks(AudioCallback on_audio, DoneCallback on_done) {
  std::lock_guard lock(mu);
  onAudio = std::move(on_audio);
  onDone = std::move(on_done);
}

void Queue::SetEngine(std::shared_ptr<voice::Engine> next) {
  std::lock_guard lock(mu);
  engine = std::move(next);
}

void Queue::Stop() {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
  }
  cond.notify_all();
  done.Wait();
}

std::vector<Item> Queue::StopWithin(base::Duration grace) {
  {
    std::lock_guard lock(mu);
    if (closed) return {};
    closed = true;
  }
  cond.notify_all();
  if (!done.WaitFor(grace)) {
    std::lock_guard lock(mu);
    if (current) current->Cancel();
  }
  // Waits with mu released: the worker must lock it to clear speaking and current before it can
  // end.
  done.Wait();
  std::lock_guard lock(mu);
  std::vector<Item> left(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  items.clear();
  return left;
}

void Queue::run() {
  for (;;) {
    Item item;
    std::shared_ptr<voice::Engine> speaker;
    AudioCallback on_audio;
    DoneCallback on_done;
    {
      std::unique_lock lock(mu);
      cond.wait(lock, [this] { return !items.empty() || closed; });
      // Tested before the items, so that what is still waiting stays in the queue for StopWithin
      // to return.
      if (closed) break;
      item = std::move(items.front());
      items.pop_front();
      speaking = item.Label;
      // The copied pointer keeps this engine alive through the item even if SetEngine replaces it
      // meanwhile.
      speaker = engine;
      on_audio = onAudio;
      on_done = onDone;
    }

    // Stays a success when there is no engine.
    base::Status outcome;
    if (speaker) {
      // A fresh context: Stop lets the current item finish; StopWithin
      // cancels it once its grace is over.
      const base::Context ctx = base::Context::Background().WithTimeout(timeout);
      {
        std::lock_guard lock(mu);
        current = ctx;
      }
      outcome = utter(ctx, *speaker, item, on_audio);
      ctx.Cancel();
      if (!outcome) logf("speech failed for %q via %s: %v", item.Label, speaker->Name(), outcome.error());
    }

    {
      // Cleared before the done callback, so Speaking is already empty inside it. The callback
      // then runs without the lock and may call Enqueue.
      std::lock_guard lock(mu);
      speaking.clear();
      current.reset();
    }
    if (on_done) on_done(item, outcome);
  }
  done.Close();
}

base::Status Queue::utter(const base::Context& ctx, voice::Engine& speaker, const Item& item,
                          const AudioCallback& on_audio) const {
  auto* synth = dynamic_cast<Synthesizer*>(&speaker);
  if (synth == nullptr) {
    if (on_audio) on_audio(item, Bytes(), "");
    return speaker.Speak(ctx, item.Text, item.Voice);
  }

  // Audio made ahead is used as it stands: no synthesis, no copy.
  const bool made_ahead = !item.Audio.empty();
  Clip made;
  if (!made_ahead) {
    auto synthesized = synth->Synthesize(ctx, item.Text, item.Voice);
    // Wrapped so that the done callback can tell this from a playback failure, which is returned
    // unwrapped.
    if (!synthesized) return base::Fail(SynthesisError{synthesized.error()});
    // No audio is a failure only for text with something in it; for "   " the empty clip goes on
    // like any other.
    if (synthesized->Audio.empty() && !base::TrimSpace(item.Text).empty()) {
      return base::Fail(SynthesisError{ErrNoAudio()});
    }
    made = std::move(*synthesized);
  }
  const Bytes& audio = made_ahead ? item.Audio : made.Audio;
  const std::string& type = made_ahead ? item.AudioType : made.Type;

  // Without a callback the audio is played here.
  if (on_audio && !on_audio(item, audio, type)) return {};
  return synth->PlayAudio(ctx, audio, type);
}

}  // namespace pellora::voice
