// Test support for the planner: an in-process model that answers each
// call name from a script, streaming its reply in pieces, and a small
// pull-request material to plan from. Test-only; the model may be called
// from many threads.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "catchup/model.h"
#include "walk/records.h"

namespace pellora::walk::testing {

class ScriptModel : public catchup::Model, public catchup::Streamer {
 public:
  struct Reply {
    std::string text;
    bool fail = false;       // fail after streaming what there is
    std::size_t chunk = 0;   // stream in pieces of this many bytes; 0: one piece
    std::chrono::milliseconds delay{0};  // before the reply
  };
  std::map<std::string, Reply> replies;  // by call name
  bool streams = true;
  // Called after the last piece of a call's reply was handed on.
  std::function<void(const std::string& call)> after;

  base::Result<std::string> Complete(const base::Context&, const std::string& system, const std::string& input,
                                     const std::string& call) override {
    note(call, system, input);
    Reply r = reply(call);
    std::this_thread::sleep_for(r.delay);
    if (after) after(call);
    if (r.fail) return std::unexpected(base::Error("model failed"));
    return r.text;
  }
  base::Result<std::string> CompleteStream(const base::Context& ctx, const std::string& system,
                                           const std::string& input, const std::string& call,
                                           const catchup::ChunkFunc& on_chunk) override {
    if (!streams) return Complete(ctx, system, input, call);
    note(call, system, input);
    Reply r = reply(call);
    std::this_thread::sleep_for(r.delay);
    const std::size_t step = r.chunk == 0 ? std::max<std::size_t>(r.text.size(), 1) : r.chunk;
    for (std::size_t at = step; on_chunk && !r.text.empty(); at += step) {
      on_chunk(r.text.substr(0, std::min(at, r.text.size())));
      if (at >= r.text.size()) break;
    }
    if (after) after(call);
    if (r.fail) return std::unexpected(base::Error("model failed"));
    return r.text;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string Input(const std::string& call) const {
    std::lock_guard lock(mu_);
    auto found = inputs_.find(call);
    return found == inputs_.end() ? "" : found->second;
  }
  std::string System(const std::string& call) const {
    std::lock_guard lock(mu_);
    auto found = systems_.find(call);
    return found == systems_.end() ? "" : found->second;
  }

 private:
  void note(const std::string& call, const std::string& system, const std::string& input) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    inputs_[call] = input;
    systems_[call] = system;
  }
  Reply reply(const std::string& call) {
    std::lock_guard lock(mu_);
    auto found = replies.find(call);
    return found == replies.end() ? Reply{"", true, 0} : found->second;
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> inputs_, systems_;
};

// Pull request 12 of widgets: three source files, eight snippets x1..x8 of
// ten lines each (x8 in the docs unit), two suggested groups.
inline Material PullRequestMaterial() {
  Material m;
  m.Subject.Kind = "pr";
  m.Subject.Project = "widgets";
  m.Subject.Number = 12;
  m.Subject.Name = "pull request 12";
  m.Title = "Retry uploads";
  m.Stats = "3 files";
  m.Facts = {{"pr:12", "Retry uploads"}};
  const char* paths[] = {"up/retry.go", "up/client.go", "README.md"};
  const char* roles[] = {"source", "source", "docs"};
  for (int i = 0; i < 3; ++i) {
    auto u = std::make_shared<Unit>();
    u->ID = "f" + std::to_string(i + 1);
    u->Path = paths[i];
    u->Role = roles[i];
    u->Status = "modified";
    u->Add = 10;
    m.Units.push_back(u);
  }
  for (int i = 1; i <= 8; ++i) {
    auto s = std::make_shared<Snippet>();
    s->ID = "x" + std::to_string(i);
    s->Unit = i == 8 ? "f3" : (i % 2 == 1 ? "f1" : "f2");
    s->Path = m.Units[i == 8 ? 2 : (i % 2 == 1 ? 0 : 1)]->Path;
    s->Status = "modified";
    s->Def = "retry" + std::to_string(i);
    s->code = i;
    for (int n = 1; n <= 10; ++n) s->Rows.push_back(Row{' ', i * 100 + n, i * 100 + n, "retry(attempt" + std::to_string(n) + ")"});
    m.Snippets.push_back(s);
  }
  auto code = std::make_shared<Group>();
  code->ID = "g1";
  code->Name = "The upload code";
  code->Units = {"f1", "f2"};
  code->Treatment = "tour";
  auto docs = std::make_shared<Group>();
  docs->ID = "g2";
  docs->Name = "Docs";
  docs->Units = {"f3"};
  docs->Treatment = "skip";
  docs->Why = "prose";
  m.Groups = {code, docs};
  return m;
}

// A stop object of the stops reply.
inline std::string StopObject(const std::string& snippet, int from, int to, const std::string& say) {
  return R"({"chapter":"g1","snippet":")" + snippet + R"(","from":)" + std::to_string(from) + R"(,"to":)" +
         std::to_string(to) + R"(,"title":"A look","say":")" + say + R"(","deeper":"","visual":""})";
}

}  // namespace pellora::walk::testing
