// daemon::Daemon: the service object of `pellora daemon`, and the map of
// the daemon's areas. One instance per process, built once by New from the
// resolved settings, then started by Run. The daemon's features are methods
// of this class, grouped below by area; each group's comment names the
// folder (and file) that defines them. State that a feature owns (its
// tables, its lock, its timers) lives in a class in its area's folder, and
// the daemon holds one pointer to it; the core's own fields are at the end.
//
// Areas, one folder each under src/daemon/:
//   core/              construction, run, local API routes, app listener and
//                      WebSocket, hub, message dispatch, views, announcements,
//                      feed subscriptions, shared tables
//   turn/              Stop hook, transcript entries, answer capture,
//                      briefings worker, speaking a briefing, live and kept
//                      briefings, backlog playback
//   speech/            engine choice, voices, speech health, audio delivery
//   agentlink/         reply router, relayed prompts, waiting, questions,
//                      tool hooks and interrupts, session hooks
//   replies/           replies from the app, their confirmations, uploads,
//                      the agents' drivers
//   attendance/        attendance, mutes, conversation mode
//   phone/             pairing gate, Live Activity card
//   panes/             terminal panes and their titles
//   routing/           routing plans and read-back replies
//   codexdriver/       the Codex driver's part in the daemon
//   antigravitydriver/ the Antigravity driver's part in the daemon
//   scenes/            scenes held for their lines, apps' scene capabilities
//   flows/             narrated flows and the rollup
//   call/              voice-call broker and its learn list
//   walk/              walkthrough tools of the voice call, read-backs held
//                      in a flow
//   satellite/         satellite hosts
//   sessions/          subagents of live sessions, continued sessions
//   scorecard/         what the daemon records in the scorecard, its watcher
//
// Thread-safety: after New returns, every method may be called from any
// thread. `mu` guards the core's fields that several tasks change (listed
// at `mu`); each feature class guards itself with a lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/timer.h"
#include "protocol/actions.h"
#include "protocol/backlog.h"
#include "protocol/feed.h"
#include "protocol/hello.h"
#include "protocol/hook.h"
#include "protocol/link.h"
#include "protocol/pairing.h"
#include "protocol/permission.h"
#include "protocol/presence.h"
#include "protocol/session.h"
#include "protocol/speech.h"
#include "registry/registry.h"

namespace pellora {
namespace base {
class TaskGroup;
}
namespace config {
class Resolved;
struct AnswerStyle;
}
namespace harness {
class Driver;
class Harness;
struct SlashCommandResult;
class Kind;
class Launcher;
class Set;
class SubagentWatch;
}  // namespace harness
namespace net {
class Listener;
class ResponseWriter;
class Router;
struct RouteOptions;
class ServerRequest;
class WebSocket;
}  // namespace net
namespace backlog {
class Store;
class AudioStore;
}  // namespace backlog
namespace voice {
class Queue;
class Engine;
class Compressor;
class Timer;
class Player;
class Synthesizer;
struct Item;
}  // namespace voice
namespace tailer {
class Tailer;
}
namespace protocol {
struct ConversationModeSet;
struct FlowControl;
struct QuestionAnswer;
struct QuestionStatus;
struct Style;
struct StyleSet;
struct StyleProject;
}  // namespace protocol
namespace pairing {
class Store;
struct Device;
}  // namespace pairing
namespace brief {
class Digester;
class Shortener;
class Sorter;
struct DigestItem;
struct RouteCandidate;
class Router;
struct RouteOptions;
class Explainer;
struct Plan;
struct Intent;
struct Turn;
struct FeedLine;
}  // namespace brief
namespace push {
struct Alert;
class Pusher;
class CardPusher;
}  // namespace push
namespace mux {
class Multiplexer;
class Typist;
struct Tab;
}  // namespace mux
namespace convo {
class Digest;
class FeedTracker;
struct Entry;
}  // namespace convo
namespace scorecard {
class Store;
}
namespace appserver {
class Client;
struct Event;
struct Service;
struct Thread;
struct ServerRequest;
}  // namespace appserver
namespace lsapi {
class Service;
struct Event;
struct Process;
struct WaitingStep;
struct InteractionAnswer;
struct Client;
struct SlashCommand;
}  // namespace lsapi
}  // namespace pellora

namespace pellora::daemon {

// Feature classes, each declared in its area's header.
class hub;                      // core/hub.h
struct hubClient;               // core/hub.h
struct attendanceSummary;       // core/hub.h
class briefings;                // turn/briefings.h
struct briefing;                // turn/briefings.h
class transcripts;              // turn/transcripts.h
struct liveBriefings;           // turn/live.h
struct liveBriefing;            // turn/live.h
struct seenVerdict;             // attendance/attendance.h
struct turnLooks;               // attendance/attendance.h
struct muteRecord;              // attendance/attendance.h
struct muteState;               // attendance/attendance.h
struct attentionState;          // attendance/attention.h
struct attentionEvent;          // attendance/attention.h
struct attentionMoment;         // attendance/attention.h
struct attentionGathered;       // attendance/attention.h
struct liveCallState;           // attendance/attention.h
struct liveRelay;               // attendance/attention.h
struct catchupGroup;            // call/call.h
struct catchupConfig;           // call/call.h
struct catchupHeadline;         // call/call.h
struct callCatchup;             // call/call.h
struct liveCodeState;           // call/code.h
struct walkState;               // walk/walk.h
struct walkRun;                 // walk/walk.h
struct openaiAttentionOpen;     // call/call.h
struct openaiRealtimeConfig;    // call/call.h
struct openaiRealtimeState;     // call/realtime.h
struct openaiSessionResponse;   // call/realtime.h
struct learnState;              // call/learn.h
class summaryStore;             // turn/summaries.h
class speechHealth;             // speech/speech.h
class speechVoices;             // speech/speech.h
class shapeKeeper;              // speech/shapes.h
class pelloraFeed;              // speech/pellorafeed.h
class readings;                 // speech/readaloud.h
struct readingPart;             // speech/readaloud.h
class replyRouter;              // agentlink/agentlink.h
class relayedPrompts;           // agentlink/agentlink.h
class confirmations;            // replies/confirm.h
class questionWaiters;          // agentlink/agentlink.h
struct interrupts;              // agentlink/agentlink.h
class drivers;                  // replies/drivers.h
struct replyHandOver;           // replies/replies.h
struct replyOutcome;            // replies/replies.h
class claimLimiter;             // phone/pairing.h
class codexTurnTexts;           // codexdriver/codex.h
class satellites;               // satellite/satellites.h
class hostLink;                 // satellite/satellites.h
class codexThreads;             // codexdriver/codex.h
class codexAsks;                // codexdriver/codex.h
struct codexReplyBook;          // codexdriver/codex.h
struct codexReply;              // codexdriver/codex.h
struct pairOffer;               // phone/pairing.h
struct backlogState;            // turn/backlog.h
struct backlogInFlight;         // turn/backlog.h
struct digestJob;               // turn/backlog.h
struct pushDevices;             // phone/push.h
class cardKeeper;               // phone/card.h
struct cardReport;              // phone/card.h
struct knownProject;            // panes/projects.h
class tabCache;                 // panes/projects.h
struct paneTitles;              // panes/titles.h
class panelFeed;                // panes/panelfeed.h
struct screenRead;              // panes/screen.h
struct claudeScreen;            // panes/screen.h
struct slashTarget;             // panes/slashcommand.h
struct panelRequest;            // panes/slashcommand.h
struct peerDialog;              // panes/peermessage.h
class slashHold;                // panes/slashcommand.h
struct codexTyped;              // codexdriver/slash.h
struct pendingStart;            // panes/newsession.h
class subagentWatch;            // sessions/subagents.h
struct utteranceResult;         // routing/routing.h
struct utteranceExtras;         // routing/routing.h
struct pendingPlan;             // routing/routing.h
struct sceneCue;                // routing/routing.h
struct flowTag;                 // routing/routing.h
struct lineScene;               // scenes/scenes.h
class flowRegistry;             // flows/flow.h
struct flow;                    // flows/flow.h
struct flowLine;                // flows/flow.h
struct flow;                    // flows/flow.h
struct flowPart;                // flows/flow.h
class rollupHost;               // flows/rollup.h
struct rollupAnswer;            // flows/rollup.h
struct answerWay;               // flows/rollup.h
struct rollupState;             // flows/rollup.h
struct liveWalkState;           // walk/livewalk.h
struct flowSay;                 // flows/rollup.h
struct aheadLine;               // flows/rollup.h
class sceneHost;                // scenes/scenes.h
struct agyTurns;                // antigravitydriver/antigravity.h
struct agyToolCall;             // antigravitydriver/antigravity.h
struct agyReply;                // antigravitydriver/antigravity.h
struct agyReplyBook;            // antigravitydriver/antigravity.h
struct agyTyped;                // antigravitydriver/antigravity.h
struct agyScreen;               // antigravitydriver/screenmodel.h
template <class Screen>
struct paneRead;                // panes/paneread.h
struct scoreState;              // scorecard/scorecard.h
struct catchupState;            // catchup/catchup.h

using clientRef = std::shared_ptr<hubClient>;

// The socket path at which another daemon already answers.
base::Error AlreadyRunningError(const std::string& path);

// The largest number n of the backlog ids "u<n>"; 0 when there is none.
std::uint64_t highestUtteranceID(const std::vector<protocol::BacklogItem>& items);

// Whether a session is shown to the apps at all (continued sessions and
// empty nested ones are not).
bool shown(const registry::Session& s);

// A session's name key: its project, or the first 8 bytes of its id when
// the project is empty or "unknown". Sessions are named and grouped by it.
std::string nameKey(const std::string& project, const std::string& session_id);
// The name of one session: the user's name, else the base with the
// session's ordinal when `count` sessions share the base, else the base.
std::string displayName(const std::string& base, int count, const registry::Session& s);
// Ordinals for a name group: a session keeps its stored number while no
// earlier-seen one holds it; the rest take the smallest numbers free.
std::map<std::string, std::int64_t> assignOrdinals(const std::vector<registry::Session>& group);

// Process probes of the standard harness set.
bool isAgentProcess(std::int64_t pid);
bool insideAnotherAgent(std::int64_t pid);

// The satellite host a local-API request was forwarded from; empty for a
// request made on this machine.
std::string requestHost(const net::ServerRequest& r);

// Sets Content-Type "application/json" and writes the encoded value and a
// line feed; the status is whatever the handler set, 200 when none. An
// encoding error writes nothing (callers pass json::Encode(record)).
void writeJSON(net::ResponseWriter& w, const base::Result<std::string>& encoded);

class Daemon {
 public:
  // Builds every component in order; starts only the speech queue's worker.
  static base::Result<std::unique_ptr<Daemon>> New(const config::Resolved& cfg, base::Logger& logger,
                                                   std::string version);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Takes the unix socket, starts the long-lived tasks, serves the local
  // API until ctx ends or the server fails, then shuts down in order.
  // Fails only when the socket cannot be taken.
  base::Status Run(const base::Context& ctx);

  // ===== core/: the service core

  // --- construction and utterance ids: core/daemon.cpp
  std::string nextUtteranceID();

  // --- run, socket, persistence: core/run.cpp
  // The context of the current run (Background before Run): background
  // work derives from it so that shut-down ends it.
  base::Context runningContext();
  base::Result<net::Listener> listen();
  void linkLegacySocket();
  void persistLoop(const base::Context& stop);
  void pruneRegistry();

