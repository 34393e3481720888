// A daemon of its own sandbox for the flow engine's tests: apps joined to
// its hub, a speaker that registers its lines directly (without the speech
// queue) and records them, and reads of a flow under the flow lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/eventually_testing.h"
#include "base/format.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/scenes/scenecaps.h"
#include "daemon/speech/speech_testing.h"

namespace pellora::daemon::flowtest {

// One line a part's speaker queued.
struct spokenLine {
  std::string id;
  std::int64_t part = 0;
  std::int64_t gen = 0;
  std::string text;
};

class FlowSandbox : public speechtest::SandboxDaemon {
 protected:
  // An app on the hub that plays flows when `flows`.
  std::shared_ptr<hubClient> App(bool flows, bool scenes = false) {
    auto c = std::make_shared<hubClient>(nullptr);
    c->device = "dev1";
    c->flows = flows;
    if (scenes) c->scenes = sceneCapsFromQuery("pellora.scene/0", "");
    d->hub->add(c);
    return c;
  }
  // The flow events queued for an app so far, taken out.
  std::vector<json::Value> Events(hubClient& c) {
    std::vector<json::Value> out;
    while (auto f = c.send.TryReceive()) {
      if (const auto* v = std::get_if<std::shared_ptr<const json::Value>>(&f->json)) {
        if ((**v).value("type", "") == "flow") out.push_back(**v);
      }
    }
    return out;
  }
  // A speaker that registers each line it is given (as two utterances when
  // `split` words are said first) and records it; an empty text says nothing.
  decltype(flowPart::Speak) Speaker(int split = 0) {
    return [this, split](const std::string& text, const sceneDoc&, const flowLine& line) {
      std::vector<std::string> ids;
      if (text.empty()) return ids;
      for (int i = 0; i < (split ? 2 : 1); ++i) {
        std::string id = base::Sprintf("t%d", ++made);
        line.tag(i, i ? split : 0).registerLine(id);
        std::lock_guard lock(mu);
        lines.push_back({id, line.part, line.gen, text});
        ids.push_back(id);
      }
      return ids;
    };
  }
  std::vector<spokenLine> Spoken() {
    std::lock_guard lock(mu);
    return lines;
  }
  // Waits until `n` lines were queued, and returns the n-th.
  spokenLine Line(std::size_t n) {
    EXPECT_TRUE(base::Eventually([&] { return Spoken().size() >= n; })) << "line " << n << " never queued";
    auto all = Spoken();
    return all.size() >= n ? all[n - 1] : spokenLine{};
  }
  template <class Fn>
  auto Locked(Fn fn) {
    std::lock_guard lock(d->flows->mu);
    return fn();
  }
  std::string State(const flowRef& f) {
    return Locked([&] { return f->state; });
  }

  std::mutex mu;
  std::vector<spokenLine> lines;
  std::atomic<int> made{0};
};

}  // namespace pellora::daemon::flowtest
