// One app's WebSocket connection at /ws: the handshake, the first frames,
// the writer and watcher tasks, the read loop, and the clean-up.
#include "backlog/store.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "json/record.h"
#include "net/server.h"
#include "net/websocket.h"

namespace pellora::daemon {

namespace {

// The largest app message: a 40 MiB clip in base64 with room to spare.
constexpr std::size_t kMaxAppMessage = 56'972'629;
// An app that may not see sessions (unpaired, with pairing on) is a stranger
// from the network: its messages are read under a small limit, ample for
// every message it may send, it has a short time for its first message, and
// only so many such apps are connected at once.
constexpr std::size_t kMaxUnpairedMessage = 64 << 10;
constexpr base::Duration kUnpairedFirstMessage = base::seconds(10);
constexpr std::size_t kMaxUnpairedClients = 32;

}  // namespace

void Daemon::handleWS(net::ResponseWriter& w, net::ServerRequest& r) {
  net::WebSocketOptions options;
  options.read_limit = kMaxUnpairedMessage;  // lifted below once the app is trusted
  auto accepted = net::AcceptWebSocket(r, w, options);
  if (!accepted) {
    logf("client handshake failed: %v", accepted.error());
    return;
  }
  std::shared_ptr<net::WebSocket> conn = std::move(*accepted);
  auto client = std::make_shared<hubClient>(conn);
  if (auto presence = presenceFromQuery(r.Query("presence"))) client->presence = *presence;
  client->scenes = sceneCapsFromQuery(r.Query("scenes"), r.Query("scene_types"));
  client->flows = r.Query("flow") == "1";
  client->rollups = client->flows && r.Query("rollup") == "1";
  client->attention = r.Query("attention") == "1";
  std::optional<protocol::DevicePaired> paired = identifyClient(*client, r);
  client->trusted = clientSeesSessions(*client);
  if (client->trusted) conn->SetReadLimit(kMaxAppMessage);
  client->heard();

  base::Context connCtx = r.ctx.WithCancel();
  int total = admitClient(client, kMaxUnpairedClients);
  if (total < 0) {
    client->close();
    conn->CloseNow();
    return;
  }
  presenceRecord presence = hub->presenceOf(client);
  std::string pairedText =
      client->device.empty() ? "unpaired" : base::Sprintf("paired as %s (%s)", client->deviceName, client->device);
  logf("client attached (%d total): %s, %s, flows %v, rollups %v, attention %v, %s", total,
       describeClient(presence.id, presence.presence), client->scenes.String(), client->flows, client->rollups,
       client->attention, pairedText);

  auto greet = [&]() -> base::Status {
    protocol::Hello hello = helloFor();
    if (!clientSeesSessions(*client)) {
      // Until it pairs, an app learns only what it needs to pair.
      hello.sessions.clear();
      hello.backlog.clear();
      hello.hosts.clear();
      hello.learn.clear();
    }
    hello.backlog = backlogFor(client.get(), hello.backlog);
    hello.pairing = pairingStateFor(*client);
    if (auto st = client->write(connCtx, outbound::text(json::ToValue(hello))); !st) return st;
    if (paired) {
      if (auto st = client->write(connCtx, outbound::text(json::ToValue(*paired))); !st) return st;
    }
    return sendShapes(connCtx, client, hello.sessions);
  };

  if (greet()) {
    base::TaskGroup connTasks;
    (void)connTasks.Go([client, connCtx] { client->writeLoop(connCtx); });
    replayCodexReplyStatuses(client);
    replayAgyReplyStatuses(client);
    base::Signal closed = client->closed();
    (void)connTasks.Go([closed, connCtx] {
      (void)closed.Wait(connCtx);
      connCtx.Cancel();
    });
    bool awaitingFirst = !client->trusted;
    for (;;) {
      auto message = awaitingFirst ? conn->Read(connCtx.WithTimeout(kUnpairedFirstMessage)) : conn->Read(connCtx);
      if (!message) {
        if (awaitingFirst && message.error().Is(base::ErrorKind::kDeadline)) {
          logf("unpaired client %d sent nothing within %v and was dropped", client->id, kUnpairedFirstMessage);
        }
        break;
      }
      awaitingFirst = false;
      client->heard();
      handleClientMessage(client, message->data);
    }
    cleanUp(client, conn, connCtx);
    return;
  }
  cleanUp(client, conn, connCtx);
}

void Daemon::cleanUp(const clientRef& client, const std::shared_ptr<net::WebSocket>& conn,
                     const base::Context& connCtx) {
  int remaining = hub->remove(client);
  // What is in flight was heard only by apps the pairing gate lets frames
  // reach: when the last of them leaves, it goes back.
  bool heardByNone = hub->attendance().total == 0;
  if (heardByNone) restoreBacklogInFlight("the last client left before it finished");
  client->close();
  conn->CloseNow();
  logf("client %d detached (%d remaining)", client->id, remaining);
  clientLeft(client->id);
  liveCallClientLeft(client);
  if (heardByNone) stopBacklogPlayback();
  rollupClientLeft();
  connCtx.Cancel();
}

}  // namespace pellora::daemon
