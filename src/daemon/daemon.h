// daemon::Daemon: the service object of `pellora daemon`. One instance per
// process, built once by New from the resolved settings, then started by
// Run. Every daemon feature is a method of this class; each feature's
// definitions live in the source file named in its group's comment.
//
// Thread-safety: after New returns, every method may be called from any
// thread. `mu` guards the fields that several tasks change (listed at `mu`);
// components with a lock of their own guard themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/time.h"
#include "daemon/agentlink.h"
#include "protocol/backlog.h"
#include "protocol/hello.h"
#include "protocol/session.h"
#include "protocol/speech.h"
#include "registry/registry.h"

namespace pellora {
namespace config {
class Resolved;
}
namespace harness {
class Harness;
class Kind;
class Set;
}  // namespace harness
namespace net {
class Listener;
class ResponseWriter;
class Router;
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
struct Item;
}  // namespace voice
namespace tailer {
class Tailer;
}
namespace convo {
class Digest;
class FeedTracker;
struct Entry;
}  // namespace convo
}  // namespace pellora

namespace pellora::daemon {

class hub;
struct hubClient;
struct clientPresence;

using clientRef = std::shared_ptr<hubClient>;

// The socket path at which another daemon already answers.
base::Error AlreadyRunningError(const std::string& path);

// The largest number n of the backlog ids "u<n>"; 0 when there is none.
std::uint64_t highestUtteranceID(const std::vector<protocol::BacklogItem>& items);

// Whether a session is shown to the apps at all (continued sessions and
// empty nested ones are not).
bool shown(const registry::Session& s);

// "blocked", "working" or "idle": what the session's card and view show.
std::string sessionCardState(const registry::Session& s, base::Time now);

// Process probes of the standard harness set.
bool isAgentProcess(std::int64_t pid);
bool insideAnotherAgent(std::int64_t pid);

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

  // --- construction and utterance ids: daemon.cpp
  std::string nextUtteranceID();

  // --- run, socket, persistence: run.cpp
  base::Result<net::Listener> listen();
  void linkLegacySocket();
  void persistLoop(const base::Context& stop);
  void pruneRegistry();

  // --- local API route table, health and status: routes.cpp
  std::shared_ptr<net::Router> routes();
  void handleHealth(net::ResponseWriter& w, net::ServerRequest& r);
  void handleStatus(net::ResponseWriter& w, net::ServerRequest& r);

  // --- app listener and its routes: clients.cpp
  void serveClients(const base::Context& ctx);
  void serveClientsOn(const base::Context& ctx, const std::string& addr, std::shared_ptr<const net::Router> routes);
  void handleSiriSessions(net::ResponseWriter& w, net::ServerRequest& r);

  // --- app WebSocket connection: ws.cpp
  void handleWS(net::ResponseWriter& w, net::ServerRequest& r);
  void handleClientMessage(const clientRef& client, std::string_view bytes);
  // Takes a finished connection out of the hub and tells the features that
  // follow connected apps.
  void cleanUp(const clientRef& client, const std::shared_ptr<net::WebSocket>& conn, const base::Context& connCtx);

  // --- hello and session views: views.cpp
  protocol::Hello helloFor();
  std::vector<protocol::SessionView> sessionViews();
  std::vector<registry::Session> liveSessions();
  bool listed(const registry::Session& s);
  protocol::SessionView viewWithReply(const registry::Session& s);
  static protocol::SessionView viewOf(const registry::Session& s);

  // --- session announcements: announce.cpp
  void announceSession(const registry::Session& s);
  bool announceDepartures();
  void announceStateChanges();
  void watchLiveSessions(const base::Context& ctx);

  // --- harness of a session or an agent process: harnessof.cpp
  harness::Harness& harnessOf(const registry::Session& s) const;
  std::string kindOf(const registry::Session& s) const;

  // --- pairing gate and device identity: pairing.cpp
  using Handler = std::function<void(net::ResponseWriter&, net::ServerRequest&)>;
  Handler requirePaired(Handler next);
  bool pairingRequired() const;
  bool pairingOn() const;
  // Whether the client may see session contents: pairing is off, the
  // client is paired, or the upgrade grace lets unpaired devices act.
  bool clientSeesSessions(const hubClient& client) const;
  std::optional<protocol::DevicePaired> identifyClient(hubClient& client, const net::ServerRequest& r);
  std::optional<protocol::PairingState> pairingStateFor(const hubClient& client) const;
  bool mayAct(const hubClient& client, std::string_view type);

  // --- Live Activity card: card.cpp
  void cardChanged();

