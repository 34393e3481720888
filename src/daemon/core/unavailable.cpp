// Answers of the local API routes whose features this daemon does not
// offer: a plain refusal for the command line, and for the agents' hooks
// the answer that leaves the agent to carry on as it would without pellora.
#include "daemon/core/unavailable.h"

#include "daemon/daemon.h"
#include "net/server.h"

namespace pellora::daemon {

std::string notAvailable(std::string_view what) {
  return std::string(what) + " is not available in this version of pellora";
}

void Daemon::handleUnavailable(net::ResponseWriter& w, net::ServerRequest& r) {
  net::HttpError(w, notAvailable(r.method + " " + r.path), 501);
}

void Daemon::handleHookAck(net::ResponseWriter& w, net::ServerRequest&) { w.WriteHeader(200); }

void Daemon::handleHookNoDecision(net::ResponseWriter& w, net::ServerRequest&) { net::WriteJSON(w, "{}"); }

}  // namespace pellora::daemon