  // --- local API route table, health and status: core/routes.cpp
  std::shared_ptr<net::Router> routes();
  void handleHealth(net::ResponseWriter& w, net::ServerRequest& r);
  void handleStatus(net::ResponseWriter& w, net::ServerRequest& r);

  // --- app listener and its routes: core/clients.cpp
  void serveClients(const base::Context& ctx);
  void serveClientsOn(const base::Context& ctx, const std::string& addr, std::shared_ptr<const net::Router> routes);
  void handleSiriSessions(net::ResponseWriter& w, net::ServerRequest& r);

  // --- app WebSocket connection: core/ws.cpp
  void handleWS(net::ResponseWriter& w, net::ServerRequest& r);
  void handleClientMessage(const clientRef& client, std::string_view bytes);
  // Takes a finished connection out of the hub and tells the features that
  // follow connected apps.
  void cleanUp(const clientRef& client, const std::shared_ptr<net::WebSocket>& conn, const base::Context& connCtx);

  // --- app message dispatch: core/dispatch.cpp
  void sendTo(const clientRef& client, const json::Value& value);
  // Runs `fn`, the work one of `client`'s messages asked for, on a
  // `background` task. At most kAppTasks of one app's run at once: past
  // that its reader waits for one to end, so a flood of messages slows
  // that app alone and piles up no threads. Called by the app's reader.
  base::Status goForApp(const clientRef& client, std::function<void()> fn);
  void refuseUnpaired(const clientRef& client, const std::string& type, const json::Value& message);
  void handlePresence(const clientRef& client, const protocol::Presence& presence);

  // --- live feed subscriptions: core/feeds.cpp
  void handleFeedSubscribe(const clientRef& client, const protocol::FeedSubscribe& request);
  void handleFeedUnsubscribe(const clientRef& client, const protocol::FeedUnsubscribe& request);

  // --- hello and session views: core/views.cpp
  protocol::Hello helloFor();
  std::vector<protocol::SessionView> sessionViews();
  std::vector<registry::Session> liveSessions();
  bool listed(const registry::Session& s);
  protocol::SessionView viewWithReply(const registry::Session& s);
  static protocol::SessionView viewOf(const registry::Session& s);

  // --- session announcements: core/announce.cpp
  void announceSession(const registry::Session& s);
  bool announceDepartures();
  void announceStateChanges();
  void watchLiveSessions(const base::Context& ctx);

  // --- harness of a session or an agent process: core/harnessof.cpp
  harness::Harness& harnessOf(const registry::Session& s) const;
  std::string kindOf(const registry::Session& s) const;

  // --- the slash commands a session offers: core/sessioncommands.cpp
  protocol::Commands sessionCommands(const std::string& session_id);
  // The Antigravity driver completes both: antigravitydriver/slash.cpp.

  // ===== sessions/: subagents and continued sessions

  // --- the subagent watcher: sessions/subagents.cpp
  void watchSubagents(const base::Context& ctx);
  bool refreshSubagents(base::Time now);
  void endSubagentWaits();

  // --- continued sessions: sessions/continued.cpp
  void sessionContinuedAt(const std::string& session_id, const std::string& successor, base::Time at);
  void scanContinued();

  // ===== turn/: from a finished turn to a briefing, spoken or kept

  // --- transcript entries and restarts: turn/entries.cpp
  void onEntries(const std::string& path, const std::vector<convo::Entry>& records);
  void onRestart(const std::string& path);
  void noteQueueOperation(const std::vector<convo::Entry>& records);
  std::string hostOfPath(const std::string& path);

  // --- turn end from the Stop hook: turn/stop.cpp
  void handleStop(net::ResponseWriter& w, net::ServerRequest& r);
  bool turnEndHeldByHook(const protocol::StopRequest& req);
  bool isAntigravityStop(const protocol::StopRequest& req);
  void turnEnded(const protocol::StopRequest& req, base::Duration wait, const std::string& label);
  bool answerPredatesStart(const protocol::StopRequest& req);

  // --- answer capture: turn/capture.cpp
  bool captureAnswer(base::SteadyTime start, const protocol::StopRequest& req);
  std::uint64_t spokenSeq(const std::string& path);
  void rememberSpokenSeq(const std::string& path, std::uint64_t seq);
  bool alreadyBriefed(const protocol::StopRequest& req);
  std::shared_ptr<convo::Digest> digestOf(const std::string& path);
  void sendTurnEnd(const std::string& session_id, const std::string& turn_id);

  // --- the briefings worker's turns left unbriefed at shut-down: turn/briefings.cpp
  void keepUnbriefed(const briefing& job);

  // --- turn summaries: turn/summaries.cpp
  void recordSummary(const protocol::Answer* answer, const std::string& text);

  // --- speaking a briefing; the say and notification routes: turn/speak.cpp
  void speak(const registry::Session& s, const protocol::Answer& answer, const std::string& label,
             const std::string& text);
  void speakNow(const registry::Session& s, const protocol::Answer& answer, const std::string& label,
                const std::string& text);
  void speakUnmuted(const registry::Session& s, const protocol::Answer& answer, const std::string& label,
                    const std::string& text);
  void handleSay(net::ResponseWriter& w, net::ServerRequest& r);
  void handleNotification(net::ResponseWriter& w, net::ServerRequest& r);
  struct coveredSession {
    std::string SessionID, TurnID, Name, Project, Cwd, Text;
    bool NeedsInput = false;
  };
  // What was spoken last, for what the user says next ("answer that one").
  struct spokenContext {
    std::string Kind;  // "briefing" or "digest"
    base::Time At;     // zero when rebuilt from the backlog at start
    std::vector<coveredSession> Covered;
  };
  void rememberSpoken(const std::string& kind, std::vector<coveredSession> covered);
  // A copy of the last spoken context; nullopt when there is none.
  std::optional<spokenContext> spokenAbout();
  static std::vector<coveredSession> coveredFrom(const std::vector<protocol::BacklogItem>& items);
  // At start: the context from the stored backlog, unless one was set.
  void rebuildSpokenContext();
  // A session offered to utterance routing.
  struct candidate : coveredSession {
    bool InContext = false;
    base::Time LastSeen;  // zero when the registry has no recent sighting
    bool Live = false;
  };
  // The sessions the last spoken line covered, then up to 20 others with an
  // agent process on record, seen in the last day or alive, live ones
  // first, newest first.
  std::vector<candidate> candidates();

  // --- live briefings and the choice between live and kept: turn/live.cpp
  std::pair<bool, std::string> retainDecision();
  std::pair<bool, std::string> retainDecisionFor(const attendanceSummary& report);
  void trackLive(const std::string& id, const registry::Session& s, const protocol::Answer& answer,
                 const std::string& text);
  void trimLive();
  bool isLiveBriefing(const std::string& id);
  // Retains the tracked briefing `id` (with `audio` when given).
  void retainLive(const std::string& id, const std::string& reason, const std::vector<std::uint8_t>& audio,
                  const std::string& format);
  void retainLive(const std::shared_ptr<liveBriefing>& entry, const std::string& reason);
  void keepRetained(const std::shared_ptr<liveBriefing>& entry, const std::string& reason);
  // Shut-down: stops the not-heard timers (waiting up to `bound` for
  // running ones) and keeps every live briefing not yet retained.
  void keepLiveAtStop(base::Duration bound);
  // No not-heard timer runs from now on (a running one is waited for up to
  // `bound`); the entries not yet retained.
  std::vector<std::shared_ptr<liveBriefing>> stopLiveTimers(base::Duration bound);
  bool liveAudioReady(const std::string& id, const attendanceSummary& report, const std::vector<std::uint8_t>& audio,
                      const std::string& format);
  void liveSent(const std::string& id, const std::string& audioID, const std::string& format,
                const attendanceSummary& report, const std::vector<std::uint8_t>& audio, base::Duration length);
  void liveExpired(const std::string& id);
  void settleLive(const std::string& reason);
  bool speechNotMade(const std::string& id, const std::string& reason);
  // The live briefing that went out as `audioID` forgets its audio; its id.
  std::string unplayableLive(const std::string& audioID);
  void handleHeard(const clientRef& client, const protocol::Heard& heard);

  // --- keeping a briefing in the backlog: turn/keep.cpp
  protocol::BacklogItem backlogItem(const std::string& id, const protocol::Answer& answer, const std::string& text,
                                    const registry::Session& s);
  void retainBacklogFor(const registry::Session& s, const protocol::Answer& answer, const std::string& text,
                        const std::string& via);
  void keepBriefing(protocol::BacklogItem item, const std::vector<std::uint8_t>& audio, const std::string& format);
  // The push alert of a kept briefing.
  push::Alert alertFor(const protocol::BacklogItem& item);
  // Returns at once; a task fits the body for Siri (15 s at most) and sends
  // it to every device (sendPushAlert).
  void pushBriefing(const push::Alert& alert);
  bool joinRollup(const protocol::BacklogItem& item, const push::Alert& alert);
  void buildBriefingScene(const protocol::BacklogItem& item);
  // The ranked backlog to every app; backlogChanged adds the card and the
  // digest made ahead 1 s later.
  void broadcastBacklog();
  void backlogChanged();

  // --- briefing traits and model sorting: turn/traits.cpp
  protocol::BacklogItem traitsNow(protocol::BacklogItem item);
  void queueSort(const protocol::BacklogItem& item);
  void startSorting(const base::Context& ctx);
  void sortOne(const base::Context& ctx, const protocol::BacklogItem& item);

  // --- speech and the digest made ahead: turn/ahead.cpp
  static std::vector<brief::DigestItem> digestItemsFor(const std::vector<protocol::BacklogItem>& items);
  void makeSpeechAhead(const protocol::BacklogItem& item);
  void startPresynth(const base::Context& ctx);
  void presynthOne(const base::Context& ctx, const protocol::BacklogItem& item);
  std::pair<std::vector<std::uint8_t>, std::string> preparedAudio(const std::string& id);
  void forgetAudioFor();
  void scheduleDigest(base::Duration delay);
  void prepareDigestAhead();
  void prepareRollupAhead();
  std::pair<std::shared_ptr<digestJob>, bool> digestJobFor(const std::vector<protocol::BacklogItem>& items,
                                                           const std::string& key, const std::string& reason,
                                                           bool wait);
  void digestJobDone(const std::shared_ptr<digestJob>& job);
  void runDigestJob(const std::shared_ptr<digestJob>& job, const std::shared_ptr<brief::Digester>& with,
                    const std::string& knownText);

  // --- backlog playback: turn/backlogplay.cpp
  void handleBacklogPlay(const clientRef& client, const protocol::BacklogPlay& play);
  void handleBacklogSkip(const clientRef& client);
  void handleBacklogStop(const clientRef& client);
  void sendNothingToPlay(const clientRef& client, const std::string& reason);
  void stopBacklogPlayback();
  // Shut-down: no backlog timer fires from now on.
  void stopBacklogTimers();
  void playBacklogInTurn();
  void popAndSpeakNextBacklogItem();
  void speakBacklogItem(const protocol::BacklogItem& item);
  void scheduleNextBacklog(const std::vector<std::uint8_t>& audio, const std::string& format);
  void playNextBacklogItem();
  void playDigest(const std::vector<protocol::BacklogItem>& waiting, std::uint64_t gen);
  void speakDigest(const std::string& text, const std::vector<protocol::BacklogItem>& items,
                   const std::vector<std::string>& ids, const std::vector<std::uint8_t>& audio,
                   const std::string& audioType);
  void recordPellora(const std::string& kind, const std::string& text);

