// What the rollup benchmarks share: a backlog of waiting briefings from
// twelve sessions, and an app that plays rollups.
#pragma once

#include <memory>
#include <span>

#include "backlog/store.h"
#include "base/format.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "protocol/backlog.h"

namespace pellora::bench {

// Keeps `n` briefings waiting in `d`'s backlog, of `kinds` in turn.
inline void KeepWaiting(daemon::Daemon& d, int n, std::span<const char* const> kinds) {
  for (int i = 0; i < n; ++i) {
    protocol::BacklogItem item;
    item.id = base::Sprintf("u%d", 1000 + i);
    item.session_id = base::Sprintf("session-%02d", i % 12);
    item.turn_id = base::Sprintf("turn-%d", i);
    item.project = base::Sprintf("project-%02d", i % 12);
    item.identity.name = item.project;
    item.kind = kinds[static_cast<std::size_t>(i) % kinds.size()];
    item.refined = true;
    item.text = "The checkout tests pass again after the refactor of the payment client; should I open the pull "
                "request now, or wait for the review of the schema change first?";
    item.ts = base::Time::Now();
    (void)d.backlog->Enqueue(item);
  }
}

// An app that takes flows and plays rollups, added to `d`'s hub.
inline std::shared_ptr<daemon::hubClient> RollupApp(daemon::Daemon& d) {
  auto app = std::make_shared<daemon::hubClient>(nullptr);
  app->flows = app->rollups = true;
  d.hub->add(app);
  return app;
}

}  // namespace pellora::bench
