// The flow engine: narrated flows (a walkthrough of code, the rollup of
// waiting briefings) that the daemon plays through the apps one spoken line
// at a time, each with a scene. The engine keeps one part ahead of the
// listener, follows the apps' playback reports to the word, holds before
// parts that need the user, and announces every change as a `flow` event.
//
// Thread-safety: flowRegistry::mu, the flow lock (one for the daemon),
// guards the registry (`seq`, `cur`, `utter`), every field of every flow
// except `sendMu` and the fields fixed when it opens, and the changing
// fields of every flowUtter. Lock order: a flow's `sendMu`, then the flow
// lock, then the host's own lock, then the hub's lock; the speech queue's
// lock before the flow lock; Daemon::mu never together with the flow lock.
// Methods whose names end in "Locked" expect the flow lock held and never
// lock; every other method takes it itself and must be called without it.
// Flows, hosts and utterance records are shared, so a late timer or task
// holding one stays safe after the flow ended or was replaced.
//
// Other areas reach the engine through Daemon::flows (`d.flows->startFlow`);
// daemon.h forwards only the speech layer's and the app server's hooks.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/timer.h"
#include "daemon/routing/routing.h"
#include "json/fwd.h"
#include "protocol/flow.h"
#include "protocol/speech.h"

namespace pellora::net {
class ResponseWriter;
class ServerRequest;
}  // namespace pellora::net