  // --- backlog audio in flight: turn/inflight.cpp
  void digestGoingOut(const std::string& id, const std::string& audioID);
  void backlogAudioSent(const std::string& id, base::Duration wait, int receivers);
  void digestNotHeardYet(const std::shared_ptr<backlogInFlight>& flight, base::Duration waited);
  // Whether the heard report was about the digest out (and dealt with).
  bool digestHeard(const clientRef& client, const std::string& audioID);
  void markDigestCovered(const std::shared_ptr<backlogInFlight>& flight, bool heard, const std::string& why);
  void backlogNotHeard(const std::string& id, const std::string& reason);
  // Puts back every line still in flight (the last app left).
  void restoreBacklogInFlight(std::string_view reason);
  void restoreInFlight(const std::string& queueID, const std::string& why);

  // --- clearing waiting briefings: turn/clear.cpp
  // (cleared, sessions that still need the user); every briefing for no ids.
  std::pair<int, int> clearBriefings(std::vector<std::string> ids, const std::string& via);
  // The spoken clear: what the persona said, and whether it was handled.
  std::pair<std::string, bool> clearUtterance(const std::string& text);
  std::pair<int, std::vector<std::string>> clearable();
  int needYouCount();
  void forgetClearAsk();
  // Resumes `f` when it is still the current flow and still held.
  void resumeHeldFor(const std::shared_ptr<flow>& f);
  void handleClearState(net::ResponseWriter& w, net::ServerRequest& r);
  void handleClear(net::ResponseWriter& w, net::ServerRequest& r);

  // ===== speech/: engines, voices, speech health, audio delivery

  // --- audio delivery and the end of speaking: speech/audio.cpp
  bool onAudioReady(const voice::Item& item, const std::vector<std::uint8_t>& audio, const std::string& format);
  void onSpeakingFinished(const voice::Item& item, const base::Status& outcome);
  bool hasPending(const std::string& id);
  void dropLine(const std::string& id);

  // --- speech, identity and the engine: speech/speech.cpp, speech/engine.cpp
  std::vector<protocol::WordTiming> wordTimings(const std::string& id, const std::string& text,
                                                const std::vector<std::uint8_t>& audio, const std::string& format);
  protocol::Identity pelloraIdentity();
  std::optional<protocol::SpeechStatus> speechStatus();
  // --- speech health: speech/health.cpp
  bool retrySpeech();
  void handleUnplayable(const clientRef& client, const protocol::Unplayable& msg);
  void speakAheadAfterOutage();
  base::Status sendShapes(const base::Context& ctx, const clientRef& client,
                          const std::vector<protocol::SessionView>& sessions);
  std::shared_ptr<voice::Engine> selectEngine();
  std::shared_ptr<voice::Engine> localEngine(const voice::Player& player, bool required);
  std::shared_ptr<voice::Engine> withSpeechFallback(std::shared_ptr<voice::Engine> primary);
  std::shared_ptr<voice::Engine> cloudEngine(const std::string& name, const voice::Player& player);
  void watchForLocalEngine(const base::Context& ctx);
  void probeLocal(const base::Context& ctx);
  std::string settlePelloraVoice(const std::vector<std::string>& list);

  // --- the persona's voice: speech/persona.cpp
  std::string choosePelloraVoice(const std::vector<std::string>& voices);
  std::string recalledPelloraVoice();
  void rememberPelloraVoice(const std::string& voice);
  void warnIfPinnedToAProject(const std::string& voice);

  // --- project pictograms: speech/shapes.cpp (dressShape and sendShapes too)
  void startDrawing(const std::string& project, const std::string& session_id, const std::string& wanted);
  void drawShape(const base::Context& ctx, const std::string& project, const std::string& wanted);
  std::string chooseNoun(const base::Context& ctx, const std::string& project);
  std::vector<std::string> nounsInUse(const std::string& project);
  std::string projectCwd(const base::Context& ctx, const std::string& project);

  // --- the persona's own feed: speech/pellorafeed.cpp
  // Records one entry and sends it to the apps that follow the feed;
  // nothing for an empty body.
  void recordPellora(const std::string& kind, const std::string& tool, const std::string& body, bool isError);
  // Records a spoken line with its scene (kept when at most 48 KiB).
  void recordPelloraScene(const std::string& text, const std::string& sceneID, const json::Value& scene);

  // --- read-aloud: speech/readaloud.cpp
  void handleSpeechRequest(const clientRef& client, const protocol::SpeechRequest& request);
  void readAloud(const base::Context& ctx, const clientRef& client, const protocol::SpeechRequest& request);
  void sendPart(const clientRef& client, int index, bool last, const protocol::Speech& tmpl, const readingPart& part);

  // --- the answer style from the app: speech/stylemsg.cpp
  config::AnswerStyle currentStyle();
  protocol::Style styleEvent();
  // The style file as stored in the settings and as a path to write.
  base::Result<std::pair<std::string, std::string>> styleFile(const config::AnswerStyle& settings);
  // Each gives the change's note ("" for no change) or the refusal.
  base::Result<std::string> setStyle(const std::string& text);
  base::Result<std::string> resetStyle();
  base::Result<std::string> setStyleProject(const std::string& project, std::optional<bool> on);
  void styleChanged(const std::string& note);
  void handleStyleMessage(const clientRef& client, const std::string& type, const protocol::StyleSet& set,
                          const protocol::StyleProject& project);

  // --- session display names: speech/names.cpp
  std::pair<std::string, int> nameBase(const std::string& name, const registry::Session& s);
  std::map<std::string, std::vector<registry::Session>> byHarnessWhenMixed(const std::vector<registry::Session>& group);
  bool nameGroup(const std::string& key, const std::string& spoken, const std::vector<registry::Session>& group);
  bool refreshNames();
  std::string configuredName(const std::string& key);
  base::Result<std::string> renameSession(const std::string& session_id, const std::string& name);

  // --- session identities: speech/identities.cpp
  protocol::Identity ensureIdentity(const registry::Session& s, const std::string& project);
  protocol::Identity settleIdentity(const std::string& project, const registry::Session& s);
  std::string chooseVoice(const std::string& project, const std::string& session_id,
                          const std::vector<std::string>& pool);
  std::string voiceFromDeadSibling(const std::string& project, const std::string& session_id,
                                   const std::vector<std::string>& pool);
  std::string spreadAcrossLiveSessions(const std::string& project, const std::string& session_id,
                                       const std::vector<std::string>& pool);
  protocol::Identity applyIdentityOverride(const std::string& key, const std::string& personaVoice,
                                           protocol::Identity id);
  protocol::Identity dressShape(const std::string& project, const registry::Session& s, protocol::Identity id);
  bool tryLoadVoices(const base::Context& ctx);
  void loadVoices(const base::Context& ctx);
  void warm();

  // ===== agentlink/: the agents' links, waiting states

  // --- waiting states: agentlink/waiting.cpp
  void noteWaitingHook(const protocol::ToolHookRequest& req);
  // Records a permission or question wait (a question for the tool
  // "AskUserQuestion"); a zero `at` is now, a zero `pid` unknown.
  void setWaiting(const std::string& session_id, const std::string& tool, base::Time at, std::int64_t pid,
                  const std::string& event, const std::string& agent_id, const json::Value& tool_input);
  void fillQuestion(const std::string& session_id, const json::Value& tool_input);
  // Ends the session's wait when `match` (if given) holds for it.
  void clearWaiting(const std::string& session_id, const std::string& reason,
                    const std::function<bool(const protocol::Waiting&)>& match);
  // clearWaiting without the announcement: the updated record, or nullopt
  // when no wait was cleared.
  std::optional<registry::Session> dropWaiting(const std::string& session_id, const std::string& reason,
                                               const std::function<bool(const protocol::Waiting&)>& match);
  void logWaitingCleared(const std::string& session_id, const protocol::Waiting& was, const std::string& reason);
  // --- question relay: agentlink/questions.cpp
  void handleQuestionWait(net::ResponseWriter& w, net::ServerRequest& r);
  base::Duration questionWait();
  struct openedQuestion {
    bool open = false;
    bool retry = false;
  };
  // Shows the session's question to the apps under `id`, whose waiter the
  // caller has already added.
  openedQuestion openQuestion(const std::string& session_id, std::int64_t pid, const json::Value& tool_input,
                              bool resume, const std::string& host, const std::string& id);
  bool questionOpen(const std::string& session_id, const std::string& question_id);
  void closeQuestion(const std::string& session_id, const std::string& question_id);
  protocol::QuestionStatus answerQuestion(const protocol::QuestionAnswer& answer);
  void dropStaleQuestionIDs();

  // --- tool hooks and interrupts: agentlink/interrupts.cpp
  void handleToolHook(net::ResponseWriter& w, net::ServerRequest& r);
  protocol::ToolHookResponse toolHook(const protocol::ToolHookRequest& req);
  void markStopped(const std::string& session_id);
  void dropInterrupt(const std::string& session_id);
  protocol::InterruptStatus interruptSession(const std::string& session_id);
  bool interruptOnHost(const std::string& host, std::int64_t pid, base::Time since);
  void handleInterrupt(net::ResponseWriter& w, net::ServerRequest& r);
  std::string findSessionRef(const std::string& ref);
  // The Codex turn's share of the book of stops.
  void noteTurnStart(const protocol::ToolHookRequest& req);
  void codexTurnAborted(const std::string& session_id);
  bool interruptLastsTurn(const std::string& session_id);
  protocol::ToolHookResponse codexStopAtHook(const protocol::ToolHookRequest& req);

  // --- session start and end hooks: agentlink/sessionhooks.cpp
  void handleSessionStart(net::ResponseWriter& w, net::ServerRequest& r);
  void handleSessionEnd(net::ResponseWriter& w, net::ServerRequest& r);

  // --- MCP link routes, sessions first seen through an attach: agentlink/mcproutes.cpp
  void handleMCPAttach(net::ResponseWriter& w, net::ServerRequest& r);
  void handleMCPWait(net::ResponseWriter& w, net::ServerRequest& r);
  void handleMCPAck(net::ResponseWriter& w, net::ServerRequest& r);
  void handleMCPDetach(net::ResponseWriter& w, net::ServerRequest& r);
  void handleMCPPermission(net::ResponseWriter& w, net::ServerRequest& r);
  void registerAttachedSession(const protocol::Attach& a);
  void announceReplyCapability(const protocol::Attach& a);

  // --- relayed permission prompts and their verdicts: agentlink/prompts.cpp
  void takeRelayedPrompt(const protocol::PermissionRequest& req, std::int64_t pid, const std::string& host);
  std::optional<std::string> sessionForServer(const std::string& server, std::int64_t pid, const std::string& host);
  // The prompt of a new permission wait opened by the session's hook: a
  // held relayed prompt of that tool when there is one.
  protocol::PermissionPrompt hookPrompt(const std::string& session_id, const std::string& tool,
                                        const json::Value& input);
  // Adds the hook's tool input to the prompt the session waits at; whether
  // it did.
  bool fillPrompt(const std::string& session_id, const std::string& tool, const json::Value& input,
                  const std::string& agent_id);
  protocol::PermissionStatus answerPrompt(const protocol::PermissionVerdict& verdict);

