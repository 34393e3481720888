// The hub's side of satellite hosts: the registry of linked satellites,
// one link each, and the value that marks a local-API request forwarded
// over a link. Thread-safety: `satellites::mu` guards the registry's maps
// and handler; `hostLink::mu` guards a link's maps and counter;
// `hostLink::writeMu` lets one frame at a time be written. Order: the
// registry lock is never held while a frame is written.
#pragma once

#include <atomic>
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
#include "protocol/link.h"
#include "protocol/presence.h"
#include "protocol/session.h"

namespace pellora::net {
class Router;
class WebSocket;
}  // namespace pellora::net

namespace pellora::daemon {

// What a request forwarded from a satellite carries beside its body.
struct linkReq {
  std::string host;
  protocol::ProcFacts facts;
};

// The hub's side of one link.
class hostLink {
 public:
  hostLink(std::string name, std::vector<std::string> roots, std::unique_ptr<net::WebSocket> conn,
           base::Context ctx);
  ~hostLink();

  // Encodes the frame and writes it as one text message under writeMu,
  // within 30 s and under `ctx`.
  base::Status send(const base::Context& ctx, const protocol::LinkFrame& frame);

  const std::string name;
  const std::vector<std::string> roots;  // root index = position
  const std::unique_ptr<net::WebSocket> conn;
  const base::Context ctx;  // the link's own: ends with the link

  std::mutex writeMu;
  std::mutex mu;  // guards the members below
  std::map<std::uint64_t, base::Context> inflight;  // forwarded requests under way, to cancel
  std::map<std::string, std::string> projects;      // working directory to project name
  std::map<std::uint64_t, base::Chan<protocol::Desk>> desks;  // desk questions waiting
  std::uint64_t deskID = 0;
};

// The registry, one per daemon, made on first use.
class satellites {
 public:
  std::mutex mu;  // guards every member below
  std::map<std::string, std::shared_ptr<hostLink>> links;
  std::map<std::string, std::set<std::int64_t>> alive;  // kept when a link ends
  std::map<std::string, protocol::HostStatus> status;
  std::map<std::string, std::string> sessionHost;  // session id to host, from forwarded requests
  std::shared_ptr<const net::Router> handler;      // the local API, built when the first link is admitted
  std::set<std::string> blankedFrom;               // hosts whose outside path was logged once
};

}  // namespace pellora::daemon
