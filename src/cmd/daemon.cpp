// `pellora daemon`: prepares the process (state directory, settings, the
// log, the stop signals) and runs the service until it is told to stop.
#include "daemon/daemon.h"

#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "brief/kind.h"
#include "cmd/commands.h"
#include "config/config.h"
#include "harnesses/harnesses.h"
#include "plugin/manifest.h"
#include "satellite/satellite.h"
#include "scene/schema.h"
#include "walk/tables.h"

namespace pellora::cmd {

base::Status runDaemon() {
  // The stop signals are bound before any thread starts, so that every
  // thread leaves them to the watcher.
  base::Context stop = base::NotifyStopSignals();

  std::vector<std::string> moved = config::MigrateLegacy();
  auto loaded = config::Load();
  if (!loaded) return base::Fail(loaded.error());
  // The settings and the daemon live until the process exits: tasks that
  // outlive Run (a turn end finishing in the background) still use them,
  // and the process ends with _exit right after this returns.
  const config::Resolved* cfg = new config::Resolved(std::move(*loaded));
  std::vector<std::string> renamed = config::MigrateLegacyFiles(cfg->StateDir);

  base::Logger& logger = base::DefaultLogger();
  if (auto st = logger.OpenFile(cfg->LogPath); !st) return base::Fail(base::Errorf("opening log: %w", st.error()));
  for (const auto& m : moved) logger.Printf("renamed %s, leaving a link at the old name", m);
  for (const auto& r : renamed) logger.Printf("renamed %s", r);

  if (!cfg->Hub.empty()) {
    logger.Printf("pellora %s starting as satellite %q of %s, mirroring %s", kVersion, cfg->HostName,
                  satellite::Satellite::shownHub(cfg->Hub), base::Join(cfg->TranscriptRoots, ", "));
    if (std::string why = satellite::Satellite::refuseHub(cfg->Hub); !why.empty()) {
      logger.Printf("link to hub: not dialling %s: %s", satellite::Satellite::shownHub(cfg->Hub), why);
    }
    auto* sat = new satellite::Satellite(*cfg, base::LogFunc(logger),
                                         &harnesses::Standard());
    auto st = sat->Run(stop);
    logger.CloseFile();
    return st;
  }

  // Patterns only the daemon uses are compiled here, before its first
  // briefing, and never by the short-lived roles.
  brief::compilePatterns();
  // Each stops the start with a message when it does not compile.
  scene::SceneSchema();
  plugin::ManifestSchema();
  if (auto walked = walk::compilePatterns(); !walked) {
    logger.CloseFile();
    return base::Fail(walked.error());
  }
  auto made = daemon::Daemon::New(*cfg, logger, std::string(kVersion));
  if (!made) {
    logger.CloseFile();
    return base::Fail(made.error());
  }
  daemon::Daemon* d = made->release();
  logger.Printf("pellora %s starting, watching %s", kVersion, base::Join(cfg->TranscriptRoots, ", "));
  auto st = d->Run(stop);
  logger.CloseFile();
  return st;
}

}  // namespace pellora::cmd