  // --- files and visuals sent by agents: agentlink/sendfile.cpp
  void handleSendFile(net::ResponseWriter& w, net::ServerRequest& r);

  // --- stalled MCP links: agentlink/stall.cpp
  void watchStalledLinks(const base::Context& stop);
  void sweepStalledLinks(base::Time now);

  // ===== replies/: replies from the app and the agents' drivers

  // --- replies from the app: replies/replies.cpp
  void handleReply(net::ResponseWriter& w, net::ServerRequest& r);
  void replyFromClient(const clientRef& client, const protocol::Reply& reply);
  // Hands a checked reply to `driver` under an id of the daemon's and waits
  // for it to arrive; `handed` (may be empty) runs once the driver took it.
  replyOutcome handOverReply(const replyHandOver& reply, harness::Driver& driver,
                             const std::function<void()>& handed);
  std::string resolveTarget(const std::string& session_id);
  std::pair<std::string, std::string> replyTarget();
  std::string continuedTarget(const std::string& session_id);

  // --- reply confirmations and session naming: replies/confirm.cpp
  std::string nameFor(const std::string& first, const std::string& second);

  // --- uploads: replies/uploads.cpp
  void handlePostUpload(net::ResponseWriter& w, net::ServerRequest& r);
  void handleUpload(net::ResponseWriter& w, net::ServerRequest& r);

  // --- drivers of the agent products: replies/drivers.cpp
  harness::Driver& driverFor(const std::string& session_id);

  // ===== attendance/: attendance, mutes, conversation mode

  // --- attendance/attendance.cpp: whether a relay said was a walkthrough
  // note (taken out when it was)
  bool liveWalkRelaySaid(const std::string& relay_id);
  // --- what attendance asks of its neighbours: call/memory.cpp
  // (catchupNoteSeen), satellite/desk.cpp and registry.cpp (askDesk,
  // linkedHosts)
  void catchupNoteSeen(const std::string& session_id, const std::string& where);
  base::Result<protocol::Desk> askDesk(const base::Context& ctx, const std::string& host,
                                       const std::vector<std::string>& sessions);
  std::vector<std::string> linkedHosts();

  // --- sessions seen, the turn-end look: attendance/seen.cpp (clientLeft: turn/live.cpp)
  void clientLeft(std::uint64_t client_id);
  // Shut-down: the watches after unseen turns end, no mute expires.
  void stopAttendance();
  void sessionSeen(const std::string& session_id, const std::string& reason);
  void noteTurnEnded(const registry::Session& s, const protocol::Answer& answer);
  bool seenAtEnd(const registry::Session& s, const protocol::Answer& answer);
  seenVerdict lookAt(const base::Context& ctx, const registry::Session& s);
  seenVerdict lookAtApps(const std::string& session_id);
  void watchTurn(const registry::Session& s, const std::string& session_id, const std::string& turn_id,
                 const std::string& label, base::Time deadline);
  bool hasUnheard(const std::string& session_id);

  // --- the terminal half of the look: attendance/terminal.cpp
  seenVerdict lookAtTerminal(const base::Context& ctx, const registry::Session& s);
  base::Result<std::vector<protocol::ZellijClient>> listClients(const base::Context& ctx, const std::string& session);

  // --- mutes: attendance/mutes.cpp
  std::string mutesPath();
  muteState& mutes();  // loads mutes.json on the first call
  void saveMutesLocked();
  void armMuteTimerLocked();
  void expireMutes();
  std::optional<muteRecord> muteOf(const registry::Session& s);
  bool restartOf(const muteRecord& r, const registry::Session& s);
  base::Result<muteRecord> muteSession(const std::string& session_id, base::Time until, bool everything,
                                       const std::string& via);
  bool unmuteSession(const std::string& session_id, const std::string& via);
  std::vector<muteRecord> unmuteWhere(const std::function<bool(const muteRecord&)>& test, const std::string& via);
  void unmuted(const muteRecord& r, const std::string& via);
  int mutedWaiting(const muteRecord& r);
  void muteChanged(const std::vector<muteRecord>& records);
  std::vector<muteRecord> mutedNow();
  bool mutedEverything(const std::string& session_id);
  bool muteTakes(const registry::Session& s, const protocol::Answer& answer, const std::string& label,
                 const std::string& text);
  std::string mutedSummary();
  void handleMuteMessage(const protocol::MuteSession& m);
  void handleUnmuteMessage(const protocol::UnmuteSession& m);

  // --- conversation mode, attention moments, the attention log: attendance/attention.cpp
  attentionState& attention();
  std::optional<bool> conversationModeValue();
  base::Status setConversationMode(bool enabled, const std::string& why);
  void handleConversationModeSet(const clientRef& client, const protocol::ConversationModeSet& msg);
  double silenceSeconds();
  void attentionNoteBriefing(const protocol::BacklogItem& item);
  void attentionNoteWaiting(const std::string& session_id);
  void attentionEnqueue(const attentionEvent& e);
  std::string attentionEventLabel(const attentionEvent& e);
  base::Time attentionLastContact();  // with the attention lock held
  void attentionFlush(std::uint64_t gen);
  attentionGathered attentionGather(const base::Context& ctx, const std::vector<attentionEvent>& events);
  void attentionAskApp(const std::shared_ptr<attentionMoment>& m, const clientRef& app);
  void handleAttentionResult(const clientRef& client, const protocol::AttentionResult& msg);
  void attentionNotify(const std::shared_ptr<attentionMoment>& m, const std::string& why);
  void attentionRelay(const std::shared_ptr<attentionMoment>& m, const std::map<std::string, catchupGroup>& groups);
  std::optional<openaiAttentionOpen> attentionForCall(const std::string& attention_id,
                                                      const std::string& conversation_id);
  void attentionAnswered(const std::string& conversation_id);
  void attentionCallEnded(const std::string& conversation_id, const std::string& why);
  void attentionLog(std::map<std::string, json::Value> record);

  // --- live calls and the briefings they take: attendance/livecall.cpp
  liveCallState& liveCalls();
  void liveCallMinted(const std::string& conversation_id, const std::string& provider);
  void handleLiveCall(const clientRef& client, const protocol::LiveCall& msg);
  void liveCallEndedSoon(const std::string& conversation_id, const std::string& reason);
  void liveCallClientLeft(const clientRef& client);
  void liveCallEnded(const std::string& conversation_id, const std::string& reason);
  bool liveCallOpen();
  bool liveCallAwaits(const std::string& session_id);
  void liveCallSent(const std::string& conversation_id, const std::string& sentence,
                    const brief::RouteCandidate& target);
  void sendRelay(const clientRef& client, const std::string& conversation_id, const liveRelay& relay);
  void handleLiveRelayed(const clientRef& client, const protocol::LiveRelayed& msg);
  bool liveCallTakes(const registry::Session& s, const protocol::Answer& answer, const std::string& label,
                     const std::string& text);
  bool liveCallRelayNote(const std::string& session_id, const std::string& session, const std::string& note);
  // Runs `fn` after `wait` unless the daemon stops first; the timer is kept
  // until it fires.
  void keepCallTimer(base::Duration wait, std::function<void()> fn);
  // Shut-down: no call or attention timer acts from now on.
  void stopCallTimers();

  // --- spoken mute commands: attendance/mutespoken.cpp
  // What the persona said, and whether the utterance was a mute command.
  std::pair<std::string, bool> muteUtterance(const std::string& text);
  std::vector<registry::Session> muteTargets(const std::string& key);

  // ===== phone/: pairing and the Live Activity card

  // --- pairing gate and device identity: phone/pairing.cpp
  using Handler = std::function<void(net::ResponseWriter&, net::ServerRequest&)>;
  // Opens the pairing store and settles the pairing mode; `ranBefore`:
  // state.json was there before this start.
  void openPairing(const config::Resolved& settings, bool ranBefore);
  Handler requirePaired(Handler next);
  // Whether unpaired apps are refused now (no upgrade grace runs).
  bool pairingRequired() const;
  bool pairingOn() const;
  // Whether an unpaired peer may act: pairing is off, or the upgrade grace
  // runs and the peer is on loopback or the tailnet (`nearPeer`).
  bool unpairedMayAct(bool nearPeer) const;
  // Whether the client may see session contents: it is paired, or an
  // unpaired client may act.
  bool clientSeesSessions(const hubClient& client) const;
  std::optional<pairing::Device> deviceFor(const net::ServerRequest& r);
  std::optional<protocol::DevicePaired> identifyClient(hubClient& client, const net::ServerRequest& r);
  // Adds an identified app to the hub (hub::admit); -1, with the app left
  // out, when its device was unpaired since it was identified.
  int admitClient(const std::shared_ptr<hubClient>& client, std::size_t untrustedCap);
  std::optional<protocol::PairingState> pairingStateFor(const hubClient& client) const;
  bool mayAct(const hubClient& client, std::string_view type);

  // --- pairing routes: phone/pairing_routes.cpp
  void handlePairClaim(net::ResponseWriter& w, net::ServerRequest& r);  // app listener
  void handlePairStart(net::ResponseWriter& w, net::ServerRequest& r);
  void handlePairWait(net::ResponseWriter& w, net::ServerRequest& r);
  void handleDevices(net::ResponseWriter& w, net::ServerRequest& r);
  void handleUnpair(net::ResponseWriter& w, net::ServerRequest& r);
  void handleEndGrace(net::ResponseWriter& w, net::ServerRequest& r);
  pairOffer pairAddresses(const base::Context& ctx);

  // --- push devices, the pusher, alerts: phone/push.cpp
  void loadDevices();
  base::Status saveDevices();  // call with no push or keeper lock held
  void registerDeviceTokenIn(const std::string& token, const std::string& environment);
  void removeDeviceToken(const std::string& token);
  bool setTokenEnvironment(const std::string& token, const std::string& environment);
  std::string tokenEnvironment(const std::string& token);
  void learnTokenEnvironment(const std::string& token, const std::string& environment);
  void setupPusher();
  void SetPusher(std::shared_ptr<push::Pusher> pusher);
  void sendPushAlert(const push::Alert& alert);
  void handlePushTest(net::ResponseWriter& w, net::ServerRequest& r);

  // --- Live Activity card: phone/card.cpp, phone/cardstate.cpp
  cardKeeper& cards();  // made on first use
  // Never blocks longer than the keeper's field lock; never call it while
  // holding the push state's lock.
  void cardChanged();
  void runCard(const base::Context& ctx);
  std::vector<registry::Session> cardSessions();
  std::pair<std::vector<registry::Session>, std::vector<protocol::BacklogItem>> cardInputs(
      std::vector<registry::Session> sessions, std::vector<protocol::BacklogItem> items);
  std::shared_ptr<push::CardPusher> cardPusher();
  void SetCardPusher(std::shared_ptr<push::CardPusher> pusher);
  void SetCardClock(std::function<base::Time()> clock);
  void handleCardToken(const protocol::CardToken& message);
  void handleCardEnded(const protocol::CardEnded& message);
  cardReport cardSnapshot();
  void handleCard(net::ResponseWriter& w, net::ServerRequest& r);

  // --- app badge: phone/badge.cpp
  void syncBadge(const protocol::CardState& state);

  // ===== panes/: the terminal panes

  // --- pane titles and the pane of an agent process: panes/titles.cpp
  void syncPaneTitles();
  void titlePanes();
  registry::Session readPaneFromProcess(const registry::Session& s);