namespace pellora::daemon {

class Daemon;
struct hubClient;
struct flow;
struct flowLine;

// A scene document ("pellora.scene/0") as a JSON object; null for none.
using sceneDoc = json::Value;

// The flow states.
inline constexpr const char* kFlowPlanning = "planning";
inline constexpr const char* kFlowPlaying = "playing";
inline constexpr const char* kFlowHeld = "held";
inline constexpr const char* kFlowPaused = "paused";
inline constexpr const char* kFlowDetour = "detour";
inline constexpr const char* kFlowDone = "done";
inline constexpr const char* kFlowStopped = "stopped";

// A line's watchdog waits this long past the end of its audio, and again
// while reports for the flow keep arriving.
inline constexpr base::Duration kFlowWatchdogGrace = std::chrono::seconds(6);

// One part of a flow's plan.
struct flowPart {
  std::string Kind;  // the part's role, chosen by the owner; logged when queued
  std::string Say;   // the text; may be empty until Make fills it
  sceneDoc Scene;    // shown while the part is said; null for none
  std::int64_t Stop = 0;  // the walkthrough stop; 0 for none
  std::string Group;      // the id of its protocol::FlowGroup; empty for none
  std::string Item;       // what the part is about; with Kind it recognises a made part
  // The owner's own speaker: queues the text and returns the utterance ids;
  // none uses the scene-line speaker (Daemon::speakSceneLineIn).
  std::function<std::vector<std::string>(const std::string& text, const sceneDoc& scene, const flowLine& line)>
      Speak;
  // Makes (text, scene) when the part is about to be queued; runs without
  // the flow lock and may take long.
  std::function<std::pair<std::string, sceneDoc>()> Make;
  bool HoldBefore = false;  // the flow holds before this part until carried on
};

// One detour question and its answer.
struct flowExchange {
  std::string Q;
  std::string A;
};

// The text that replaces the part at `resumeAt` when a flow carries on from
// the middle of a part: the bridge line and a space (when there is one),
// then the part's text from the start of the cut sentence.
struct flowResume {
  std::string Say;
  sceneDoc Scene;           // the part's scene adjusted to the cut
  std::int64_t Lead = 0;    // words of the bridge line
  std::int64_t From = 0;    // word of the part's Say where the rest starts
};

// A question put to the flow's owner during a detour.
struct flowQuestion {
  std::string Text;
  std::int64_t Stop = 0;
  std::int64_t Line = 0;
  std::string Symbol;
  protocol::FlowMark Bookmark;       // where the flow stopped
  std::vector<flowExchange> Before;  // this detour's exchanges so far, oldest first
};

// The owner's answer to a detour question.
struct flowAnswer {
  std::string Say;  // empty for nothing
  sceneDoc Scene;   // null for none
  std::int64_t Stop = 0;  // the walkthrough stop it shows; 0 for none
};

// The interface every flow owner implements.
class flowHost {
 public:
  virtual ~flowHost() = default;
  // A detour question; a failed answer may still carry a text to say.
  virtual std::pair<flowAnswer, base::Status> answer(const base::Context& ctx, const flowQuestion& question,
                                                     const std::vector<flowPart>& parts) = 0;
  // The spoken line that leads back into `part` at word `from`.
  virtual std::string bridge(const base::Context& ctx, const flowPart& part, std::int64_t from,
                             const std::vector<flowExchange>& detour) = 0;
  // The plugin name under which the flow's scene lines are shown.
  virtual std::string plugin() = 0;
};

// Optional capabilities of a host, each asked at the moment of use
// (As<flowGate>(host)). Those the flow event reads (flowMore, flowLater,
// flowDrafts, flowSymbols) run under the flow lock: they may take the
// host's own lock but never the flow lock, and never call the engine.

// Asked by the pump before part `next` (> 0), under the flow lock; true
// holds the flow there until the host runs the pump again.
class flowGate {
 public:
  virtual ~flowGate() = default;
  virtual bool holdBefore(std::int64_t next, const std::vector<flowPart>& parts, std::int64_t gen) = 0;
};

// An app reported the last line of part `index` finished; outside the lock.
class flowHeard {
 public:
  virtual ~flowHeard() = default;
  virtual void partHeard(const std::shared_ptr<hubClient>& client, const flowPart& part, std::int64_t index) = 0;
};

// The flow ended "done" or "stopped"; in a background task of its own.
class flowEnding {
 public:
  virtual ~flowEnding() = default;
  virtual void flowEnded(const std::string& state) = 0;
};

// Whether more can be offered at part `current` (the event's `can_more`).
class flowMore {
 public:
  virtual ~flowMore() = default;
  virtual bool canMore(const std::vector<flowPart>& parts, std::int64_t current) = 0;
};

// The ids left for later (the event's `later`).
class flowLater {
 public:
  virtual ~flowLater() = default;
  virtual std::vector<std::string> laterIDs() = 0;
};

// The owner's drafts and the draft actions the apps may offer now.
class flowDrafts {
 public:
  virtual ~flowDrafts() = default;
  virtual std::pair<std::vector<protocol::FlowDraft>, std::vector<std::string>> draftsInfo() = 0;
};

// The symbols of a walkthrough stop (the event's `symbols`).
class flowSymbols {
 public:
  virtual ~flowSymbols() = default;
  virtual std::vector<std::string> symbols(std::int64_t stop) = 0;
};

// The open flow described to the routing model.
class flowDescribe {
 public:
  virtual ~flowDescribe() = default;
  virtual std::string describe() = 0;
};

// The capability `Capability` of `host`, or nullptr when it lacks it.
template <class Capability>
Capability* As(flowHost& host) {
  return dynamic_cast<Capability*>(&host);
}

// One spoken line registered for a flow. `f`, `uid`, `part`, `utter`,
// `gen`, `firstWord`, `lead` and `from` are fixed at registration; the rest
// change under the flow lock.
struct flowUtter {
  std::shared_ptr<flow> f;
  std::string uid;               // the speech-queue id; the apps see "a" + uid
  std::int64_t part = 0;         // -1 for extra lines said inside the flow
  std::int64_t utter = 0;        // index within its part's line (0, or 1 for the rest)
  std::int64_t gen = 0;          // the flow's generation when queued
  std::int64_t firstWord = 0;    // index of its first word within the line as said
  std::int64_t lead = 0;
  std::int64_t from = 0;
  std::vector<protocol::WordTiming> words;  // filled when its audio is ready
  base::Time sent;               // when its audio was ready
  bool reported = false;         // an app reported playback of it
  bool finished = false;         // heard, or counted heard, to its end
  bool cancelled = false;        // a replan disowned it
};

// The handle given to the speaker of one part.
struct flowLine {
  Daemon* d = nullptr;
  std::shared_ptr<flow> f;
  std::int64_t part = 0;  // -1 for extra lines
  std::int64_t gen = 0;   // the flow's generation when the part was queued
  std::int64_t lead = 0;  // words said before the part's own text (a resume's bridge)
  std::int64_t from = 0;  // word of the part's Say said first after the lead
  bool last = false;      // the part was the last one when queued

