// The local API's route table on the unix socket, and the two routes that
// report on the daemon itself: GET /health and GET /status.
#include <dirent.h>

#include <nlohmann/json.hpp>

#include "backlog/store.h"
#include "base/files.h"
#include "base/strings.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/briefscenes/briefscenes.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/scenes/scenes.h"
#include "json/marshal.h"
#include "json/record.h"
#include "net/router.h"
#include "net/server.h"
#include "voice/queue.h"

namespace pellora::daemon {

namespace {

// Threads of this process now: the daemon's unit of concurrency.
int threadCount() {
  // Every way this can fail gives 1, never 0: a file that can't be read, no ")" in it, too few
  // fields, or a count that isn't a positive number. The thread asking is itself running, so 1 is
  // the lowest count that can be true.
  auto stat = base::ReadFile("/proc/self/stat");
  if (!stat) return 1;
  // Field 20 (num_threads) counts from the text after the command's ")".
  std::size_t close = stat->rfind(')');
  // The search runs from the end because the command name in the parentheses may itself hold
  // spaces or a ")". Splitting from the start would shift the fields for such a name.
  if (close == std::string::npos) return 1;
  auto fields = base::Fields(std::string_view(*stat).substr(close + 1));
  // The first field after the ")" is field 3, the state, so field 20 sits at index 20 - 3 = 17 and
  // at least 18 fields are needed.
  if (fields.size() < 18) return 1;
  int n = std::atoi(std::string(fields[17]).c_str());
  return n > 0 ? n : 1;
}

}  // namespace

// Takes the encoder's result as it stands, so a handler can pass json::Marshal or json::Encode
// straight in. When the encoding failed, nothing is written to w here.
void writeJSON(net::ResponseWriter& w, const base::Result<std::string>& encoded) {
  if (!encoded) return;
  net::WriteJSON(w, *encoded);
}

// Builds a new router on each call. Its handlers hold a bare pointer to this daemon, so the daemon
// must live as long as any request can still be running.
std::shared_ptr<net::Router> Daemon::routes() {
  using Method = void (Daemon::*)(net::ResponseWriter&, net::ServerRequest&);
  // One row of the table below. The defaults let a plain route give just its pattern and handler;
  // a row that needs a refusal text must also give the body limit, as 0 when it has none of its
  // own.
  struct Route {
    const char* pattern;
    Method handler;
    std::size_t bodyLimit = 0;  // 0: the server's
    // Why a request forwarded from a satellite is refused, with 403; null
    // when a satellite may use the route. A satellite acts for its own
    // host only: what changes the hub itself is done on the hub.
    const char* notOverLink = nullptr;
  };
  // Hook and interrupt bodies are small; a few MiB bounds what a local
  // client can make the daemon hold.
  constexpr std::size_t kHookBody = 4 << 20;
  // These sentences go to the satellite as the body of the 403, so each says what is refused and
  // where to do it instead.
  constexpr const char* kPairing =
      "A satellite cannot pair devices with the hub or change them: pairing belongs to the hub itself, so do it "
      "there.";
  constexpr const char* kBacklog =
      "A satellite cannot clear the hub's backlog: it holds the hub's briefings, so clear it on the hub itself.";
  constexpr const char* kNewSession =
      "A satellite cannot open sessions in the hub's panes: start them on the hub itself, or on the satellite.";
  constexpr const char* kPush =
      "A satellite cannot send the hub's push notifications: test them on the hub itself.";
  constexpr const char* kUtterance =
      "A satellite cannot speak for the hub's user to all its sessions: say it on the hub itself.";
  // Shared by every call of routes(): the rows hold literals, sizes and member pointers but no
  // daemon, which is supplied when the handler is called.
  static const Route kRoutes[] = {
      {"GET /health", &Daemon::handleHealth},
      {"POST /pair/start", &Daemon::handlePairStart, 0, kPairing},
      {"GET /pair/wait", &Daemon::handlePairWait, 0, kPairing},
      {"GET /pair/devices", &Daemon::handleDevices, 0, kPairing},
      {"POST /pair/revoke", &Daemon::handleUnpair, 0, kPairing},
      {"POST /pair/end-grace", &Daemon::handleEndGrace, 0, kPairing},
      {"GET /status", &Daemon::handleStatus},
      {"POST /hook/stop", &Daemon::handleStop, kHookBody},
      {"POST /hook/notification", &Daemon::handleNotification, kHookBody},
      {"POST /hook/session-start", &Daemon::handleSessionStart, kHookBody},
      {"POST /hook/session-end", &Daemon::handleSessionEnd, kHookBody},
      {"POST /hook/tool", &Daemon::handleToolHook, kHookBody},
      {"POST /hook/question", &Daemon::handleQuestionWait, kHookBody},
      {"POST /interrupt", &Daemon::handleInterrupt, kHookBody},
      {"POST /start-session", &Daemon::handleStartSession, 0, kNewSession},
      {"POST /say", &Daemon::handleSay},
      {"POST /catchup", &Daemon::handleCatchUpHTTP},
      {"POST /walk", &Daemon::handleWalkHTTP},
      {"GET /walk/state", &Daemon::handleWalkState},
      {"GET /flow/state", &Daemon::handleFlowState},
      {"POST /flow/control", &Daemon::handleFlowControl},
      {"POST /reply", &Daemon::handleReply},
      {"POST /utterance", &Daemon::handleUtteranceHTTP, 0, kUtterance},
      {"POST /scorecard/say", &Daemon::handleScorecardSay},
      {"GET /backlog/clear", &Daemon::handleClearState, 0, kBacklog},
      {"POST /backlog/clear", &Daemon::handleClear, 0, kBacklog},
      {"POST /mcp/attach", &Daemon::handleMCPAttach, kLinkBodyLimit},
      {"POST /mcp/detach", &Daemon::handleMCPDetach, kLinkBodyLimit},
      {"GET /mcp/wait", &Daemon::handleMCPWait, kLinkBodyLimit},
      {"POST /mcp/ack", &Daemon::handleMCPAck, kLinkBodyLimit},
      {"POST /mcp/send-file", &Daemon::handleSendFile, kSentFileLimit + 1},
      {"POST /mcp/permission", &Daemon::handleMCPPermission, kLinkBodyLimit},
      {"POST /push/test", &Daemon::handlePushTest, 0, kPush},
      {"GET /card", &Daemon::handleCard},
      {"GET /uploads/{name}", &Daemon::handleUpload},
  };
  auto router = std::make_shared<net::Router>();
  for (const auto& route : kRoutes) {
    Method handler = route.handler;
    // The patterns are fixed and valid; a failure here is a programming error.
    net::RouteOptions options;
    // A limit of 0 must not be passed on as a real one; it leaves the option at its own default.
    if (route.bodyLimit > 0) options.body_limit = route.bodyLimit;
    // The lambda copies the handler and the two text pointers. Both texts are literals, so they
    // stay valid after this function returns.
    auto st = router->Handle(
        route.pattern,
        [this, handler, why = route.notOverLink, pattern = route.pattern](net::ResponseWriter& w,
                                                                          net::ServerRequest& r) {
          if (why) {
            // An empty host lets the request through. With host "attic", POST /pair/start is
            // logged and answered with 403 before its handler runs, while POST /say, which has no
            // refusal text, goes straight to handleSay.
            if (std::string host = requestHost(r); !host.empty()) {
              logf("link: %s asked for %s, which a satellite may not do; refused", host, pattern);
              return net::HttpError(w, why, 403);
            }
          }
          (this->*handler)(w, r);
        },
        options);
    // A route that can't be registered is logged and left out; the loop goes on with the rest.
    if (!st) logf("routes: %s: %v", route.pattern, st.error());
  }
  // The scene and plugin routes, which a satellite may use too.
  using SceneRoute = void (*)(Daemon&, net::ResponseWriter&, net::ServerRequest&);
  // These handlers are free functions that take the daemon as an argument, so they can't share the
  // member-pointer table above.
  static const std::pair<const char*, SceneRoute> kSceneRoutes[] = {
      {"POST /scene", &handleSceneRun},
      {"POST /scene/show", &handleSceneShow},
      {"POST /scene/ask", &handleSceneAsk},
      {"GET /plugins", &handlePluginList},
      {"POST /plugins/preview", &handlePluginPreview},
      {"POST /plugins/approve", &handlePluginApprove},
      {"POST /plugins/build", &handlePluginBuild},
  };
  // A briefing's scene, built on request (briefscenes/).
  if (auto st = router->Handle(
          "POST /backlog/scene",
          [this](net::ResponseWriter& w, net::ServerRequest& r) { handleBriefingScene(*this, w, r); },
          net::RouteOptions{});
      !st) {
    logf("routes: %s: %v", "POST /backlog/scene", st.error());
  }
  for (const auto& [pattern, handler] : kSceneRoutes) {
    auto st = router->Handle(pattern, [this, handler](net::ResponseWriter& w, net::ServerRequest& r) { handler(*this, w, r); },
                             net::RouteOptions{});
    if (!st) logf("routes: %s: %v", pattern, st.error());
  }
  return router;
}

// Each figure comes from its own call, so under load they may belong to slightly different
// moments.
void Daemon::handleHealth(net::ResponseWriter& w, net::ServerRequest&) {
  auto report = hub->attendance();
  auto withMCP = replies->attachedSessions();
  json::Value body = json::Value::object();
  body["attending"] = report.attending;
  body["clients"] = hub->count();
  // The key is "goroutines", but the value is this process's thread count. Renaming it would break
  // clients that read it.
  body["goroutines"] = threadCount();
  body["ok"] = true;
  // Set before the loop so that with no attached session the field is an empty array, not missing.
  body["sessions_with_mcp"] = json::Value::array();
  for (const auto& id : withMCP) body["sessions_with_mcp"].push_back(id);
  body["started_at"] = startedAt.FormatRFC3339Nano();
  writeJSON(w, json::Marshal(body));
}

// Fills the protocol's own struct, unlike handleHealth, which names its keys by hand. The queue is
// asked three separate times, so "speaking" and the queue size need not describe the same instant.
void Daemon::handleStatus(net::ResponseWriter& w, net::ServerRequest&) {
  protocol::StatusResponse status;
  status.sessions = sessionViews();
  status.engine = queue->Engine();
  status.speaking = queue->Speaking();
  status.queue_size = static_cast<int>(queue->Depth());
  status.backlog_count = static_cast<int>(backlog->Count());
  status.started_at = startedAt;
  status.speech = speechStatus();
  writeJSON(w, json::Encode(status));
}

}  // namespace pellora::daemon