  // --- reading a pane's screen until a condition holds: panes/screen.cpp
  // Polls every 150 ms for at most 2 s; the last good read comes back.
  screenRead waitScreen(const base::Context& ctx, const mux::Typist& typist, const std::string& session,
                        const std::string& pane,
                        const std::function<bool(const claudeScreen&, const std::string&, bool)>& done);

  // --- known projects and the tab cache: panes/knownprojects.cpp
  std::vector<knownProject> knownProjects(const std::vector<mux::Tab>& tabs);
  // (folder, project name), or the error the starter speaks.
  base::Result<std::pair<std::string, std::string>> resolveProject(const base::Context& ctx,
                                                                   const std::string& project);
  void rememberTabs(std::vector<mux::Tab> tabs);
  std::vector<mux::Tab> cachedTabs();
  std::vector<std::string> routeProjects();
  std::optional<registry::Session> sessionInPane(const std::string& session, const std::string& pane,
                                                 base::Time launched);
  bool replyAttached(const std::string& session_id);
  // Whether `dir` is the folder of a project the daemon knows.
  bool knownProjectFolder(const std::string& dir);

  // --- starting new agent sessions: panes/newsession.cpp
  void handleStartSession(net::ResponseWriter& w, net::ServerRequest& r);
  protocol::StartSessionStatus startSession(const base::Context& ctx, const protocol::StartSession& req);
  protocol::StartSessionStatus startSessionNow(const base::Context& ctx, const protocol::StartSession& req);
  std::pair<std::vector<std::string>, const harness::Launcher*> sessionCommand(const harness::Harness& h);

  // --- following a launch to its first message: panes/follow.cpp
  void followLaunch(const std::shared_ptr<pendingStart>& start);
  void followStart(const std::shared_ptr<pendingStart>& start);
  base::Status typeFirstMessage(const base::Context& ctx, const std::string& session, const std::string& pane,
                                const std::string& text);

  // --- slash commands typed into panes: panes/slashcommand.cpp
  harness::SlashCommandResult runSlashCommand(const base::Context& ctx, const protocol::SlashCommand& command);
  // The session (after its continuation), the multiplexer session and pane
  // to type into, or the refusal sentence.
  slashTarget slashPane(const std::string& session_id);
  // "" when the pane is there to type into, else the refusal (a failed
  // look is logged); `label` names the session.
  std::string slashPaneMissing(const base::Context& ctx, const mux::Typist& typist, const std::string& label,
                               const std::string& session, const std::string& pane);
  // Presses `keys` to take `typed` back off the prompt; the refusal built
  // on `reason`, saying whether that worked.
  std::string slashTakeBack(const base::Context& ctx, const std::string& session, const std::string& pane,
                            const std::string& typed, const std::vector<std::string>& keys,
                            const std::string& reason);

  // --- held peer messages, their dialogs and answers: panes/peermessage.cpp
  void setPeerWaiting(const std::string& session_id, std::int64_t pid);
  void readPeerMessage(const std::string& session_id, base::Time since);
  // Polls every 150 ms until `accept` passes or `timeout` ends; the error
  // only when no screen could be read at all.
  std::pair<peerDialog, base::Status> waitPeerDialog(const base::Context& ctx, const mux::Typist& typist,
                                                     const std::string& session, const std::string& pane,
                                                     base::Duration timeout,
                                                     const std::function<bool(const peerDialog&)>& accept);
  void clearPeerWaiting(const std::string& asked, const std::string& resolved, const std::string& reason);
  protocol::PeerMessageStatus answerPeerMessage(const base::Context& ctx, const protocol::PeerMessageAnswer& answer);

  // --- slash-command panels: panes/panel.cpp
  bool isPanelCommand(const std::string& command, const registry::Session& s);
  // Reads, closes and posts the panel; the follow-up that calls it holds
  // slashMu and releases it when the read ends, on every path.
  void readPanel(const base::Context& ctx, const panelRequest& req);
  void postPanel(const std::string& session_id, const std::string& requested_id, const std::string& user_text,
                 const std::string& command, base::Time entered_at, const std::string& body, bool is_error);

  // ===== routing/: utterances, routing plans, the speaking helpers

  // --- the two doors and the decision: routing/intake.cpp
  void handleUtteranceHTTP(net::ResponseWriter& w, net::ServerRequest& r);
  void utteranceFromClient(const clientRef& client, const protocol::Utterance& u);
  // Takes `routing` from the routing on; never call it holding mu.
  utteranceResult handleUtterance(const base::Context& ctx, const std::string& text, const utteranceExtras& extras);
  utteranceResult routeUtterance(const base::Context& ctx, const std::string& text, const utteranceExtras& extras,
                                 base::Time heard);
  std::vector<brief::RouteCandidate> routeCandidates();
  std::vector<brief::FeedLine> recentPelloraFeed();

  // --- read-back, the held plan, the plan log: routing/plan.cpp
  bool needsReadBack(const brief::Plan& plan);
  std::string obviousTarget();
  std::shared_ptr<pendingPlan> takePendingPlan();
  void planWasHeard(const std::string& id);
  bool stillQueued(const std::string& id);
  void noPlanWaiting();
  void keepPlanWaiting(std::shared_ptr<pendingPlan> held);
  void supersedePlan(const std::shared_ptr<pendingPlan>& held);
  void holdPlan(pendingPlan held);
  void logPlan(const brief::Plan& plan, const std::vector<brief::RouteCandidate>& candidates);
  base::Time routingNow();

  // --- carrying a plan out: routing/execute.cpp
  utteranceResult executePlan(const base::Context& ctx, const utteranceExtras& extras,
                              const std::vector<brief::Intent>& intents,
                              const std::vector<brief::RouteCandidate>& candidates, bool reportDropped);
  // One instruction handed to a session through its driver and followed to
  // its arrival (6 s at most), and the outcome as a sentence that begins
  // with the session's name.
  std::string deliverIntent(const brief::RouteCandidate& candidate, const std::string& text,
                            const std::vector<std::string>& images = {});
  std::string answerFromTranscript(const base::Context& ctx, const std::string& question,
                                   const brief::RouteCandidate& candidate);
  std::optional<brief::Turn> turnBehind(const brief::RouteCandidate& candidate);
  std::string turnIDFor(const std::string& session_id);
  utteranceResult routingFailed(const base::Error& err);

  // --- the speaking helpers: routing/speak.cpp. Each returns the line's
  // audio id, empty when nothing was queued; never call them holding mu.
  std::string sayPart(const std::string& text, const std::string& session_id, protocol::Identity speaker,
                      bool priority, const std::shared_ptr<lineScene>& scene, const sceneCue* cue, bool record,
                      const flowTag* flow);
  std::string sayAsPellora(const std::string& text);
  // One line in the persona's voice with a scene (null for none) under the
  // plugin name: long lines go as their first sentence and the rest, each
  // tagged for `line` when one is given. The ids queued, none when the first
  // was not.
  std::vector<std::string> speakSceneLineIn(const std::string& text, const json::Value& scene,
                                            const std::string& plugin, std::function<void()> onSent,
                                            const flowLine* line);
  std::string sayAsSession(const std::string& text, const brief::RouteCandidate& candidate);
  std::string pelloraVoiceFallback();

  // --- flow and walkthrough commands the router offers an utterance to
  std::pair<utteranceResult, bool> walkActionUtterance(const base::Context& ctx, const std::string& text);
  std::pair<utteranceResult, bool> flowUtterance(const std::string& text);
  std::string flowContext();
  std::string runFlowIntent(const brief::Intent& intent);

  // ===== catchup/: the project catch-up (the rest in catchup/catchup.h)
  // The guess ahead of routing: starts the brain on a likely catch-up.
  void prefetchCatchUp(const std::string& text);
  // The last catch-up list for the routing model; empty when none is kept.
  std::string catchUpContext();
  // One catch-up request under `routing`; the text spoken.
  std::string runCatchUp(const base::Context& ctx, const brief::Intent& intent, base::Time heard);
  // (name, folder), or nullopt when the text names no catch-up project.
  std::optional<std::pair<std::string, std::string>> namedProject(const std::string& text);
  void handleCatchUpHTTP(net::ResponseWriter& w, net::ServerRequest& r);

  // ===== codexdriver/, antigravitydriver/: the drivers' parts in the daemon

  // --- codexdriver/replies.cpp, antigravitydriver/antigravitydriver.cpp
  bool codexCanReply(const registry::Session& s);
  bool agyCanReply(const registry::Session& s);
  void codexReplyView(const registry::Session& s, protocol::SessionView& view);
  void agyReplyView(const registry::Session& s, protocol::SessionView& view);
  bool codexPromptLive(const std::string& session_id, const std::string& request_id);
  // The step of the session (or of its subagents) that waits with this prompt id.
  std::optional<lsapi::WaitingStep> agyWaitingStep(const std::string& session_id, const std::string& prompt_id);
  void replayCodexReplyStatuses(const clientRef& client);
  void replayAgyReplyStatuses(const clientRef& client);
  bool agySubagentTranscript(const std::string& path);

  // --- antigravitydriver/api.cpp: the language-server API service and its observer
  void startAntigravityAPI(const base::Context& ctx);
  // The running service, or none when the API is off or did not start.
  lsapi::Service* AntigravityAPI();
  void onAntigravityEvent(const lsapi::Event& ev);

  // --- antigravitydriver/waiting.cpp: waiting states from the steps agy waits on
  void onAntigravityAsk(const lsapi::Event& ev);
  void watchAgyWaits(const base::Context& ctx);
  void checkAgyScreen(const base::Context& ctx, const registry::Session& s);
  void syncAgyWait(const std::string& conversation);
  protocol::Waiting agyWaiting(const lsapi::WaitingStep& step, const protocol::Waiting& previous);

  // --- antigravitydriver/answer.cpp: verdicts and answers sent back through the API
  protocol::PermissionStatus answerAgyPermission(const protocol::PermissionVerdict& verdict);
  protocol::QuestionStatus answerAgyQuestion(const protocol::QuestionAnswer& answer);
  // ("", "") when agy took the answer; else (log reason, sentence).
  std::pair<std::string, std::string> agyAnswer(const std::string& session_id, const lsapi::InteractionAnswer& answer);

  // --- antigravitydriver/interrupt.cpp: stopping a running turn
  protocol::InterruptStatus interruptAgy(const std::string& session_id);
  std::optional<lsapi::Client> agyClientOf(const registry::Session& s);
  std::pair<protocol::InterruptStatus, bool> interruptAgyByAPI(const registry::Session& s, const lsapi::Client& client,
                                                               const std::string& name);
  bool waitAgyIdle(const base::Context& ctx, const lsapi::Client& client, const std::string& conversation);
  protocol::InterruptStatus interruptAgyByPane(const registry::Session& s, const std::string& name);

  // --- antigravitydriver/replies.cpp: routes, hand-overs, the reply book
  void loadAgyReplies();
  std::optional<lsapi::Client> agyClient(const registry::Session& s);
  std::tuple<std::string, std::string, std::string> agyReplyPane(const registry::Session& s);  // (session, pane, refusal)
  std::pair<std::string, std::string> agyRoute(const registry::Session& s);                     // (route, refusal)
  base::Status sendAgyReply(const base::Context& ctx, const std::shared_ptr<agyReply>& r);
  base::Status typeAgyReply(const base::Context& ctx, const std::shared_ptr<agyReply>& r);
  base::Status sendAgyAPI(const base::Context& ctx, const std::shared_ptr<agyReply>& r);
  void agyReplyHanded(const std::shared_ptr<agyReply>& r, const std::string& state, base::Time at);

