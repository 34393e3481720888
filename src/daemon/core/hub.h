// The hub of connected apps: the set of app WebSocket clients and the one
// road by which frames leave the daemon for them, with each client's live
// feed subscription and presence record. Every client has a bounded queue
// drained by its own writer; the hub never waits for an app: a frame that
// does not fit a full queue costs that app its connection. hub and the
// methods of hubClient are thread-safe; a hubClient's fields are set before
// it joins the hub, except `presence`, which only the hub touches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "daemon/core/presence.h"
#include "daemon/scenes/scenecaps.h"
#include "json/fwd.h"

namespace pellora::net {
class WebSocket;
}
namespace pellora::protocol {
struct Backlog;
struct BacklogItem;
struct FeedEntry;
}  // namespace pellora::protocol

namespace pellora::daemon {

// Frames a client's queue holds before the next one drops the client.
inline constexpr std::size_t kClientQueueFrames = 32;
// Time for writing one frame to an app.
inline constexpr base::Duration kFrameWriteLimit = std::chrono::seconds(10);
// Tasks that one app's messages may have running at once (Daemon::goForApp).
inline constexpr int kAppTasks = 16;

// The JSON value of a frame: none, a document tree, or a backlog kept as its
// record so that each app's copy can be shaped (shapeFor) before its writer
// encodes it. Shared and immutable: a frame for many apps is built once, and
// encoding happens on each app's writer, never under the hub's lock.
using frameValue =
    std::variant<std::monostate, std::shared_ptr<const json::Value>, std::shared_ptr<const protocol::Backlog>>;

// One queued frame. With `binary` set it is a binary frame of those bytes
// as they are, and `json` is ignored; otherwise `json` is encoded into one
// text frame (no value encodes as null).
struct outbound {
  frameValue json;
  std::shared_ptr<const std::string> binary;

  static outbound text(json::Value value);
  static outbound backlogFrame(protocol::Backlog backlog);  // shaped per app
  static outbound bytes(std::string data);
};

// One connected app. The connection handler creates it, sets the
// capabilities and device, and then hands it to hub::add; from then on only
// `presence` changes, and only under the hub's lock.
struct hubClient {
  // `conn` may be null (as in tests): every write then fails.
  explicit hubClient(std::shared_ptr<net::WebSocket> conn);
  hubClient(const hubClient&) = delete;
  hubClient& operator=(const hubClient&) = delete;

  std::shared_ptr<net::WebSocket> conn;  // written by the writer alone once it runs
  // Frames waiting for the writer; never closed. Queue with TrySend only.
  base::Chan<outbound> send{kClientQueueFrames};
  base::Signal done;        // fired by close, once
  std::uint64_t id = 0;     // given by hub::add
  clientPresence presence;  // read and written only under the hub's lock
  sceneCaps scenes;
  bool flows = false;      // plays narrated flows
  bool rollups = false;    // plays rollups
  bool attention = false;  // takes attention moments
  std::string device;      // the paired device's id; empty when unpaired
  std::string deviceName;
  // The peer is on loopback or the tailnet, where the upgrade grace
  // reaches; set with the device, by the pairing gate.
  bool nearPeer = false;
  // Whether the app could see session contents when it joined (it is
  // paired, or an unpaired app may act). The others are capped in number
  // when they join (hub::admit).
  bool trusted = true;
  // The messages of this app refused by the pairing gate within the minute
  // that began at `refusedSince` (steady clock); the connection's reader
  // alone touches them.
  int refused = 0;
  std::chrono::steady_clock::time_point refusedSince;

  // Marks the app as heard from now (it connected or sent a message); the
  // unpaired app heard from longest ago is the first to make room.
  void heard();
  std::int64_t lastHeardNanos() const { return lastHeard_.load(std::memory_order_relaxed); }

  // Fires `done`; later calls do nothing. Does not touch the connection.
  void close();
  // The `done` signal, for tasks that end when the app leaves.
  base::Signal closed() const { return done; }
  // Takes one of the app's kAppTasks task slots, waiting while all are
  // taken; false (nothing taken) once the client is closed.
  bool takeTaskSlot();
  // Gives back a slot taken by takeTaskSlot.
  void giveTaskSlot();

