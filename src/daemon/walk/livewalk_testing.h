// Test support for the live walks: a call daemon with a phone that can be
// put on a call (livephone_testing.h), and a walk of a small tour
// (material, chapters, stop beats with real stop scenes) fed through the
// planner's event path. Used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/taskgroup.h"
#include "daemon/call/call_testing.h"
#include "daemon/walk/livephone_testing.h"
#include "daemon/walk/walk_tools.h"
#include "daemon/walk/livewalk.h"
#include "walk/scenes.h"

namespace pellora::daemon::livewalktest {

class LiveWalkTest : public calltest::CallDaemonTest {
 protected:
  // Model calls are off: no walk plans by itself.
  void SetUp() override {
    Start(R"({"listen_addr": "", "summarize": false})");
    d->runCtx = base::Context::Background().WithCancel();
    mat = std::make_shared<walk::Material>();
    mat->Subject = subject();
    mat->Title = "The parser";
    tour.Subject = mat->Subject;
    tour.Chapters = {chapter("g1", "Reading tokens", "the lexer"), chapter("g2", "The tests", "the test suite")};
  }
  void TearDown() override {
    if (!d) return;
    d->runCtx.Cancel();
    d->background->Wait();
  }

  static walk::Subject subject(const std::string& name = "the parser") {
    walk::Subject s;
    s.Kind = "repo";
    s.Project = "acme";
    s.Name = name;
    return s;
  }
  static walk::Chapter chapter(const std::string& id, const std::string& title, const std::string& covers) {
    walk::Chapter c;
    c.ID = id;
    c.Title = title;
    c.Covers = covers;
    c.Treatment = "tour";
    return c;
  }

  std::shared_ptr<hubClient> phoneOn(const std::string& conv) { return livewalktest::phoneOn(*d, conv); }
  static std::vector<json::Value> framesOf(hubClient& c, const std::string& type) {
    return livewalktest::framesOf(c, type);
  }

  // A stop of the tour: four rows of code in `path`, its line `say`.
  walk::Beat stopBeat(int n, const std::string& title, const std::string& chapterID, const std::string& say,
                      const std::string& path = "src/parse.go") {
    walk::Stop st;
    st.N = n;
    st.Kind = "code";
    st.Chapter = chapterID;
    st.Title = title;
    st.Path = path;
    st.Say = say;
    for (int i = 1; i <= 4; ++i) st.Rows.push_back(walk::Row{' ', i, i, "line " + std::to_string(i)});
    st.From = 1;
    st.To = 4;
    walk::Beat b;
    b.Kind = "stop";
    b.Say = say;
    b.Stop = n;
    b.Chapter = chapterID;
    b.Scene = walk::stopScene(*mat, tour, st);
    b.Detail = std::make_shared<walk::Stop>(st);
    return b;
  }
  walk::Beat gistBeat(const std::string& say) {
    walk::Beat b;
    b.Kind = "gist";
    b.Say = say;
    b.Scene = walk::openingScene(*mat);
    return b;
  }
  walk::Beat mapBeat(const std::string& say) {
    walk::Beat b;
    b.Kind = "map";
    b.Say = say;
    b.Chapters = tour.Chapters;
    b.Scene = walk::mapScene(*mat, tour, {{"g1", 2}, {"g2", 5}});
    return b;
  }

  // A new walk in `conv`, its planning fed by hand; `host` (none: no
  // planner) writes its detours and drafts.
  std::shared_ptr<liveWalk> walkIn(const std::string& conv, const std::string& asked = "the parser",
                                   std::shared_ptr<walkHost> host = nullptr) {
    return liveWalkMake(*d, conv, asked, std::move(host));
  }
  void take(const std::shared_ptr<liveWalk>& w, walk::Beat beat, bool more = false) {
    walk::Event ev;
    ev.Beat = std::make_shared<walk::Beat>(std::move(beat));
    liveWalkTake(*d, w, ev, more, shown);
  }
  void takeProgress(const std::shared_ptr<liveWalk>& w, const std::string& step, bool withSubject, bool more = false) {
    walk::Event ev;
    ev.Progress = std::make_shared<walk::Progress>();
    ev.Progress->Step = step;
    if (withSubject) ev.Progress->Subject = std::make_shared<walk::Subject>(mat->Subject);
    if (withSubject) ev.Material = mat;
    liveWalkTake(*d, w, ev, more, shown);
  }
  // A walk with its subject, the gist, the map and stops `stops` written.
  std::shared_ptr<liveWalk> walkWith(const std::string& conv, const std::vector<int>& stops,
                                     std::shared_ptr<walkHost> host = nullptr) {
    auto w = walkIn(conv, "the parser", std::move(host));
    takeProgress(w, "Reading the code", true);
    take(w, gistBeat("The parser turns text into a tree."));
    take(w, mapBeat("First the tokens, then the tests."));
    for (int n : stops) take(w, stopBeat(n, "Stop " + std::to_string(n), "g1", "Here is stop " + std::to_string(n) + "."));
    return w;
  }
  // Planning ends with a tour of the stops written.
  void finish(const std::shared_ptr<liveWalk>& w) {
    auto t = std::make_shared<walk::Tour>(tour);
    {
      std::lock_guard lock(w->mu);
      for (const auto& [n, beat] : w->stops) {
        if (beat.Detail != nullptr) t->Stops.push_back(*beat.Detail);
      }
    }
    walk::Request req;
    req.Text = "the parser";
    liveWalkPlanned(*d, w, req, t);
  }
  void fail(const std::shared_ptr<liveWalk>& w, const std::string& why) {
    walk::Request req;
    req.Text = "the parser";
    liveWalkPlanned(*d, w, req, base::Result<std::shared_ptr<walk::Tour>>(std::unexpected(base::Error(why))));
  }
  // A walk tool call in `conv`.
  json::Value tool(const std::string& conv, const std::string& name, const std::string& arguments = "{}",
                   const std::string& callID = "k1") {
    auto got = runOpenAIWalkTool(*d, conv, callID, name, arguments);
    EXPECT_TRUE(got) << name;
    return got ? *got : json::Value();
  }

  std::shared_ptr<walk::Material> mat;
  walk::Tour tour;
  std::string shown;  // the planning task's last checklist step
};

}  // namespace pellora::daemon::livewalktest
