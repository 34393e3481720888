// Running the daemon: the local API socket, the long-lived tasks in their
// fixed order, the persistence loop, and the orderly shut-down.
#include <optional>

#include "backlog/store.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/taskgroup.h"
#include "base/timer.h"
#include "config/config.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/briefscenes/briefscenes.h"
#include "daemon/turn/briefings.h"
#include "harness/harness.h"
#include "harness/set.h"
#include "net/router.h"
#include "net/server.h"
#include "pairing/store.h"
#include "tailer/tailer.h"
#include "voice/queue.h"

namespace pellora::daemon {

namespace {

constexpr std::size_t kSocketPathLimit = 104;
constexpr base::Duration kStaleSocketProbe = base::milliseconds(250);
constexpr base::Duration kPersistEvery = base::seconds(5);
constexpr base::Duration kPruneEvery = base::hours(1);
constexpr base::Duration kLocalAPIShutdown = base::seconds(2);
constexpr base::Duration kDigestAfterStart = base::seconds(5);
// How long shut-down waits for the long-lived tasks before saving anyway.
constexpr base::Duration kTaskJoinBound = base::seconds(5);
// How long shut-down lets the line being spoken go on before cancelling it.
constexpr base::Duration kSpeechStopGrace = base::seconds(2);
// Descriptors the local API keeps in reserve, so that hooks and the command
// line are answered even when app connections have used up the rest.
constexpr std::size_t kLocalAPIReserve = 4;

}  // namespace

base::Error AlreadyRunningError(const std::string& path) {
  return base::Error("a pellora daemon is already listening on " + path, base::ErrorKind::kExists);
}

base::Result<net::Listener> Daemon::listen() {
  const std::string& path = cfg.SocketPath;
  if (path.size() >= kSocketPathLimit) {
    return base::Fail(
        base::Sprintf("socket path is %d bytes and the limit is %d: %s\nSet PELLORA_HOME to somewhere shorter",
                      path.size(), kSocketPathLimit, path));
  }
  if (base::Lstat(path)) {
    if (net::ProbeUnix(path, kStaleSocketProbe)) return base::Fail(AlreadyRunningError(path));
    if (auto st = base::Remove(path); !st) return base::Fail(st.error());
    logf("removed stale socket at %s", path);
  }
  auto listener = net::ListenUnix(path, /*owner_only=*/true);
  if (!listener) return base::Fail(listener.error());
  if (auto st = base::Chmod(path, 0600); !st) return base::Fail(st.error());
  return listener;
}

void Daemon::linkLegacySocket() {
  if (config::LinkLegacySocket(cfg.SocketPath)) {
    logf("linked %s to %s for sessions started before the rename", base::Join(base::Dir(cfg.SocketPath), "brask.sock"),
         base::Base(cfg.SocketPath));
  }
}

void Daemon::persistLoop(const base::Context& stop) {
  base::Ticker ticker(kPersistEvery);
  while (ticker.C().Receive(stop)) {
    if (auto st = reg->Save(); !st) logf("saving state: %v", st.error());
    replies->reapStale();
    pruneRegistry();
  }
}

void Daemon::pruneRegistry() {
  {
    std::lock_guard lock(mu);
    base::Time now = base::Time::Now();
    if (!lastPrune.IsZero() && now.Sub(lastPrune) < kPruneEvery) return;
    lastPrune = now;
  }
  auto attachedList = replies->attachedSessions();
  std::set<std::string> attached(attachedList.begin(), attachedList.end());
  int before = static_cast<int>(reg->All().size());
  int removed = reg->Prune(base::Time::Now(), [&](const registry::Session& s) {
    return attached.count(s.SessionID) > 0 || sessionAlive(s);
  });
  if (removed > 0) logf("registry: pruned %d sessions that were over, %d remain", removed, before - removed);
}

base::Context Daemon::runningContext() {
  std::lock_guard lock(mu);
  return runCtx;
}

base::Status Daemon::Run(const base::Context& ctx) {
  // Every task of this run ends with runContext, which is cancelled at
  // shut-down also when the local server failed while ctx is still live.
  base::Context runContext = ctx.WithCancel();
  {
    std::lock_guard lock(mu);
    runCtx = runContext;
  }
  if (auto raised = net::RaiseDescriptorLimit(); !raised) logf("raising the descriptor limit: %v", raised.error());
  auto listener = listen();
  if (!listener) return base::Fail(listener.error());

  scanContinued();
  forgetAgySubagentSessions();

  auto tasks = std::make_unique<base::TaskGroup>();
  auto start = [&](auto fn) { (void)tasks->Go(std::move(fn)); };

  start([this, runContext] { loadVoices(runContext); });
  start([this, runContext] { watchForLocalEngine(runContext); });
  start([this, runContext] { serveClients(runContext); });
  (void)mutes();
  startCodexAppServer(runContext);
  loadCodexReplies();
  start([this, runContext] { runCodexReplies(runContext); });
  loadAgyReplies();
  startAntigravityAPI(runContext);
  start([this, runContext] { runAgyReplies(runContext); });
  start([this, runContext] { watchLiveSessions(runContext); });
  start([this, runContext] { watchSubagents(runContext); });
  for (const auto& h : harnesses->All()) {
    if (auto* withLog = harness::As<harness::Logger>(*h)) withLog->SetLogf(logf);
  }
  scheduleDigest(kDigestAfterStart);
  backfillBriefingScenes(*this);
  adoptMirrors();

  // The tailer takes its end as a signal; the run context closes it.
  base::Signal tailStop;
  runContext.OnDone([tailStop] { tailStop.Close(); });
  start([this, tailStop] { tail->Run(tailStop, cfg.DiscoveryInterval); });
  start([this, runContext] { persistLoop(runContext); });
  start([this, runContext] { watchStalledLinks(runContext); });
  start([this, runContext] { startPresynth(runContext); });
  start([this, runContext] { startSorting(runContext); });
  start([this, runContext] { runCard(runContext); });
  start([this, runContext] { watchScorecard(runContext); });

  net::ServerOptions options;
  options.reserve_descriptors = kLocalAPIReserve;
  options.logf = logf;
  // A handler still running past the shut-down limit is abandoned, not
  // awaited: it may outlive Run, so what its route uses (this daemon, its
  // members) is never freed before the process exits.
  auto server = std::make_shared<net::Server>(std::move(*listener), routes(), options);
  base::Chan<base::Status> served(1);
  base::Go([server, served] { served.TrySend(server->Serve()); });
  logf("listening on %s", cfg.SocketPath);
  linkLegacySocket();

  // Whichever comes first: the server ends, or the context does.
  auto result = served.Receive(runContext);
  if (result && !*result && !result->error().Is(base::ErrorKind::kClosed)) {
    logf("server stopped: %v", result->error());
  }

  // Shut-down: inputs first, then the producers of speech; every task has
  // ended (or had its bound) before the registry is saved for the last time.
  runContext.Cancel();
  (void)server->Shutdown(kLocalAPIShutdown);
  hub->closeAll();
  if (briefings) briefings->stopWork();
  stopBacklogTimers();
  // The line being spoken gets a short grace, not its whole time limit;
  // live briefings still waiting are kept for later, each once.
  for (const voice::Item& item : queue->StopWithin(kSpeechStopGrace)) {
    if (isLiveBriefing(item.ID)) retainLive(item.ID, "the daemon stopped before it was spoken", item.Audio, item.AudioType);
  }
  // The apps are gone, so no heard report can come any more: the heard
  // checks stop (a running one is waited for) and what they would have
  // kept is kept now, before the last save.
  keepLiveAtStop(kTaskJoinBound);
  // No flow line's watchdog runs once the apps are gone.
  flows->stopTimers(kTaskJoinBound);
  // Waiting in a group's destructor would hang the exit; the process ends
  // the threads of a group that did not end when it exits.
  if (!tasks->WaitFor(kTaskJoinBound)) {
    logf("shut-down: some tasks did not end within %v", kTaskJoinBound);
    (void)tasks.release();
  }
  if (briefings && !briefings->waitEnded(kTaskJoinBound)) {
    logf("shut-down: the briefings worker did not end within %v", kTaskJoinBound);
  }
  stopAttendance();
  if (!background->WaitFor(kTaskJoinBound)) {
    logf("shut-down: some background work did not end within %v", kTaskJoinBound);
    (void)background.release();
  }
  if (auto st = reg->Save(); !st) logf("saving state: %v", st.error());
  // Last-seen times of paired devices are written at most once a minute.
  if (pairs) (void)pairs->Flush();
  // The socket file goes first, so a new daemon can take the path at once.
  (void)base::Remove(cfg.SocketPath);
  (void)config::UnlinkLegacySocket(cfg.SocketPath);
  server->Close();
  return {};
}

}  // namespace pellora::daemon
