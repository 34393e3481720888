/*
 * Moves frames from the daemon's threads to the apps' sockets through one queue per client. A
 * client enters `clients` through add or admit; broadcasts and list sends copy client references
 * under `mu`, then apply the gate, shape and queue with the lock released. Each client's writeLoop
 * takes frames from its queue, encodes them and writes them on its own thread. A full queue ends
 * in removal, a log line and close, which also stops the writer. A feed follower calls
 * subscribeFeed before its history is built and releaseFeed afterwards, so that events arriving in
 * between are kept and sent behind the history.
 */
#include "daemon/core/hub.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "base/strings.h"
#include "json/marshal.h"
#include "json/record.h"
#include "net/websocket.h"
#include "protocol/backlog.h"
#include "protocol/envelope.h"
#include "protocol/feed.h"
#include "scene/adapt.h"

namespace pellora::daemon {
namespace {

// The JSON text of a frame's value.
base::Result<std::string> encode(const frameValue& value) {
  // Both the alternative and the pointer are checked: a frame holding a null pointer falls through
  // and is encoded as null, like one with no value.
  if (const auto* tree = std::get_if<std::shared_ptr<const json::Value>>(&value); tree && *tree) {
    return json::Marshal(**tree);
  }
  if (const auto* backlog = std::get_if<std::shared_ptr<const protocol::Backlog>>(&value); backlog && *backlog) {
    json::Value j;
    to_json(j, **backlog);
    return json::Marshal(j);
  }
  return json::Marshal(json::Value(nullptr));
}

bool hasScene(const std::vector<protocol::BacklogItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const protocol::BacklogItem& it) { return !it.scene.is_null(); });
}

}  // namespace

// --- frames -------------------------------------------------------------

outbound outbound::text(json::Value value) {
  return outbound{.json = std::make_shared<const json::Value>(std::move(value)), .binary = nullptr};
}

outbound outbound::backlogFrame(protocol::Backlog backlog) {
  return outbound{.json = std::make_shared<const protocol::Backlog>(std::move(backlog)), .binary = nullptr};
}

outbound outbound::bytes(std::string data) {
  return outbound{.json = std::monostate{}, .binary = std::make_shared<const std::string>(std::move(data))};
}

std::vector<protocol::BacklogItem> backlogFor(const hubClient* c, const std::vector<protocol::BacklogItem>& items) {
  // Without a scene there is nothing to adapt, so the items go back as they are, whatever the
  // client can draw.
  if (!hasScene(items)) return items;
  std::vector<protocol::BacklogItem> out = items;
  const bool draws = c != nullptr && c->scenes.ok;
  for (protocol::BacklogItem& item : out) {
    if (item.scene.is_null()) continue;
    if (!draws) {
      item.scene = nullptr;
      continue;
    }
    // Adapted to the node types this app draws; the answer buttons stay
    // whatever it draws. A scene that cannot be written is dropped from
    // this app's copy only.
    json::Value adapted = scene::Adapt(item.scene, c->scenes.types);
    // The text made here is thrown away; only its success counts. A scene that failed to encode
    // later, in write, would make writeLoop close the client, so one bad scene would cost the app
    // its connection.
    if (json::Marshal(adapted)) {
      item.scene = std::move(adapted);
    } else {
      item.scene = nullptr;
    }
  }
  return out;
}

frameValue shapeFor(const hubClient* c, const frameValue& value) {
  const auto* backlog = std::get_if<std::shared_ptr<const protocol::Backlog>>(&value);
  if (backlog == nullptr || *backlog == nullptr) return value;
  const protocol::Backlog& b = **backlog;
  // Returning the value itself keeps all clients on the one shared record; a copy per client is
  // made only when some item has a scene.
  if (!b.backlog || !hasScene(*b.backlog)) return value;
  protocol::Backlog shaped{.type = b.type, .backlog = backlogFor(c, *b.backlog)};
  return std::make_shared<const protocol::Backlog>(std::move(shaped));
}

// --- one client ---------------------------------------------------------

hubClient::hubClient(std::shared_ptr<net::WebSocket> conn)
    : conn(std::move(conn)), closing_(base::Context::Background().WithCancel()) {}