  // --- antigravitydriver/arrivals.cpp: confirming replies, the review
  void noteAgyReplyEvent(const lsapi::Event& ev);
  void noteAgyArrivals(const std::string& session_id, const std::vector<convo::Entry>& records);
  std::string typedReplyFor(const std::string& session_id, const std::string& text, base::Time at,
                            const std::vector<std::string>& taken);
  void agyReplyArrived(const std::string& reply_id, const std::string& how, int pictures);
  void tellAgyReply(const protocol::ReplyStatus& st);
  void runAgyReplies(const base::Context& ctx);
  void reviewAgyReplies(const base::Context& ctx);
  void tryHeldAgyReply(const base::Context& ctx, const std::shared_ptr<agyReply>& r);
  void checkRecoveredAgyReply(const base::Context& ctx, const std::shared_ptr<agyReply>& r);
  bool transcriptShowsAgyReply(const registry::Session& s, const agyReply& r);
  void resendAgyReply(const base::Context& ctx, const std::shared_ptr<agyReply>& r);

  // --- antigravitydriver/adopt.cpp: sessions bound to the agy process serving them
  void onAntigravitySession(const lsapi::Event& ev);
  void adoptAgyConversation(const std::string& conversation, const lsapi::Process& process);

  // --- antigravitydriver/turnend.cpp: turn ends from the Stop hook and the API, feed marks
  void agyStopHook(const protocol::StopRequest& req);
  void agyTurnOver(const protocol::StopRequest& req, base::Duration took, const std::string& source);
  void agyCutOff(const protocol::StopRequest& req, base::Duration took, const std::string& source);
  void passOverAnswer(const std::string& path);
  void agySettleUnfinished(const protocol::StopRequest& req);
  bool agySettle(const protocol::StopRequest& req, convo::Entry entry, const std::string& status);
  std::vector<protocol::FeedEntry> agyApply(const protocol::StopRequest& req, convo::Entry entry);
  std::vector<protocol::FeedEntry> agyMarks(const std::string& session_id);
  void syncAgyTranscript(const std::string& path);
  void onAntigravityFeed(const lsapi::Event& ev);
  void agyStatus(const std::string& path, const std::string& cwd, const lsapi::Event& ev);

  // --- antigravitydriver/subagents.cpp: subagents' conversations
  std::string agyBrain();
  std::string agySessionOfSubagent(const std::string& conversation);
  std::vector<std::string> agySubagentConversations(const registry::Session& s);
  std::vector<lsapi::WaitingStep> agyWaits(lsapi::Service& service, const std::string& session_id);
  std::string agyStepConversation(const std::string& session_id, const std::string& trajectory);
  void forgetAgySubagentSessions();
  std::vector<agyToolCall> agySubagentPendingCalls(const registry::Session& s);

  // --- antigravitydriver/slash.cpp: routing, the API road, the session's command list
  harness::SlashCommandResult runAgySlashCommand(const base::Context& ctx, const protocol::SlashCommand& command);
  // (status, refusal, type it instead): one command through agy's API.
  std::tuple<protocol::SlashCommandStatus, std::string, bool> runAgyAPICommand(
      const base::Context& ctx, const lsapi::Client& client, const std::string& config, const std::string& name,
      const registry::Session& s, const std::string& args);
  base::Result<bool> agyWorking(const base::Context& ctx, const lsapi::Client& client, const registry::Session& s);
  // (client, cascade configuration, reached): whether agy's API reaches the session.
  std::tuple<lsapi::Client, std::string, bool> agyAPIFor(const registry::Session& s);
  base::Result<std::vector<lsapi::SlashCommand>> agyServerCommands(const base::Context& ctx,
                                                                   const lsapi::Client& client,
                                                                   const std::string& config,
                                                                   const registry::Session& s);
  std::vector<protocol::CommandInfo> agySessionCommands(const registry::Session& s,
                                                        std::vector<protocol::CommandInfo> list);
  std::string agyUnavailable(const registry::Session& s, const std::string& refusal);

  // --- antigravitydriver/typing.cpp, readback.cpp, compaction.cpp: a command typed
  // into the pane and what it did. On success `hold` (slashMu) moves into the
  // follow-up, which gives it back once the output is read, before a
  // compaction is followed, on every path.
  base::Result<agyScreen> agyScreenRead(const base::Context& ctx, const mux::Typist& typist,
                                        const std::string& session, const std::string& pane, bool full);
  paneRead<agyScreen> waitAgyScreen(const base::Context& ctx, const mux::Typist& typist, const std::string& session,
                                    const std::string& pane,
                                    const std::function<bool(const agyScreen&, const std::string&, bool)>& done);
  harness::SlashCommandResult typeAgyCommand(const base::Context& ctx, const std::string& text,
                                             const std::string& name, const std::string& args,
                                             const protocol::SlashCommand& request, const registry::Session& session,
                                             const protocol::CommandInfo& info, bool server,
                                             std::shared_ptr<slashHold>& hold);
  // The compaction follower when the command started one; else none.
  std::function<void()> readAgyOutput(const base::Context& ctx, const agyTyped& t);
  void readAgyView(const base::Context& ctx, const agyTyped& t);
  void followAgyCompaction(const agyTyped& t);

  // --- codexdriver/appserver.cpp: the Codex app-server service and its event stream
  void startCodexAppServer(const base::Context& ctx);
  // The running service, or none when the app-server is not used.
  appserver::Service* CodexAppServer();
  void onCodexEvent(const appserver::Event& ev);
  void codexEventLine(const appserver::Event& ev);

  // --- codexdriver/feed.cpp: stream text, rollout readings, turn ends
  void onCodexStream(const appserver::Event& ev);
  std::optional<appserver::Thread> codexThread(const std::string& thread_id, const appserver::Thread* t);
  std::string codexRolloutPath(const std::string& thread_id, const appserver::Thread* t);
  void syncCodexRollout(const std::string& thread_id, const appserver::Thread* t);
  void codexTurnCompleted(const appserver::Event& ev);

  // --- codexdriver/sessions.cpp: threads seen on the shared app-server
  void onCodexThread(const appserver::Thread* t);
  bool codexThreadShared(const std::string& session_id);

  // --- codexdriver/waiting.cpp, prompts.cpp: open requests as waiting states
  void onCodexAsk(const appserver::Event& ev);
  std::optional<std::string> codexSessionOfThread(const std::string& thread_id);
  std::optional<appserver::ServerRequest> codexOpenRequest(const std::string& session_id);
  std::optional<appserver::ServerRequest> codexRequest(const std::string& session_id, const std::string& request_id);
  void syncAllCodexWaits();
  void syncCodexThreadWait(const std::string& thread_id);
  void syncCodexWait(const std::string& session_id);
  protocol::Waiting codexWaiting(const appserver::ServerRequest& r, const protocol::Waiting& current);
  protocol::PermissionPrompt codexPrompt(const appserver::ServerRequest& r, const protocol::Waiting& current);

  // --- codexdriver/answer.cpp: verdicts and answers sent back
  protocol::PermissionStatus answerCodexPermission(const protocol::PermissionVerdict& verdict);
  protocol::QuestionStatus answerCodexQuestion(const protocol::QuestionAnswer& answer);
  // ("", "") when the result reached the app-server; else (log reason, sentence).
  std::pair<std::string, std::string> codexRespond(const appserver::ServerRequest& r, const json::Value& result);

  // --- codexdriver/interrupt.cpp: the start of the turn being stopped, its commands
  base::Time codexTurnStart(const std::string& session_id, const appserver::Thread& t);
  bool endCodexCommands(const std::string& session_id, base::Time start, const registry::Session& s);

  // --- codexdriver/replies.cpp: routes, sends, the reply book
  void loadCodexReplies();
  std::pair<std::string, std::string> codexRoute(const registry::Session& s);  // (route, refusal)
  bool codexThreadKnown(const std::string& session_id);
  std::string codexBinary();
  base::Context codexContext();
  base::Status sendCodexReply(const base::Context& ctx, const std::shared_ptr<codexReply>& r);
  base::Status sendCodexTurn(const base::Context& ctx, const std::shared_ptr<codexReply>& r);
  base::Status queueCodexReply(const base::Context& ctx, const std::shared_ptr<codexReply>& r);
  void codexReplyHanded(const std::shared_ptr<codexReply>& r, const std::string& state, const std::string& turn_id);

  // --- codexdriver/slash.cpp: slash commands and skills on the app-server or typed
  harness::SlashCommandResult runCodexSlashCommand(const base::Context& ctx, const protocol::SlashCommand& command);
  // The session's list with the app-server's skills in place of those on
  // disk (3 s for them), by name in byte order.
  std::vector<protocol::CommandInfo> codexSessionCommands(const registry::Session& s,
                                                          std::vector<protocol::CommandInfo> list);
  // The pane refusal, told that the app-server still reaches the session.
  std::string codexUnavailable(const registry::Session& s, const std::string& refusal);
  // The client and the session's thread when it is on the shared app-server.
  std::pair<appserver::Client*, std::optional<appserver::Thread>> codexSlashThread(const registry::Session& s);
  appserver::Client* connectedCodexClient();
  // (result, refusal) of "/compact", "/review" or "/rename" on the thread.
  std::pair<std::string, std::string> runCodexServerCommand(const base::Context& ctx, appserver::Client& client,
                                                            const std::string& name, const std::string& args,
                                                            const appserver::Thread& thread);
  // (status, refusal) of a skill started as a turn of the thread.
  std::pair<protocol::SlashCommandStatus, std::string> runCodexSkill(const base::Context& ctx,
                                                                     appserver::Client& client,
                                                                     const appserver::Thread& thread,
                                                                     const registry::Session& s,
                                                                     const std::string& skill,
                                                                     const std::string& args);

  // --- codexdriver/typing.cpp, readback.cpp: a command typed into the pane, its result
  // On success `hold` (slashMu) moves into the follow-up, which lets it go
  // when the read-back ends.
  harness::SlashCommandResult typeCodexCommand(const base::Context& ctx, const protocol::SlashCommand& request,
                                               const registry::Session& session, const std::string& text,
                                               const std::string& name, bool skill,
                                               std::shared_ptr<slashHold>& hold);
  void readCodexOutput(const base::Context& ctx, const codexTyped& t);
  void closeCodexView(const base::Context& ctx, const codexTyped& t);

  // --- codexdriver/arrivals.cpp: confirming replies, the sweeper
  void noteCodexReplyItem(const appserver::Event& ev);
  void noteCodexArrivals(const std::string& session_id, const std::vector<convo::Entry>& records);
  std::string queuedReplyFor(const std::string& session_id, const convo::Entry& e);
  void codexReplyArrived(const std::string& reply_id, const std::string& how);
  void tellCodexReply(const protocol::ReplyStatus& st);
  void runCodexReplies(const base::Context& ctx);
  void reviewCodexReplies(const base::Context& ctx);
  void checkRecoveredCodexReply(const std::shared_ptr<codexReply>& r);
  bool rolloutShowsCodexReply(const std::string& path, const codexReply& r);
  void resendCodexReply(const base::Context& ctx, const std::shared_ptr<codexReply>& r);

  // ===== scenes/: scenes held back for their lines

  // --- scenes/scenes.cpp
  void releaseScene(const std::string& id);
  void dropScene(const std::string& id);