  // The writer task: writes queued frames until the client is closed or
  // `ctx` ends, and closes the client when a write fails. Frames still
  // queued when it stops are not written. Never closes the connection.
  void writeLoop(const base::Context& ctx);
  // Writes one frame within kFrameWriteLimit; an encoding error is returned
  // without writing. Used by the writer, and by the connection handler for
  // the first frames before the writer starts.
  base::Status write(const base::Context& ctx, const outbound& frame);

 private:
  base::Context closing_;  // cancelled by close, to wake the writer's wait
  base::Chan<int> taskSlots_{kAppTasks};  // one value per task of this app's running
  std::atomic<std::int64_t> lastHeard_{0};  // steady-clock nanoseconds
};

using clientRef = std::shared_ptr<hubClient>;
using clientList = std::vector<std::shared_ptr<hubClient>>;

// A feed subscription whose history is being built: the live events kept
// back until it is released, in arrival order.
struct heldFeed {
  std::uint64_t gen = 0;
  std::vector<outbound> msgs;
};

// A client's number and presence record, and whether it is still in the hub.
struct presenceRecord {
  std::uint64_t id = 0;
  clientPresence presence;
  bool connected = false;
};

// The attendance of all connected apps at one moment. Lists and texts
// follow no promised order.
struct attendanceSummary {
  int total = 0;
  int attending = 0;   // apps that attend, stated or never reported
  int unreported = 0;  // of those, the ones that never reported
  clientList reportedClients;   // the apps that stated they attend
  clientList attendingClients;  // every attending app
  std::string awayText;  // descriptions of the apps that stated away, "; "-joined
  std::string allText;   // descriptions of every app, "; "-joined
};

// One connected app as the look at a turn's end sees it.
struct viewer {
  std::uint64_t id = 0;
  clientPresence presence;
  // The session whose view the app shows: its report when it reports views,
  // else the session whose feed it follows; empty for none.
  std::string viewing;
};

class hub {
 public:
  // Frames for many apps (broadcasts, lists, live feeds) go only to the
  // clients `mayReceive` lets receive them; one-app sends are not gated.
  // Without it every client receives. It runs without the hub's lock.
  explicit hub(base::LogFunc logf, std::function<bool(const hubClient&)> mayReceive = nullptr);
  hub(const hub&) = delete;
  hub& operator=(const hub&) = delete;

  // The client joins with the next id; returns how many are connected.
  int add(const std::shared_ptr<hubClient>& c);
  // add, for a client from the network: one that is not `trusted` joins at
  // most `untrustedCap` others like it, so when as many are connected
  // already, the ones heard from longest ago are dropped first ("unpaired
  // client %d dropped to make room for a new one").
  int admit(const std::shared_ptr<hubClient>& c, std::size_t untrustedCap);
  // Takes the client out with its feed subscription; returns how many are
  // left. An absent client changes nothing.
  int remove(const std::shared_ptr<hubClient>& c);
  int count();
  // The connected clients of a device; "" gives the unpaired connections.
  clientList clientsOf(std::string_view device);
  // Connections per device id; unpaired ones count under "".
  std::map<std::string, int> devicesConnected();
  clientList sceneClients();
  int flowClients();
  // The number of rollup-playing clients and the number of all clients.
  std::pair<int, int> rollupClients();
  // The clients whose `rollups` equals the argument.
  clientList clientsPlayingRollups(bool rollups);
  // The members of `list` still connected, in the given order.
  clientList stillConnected(const clientList& list);

