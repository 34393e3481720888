// The agent link's parts that the daemon core relies on: the reply router,
// confirmations and the uploads route.
#include "daemon/agentlink/agentlink.h"

#include <re2/re2.h>

#include "base/files.h"
#include "base/path.h"
#include "config/config.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "net/server.h"

namespace pellora::daemon {

void replyRouter::reapStale() {}

std::vector<std::string> replyRouter::attachedSessions() { return {}; }

std::string replyRouter::attachedForProcess(std::int64_t) { return ""; }

bool replyRouter::channelsKnownDead(const std::string&) { return false; }

bool replyRouter::isStalled(const std::string&) { return false; }

std::optional<protocol::PermissionPrompt> relayedPrompts::get(const std::string&) { return std::nullopt; }

void relayedPrompts::dropSession(const std::string&) {}

// Must run before the reply can be confirmed, as saw ignores ids not registered here. A repeated
// id gets the signal already stored.
base::Signal confirmations::expect(const std::string& reply_id) {
  std::lock_guard lock(mu);
  auto [it, added] = waiting.try_emplace(reply_id);
  return it->second;
}

// Drops the wait without closing its signal; an unknown or already seen id changes nothing.
void confirmations::forget(const std::string& reply_id) {
  std::lock_guard lock(mu);
  waiting.erase(reply_id);
}

void confirmations::saw(const std::string& reply_id) {
  base::Signal seen;
  {
    std::lock_guard lock(mu);
    auto it = waiting.find(reply_id);
    if (it == waiting.end()) return;
    seen = it->second;
    // Erased under the lock, so a second sighting of the id returns above and does not close the
    // signal again.
    waiting.erase(it);
  }
  // Closed after the lock is released, so a woken waiter can call forget without blocking on this
  // call.
  seen.Close();
}

void Daemon::handleUpload(net::ResponseWriter& w, net::ServerRequest& r) {
  // Only a bare name the daemon gives out ("<digits>-<digits>.<ext>") is
  // served, so a request can never name a path outside the uploads folder.
  std::string name = r.PathValue("name");
  if (!RE2::FullMatch(name, *tables().uploadNameRe) || cfg.StateDir.empty()) {
    net::HttpError(w, "404 page not found", 404);
    return;
  }
  std::string path = base::Join(cfg.StateDir, "uploads", name);
  auto info = base::Lstat(path);
  std::optional<std::string> data;
  // Lstat describes a symbolic link itself, not its target, so a link is not regular and is not
  // read.
  if (info && info->is_regular) {
    if (auto read = base::ReadFile(path)) data = std::move(*read);
  }
  // A missing file, a non-regular one and a failed read end in the same 404; an empty file still
  // holds a value and is served.
  if (!data) {
    net::HttpError(w, "404 page not found", 404);
    return;
  }
  std::string ext = base::Ext(name);
  // Chosen by name alone, not content: "12-3.jpg" gives image/jpeg.
  const char* type = ext == ".png"   ? "image/png"
                     : ext == ".jpg" ? "image/jpeg"
                     : ext == ".mp4" ? "video/mp4"
                                     : "application/octet-stream";
  w.Headers().Set("Content-Type", type);
  w.Write(*data);
}

}  // namespace pellora::daemon
