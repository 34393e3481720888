// Test support for the agent link's tests: a daemon in a sandbox whose log
// lines are collected, sessions seeded into its registry, and the route
// handlers called directly with a recorded answer.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/pace_testing.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/daemon.h"
#include "json/parse.h"
#include "json/record.h"
#include "net/server.h"

namespace pellora::daemon::linktest {

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::testing::Sandbox::Write(sandbox.state() + "/config.json",
                                    R"({"listen_addr": "127.0.0.1:0", "summarize": false})");
    auto loaded = config::Load();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    cfg = std::make_unique<config::Resolved>(std::move(*loaded));
    auto made = Daemon::New(*cfg, logger, "test");
    ASSERT_TRUE(made) << made.error().Message();
    d = std::move(*made);
    d->logf = base::LogFunc([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
    // Any recorded agent process counts as running.
    d->isLiveProcess = [](std::int64_t pid) { return pid > 0; };
  }

  // Seeds (or changes) a session's record.
  registry::Session Add(const std::string& id, const std::function<void(registry::Session&)>& change = {}) {
    return d->reg->Update(id, [&](registry::Session& s) {
      s.Cwd = "/home/ana/web";
      s.Project = "web";
      s.LastSeen = base::Time::Now();
      if (change) change(s);
    });
  }
  protocol::Waiting WaitOf(const std::string& id) {
    auto s = d->reg->Get(id);
    return s ? s->Waiting : protocol::Waiting{};
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return lines;
  }
  // Whether some line holds `text`.
  bool Logged(const std::string& text) {
    for (const auto& line : Log())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Whether some line holds `text` within the patience: for lines logged
  // after the change a test has seen.
  bool LoggedSoon(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10) * base::kSanitizerPace;
    while (!Logged(text)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void ForgetLog() {
    std::lock_guard lock(mu);
    lines.clear();
  }

  // Runs a route handler on `body` and returns the recorded answer.
  net::ResponseWriter Call(void (Daemon::*handler)(net::ResponseWriter&, net::ServerRequest&),
                           const std::string& body, base::Context ctx = base::Context::Background()) {
    net::ServerRequest r;
    r.method = "POST";
    r.body = body;
    r.ctx = ctx;
    net::ResponseWriter w;
    ((*d).*handler)(w, r);
    return w;
  }

  config::testing::Sandbox sandbox;
  base::Logger logger{2};
  std::unique_ptr<config::Resolved> cfg;
  std::unique_ptr<Daemon> d;
  std::mutex mu;
  std::vector<std::string> lines;
};

// A question tool input with one question of two options.
inline json::Value OneQuestion(const std::string& text = "Which database?") {
  return *json::Parse(R"({"questions":[{"question":")" + text +
                      R"(","header":"DB","multiSelect":false,"options":[{"label":"Postgres","description":""},)"
                      R"({"label":"SQLite","description":""}]}]})");
}

}  // namespace pellora::daemon::linktest