  // ===== flows/: narrated flows and the rollup

  // --- the rollup's start, its listeners and speech: flows/rollupflow.cpp
  // The host of the current flow when it is an open rollup; null otherwise.
  std::shared_ptr<rollupHost> openRollup();
  // Starts the rollup of the waiting briefings (of `ids` alone when given;
  // `rest`: everything in full), or says why not.
  void startRollupWith(const clientRef& asker, const std::string& via, const std::vector<std::string>& ids,
                       bool rest);
  // The spoken "what's waiting" and its variants; `client` is the app that spoke.
  std::pair<utteranceResult, bool> rollupUtterance(const base::Context& ctx, const std::string& text,
                                                   const clientRef& client);
  void rollupClientLeft();
  void rollupLineFailed(const std::string& id, const std::string& reason);
  // Why speech is down (after one retry), or "" when it works.
  std::string speechDown();
  void speechDownForRollup(const clientRef& asker, const std::string& reason);
  std::vector<protocol::BacklogItem> rankedWaitingAll();
  std::vector<protocol::BacklogItem> withMuted(const std::vector<protocol::BacklogItem>& items);
  std::pair<protocol::BacklogItem, bool> waitingItem(const std::string& id);
  // The part the listener has reached (-1: none yet), and a copy of the parts.
  std::pair<std::int64_t, std::vector<flowPart>> flowPlace(const std::shared_ptr<flow>& f);
  std::vector<flowPart> flowPartsOf(const std::shared_ptr<flow>& f);
  // --- flows/rollupscript.cpp
  // Queues one rollup line for the apps that play rollups; its id, or "".
  std::string sayFlowUtterance(flowSay line);
  // The audio made ahead for this voice and text, if any.
  std::optional<std::pair<std::vector<std::uint8_t>, std::string>> rollupPrepared(const std::string& voice,
                                                                                  const std::string& text);
  // --- the engine's hooks for the speech layer and the app server; the
  // engine itself is `flows` (flows/flow.h)
  bool flowStale(const std::string& id);
  bool flowAudio(const std::string& id, const std::vector<protocol::WordTiming>& words, base::Duration length);
  void flowFinished(const std::string& id);
  void handlePlayback(const clientRef& client, const protocol::Playback& p);
  void handleFlowState(net::ResponseWriter& w, net::ServerRequest& r);
  // --- flows/controls.cpp: POST /flow/control
  void handleFlowControl(net::ResponseWriter& w, net::ServerRequest& r);
  // --- flows/flow_route.cpp: flowUtterance, flowContext and runFlowIntent
  // (declared with the commands the router offers an utterance to)
  // --- what the flow controls hand on: walk/dispatch.cpp
  // A walkthrough's draft action; the text said.
  std::string walkAction(const protocol::FlowControl& c, const std::string& origin);
  // --- the rollup started at one briefing, the rest, late arrivals: flows/rollupjoin.cpp
  void startRollupAt(const clientRef& asker, const std::string& via, const std::string& id);
  void catchUpRest(const clientRef& asker, const std::string& via);
  // --- steering: flows/rollupsteer.cpp
  // The place heard to (the bookmark when one is set) and the flow's state.
  std::pair<protocol::FlowMark, std::string> flowMarkOf(const std::shared_ptr<flow>& f);
  // The rollup's own handling of an utterance while it is open.
  std::pair<utteranceResult, bool> rollupUtterance556(const std::string& text);
  void rollupSteerAction(const clientRef& client, const protocol::RollupAction& action);
  // The rollup's steering by a flow intent's text; (said, taken).
  std::pair<std::string, bool> runRollupIntent(const std::string& text);
  // --- answering from the rollup: flows/rollupanswer.cpp
  // The rollup's answer-draft action; the text said.
  std::string rollupAnswerAction(const protocol::FlowControl& c, const std::string& via);
  // Answers briefing `item` with button `option`, or with the user's own
  // words when `option` is empty; what was said.
  std::string chooseAnswer(const std::shared_ptr<rollupHost>& h, const std::string& item, const std::string& option,
                           const std::string& text, const std::string& via);
  // How an answer to `item` reaches its agent.
  answerWay answerRoute(const protocol::BacklogItem& item);
  // Delivers a draft; what was said.
  std::string sendAnswer(const std::shared_ptr<rollupHost>& h, const std::shared_ptr<rollupAnswer>& a,
                         const std::string& via);
  // The deliveries other than a verdict; the sentence to say on success.
  base::Result<std::string> answerQuestionWith(const rollupAnswer& a);
  base::Result<std::string> replyWithAnswer(const rollupAnswer& a);
  // --- answering by voice: flows/rollupspoken.cpp
  // The reply to a draft read back: send, change, keep or drop it.
  std::pair<utteranceResult, bool> rollupAnswerUtterance(const std::shared_ptr<rollupHost>& h,
                                                         const std::string& text);
  // A spoken choice of one of the answerable briefing's buttons.
  std::pair<utteranceResult, bool> rollupChoiceUtterance(const std::shared_ptr<rollupHost>& h,
                                                         const std::string& text);
  // --- heard parts and the app's rollup actions: flows/rollupheard.cpp
  void handleRollupAction(const clientRef& client, const protocol::RollupAction& action);
  // --- the rollup's spoken replies: flows/rollupend.cpp
  // "catch me up on the rest" (from `client`), and yes or no at a hold.
  std::pair<utteranceResult, bool> rollupVoice(const base::Context& ctx, const std::string& text,
                                               const clientRef& client);
  // --- rollup lines made ahead: flows/rollupahead.cpp
  // One pass over the waiting briefings with `engine`; on the worker.
  void prepareRollupOnce(voice::Synthesizer& engine);
  // The lines a rollup of `briefings` (in rank order) would say now.
  std::vector<aheadLine> rollupAheadLines(const std::vector<protocol::BacklogItem>& briefings);

  // ===== walk/: the walkthrough host (walk/walk.h) and its read-backs,
  // shared with the rollup

  // --- walk/run.cpp, walk/host.cpp: the router's way in (the rest of the
  // area is declared in walk/walk.h)
  // A walkthrough request, on the caller's task until planning ends: `dir`
  // may be empty, `seconds` is the listening budget.
  walkRun runWalk(const base::Context& ctx, const std::string& text, const std::string& dir, int seconds,
                  const brief::Intent& intent, base::Time asked);
  // Starts planning ahead of routing when the utterance looks like a
  // walkthrough request in a known project.
  void prefetchWalk(const std::string& text);
  // --- walk/routes.cpp: POST /walk and GET /walk/state
  void handleWalkHTTP(net::ResponseWriter& w, net::ServerRequest& r);
  void handleWalkState(net::ResponseWriter& w, net::ServerRequest& r);
  // The place of the current walkthrough, as GET /walk/state answers it.
  json::Value walkPosition();

  // --- walk/readback.cpp (its text helpers in walk/readback.h)
  // Holds `f` at the listener's place (the word `c` reports) as a detour;
  // whether it was being narrated, and its generation after the hold.
  std::pair<bool, std::int64_t> holdForAction(const std::shared_ptr<flow>& f, const protocol::FlowControl& c);
  // Says a read-back inside `f` while it is still current in generation
  // `gen` and not stopped; on its own otherwise.
  void sayAboutDraft(const std::shared_ptr<flow>& f, std::int64_t gen, const std::string& text,
                     const json::Value& scene);
  // Gives up the routing plan that waits for a yes, if any: a read-back
  // takes the yes instead.
  void dropHeldPlan();

  // ===== call/: the voice-call broker

  // --- the things to learn: call/learn.cpp (list), learntools.cpp, filing.cpp
  learnState& learn();
  // Copies of the entries in any of `states`, most often noted first.
  std::vector<protocol::LearnEntry> learnList(std::initializer_list<std::string_view> states);
  std::vector<protocol::LearnEntry> learnWire();
  void learnChanged();  // never with the list's lock held
  json::Value learnTool(const std::string& conversationID, const std::string& name, const std::string& arguments);
  void handleLearnControl(const clientRef& client, const protocol::LearnControl& message);

  // --- the call's settings, state, routes and log: call/realtime.cpp, session.cpp,
  // tools.cpp, events.cpp, report.cpp
  daemon::openaiRealtimeConfig openaiRealtimeConfig();
  openaiRealtimeState& openaiRT();
  // Registers the four voice-call routes through `add`.
  void openaiRealtimeRoutes(const std::function<void(std::string_view, Handler, net::RouteOptions)>& add);
  void openaiAppend(json::Value record);
  std::vector<std::string> learnHeard(const std::string& conversationID);
  void handleOpenAISession(net::ResponseWriter& w, net::ServerRequest& r);
  void handleOpenAITool(net::ResponseWriter& w, net::ServerRequest& r);
  void handleOpenAIEvents(net::ResponseWriter& w, net::ServerRequest& r);
  void handleOpenAIReport(net::ResponseWriter& w, net::ServerRequest& r);
  base::Result<openaiSessionResponse> mintOpenAISecret(const daemon::openaiRealtimeConfig& settings);
  std::string openaiInstructionsWith(const catchupConfig& catchup);
  json::Value runOpenAIToolCall(const std::string& conversationID, const std::string& callID,
                                const std::string& name, const std::string& arguments);

  // --- the catch-up's share of the attention moments: call/catchup.cpp
  std::pair<catchupHeadline, bool> catchupHeadlineOf(const catchupConfig& settings, const catchupGroup& group);
  base::Time lastCallEnded();
  void catchupCallEnded();

  // ===== satellite/: satellite hosts

  // --- the registry and host queries: satellite/registry.cpp
  satellites& sats();        // made on first use
  satellites* satsIfMade();  // none before the first use
  void handleLink(net::ResponseWriter& w, net::ServerRequest& r);
  void readLink(const base::Context& ctx, const std::shared_ptr<hostLink>& link);
  void unlink(const std::shared_ptr<hostLink>& link);
  void hostsChanged(const std::string& host);
  void noteAlive(const std::string& host, const std::vector<int>& pids);
  std::vector<protocol::HostStatus> hostStatuses();
  bool sessionAlive(const registry::Session& s);
  std::string hostOf(const registry::Session& s);
  bool hostUnreachable(const std::string& host);
  std::string offlineHost(const std::vector<std::string>& session_ids);
  // --- the mirror store: satellite/mirror.cpp
  std::string hostsRoot();
  std::string mirrorRoot(const std::string& host, int index);
  std::string remoteProjectsPath(const std::string& host);
  base::Status prepareMirror(const std::string& host, int index, std::map<std::string, std::int64_t>& offsets);
  void applyMirror(const base::Context& ctx, hostLink& link, const protocol::LinkFrame& f);
  void adoptMirrors();
  std::map<std::string, std::string> loadRemoteProjects(const std::string& host);
  void noteRemoteProject(hostLink& link, const std::string& cwd, const std::string& project);
  // --- forwarded requests: satellite/forward.cpp
  void serveLinkRequest(const base::Context& ctx, const std::shared_ptr<hostLink>& link,
                        const protocol::LinkFrame& f);
  std::string rewriteLinkBody(hostLink& link, const std::string& body);
  bool nestedOf(const net::ServerRequest& r, std::int64_t pid);
  // The satellite a local API request was forwarded from; "" for this machine.
  std::string requestHost(const net::ServerRequest& r);
  // The parent of a process of the request's machine; 0 when unknown.
  std::int64_t parentOf(const net::ServerRequest& r, std::int64_t pid);
  // --- desk questions and the answer style: satellite/desk.cpp
  protocol::LinkFrame styleFrame();
  void sendStyleToSatellites();