  // Sending. Nothing waits: a client whose queue is full is removed, logged
  // and closed, and the others still get the frame. Backlog records are
  // shaped per client (shapeFor); other values go as they are. A record
  // converts to json::Value where json/record.h is included.
  void send(const outbound& frame);  // to every connected client
  void broadcast(json::Value value);
  void broadcast(const protocol::Backlog& backlog);
  void broadcastBinary(std::string bytes);
  void sendTo(const clientList& to, json::Value value);  // to those still connected
  void sendTo(const clientList& to, const protocol::Backlog& backlog);
  void sendBinaryTo(const clientList& to, std::string bytes);
  // The one-app sender of readings and answers: `value`, then `audio` as a
  // binary frame when given; a full queue drops the client ("client fell
  // behind on a reading and was dropped"). Not shaped.
  void sendOne(const std::shared_ptr<hubClient>& c, json::Value value,
               std::optional<std::string> audio = std::nullopt);

  // Live feeds. subscribeFeed starts following `sessionID` with a hold that
  // keeps live events back; it returns the hold's generation (0: nothing to
  // release, the client left or `sessionID` was empty and unsubscribed).
  // releaseFeed queues `history` and then the kept-back events, unless the
  // client subscribed again or unsubscribed meanwhile.
  std::uint64_t subscribeFeed(const std::shared_ptr<hubClient>& c, std::string_view sessionID);
  void releaseFeed(const std::shared_ptr<hubClient>& c, std::uint64_t gen, json::Value history);
  // Stops following when `sessionID` is empty or the followed session.
  void unsubscribeFeed(const std::shared_ptr<hubClient>& c, std::string_view sessionID);
  // A live event for the followers of `sessionID` (none for ""); not shaped.
  void sendFeedEvent(std::string_view sessionID, json::Value value);
  // sendFeedEvent of a "feed_entry" event carrying `entry`.
  void sendFeed(std::string_view sessionID, const protocol::FeedEntry& entry);
  // Shut-down: removes and closes every client, without a log line.
  void closeAll();

  // Presence. setPresence replaces a connected client's record and returns
  // the previous one (`connected` false: the client left, nothing changed).
  presenceRecord setPresence(const std::shared_ptr<hubClient>& c, clientPresence presence);
  // The client's record, even after it left.
  presenceRecord presenceOf(const std::shared_ptr<hubClient>& c);
  attendanceSummary attendance();
  // The session whose feed the client follows; "" for none.
  std::string feedOf(const std::shared_ptr<hubClient>& c);
  // Every connected app, in ascending id.
  std::vector<viewer> viewers();
  // The app for an attention moment: of the connected apps that take
  // attention moments and stated they attend, the one whose attending began
  // last (the lowest id on equal times); null when none qualifies.
  std::shared_ptr<hubClient> attentionClient();

 private:
  bool receives(const hubClient& c) const { return !gate || gate(c); }
  void deliver(const clientList& to, const outbound& frame);
  // Remove, log `line`, close: the fate of a client that fell behind.
  void drop(const std::shared_ptr<hubClient>& c, std::string_view line);
  bool connectedLocked(const hubClient* c) const;
  void removeLocked(const hubClient* c);
  clientList filterLocked(const std::function<bool(const hubClient&)>& keep) const;

  // A leaf lock: nothing under it logs, closes, shapes, encodes or writes.
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<hubClient>> clients;  // by id
  std::unordered_map<const hubClient*, std::string> feeds;       // followed session
  std::unordered_map<const hubClient*, heldFeed> held;           // subset of feeds
  std::uint64_t gen = 0;     // feed subscription generations; never 0 for a hold
  std::uint64_t lastID = 0;  // ids start at 1 and are never reused
  const std::function<bool(const hubClient&)> gate;  // who may receive frames for many apps
  base::LogFunc logf;
};

// A backlog as one app may see it: a copy of `items` whose scenes fit the
// app's scene capabilities. `c` may be null (no app: no scenes).
std::vector<protocol::BacklogItem> backlogFor(const hubClient* c, const std::vector<protocol::BacklogItem>& items);
// A frame value about to be queued for `c` (may be null): a backlog comes
// back shaped by backlogFor, as a new record when any item has a scene (the
// given one is shared with other apps and stays unchanged); any other value
// comes back as it is. Never fails.
frameValue shapeFor(const hubClient* c, const frameValue& value);

}  // namespace pellora::daemon