void hubClient::heard() {
  // Relaxed order is enough because the number stands alone: no other data is published through
  // it.
  lastHeard_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void hubClient::close() {
  // done's Close takes effect once; cancelling again is a no-op.
  done.Close();
  // The two signals serve different waiters: `done` is what closed() hands to tasks outside, while
  // `closing_` ends the waits inside writeLoop and takeTaskSlot.
  closing_.Cancel();
}

// The channel works as a counting semaphore: its capacity is kAppTasks, so with 16 values in it a
// seventeenth Send waits until giveTaskSlot takes one out. The value 1 means nothing.
bool hubClient::takeTaskSlot() { return static_cast<bool>(taskSlots_.Send(closing_, 1)); }

// Any value will do, as they are all alike. Call it once for each successful takeTaskSlot; an
// extra call would free a slot whose task is still running.
void hubClient::giveTaskSlot() { (void)taskSlots_.TryReceive(); }

void hubClient::writeLoop(const base::Context& ctx) {
  base::Context wait = ctx.WithCancel();
  // `wait` ends with the connection's context, being its child, and also when close cancels
  // `closing_`. Without this link a writer idle on an empty queue would not notice that its client
  // was closed.
  base::ScopedOnDone wake(closing_, [wait] { wait.Cancel(); });
  for (;;) {
    auto frame = send.Receive(wait);
    // The queue hands out a waiting frame even after the wait ended: a
    // closed client, or an ended connection, gets nothing more.
    if (!frame || wait.Done()) return;
    // The write gets `ctx` and not `wait`, so closing the client does not cancel a frame already
    // being written; kFrameWriteLimit bounds that one.
    if (!write(ctx, *frame)) {
      close();
      return;
    }
  }
}

base::Status hubClient::write(const base::Context& ctx, const outbound& frame) {
  if (!conn) return base::Fail("no connection to write to");
  if (frame.binary) return conn->Write(ctx, *frame.binary, net::MessageKind::kBinary, kFrameWriteLimit);
  auto text = encode(frame.json);
  if (!text) return base::Fail(text.error());
  return conn->Write(ctx, *text, net::MessageKind::kText, kFrameWriteLimit);
}

// --- membership ---------------------------------------------------------

hub::hub(base::LogFunc logf, std::function<bool(const hubClient&)> mayReceive)
    : gate(std::move(mayReceive)), logf(std::move(logf)) {}

bool hub::connectedLocked(const hubClient* c) const {
  auto it = clients.find(c->id);
  // A client that never joined has id 0, which is never a key here because ids start at 1. Callers
  // hold `mu`.
  return it != clients.end() && it->second.get() == c;
}

void hub::removeLocked(const hubClient* c) {
  if (connectedLocked(c)) clients.erase(c->id);
  // Both maps are keyed by raw pointer, so they are cleared even if the client was not connected.
  // An entry left behind could outlive the client and be taken for a later one at the same
  // address.
  feeds.erase(c);
  held.erase(c);
}

// `keep` runs with `mu` held and must not call a hub method that locks it again. The result is in
// ascending id, and its shared references keep the clients alive after the lock is released.
clientList hub::filterLocked(const std::function<bool(const hubClient&)>& keep) const {
  clientList out;
  for (const auto& [id, c] : clients) {
    if (keep(*c)) out.push_back(c);
  }
  return out;
}

// No count of clients reaches this cap, so joining this way displaces nobody.
int hub::add(const clientRef& c) { return admit(c, std::numeric_limits<std::size_t>::max()); }

int hub::admit(const clientRef& c, std::size_t untrustedCap) {
  clientList displaced;
  int total = 0;
  {
    std::lock_guard lock(mu);
    if (!c->trusted) {
      // The joining client is left out of the count, so one that joins again does not push out
      // another to make room for itself.
      clientList untrusted = filterLocked([&c](const hubClient& o) { return !o.trusted && &o != c.get(); });
      if (untrusted.size() >= untrustedCap) {
        std::sort(untrusted.begin(), untrusted.end(), [](const clientRef& a, const clientRef& b) {
          return std::pair(a->lastHeardNanos(), a->id) < std::pair(b->lastHeardNanos(), b->id);
        });
        // The list is sorted with the longest silent first, and what remains after the cut is the
        // clients to drop. With a cap of 3 and 5 connected, 5 - 3 + 1 = 3 go, 2 stay, and the new
        // one makes 3.
        untrusted.resize(untrusted.size() - untrustedCap + 1);
        for (const clientRef& old : untrusted) removeLocked(old.get());
        displaced = std::move(untrusted);
      }
    }
    // A client is in the set once: joining again only renumbers it.
    if (connectedLocked(c.get())) clients.erase(c->id);
    // Feed entries are keyed by pointer and not by id, so a client that joins again keeps its
    // subscription under the new number.
    c->id = ++lastID;
    clients.emplace(c->id, c);
    total = static_cast<int>(clients.size());
  }
  for (const clientRef& old : displaced) {
    logf("unpaired client %d dropped to make room for a new one", old->id);
    old->close();
  }
  return total;
}

int hub::remove(const clientRef& c) {
  std::lock_guard lock(mu);
  removeLocked(c.get());
  return static_cast<int>(clients.size());
}

int hub::count() {
  std::lock_guard lock(mu);
  return static_cast<int>(clients.size());
}

clientList hub::clientsOf(std::string_view device) {
  std::lock_guard lock(mu);
  return filterLocked([device](const hubClient& c) { return c.device == device; });
}

std::map<std::string, int> hub::devicesConnected() {
  std::lock_guard lock(mu);
  std::map<std::string, int> out;
  for (const auto& [id, c] : clients) ++out[c->device];
  return out;
}

clientList hub::sceneClients() {
  std::lock_guard lock(mu);
  return filterLocked([](const hubClient& c) { return c.scenes.ok; });
}

int hub::flowClients() {
  std::lock_guard lock(mu);
  return static_cast<int>(std::count_if(clients.begin(), clients.end(), [](const auto& e) { return e.second->flows; }));
}

std::pair<int, int> hub::rollupClients() {
  std::lock_guard lock(mu);
  int playing =
      static_cast<int>(std::count_if(clients.begin(), clients.end(), [](const auto& e) { return e.second->rollups; }));
  // Both numbers come from one hold of the lock, so the first never exceeds the second.
  return {playing, static_cast<int>(clients.size())};
}

clientList hub::clientsPlayingRollups(bool rollups) {
  std::lock_guard lock(mu);
  return filterLocked([rollups](const hubClient& c) { return c.rollups == rollups; });
}

clientList hub::stillConnected(const clientList& list) {
  std::lock_guard lock(mu);
  clientList out;
  for (const clientRef& c : list) {
    // Null entries are skipped. The answer is a snapshot: a client may leave as soon as the lock
    // is released.
    if (c && connectedLocked(c.get())) out.push_back(c);
  }
  return out;
}

// --- sending ------------------------------------------------------------

void hub::drop(const clientRef& c, std::string_view line) {
  // Takes `mu` itself, so drop must be called without it. Removing comes first, so that sends
  // starting from now on no longer find the client.
  remove(c);
  logf("%s", line);
  c->close();
}

void hub::deliver(const clientList& to, const outbound& frame) {
  for (const clientRef& c : to) {
    if (!receives(*c)) continue;
    // The copy shares the payload through its pointers, and `frame` stays unshaped for the next
    // client.
    outbound shaped = frame;
    if (!frame.binary) shaped.json = shapeFor(c.get(), frame.json);
    if (!c->send.TrySend(std::move(shaped))) drop(c, "client fell behind and was dropped");
  }
}

void hub::send(const outbound& frame) {
  clientList all;
  {
    std::lock_guard lock(mu);
    all = filterLocked([](const hubClient&) { return true; });
  }
  // Delivery runs outside the lock, so two sends made at once from different threads may reach
  // different clients in different orders.
  deliver(all, frame);
}

void hub::broadcast(json::Value value) { send(outbound::text(std::move(value))); }

void hub::broadcast(const protocol::Backlog& backlog) { send(outbound::backlogFrame(backlog)); }

void hub::broadcastBinary(std::string bytes) { send(outbound::bytes(std::move(bytes))); }

void hub::sendTo(const clientList& to, json::Value value) {
  deliver(stillConnected(to), outbound::text(std::move(value)));
}

void hub::sendTo(const clientList& to, const protocol::Backlog& backlog) {
  deliver(stillConnected(to), outbound::backlogFrame(backlog));
}

void hub::sendBinaryTo(const clientList& to, std::string bytes) {
  deliver(stillConnected(to), outbound::bytes(std::move(bytes)));
}

void hub::sendOne(const clientRef& c, json::Value value, std::optional<std::string> audio) {
  bool queued = c->send.TrySend(outbound::text(std::move(value)));
  // The audio is tried only after the value was queued. With 31 frames waiting, the value becomes
  // the 32nd, the audio finds the queue full, and the client is dropped.
  if (queued && audio) queued = c->send.TrySend(outbound::bytes(std::move(*audio)));
  if (!queued) drop(c, "client fell behind on a reading and was dropped");
}

// --- live feeds ---------------------------------------------------------

std::uint64_t hub::subscribeFeed(const clientRef& c, std::string_view sessionID) {
  std::lock_guard lock(mu);
  if (!connectedLocked(c.get())) return 0;
  // An earlier hold goes away with the events it kept; they belonged to the subscription now being
  // replaced.
  held.erase(c.get());
  if (sessionID.empty()) {
    feeds.erase(c.get());
    return 0;
  }
  feeds[c.get()] = std::string(sessionID);
  // Set in the same locked step as the feed entry, so no live event can slip out ahead of the
  // history. If a client subscribes twice and gets generations 1 and 2, a late releaseFeed with 1
  // finds 2 and sends nothing.
  held[c.get()] = heldFeed{.gen = ++gen, .msgs = {}};
  return gen;
}

void hub::releaseFeed(const clientRef& c, std::uint64_t gen, json::Value history) {
  outbound first = outbound::text(std::move(history));
  std::size_t kept = 0;
  bool fits = true;
  {
    // Queued under the lock, so that no later live event of the session
    // can reach the queue before the history and what was kept back.
    std::lock_guard lock(mu);
    auto it = held.find(c.get());
    if (it == held.end() || it->second.gen != gen) return;
    heldFeed hold = std::move(it->second);
    // With the hold gone, sendFeedEvent queues directly again, but it needs `mu` to see that, so
    // its events land behind those queued here.
    held.erase(it);
    kept = hold.msgs.size();
    fits = c->send.TrySend(std::move(first));
    // Stops at the first frame that does not fit. An empty queue of 32 takes the history and 31
    // kept events if the writer removes none meanwhile; a 32nd event then fails.
    for (std::size_t i = 0; fits && i < hold.msgs.size(); ++i) fits = c->send.TrySend(std::move(hold.msgs[i]));
  }
  // Handled after the lock is released, because remove locks `mu` again and would deadlock inside
  // the block above.
  if (!fits) {
    remove(c);
    logf("client fell behind on feed history (%d held events) and was dropped", kept);
    c->close();
  }
}

void hub::unsubscribeFeed(const clientRef& c, std::string_view sessionID) {
  std::lock_guard lock(mu);
  auto it = feeds.find(c.get());
  // A late request to stop following A changes nothing once the client follows B.
  if (it == feeds.end() || (!sessionID.empty() && it->second != sessionID)) return;
  feeds.erase(it);
  // Dropping the hold also makes a pending releaseFeed return without sending its history.
  held.erase(c.get());
}

void hub::sendFeedEvent(std::string_view sessionID, json::Value value) {
  if (sessionID.empty()) return;
  outbound frame = outbound::text(std::move(value));
  clientList targets;
  {
    std::lock_guard lock(mu);
    for (const auto& [c, followed] : feeds) {
      if (followed != sessionID || !connectedLocked(c)) continue;
      if (auto h = held.find(c); h != held.end()) {
        h->second.msgs.push_back(frame);
      } else {
        // The lookup turns the raw key into an owning reference that lasts beyond the lock. It
        // cannot miss, since connectedLocked has just found this id.
        targets.push_back(clients.at(c->id));
      }
    }
  }
  for (const clientRef& c : targets) {
    if (!receives(*c)) continue;
    if (!c->send.TrySend(frame)) drop(c, "client fell behind on feed and was dropped");
  }
}

void hub::sendFeed(std::string_view sessionID, const protocol::FeedEntry& entry) {
  protocol::FeedEntryEvent ev{.type = std::string(protocol::kTypeFeedEntry), .session_id = std::string(sessionID),
                              .entry = entry};
  json::Value j;
  to_json(j, ev);
  sendFeedEvent(sessionID, std::move(j));
}

void hub::closeAll() {
  clientList all;
  {
    std::lock_guard lock(mu);
    all = filterLocked([](const hubClient&) { return true; });
  }
  // Walks a copy, because remove takes the lock itself and erases from the map.
  for (const clientRef& c : all) {
    remove(c);
    c->close();
  }
}

// --- presence -----------------------------------------------------------

presenceRecord hub::setPresence(const clientRef& c, clientPresence presence) {
  std::lock_guard lock(mu);
  presenceRecord previous{.id = c->id, .presence = c->presence, .connected = connectedLocked(c.get())};
  if (previous.connected) c->presence = std::move(presence);
  return previous;
}

presenceRecord hub::presenceOf(const clientRef& c) {
  std::lock_guard lock(mu);
  return presenceRecord{.id = c->id, .presence = c->presence, .connected = connectedLocked(c.get())};
}

attendanceSummary hub::attendance() {
  struct seen {
    clientRef c;
    std::uint64_t id;
    clientPresence presence;
  };
  std::vector<seen> all;
  {
    std::lock_guard lock(mu);
    // Presence is copied here because setPresence may change it once the lock is released.
    for (const auto& [id, c] : clients) all.push_back(seen{c, id, c->presence});
  }
  // Apps the gate refuses see no briefings, so they neither attend nor
  // count: their presence changes nothing for the others.
  std::erase_if(all, [this](const seen& e) { return !receives(*e.c); });
  // Descriptions are made after the lock is released.
  attendanceSummary s;
  s.total = static_cast<int>(all.size());
  std::vector<std::string> away;
  std::vector<std::string> every;
  for (seen& e : all) {
    std::string text = describeClient(e.id, e.presence);
    if (e.presence.attends()) {
      ++s.attending;
      s.attendingClients.push_back(e.c);
      // For one app that stated it attends, one that never reported and one that stated away, the
      // result is total 3, attending 2 and unreported 1.
      if (e.presence.reported) {
        s.reportedClients.push_back(e.c);
      } else {
        ++s.unreported;
      }
    } else {
      away.push_back(text);
    }
    every.push_back(std::move(text));
  }
  s.awayText = base::Join(away, "; ");
  s.allText = base::Join(every, "; ");
  return s;
}

std::string hub::feedOf(const clientRef& c) {
  std::lock_guard lock(mu);
  auto it = feeds.find(c.get());
  return it == feeds.end() ? std::string() : it->second;
}

std::vector<viewer> hub::viewers() {
  std::vector<std::pair<clientRef, viewer>> all;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, c] : clients) {
      viewer v{.id = id, .presence = c->presence, .viewing = {}};
      // A client that reports views is believed even when it reports none: `viewing` is then empty
      // and the followed feed is not consulted.
      if (c->presence.viewsKnown) {
        v.viewing = c->presence.viewing;
      } else if (auto it = feeds.find(c.get()); it != feeds.end()) {
        v.viewing = it->second;
      }
      all.emplace_back(c, std::move(v));
    }
  }
  std::vector<viewer> out;
  for (auto& [c, v] : all) {
    if (receives(*c)) out.push_back(std::move(v));
  }
  return out;
}

clientRef hub::attentionClient() {
  std::vector<std::pair<clientRef, base::Time>> candidates;  // in ascending id
  {
    std::lock_guard lock(mu);
    for (const auto& [id, c] : clients) {
      // Stricter than attendance: an app that never reported counts as attending there but is no
      // candidate here.
      if (c->attention && c->presence.reported && c->presence.attending) candidates.emplace_back(c, c->presence.since);
    }
  }
  clientRef best;
  base::Time bestSince;
  for (const auto& [c, since] : candidates) {
    if (!receives(*c)) continue;
    // Only a strictly later time replaces the best, and candidates come in ascending id, so of ids
    // 3 and 7 with equal times 3 stays. The null check lets the first candidate in before
    // `bestSince` means anything.
    if (!best || since.After(bestSince)) {
      best = c;
      bestSince = since;
    }
  }
  return best;
}

}  // namespace pellora::daemon
