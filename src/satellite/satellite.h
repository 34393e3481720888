// satellite::Satellite: `pellora daemon` on a machine whose settings name a
// hub. It keeps one WebSocket link to the hub, mirrors its agents'
// transcripts over it, reports its live agents, answers the hub's desk
// questions, interrupts and answer style, and forwards its whole local API
// to the hub, answering only GET /health itself.
// Thread-safety: every method may be called from any thread. Locks, in
// order: filesMu, then one mirrorFile's mu, then either mu or writeMu (mu
// and writeMu are never held together).
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "json/fwd.h"
#include "protocol/link.h"

namespace pellora::config {
class Resolved;
}
namespace pellora::harness {
class Set;
}
namespace pellora::net {
class Listener;
class ResponseWriter;
class ServerRequest;
class WebSocket;
}  // namespace pellora::net

namespace pellora::satellite {

// One transcript file the satellite tracks.
struct mirrorFile {
  std::mutex mu;  // held for a whole synchronisation and for state changes
  int root = 0;
  std::string rel;   // relative to its root
  std::string path;  // the root joined with rel
  std::int64_t sent = 0;  // the hub holds this many bytes
  bool known = false;     // the hub holds a complete copy
  bool copying = false;   // a first copy is under way
  base::Time modTime;     // at the last synchronisation
  std::string carry;      // the start of a line cut by the end of the last chunk sent
};

class Satellite {
 public:
  // `harnesses` gives the running agents and the inside-another test; none
  // in tests that need neither.
  Satellite(const config::Resolved& cfg, base::LogFunc logf, const harness::Set* harnesses);
  ~Satellite();

  // Runs satellite mode until `ctx` ends or serving fails.
  base::Status Run(const base::Context& ctx);

  // --- the link (link.cpp)
  void linkLoop(const base::Context& ctx);
  base::Status connect(const base::Context& ctx);
  base::Status send(const base::Context& ctx, const protocol::LinkFrame& frame);
  bool linked();
  void answerDesk(const base::Context& ctx, const protocol::LinkFrame& ask);
  void aliveLoop(const base::Context& ctx);
  base::Status sendAlive(const base::Context& ctx);
  void takeStyle(const protocol::LinkFrame& f);
  void interrupt(const protocol::LinkFrame& f);
  // Whether the hub URL may carry the credential: wss:// anywhere (the dial
  // checks the hub's certificate), ws:// only to this machine or the
  // tailnet. Empty when it may; else why not.
  static std::string refuseHub(const std::string& hub);
  // The hub URL without user information or query, for logs.
  static std::string shownHub(const std::string& hub);
  // Whether the frame, with `body_to_come` bytes more in its body, fits in
  // one message the hub reads: the hub drops a link that brings it a larger
  // one, and with it every request under way. Measured without encoding
  // the payloads, so a body far too large is refused at once; the error is
  // of kind kInvalid.
  static base::Status fitsLink(const protocol::LinkFrame& f, std::size_t body_to_come = 0);
  // The waits after attempts, doubled from 1 s up to 32 s.
  static base::Duration nextWait(base::Duration wait);

  // --- mirroring (mirror.cpp)
  void mirrorLoop(const base::Context& ctx);
  // The files of one pass, in glob order. Runs on one thread at a time (the
  // mirror loop); it keeps what it learnt of the roots' directories in
  // `scanned`.
  std::vector<std::shared_ptr<mirrorFile>> scan();
  std::shared_ptr<mirrorFile> track(const std::string& key, int root, const std::string& rel,
                                    const std::string& path);
  std::shared_ptr<mirrorFile> fileByKey(const std::string& key);
  void applyOffsets(const std::map<std::string, std::int64_t>& offsets);
  void resetMirror();
  base::Result<std::int64_t> syncFile(const base::Context& ctx, mirrorFile& f, std::int64_t budget);
  void flushFor(const base::Context& ctx, const json::Value& top);
  void noteProjects(const base::Context& ctx, mirrorFile& f, std::string_view chunk);

  // --- the local API (proxy.cpp)
  static base::Result<net::Listener> listen(const std::string& socket_path);
  void serveLocal(net::ResponseWriter& w, net::ServerRequest& r);
  // Answers 503 "the hub is not connected" to a request for anything but
  // /health while no link is current; whether it did. Never blocks.
  bool refuseUnlinked(net::ResponseWriter& w, const net::ServerRequest& r);
  base::Result<protocol::LinkFrame> roundTrip(const base::Context& ctx, protocol::LinkFrame frame);
  protocol::ProcFacts facts(const json::Value& top);
  std::string landPictures(const base::Context& ctx, const std::string& body);
  void pruneUploads();

  const config::Resolved& cfg;
  base::LogFunc logf;
  const harness::Set* harnesses;
  // The hub's address to dial; tests point it elsewhere.
  std::string hub;
  base::Duration aliveEvery = base::seconds(5);
  base::Duration mirrorEvery = base::milliseconds(300);
  // Waits of the link loop; tests shorten them.
  std::function<bool(const base::Context&, base::Duration)> pause;

  std::mutex mu;  // guards conn, waiting, cwds
  std::shared_ptr<net::WebSocket> conn;
  std::map<std::uint64_t, base::Chan<protocol::LinkFrame>> waiting;
  std::set<std::string> cwds;
  std::atomic<std::uint64_t> nextID{0};
  std::mutex writeMu;
  std::mutex filesMu;  // guards files and filesAdded
  std::map<std::string, std::shared_ptr<mirrorFile>> files;
  std::uint64_t filesAdded = 0;  // how many entries files has had added
  // What scan knows of the roots' directories; scan's alone.
  struct scanState;
  std::shared_ptr<scanState> scanned;
  // How often scan lists every directory again and looks at every old
  // file, whatever the directories' modification times say.
  base::Duration rescanEvery = base::seconds(10);
  // Desk answers and interrupts, each on a task of its own; the destructor
  // waits for them.
  base::TaskGroup tasks;
};

}  // namespace pellora::satellite