  // The tag of one utterance of this line: `utter` its index in the line,
  // `firstWord` the index of its first word among the line's words as said.
  // Its registerLine records the utterance in the registry.
  flowTag tag(std::int64_t utter, std::int64_t firstWord) const;
};

// One narrated flow. `id`, `kind`, `title`, `host` and `started` are set
// when it opens and never change; `sendMu` serialises its pump runs; every
// other field is guarded by the flow lock.
struct flow {
  std::string id;     // "%s-%d" of kind and the registry's count
  std::string kind;   // "walk" or "rollup"
  std::string title;
  std::shared_ptr<flowHost> host;  // a host refers back to its flow weakly
  std::mutex sendMu;
  std::vector<flowPart> parts;
  std::vector<protocol::FlowGroup> groups;
  bool planned = false;
  std::string state = kFlowPlanning;
  std::int64_t gen = 0;
  std::int64_t next = 0;
  std::int64_t frontier = -1;
  std::optional<flowResume> resume;
  std::int64_t resumeAt = 0;
  protocol::FlowMark at;
  std::weak_ptr<flowUtter> atUtter;  // weak: a line holds its flow
  base::SteadyTime atSince;          // when atUtter began to be heard
  bool speaking = false;
  std::string heardBy = "sent";  // "client" once an app reported playback
  std::optional<protocol::FlowMark> bookmark;
  std::vector<flowExchange> detour;
  double rate = 1.0;
  base::Time started;
  std::int64_t asking = 0;
  std::int64_t showing = 0;
  base::SteadyTime reportedAt;  // the last playback report of one of its lines; none yet: the epoch
  std::int64_t passHold = 0;  // 1 + the part whose hold-before was passed; 0 for none
  std::int64_t lastPart = 0;  // the last only-if-changed announcement's part
  std::string lastState;      // and its state

  bool ended() const { return state == kFlowDone || state == kFlowStopped; }
};

using flowRef = std::shared_ptr<flow>;

// The daemon's flows (Daemon::flows): the engine's state and operations.
class flowRegistry {
 public:
  explicit flowRegistry(Daemon& d) : d(d) {}
  flowRegistry(const flowRegistry&) = delete;
  flowRegistry& operator=(const flowRegistry&) = delete;

  Daemon& d;
  std::mutex mu;  // the flow lock
  std::int64_t seq = 0;  // flows opened since start; the newest one's number
  flowRef cur;           // the current flow; kept after it ends, until the next opens
  // Every line registered for the current and the previous flow.
  std::map<std::string, std::shared_ptr<flowUtter>> utter;
  // The watchdog's grace; tests shorten it.
  base::Duration grace = kFlowWatchdogGrace;

  // --- lifecycle (flows/flow.cpp)

  // Opens a new current flow, stopping the one before.
  flowRef startFlow(const std::string& kind, const std::string& title, std::shared_ptr<flowHost> host);
  // The current flow while it has not ended; null otherwise.
  flowRef currentFlow();
  // Appends a part (a "planning" flow starts "playing") and pumps.
  void addFlowPart(const flowRef& f, flowPart p);
  // Replaces the groups and announces the flow.
  void setFlowGroups(const flowRef& f, std::vector<protocol::FlowGroup> groups);
  // The owner has added every part.
  void flowPlanned(const flowRef& f);
  // Ends the flow "done" or "stopped"; nothing for a flow already ended.
  void endFlow(const flowRef& f, const std::string& state, const std::string& why);
  // Takes the flow's disowned lines (another generation, or cancelled) back
  // out of the speech queue.
  void dropQueuedFlow(const flowRef& f);

  // --- the pump and flow speech (flows/pump.cpp)

  // Queues whatever parts of `f` are due, one part ahead of the listener.
  void pumpFlow(const flowRef& f);
  // Whether audio for this utterance id is no longer wanted.
  bool flowStale(const std::string& uid);
  // A flow line's audio is ready; true means "do not send it".
  bool flowAudio(const std::string& uid, const std::vector<protocol::WordTiming>& words, base::Duration length);
  // The speech layer finished speaking this utterance.
  void flowFinished(const std::string& uid);
  // The watchdog of one line fired.
  void flowUnreported(const std::shared_ptr<flowUtter>& u);
  // Runs the pump of `f` once after `delay`, for a host whose own hold
  // lapses then; like the watchdogs, not once the timers are stopped.
  void pumpFlowAfter(const flowRef& f, base::Duration delay);

