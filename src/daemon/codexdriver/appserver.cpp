// The daemon's end of the Codex app-server client: the service started
// from the configuration at run time, and the one observer through which
// every event enters the daemon, in a fixed order of steps.
#include <exception>

#include "base/format.h"
#include "base/taskgroup.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "codex/appserver/appserver.h"
#include "config/config.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

std::string clipLine(std::string_view text, std::size_t n) {
  std::string line = base::Join(base::Fields(text), " ");
  if (base::RuneCount(line) <= n) return line;
  return base::FirstRunes(line, n - 1) + "…";
}

void Daemon::startCodexAppServer(const base::Context& ctx) {
  logf("codex app-server: %s", cfg.CodexAppServerWhy);
  if (!cfg.CodexAppServer) return;
  appserver::Options options;
  options.Codex = cfg.CodexPath;
  options.CodexHome = cfg.CodexHome;
  options.Supervise = !cfg.CodexPath.empty();
  options.Detach = true;
  options.LogPath = base::Join(cfg.StateDir, "codex-app-server.log");
  options.Logf = logf;
  options.Observer_ = [this](const appserver::Event& ev) { onCodexEvent(ev); };
  options.ClientVersion = version;
  auto service = appserver::New(std::move(options));
  if (!service) {
    logf("codex app-server: %v", service.error());
    return;
  }
  appserver::Service* running = nullptr;
  {
    std::lock_guard lock(mu);
    if (codex) return;  // never a second service
    codex = std::move(*service);
    running = codex.get();
  }
  (void)background->Go([running, ctx] { running->Run(ctx); });
}

appserver::Service* Daemon::CodexAppServer() {
  std::lock_guard lock(mu);
  return codex.get();
}

namespace {

// The thread id in the daemon's event lines: its last 12 characters.
std::string codexLineID(const std::string& id) { return id.size() > 12 ? id.substr(id.size() - 12) : id; }

}  // namespace

void Daemon::codexEventLine(const appserver::Event& ev) {
  const std::string id = codexLineID(ev.ThreadID);
  const std::string suffix = ev.Replayed ? " (caught up)" : "";
  if (ev.Kind_ == appserver::kThreadAppeared) {
    onCodexThread(ev.Thread_.get());
  } else if (ev.Kind_ == appserver::kThreadName) {
    logf("codex %s: named %q", id, ev.Thread_ ? ev.Thread_->Name : std::string());
  } else if (ev.Kind_ == appserver::kThreadStatus) {
    logf("codex %s: %s%s", id, ev.Status.String(), suffix);
  } else if (ev.Kind_ == appserver::kTurnStarted) {
    logf("codex %s: turn started%s", id, suffix);
  } else if (ev.Kind_ == appserver::kTurnCompleted) {
    logf("codex %s: turn %s%s", id, ev.Turn_ ? ev.Turn_->Status : std::string(), suffix);
  } else if (ev.Kind_ == appserver::kItemCompleted && ev.Item_) {
    if (ev.Item_->Type == "reasoning") return;
    if (ev.Item_->Type == "agentMessage") {
      logf("codex %s: said %q%s", id, clipLine(ev.Item_->Text, 80), suffix);
    } else {
      logf("codex %s: %s done%s", id, ev.Item_->Type, suffix);
    }
  } else if (ev.Kind_ == appserver::kServerRequest) {
    logf("codex %s: waiting on %s%s", id, ev.Request ? ev.Request->Method : std::string(), suffix);
  } else if (ev.Kind_ == appserver::kServerRequestResolved) {
    std::string method = ev.Request ? ev.Request->Method : std::string();
    logf("codex %s: %s resolved%s", id, method.empty() ? std::string("a request it had already made") : method,
         suffix);
  }
}

void Daemon::onCodexEvent(const appserver::Event& ev) {
  // The reply tracker, the event line and thread bookkeeping, the waiting
  // states, then the stream text and turn end: each step runs whatever the
  // earlier ones did, and the first fault is passed on to the client's log.
  std::exception_ptr fault;
  auto step = [&](auto&& fn) {
    try {
      fn();
    } catch (...) {
      if (!fault) fault = std::current_exception();
    }
  };
  step([&] { noteCodexReplyItem(ev); });
  step([&] { codexEventLine(ev); });
  step([&] { onCodexAsk(ev); });
  step([&] { onCodexStream(ev); });
  if (fault) std::rethrow_exception(fault);
}

}  // namespace pellora::daemon