  // ===== scorecard/: what the daemon records in the scorecard

  // --- the store and the recorders: scorecard/sources.cpp
  void openScorecard();
  daemon::scoreState& scoring();  // made on first use
  void scoreBriefingsHeard(const std::vector<std::string>& ids, const std::string& via);
  void scoreAppAnswered(const std::string& session_id);
  void scoreSlashCommand(const std::string& command, bool ok);
  void scoreSessionStarted(const protocol::StartSession& req, const protocol::StartSessionStatus& status);
  void scoreHookSessionStart(const std::string& session_id, const std::string& project);
  void scoreBriefingMade(const std::string& id, const std::string& session_id);
  // briefing_made, then briefing_retained: a briefing kept without going live.
  void scoreBriefingKept(const std::string& id, const std::string& session_id, const std::string& via);
  void scoreBriefingRetained(const std::string& id, const std::string& session_id, const std::string& via);
  // briefing_live and its interruption; a text-only one is heard at once.
  void scoreBriefingLive(const std::string& id, const std::string& session_id, const attendanceSummary& report,
                         bool withAudio, base::Duration length);
  void scoreBriefingRestored(const std::string& id, const std::string& session_id, const std::string& via);
  // Only for a briefing still open: a briefing is heard or dismissed once.
  void scoreBriefingHeard(const std::string& id, const std::string& session_id, const std::string& via);
  void scoreBriefingDismissed(const std::string& id, const std::string& session_id, const std::string& via);
  void scoreInterruption(const std::string& via, const std::string& id, const std::string& session_id, bool attending,
                         int devices);
  void scoreEventFromApp(const clientRef& client, const protocol::ScorecardEvent& ev);

  // --- the watcher and the weekly card: scorecard/watcher.cpp
  void watchScorecard(const base::Context& done);
  void sweepNeedsYou(base::Time now);
  int reconcileBriefings(base::Time now);
  bool briefingWaiting(const std::string& id);
  bool maybeSpeakWeekly(base::Time now);
  std::string weeklyBusy();
  std::string weeklyText(base::Time now);
  void handleScorecardSay(net::ResponseWriter& w, net::ServerRequest& r);

 private:
  Daemon(const config::Resolved& cfg, base::Logger& logger, std::string version);
  friend std::shared_ptr<voice::Engine> ConfiguredEngine(const config::Resolved& cfg, base::Logger& logger);

 public:
  // ===== the core's fields

  const config::Resolved& cfg;
  base::Logger& logger;
  base::LogFunc logf;  // the logger's printf-style line function
  const std::string version;

  // Components of other packages, each with its own lock.
  std::unique_ptr<backlog::Store> backlog;
  std::unique_ptr<backlog::AudioStore> audio;
  std::unique_ptr<registry::Registry> reg;
  std::shared_ptr<voice::Compressor> compressor;  // WAV to MP3, handed to the local engine
  std::shared_ptr<const voice::Timer> timer;      // speech/: caption word timings, set once by New
  std::unique_ptr<voice::Queue> queue;
  std::unique_ptr<tailer::Tailer> tail;
  // Short tasks started by requests and timers that may change the
  // registry (background turn ends, warm-ups, message tasks): shut-down
  // joins them, with a bound, before the last save.
  std::unique_ptr<base::TaskGroup> background;

  // ===== one pointer per feature; each guards itself

  std::unique_ptr<daemon::hub> hub;                        // core/
  std::unique_ptr<daemon::transcripts> transcripts;        // turn/: digests, feeds, spoken answers, locks
  std::unique_ptr<summaryStore> summaries;                 // turn/: what was said about each turn
  std::unique_ptr<daemon::briefings> briefings;            // turn/; absent when summarising is off
  std::unique_ptr<liveBriefings> live;                     // turn/: briefings sent live until heard
  std::unique_ptr<turnLooks> looks;                        // attendance/: looks begun at turns' ends
  std::unique_ptr<muteState> muting;                       // attendance/: the mutes and mutes.json
  std::unique_ptr<attentionState> attending;               // attendance/: conversation mode, attention moments
  std::unique_ptr<liveCallState> calls;                    // attendance/: live calls, held briefings
  std::unique_ptr<callCatchup> catchup;                    // call/: when the last live call ended
  std::unique_ptr<openaiRealtimeState> realtime;           // call/: minted calls, the call log's lock
  std::unique_ptr<learnState> learning;                    // call/: the things to learn, learn.json
  std::unique_ptr<backlogState> kept;                      // turn/: playback, digests, audio in flight; under mu
  std::shared_ptr<brief::Sorter> sorter;                   // turn/: set once by New; none without summarising
  std::shared_ptr<brief::Digester> digester;               // turn/: set once by New; none without summarising
  std::shared_ptr<brief::Shortener> shortener;             // turn/: read under mu
  std::unique_ptr<speechHealth> speech;                    // speech/
  std::unique_ptr<speechVoices> voices;                    // speech/: voices, persona's voice, warm-ups
  std::unique_ptr<shapeKeeper> shapes;                     // speech/: pictograms; none when they are off
  std::unique_ptr<daemon::pelloraFeed> pelloraFeed;        // speech/: the persona's own feed
  std::unique_ptr<daemon::readings> readings;              // speech/: read-aloud runs and cache
  std::mutex styleEdits;                                   // speech/: one answer-style change at a time
  std::unique_ptr<replyRouter> replies;                    // agentlink/
  std::unique_ptr<relayedPrompts> prompts;                 // agentlink/
  std::unique_ptr<daemon::confirmations> confirmations;    // replies/
  std::unique_ptr<daemon::drivers> drivers;                // replies/: one driver per product
  std::unique_ptr<pairing::Store> pairs;                   // phone/: set once by New; none when it failed to open
  std::unique_ptr<claimLimiter> claims;                    // phone/: pairing claims per host
  std::unique_ptr<pushDevices> pushes;                     // phone/: pusher, device tokens, devices.json
  std::shared_ptr<cardKeeper> card;                        // phone/: made on first use by cards()
  std::once_flag cardOnce;
  std::atomic<bool> cardMade{false};  // set once `card` is made, so shut-down reads it race-free
  std::unique_ptr<questionWaiters> questions;              // agentlink/: question hooks waiting
  std::unique_ptr<interrupts> stops;                       // agentlink/: stops asked for, running commands
  std::unique_ptr<codexTurnTexts> codexTexts;              // codexdriver/: latest agent text per thread
  std::unique_ptr<codexThreads> codexSeen;                 // codexdriver/: threads seen on the shared server
  std::unique_ptr<codexAsks> codexAsked;                   // codexdriver/: changes of file-change items
  std::unique_ptr<codexReplyBook> codexReplies;            // codexdriver/: replies in flight, codex-replies.json
  std::shared_ptr<mux::Multiplexer> mux;                   // panes/: set once by New; none when off
  std::string muxOff;                                      // panes/: why there is none, set once by New
  std::unique_ptr<tabCache> tabs;                          // panes/: zellij's tab list, never waited for
  std::unique_ptr<paneTitles> titles;                      // panes/: the pane-title passes
  std::unique_ptr<panelFeed> panels;                       // panes/: panel entries for feed histories
  // panes/: held by whoever types into an agent's pane. A hand-off lock: a
  // panel command's typing takes it and the panel read that follows, on the
  // same or another thread, releases it.
  std::binary_semaphore slashMu{1};
  std::unique_ptr<subagentWatch> subagents;                // sessions/: used by the watcher task alone
  std::unique_ptr<sceneHost> sceneWaits;                   // scenes/: line scenes waiting for their audio
  std::unique_ptr<flowRegistry> flows;                     // flows/: the flow engine, its flows and lines
  std::unique_ptr<rollupState> rollups;                    // flows/: rollup lines made ahead
  std::unique_ptr<liveWalkState> liveWalking;              // walk/: made on first use by liveWalks()
  std::once_flag liveWalkOnce;
  std::shared_ptr<brief::Router> router;                   // routing/: set once by New; none when model calls are off
  std::shared_ptr<brief::Explainer> explainer;             // routing/: the same
  std::function<base::Time()> routingClock;                // routing/: set before Run (tests); empty: the wall clock
  // routing/: one utterance routed at a time, from the held plan to the
  // plan carried out; always taken before mu.
  std::mutex routing;
  std::unique_ptr<daemon::agyTurns> agyTurns;              // antigravitydriver/: Antigravity turns and feed marks
  std::unique_ptr<agyReplyBook> agyReplies;                // antigravitydriver/: replies in flight, antigravity-replies.json
  std::unique_ptr<scorecard::Store> scores;                // scorecard/: set once by New; none when not recording
  std::unique_ptr<daemon::scoreState> scoreState;          // scorecard/: made on first use by scoring()
  std::once_flag scoreOnce;
  std::unique_ptr<satellites> satRegistry;                 // satellite/: made on first use by sats()
  std::once_flag satOnce;
  std::atomic<bool> satMade{false};
  std::unique_ptr<liveCodeState> codeMemory;              // call/: made on first use by liveCode()
  std::once_flag codeOnce;
  // call/: the repository index and the call's resolver, each made on
  // first use; last of the features, so it goes first: a load of the
  // index still running reads the known projects.
  std::unique_ptr<walkState> walks;
  std::unique_ptr<catchupState> catchups;                  // catchup/: the brain, the last list

  // mu guards every field below it except those New sets once (the
  // process probes, startedAt, mcpServers, harnesses). The line tables (`pending`,
  // `audiences`, `unheard`, `rollupsOnly`) are the core's: every feature
  // that speaks a line for the apps writes them, the audio delivery reads
  // and clears them.
  mutable std::mutex mu;
  std::set<std::string> announced;                    // session ids told to the apps
  std::map<std::string, std::string> sentState;       // session id -> card state last sent
  std::map<std::string, protocol::Speaking> pending;  // utterance id -> speaking record
  std::map<std::string, std::vector<std::shared_ptr<hubClient>>> audiences;  // utterance id -> apps it went to
  std::map<std::string, std::string> unheard;          // utterance id -> why it cannot be heard
  std::map<std::string, bool> rollupsOnly;             // utterance id -> for rollup players only, or only others
  std::shared_ptr<spokenContext> lastSpoken;           // what the last spoken briefing covered
  std::shared_ptr<pendingPlan> plan;                   // routing/: the plan waiting for a yes
  base::Context runCtx = base::Context::Background();  // ends at shut-down
  std::unique_ptr<appserver::Service> codex;           // codexdriver/: set once at start, never cleared
  std::set<std::string> codexSyncing;                  // codexdriver/: rollouts being read
  std::unique_ptr<lsapi::Service> agyAPI;              // antigravitydriver/: set once at start, never cleared
  std::uint64_t utterances = 0;
  std::function<bool(std::int64_t)> isLiveProcess;
  std::function<bool(std::int64_t)> isNestedProcess;
  base::Time startedAt;
  // The running MCP servers of this program by their parent process; none
  // when they cannot be listed.
  std::function<std::optional<std::map<std::int64_t, std::vector<std::int64_t>>>()> mcpServers;
  base::Time lastPrune;
  const harness::Set* harnesses = nullptr;  // the standard set
};

}  // namespace pellora::daemon
