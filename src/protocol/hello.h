// The hello, the first frame of every app connection: it gathers the live
// session views, the ranked backlog, the persona's identity, the hosts, the
// learn list and the connection's pairing state, so it sits above the headers
// of those records. A plain value: safe to copy between threads.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/time.h"
#include "json/fwd.h"
#include "protocol/backlog.h"
#include "protocol/envelope.h"
#include "protocol/flow.h"
#include "protocol/pairing.h"
#include "protocol/session.h"

namespace pellora::protocol {

// The version of the app protocol that the hello announces.
inline constexpr int kProtocolVersion = 1;

// Daemon to app, "hello": the first frame of a connection.
struct Hello {
  std::string type{kTypeHello};
  int protocol_version = kProtocolVersion;
  std::string daemon_version;
  std::string engine;  // the speech engine in use
  std::vector<SessionView> sessions;  // always a list, [] when none
  std::vector<BacklogItem> backlog;   // always a list, ranked
  base::Time server_time;
  std::optional<Identity> pellora;  // the persona's own identity
  std::vector<HostStatus> hosts;
  std::vector<std::string> features;
  std::vector<LearnEntry> learn;
  std::optional<bool> conversation_mode;  // nullopt when the setting has no value
  std::optional<PairingState> pairing;

  // A copy whose backlog is RankBacklog of `items`.
  Hello WithBacklog(std::span<const BacklogItem> items) const;
};

void to_json(json::Value& j, const Hello& v);
void from_json(json::Reader& r, Hello& v);

}  // namespace pellora::protocol
