// voice::Queue: the one road by which the daemon says anything aloud. Callers
// put Items in; one worker thread takes them out one at a time and has the
// current engine turn each into sound: an engine that synthesises makes the
// bytes, which are offered to the apps through the audio callback and played
// here only when the callback asks; an engine that only speaks is told to
// speak. Thread-safe: every public operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/taskgroup.h"
#include "voice/engine.h"

namespace pellora::voice {

// One utterance, copied into and out of the queue.
struct Item {
  std::string ID;     // names the utterance to the callbacks; the queue never reads it
  std::string Text;   // what to say
  std::string Voice;  // handed to the engine with the text; may be empty
  std::string Label;  // what Speaking reports and the failure log line names
  bool Priority = false;  // goes ahead of every ordinary item still waiting
  Bytes Audio;            // audio made earlier for Text; when set, not synthesised again
  std::string AudioType;  // the MIME type of Audio
};

// Called on the worker once the audio of an item exists, before anything is
// played. True: play it on this machine too; false: it was taken elsewhere
// and the item is done. For an engine that only speaks it gets empty audio
// and an empty type, and its answer is ignored.
using AudioCallback = std::function<bool(const Item& item, const Bytes& audio, const std::string& type)>;
// Called on the worker once for every item it took out, with its outcome.
// A failure to make the audio holds a SynthesisError (AsSynthesisError).
using DoneCallback = std::function<void(const Item& item, const base::Status& outcome)>;

class Queue;

// A queue speaking through `engine` (may be null: items then finish at once,
// successfully), with a time limit per item, logging failures to `logf`
// (nothing is logged without one). Starts the worker; fails only when no
// thread can be started.
base::Result<std::unique_ptr<Queue>> NewQueue(std::shared_ptr<Engine> engine, base::Duration timeout,
                                              base::LogFunc logf = base::LogFunc(base::LogFunc::Sink()));

class Queue {
 public:
  // Stops the queue (see Stop) and waits for the worker to return.
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Places the item (a priority item after the waiting priority items and
  // before every ordinary one) and wakes the worker. Fails only on a stopped
  // queue, "voice queue is closed", dropping the item.
  base::Status Enqueue(Item item);
  // Takes every waiting item for which `match` holds out of the queue and
  // returns them in their order; they are never spoken and get no done
  // callback. The item being spoken is not waiting. `match` runs under the
  // queue's lock and must not call the queue.
  std::vector<Item> Remove(const std::function<bool(const Item&)>& match);

  // The number of waiting items, the one being spoken not counted.
  std::size_t Depth() const;
  // The label of the item being spoken, or empty.
  std::string Speaking() const;
  // The current engine's name, or "none".
  std::string Engine() const;
  // The current engine, or null; test it with voice::As<Capability>.
  std::shared_ptr<voice::Engine> EngineRef() const;

  // Both take effect from the next item the worker takes out; the item being
  // spoken keeps the engine and callbacks it started with.
  void SetCallbacks(AudioCallback on_audio, DoneCallback on_done);
  void SetEngine(std::shared_ptr<voice::Engine> engine);

  // Closes the queue and, on the first call, waits until the item being
  // spoken has finished (it keeps its time limit) and the worker has ended.
  // Items still waiting are never spoken. A callback must not call Stop.
  void Stop();
  // Stop with a bound for shut-down: waits at most `grace` for the item
  // being spoken, then cancels it (its done callback still runs, with the
  // cancellation) and waits for the worker. Returns the items that were
  // still waiting, in their order; they get no done callback. A later call
  // returns nothing.
  std::vector<Item> StopWithin(base::Duration grace);

 private:
  friend base::Result<std::unique_ptr<Queue>> NewQueue(std::shared_ptr<voice::Engine>, base::Duration,
                                                       base::LogFunc);
  Queue(std::shared_ptr<voice::Engine> engine, base::Duration timeout, base::LogFunc logf);

  void run();
  base::Status utter(const base::Context& ctx, voice::Engine& engine, const Item& item,
                     const AudioCallback& on_audio) const;

  mutable std::mutex mu;
  std::condition_variable cond;  // on mu: the worker waits here while idle
  std::deque<Item> items;        // waiting, in speaking order
  bool closed = false;
  std::string speaking;
  std::optional<base::Context> current;  // the item being spoken's context, while there is one
  std::shared_ptr<voice::Engine> engine;
  const base::LogFunc logf;
  const base::Duration timeout;
  AudioCallback onAudio;
  DoneCallback onDone;
  base::Signal done;  // raised by the worker as it ends
  // Last, so that it is destroyed first: its destructor waits for the
  // worker, which uses every member above.
  base::TaskGroup worker;
};

}  // namespace pellora::voice