  // --- agent link: agentlink.cpp
  void dropStaleQuestionIDs();
  void handleUpload(net::ResponseWriter& w, net::ServerRequest& r);

  // --- satellites: satellites.cpp
  bool sessionAlive(const registry::Session& s);
  std::string hostOf(const registry::Session& s);
  bool hostUnreachable(const std::string& host);
  std::vector<protocol::HostStatus> hostStatuses();
  void adoptMirrors();
  void handleLink(net::ResponseWriter& w, net::ServerRequest& r);

  // --- speech and identity: speech.cpp
  protocol::Identity pelloraIdentity();
  std::optional<protocol::SpeechStatus> speechStatus();
  base::Status sendShapes(const base::Context& ctx, const clientRef& client,
                          const std::vector<protocol::SessionView>& sessions);
  std::shared_ptr<voice::Engine> selectEngine();

  // --- attendance, mutes, conversation mode: attendance.cpp
  std::optional<protocol::Mute> muteOf(const registry::Session& s);
  void mutes();
  std::optional<bool> conversationModeValue();
  void clientLeft(std::uint64_t client_id);
  void liveCallClientLeft(const clientRef& client);

  // --- backlog playback: backlogplay.cpp
  void restoreBacklogInFlight(std::string_view reason);
  void stopBacklogPlayback();
  void scheduleDigest(base::Duration delay);

  // --- flows and the rollup: flow.cpp
  void rollupClientLeft();

  // --- voice-call broker: learn.cpp
  std::vector<protocol::LearnEntry> learnWire();

  // --- Codex and Antigravity drivers: codexdriver.cpp, antigravitydriver.cpp
  void codexReplyView(const registry::Session& s, protocol::SessionView& view);
  void agyReplyView(const registry::Session& s, protocol::SessionView& view);
  bool codexPromptLive(const std::string& session_id, const std::string& request_id);
  bool agyWaitingStep(const std::string& session_id, const std::string& request_id);
  void replayCodexReplyStatuses(const clientRef& client);
  void replayAgyReplyStatuses(const clientRef& client);

  // --- handlers of features this daemon does not offer yet: unavailable.cpp
  void handleUnavailable(net::ResponseWriter& w, net::ServerRequest& r);
  void handleHookAck(net::ResponseWriter& w, net::ServerRequest& r);
  void handleHookNoDecision(net::ResponseWriter& w, net::ServerRequest& r);

 private:
  Daemon(const config::Resolved& cfg, base::Logger& logger, std::string version);

 public:
  // Fields, in the order the service object keeps them. Features that are
  // not built yet have no fields here; they arrive with their features.
  const config::Resolved& cfg;
  base::Logger& logger;
  base::LogFunc logf;  // the logger's printf-style line function
  const std::string version;

  std::unique_ptr<replyRouter> replies;
  relayedPrompts prompts;
  std::unique_ptr<daemon::confirmations> confirmations;
  std::unique_ptr<daemon::hub> hub;
  std::unique_ptr<backlog::Store> backlog;
  std::unique_ptr<backlog::AudioStore> audio;
  base::Chan<protocol::BacklogItem> presynth{32};  // briefings whose audio is made ahead
  base::Chan<protocol::BacklogItem> sorting{64};   // briefings to be sorted by a model
  std::unique_ptr<registry::Registry> reg;
  std::unique_ptr<voice::Queue> queue;

  // mu guards utterances, digests, feedTrackers, lastSpokenSeq, pending,
  // announced, sentState, lastPrune, runCtx, pelloraVoice and voices.
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<convo::Digest>> digests;            // by transcript path
  std::map<std::string, std::shared_ptr<convo::FeedTracker>> feedTrackers;  // by transcript path
  std::map<std::string, std::uint64_t> lastSpokenSeq;                       // by transcript path
  std::string pelloraVoice;
  std::vector<std::string> voices;
  std::set<std::string> announced;                    // session ids told to the apps
  std::map<std::string, std::string> sentState;       // session id -> card state last sent
  std::map<std::string, protocol::Speaking> pending;  // utterance id -> speaking record
  std::uint64_t utterances = 0;
  std::function<bool(std::int64_t)> isLiveProcess;
  std::function<bool(std::int64_t)> isNestedProcess;
  base::Time startedAt;
  std::optional<base::Context> runCtx;
  base::Time lastPrune;
  const harness::Set* harnesses = nullptr;  // the standard set
  int badgeSent = -1;
  std::optional<bool> conversationMode;  // read from the settings on first use
  bool conversationModeRead = false;
};

}  // namespace pellora::daemon
