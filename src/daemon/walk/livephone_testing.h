// Test and benchmark support for the live walks: a phone that draws scenes,
// put on a live call, and the frames queued for it. Free of the test
// framework, so the benchmarks can use it too.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon/attendance/attention.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/scenes/scenecaps.h"

namespace pellora::daemon::livewalktest {

// A phone that draws scenes, on the live call `conv`.
inline std::shared_ptr<hubClient> phoneOn(Daemon& d, const std::string& conv) {
  auto c = std::make_shared<hubClient>(nullptr);
  c->device = "phone";
  c->scenes = sceneCapsFromQuery("pellora.scene/0", "");
  d.hub->add(c);
  auto call = std::make_shared<liveCall>();
  call->id = conv;
  call->provider = "openai";
  call->client = c;
  call->minted = call->opened = base::Time::Now();
  std::lock_guard lock(d.liveCalls().mu);
  d.liveCalls().calls[conv] = call;
  return c;
}

// The frames of `type` queued for the app so far, taken out with the rest.
inline std::vector<json::Value> framesOf(hubClient& c, const std::string& type) {
  std::vector<json::Value> out;
  while (auto f = c.send.TryReceive()) {
    if (const auto* v = std::get_if<std::shared_ptr<const json::Value>>(&f->json)) {
      if ((**v).value("type", "") == type) out.push_back(**v);
    }
  }
  return out;
}

}  // namespace pellora::daemon::livewalktest