  // --- playback reports, place and holds (flows/playback.cpp)

  void handlePlayback(const std::shared_ptr<hubClient>& client, const protocol::Playback& p);
  // The place of word `word` of part `part`.
  protocol::FlowMark markLocked(const flow& f, std::int64_t part, std::int64_t word);
  // Line `u` begins (or goes on) to be heard at reported word `word`.
  void flowHeardLocked(flow& f, const std::shared_ptr<flowUtter>& u, std::int64_t word);
  // After line `u` finished: whether the flow now holds before the next
  // part, and the hold made.
  bool holdAfterLocked(flow& f, const flowUtter& u);
  // The listener's place at this moment.
  protocol::FlowMark placeNowLocked(const flow& f);

  // --- the flow event and state (flows/event.cpp)

  protocol::FlowEvent flowEventLocked(const flow& f);
  // Sends the flow's event to every app; the flow need not be current.
  void broadcastFlow(const flowRef& f);
  // The same, only when the place's part or the state changed since the
  // last call for this flow.
  void broadcastFlowIfChanged(const flowRef& f);
  // The state object of GET /flow/state.
  json::Value flowState();
  void handleFlowState(net::ResponseWriter& w, net::ServerRequest& r);

  // --- controls, holds, resumes and detours (flows/controls_stub.cpp)

  // Applies one control to the current flow; the text said in reply.
  std::string flowControl(const protocol::FlowControl& c, const std::string& origin);
  // "next", "back", "skip" and "jump".
  std::string jumpFlow(const flowRef& f, const protocol::FlowControl& c);
  // Keeps the parts before `from` and replaces the rest by `parts`.
  void replanFlow(const flowRef& f, std::int64_t from, std::vector<flowPart> parts, const std::string& why);
  void handleFlowControl(net::ResponseWriter& w, net::ServerRequest& r);
  // Holds `f` at the word `c` names (or the listener's place), "paused" or "held".
  void stopFlowAt(const flowRef& f, const protocol::FlowControl& c, const std::string& state);
  // Carries a paused, held or detoured flow on; returns the empty string.
  std::string resumeFlow(const flowRef& f, bool local);
  // A detour question; the answer's text.
  std::string askFlow(const flowRef& f, flowQuestion q, const protocol::FlowControl& c);
  // Says one extra line inside `f` in generation `gen`.
  void sayFlowLine(const flowRef& f, std::int64_t gen, const std::string& text, const sceneDoc& scene);

  // Stops the line watchdogs and pump timers and waits, up to `bound`, for
  // those running; none is armed afterwards. The daemon calls it before it
  // goes.
  void stopTimers(base::Duration bound);

 private:
  friend struct flowLine;
  // Records an utterance of `line` under `uid` (a line's registerLine).
  void registerUtter(const flowLine& line, const std::string& uid, std::int64_t utterIndex, std::int64_t firstWord);
  // The line is disowned: its flow is not current, of another generation,
  // stopped, or the line is cancelled.
  bool staleLocked(const flowUtter& u);
  // No other line of the same flow, generation and part has a higher `utter`.
  bool lastOfPartLocked(const flowUtter& u);
  // Arms the watchdog of `u` to fire after `delay`.
  void armWatchdog(const std::shared_ptr<flowUtter>& u, base::Duration delay);
  // Runs `fn` after `delay` on a timer that stopTimers stops and waits for.
  void armTimer(base::Duration delay, std::function<void()> fn);

  // The watchdogs: a leaf lock of their own, never held while one runs.
  std::mutex timerMu;
  std::condition_variable timersEnded;
  std::map<std::uint64_t, base::Timer> timers;  // pending, by arming number
  std::uint64_t armed = 0;
  int running = 0;
  bool timersStopped = false;
};

// The word of the part's text that reported word `word` (negative: 0) of
// line `u` stands for: inside a resume's bridge line, the word where the
// part's text resumes. Saturates instead of overflowing.
std::int64_t partWord(const flowUtter& u, std::int64_t word);

// An engine count or index as the wire records' int, saturated.
inline int wireInt(std::int64_t v) {
  return static_cast<int>(
      std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The sentence (0-based) of word `word` of `text`: how many of the words
// before it end with ".", "?" or "!".
std::int64_t sentenceAt(std::string_view text, std::int64_t word);
}  // namespace pellora::daemon
