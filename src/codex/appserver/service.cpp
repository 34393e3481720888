// The one object the daemon holds for Codex's app-server: an optional
// supervisor and the client, built from one set of options so that both
// use the same Codex home and socket, and run together until the end.
#include <thread>

#include "base/path.h"
#include "codex/appserver/internal.h"

namespace pellora::appserver {

base::Result<std::unique_ptr<Service>> New(Options options) {
  std::string home = options.CodexHome;
  if (home.empty()) {
    auto found = CodexHome();
    if (!found) return base::Fail(found.error());
    home = *found;
  }
  auto service = std::make_unique<Service>();
  if (options.Supervise) {
    std::string codex = options.Codex;
    if (codex.empty()) {
      auto found = base::LookPath("codex");
      if (!found) return base::Fail("there is no codex command on the PATH to run the app-server with");
      codex = *found;
    }
    SupervisorOptions so;
    so.Codex = codex;
    so.CodexHome = home;
    so.LogPath = options.LogPath;
    so.Logf = options.Logf;
    so.Detach = options.Detach;
    service->Supervisor_ = std::make_unique<Supervisor>(std::move(so));
  }
  ClientOptions co;
  co.SocketPath = SocketPathOf(home);
  co.Observer_ = std::move(options.Observer_);
  co.Logf = options.Logf;
  co.ClientVersion = options.ClientVersion;
  co.IdleRelease = options.IdleRelease;
  service->Client_ = std::make_unique<Client>(std::move(co));
  return service;
}

void Service::Run(const base::Context& ctx) {
  std::thread supervising;
  if (Supervisor_) supervising = std::thread([this, ctx] { Supervisor_->Run(ctx); });
  (void)Client_->Run(ctx);
  if (supervising.joinable()) supervising.join();
}

}  // namespace pellora::appserver
