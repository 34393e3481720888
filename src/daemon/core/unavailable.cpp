// Answers of the local API routes whose features this daemon does not
// offer: a plain refusal.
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

}  // namespace pellora::daemon
