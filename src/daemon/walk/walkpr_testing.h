// Test support for walkthroughs of pull request 12 on a daemon of its own
// sandbox: its projects are the folders of a temporary root, widgets among
// them (a real clone of acme/widgets), the fake `gh` answers for the pull
// request, and the builder is an in-process one whose model is the test's.
// Used from the test's thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "catchup/model.h"
#include "catchup/runner.h"
#include "daemon/call/showcode_testing.h"
#include "daemon/daemon.h"
#include "daemon/walk/walk.h"
#include "walk/brain.h"
#include "walk/gather.h"
#include "walk/plan.h"
#include "walk/resolve.h"
#include "walk/widgets_testing.h"

namespace pellora::daemon::walktest {

class WidgetsPRTest : public calltest::ShowCodeTest {
 protected:
  void SetUp() override {
    clone = Project("widgets", {{"README.md", "widgets\n"}}, "acme/widgets");
    gh.Answer("pr view", walk::testing::RetryPullRequestView());
    gh.Answer("pr diff", walk::testing::RetryDiff());
  }

  // A builder whose model is `model`, over the real git and the fake gh.
  static std::shared_ptr<walk::Brain> newBrain(std::shared_ptr<catchup::Model> model) {
    auto brain = std::make_shared<walk::Brain>();
    auto resolver = std::make_shared<walk::Resolver>();
    resolver->Run = catchup::ExecRunner;
    brain->Resolver = resolver;
    auto gatherer = std::make_shared<walk::Gatherer>();
    gatherer->Run = catchup::ExecRunner;
    brain->Gatherer = gatherer;
    auto planner = std::make_shared<walk::Planner>();
    planner->Model = std::move(model);
    brain->Planner = planner;
    return brain;
  }
  // Starts the daemon with a builder of its own in place of the one made
  // from the configuration.
  void StartWithBrain(std::shared_ptr<catchup::Model> model) {
    StartWithProjects();
    std::call_once(d->walks->once, [&] { d->walks->brain = newBrain(std::move(model)); });
  }

  std::string clone;
};

}  // namespace pellora::daemon::walktest
