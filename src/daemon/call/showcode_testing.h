// Test support for the call's code tools: a call daemon whose projects are
// the folders of one temporary root, real git repositories made there, the
// fake gh first on PATH, and a record of the commands the call's resolver
// runs. Used from the test's thread; the record is safe from any thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "catchup/fakegh_testing.h"
#include "daemon/call/call_testing.h"
#include "daemon/call/code.h"
#include "walk/walk_testing.h"

namespace pellora::daemon::calltest {

class ShowCodeTest : public CallDaemonTest {
 protected:
  // The daemon goes first: its resolver runs through this fixture.
  ~ShowCodeTest() override { d.reset(); }

  // A daemon whose project roots are the temporary root; the resolver's
  // commands are recorded and then run.
  void StartWithProjects() {
    Start(R"({"listen_addr": "", "new_sessions": {"project_roots": [")" + root.Path() + R"("]}})");
    walk::Resolver& r = walkResolver(*d);
    r.Run = [this](const base::Context& ctx, const std::string& dir, const std::string& program,
                   const std::vector<std::string>& args) {
      {
        std::lock_guard lock(ranMu);
        ran.push_back(program + " " + base::Join(args, " "));
      }
      return catchup::ExecRunner(ctx, dir, program, args);
    };
  }
  // A project folder under the root: a repository with these files, its
  // origin on GitHub when `origin` (owner/name) is given.
  std::string Project(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                      const std::string& origin = "") {
    const std::string dir = root / name;
    walk::testing::makeWalkRepo(dir, files);
    if (!origin.empty())
      walk::testing::walkGit(dir, {"remote", "add", "origin", "https://github.com/" + origin + ".git"});
    return dir;
  }
  // The commands the resolver ran, as "program arg arg...".
  std::vector<std::string> Ran() {
    std::lock_guard lock(ranMu);
    return ran;
  }
  int RanWith(const std::string& text) {
    int n = 0;
    for (const auto& r : Ran()) n += base::Contains(r, text) ? 1 : 0;
    return n;
  }
  // A session the routing knows, working in `cwd`.
  void Session(const std::string& id, const std::string& name, const std::string& project, const std::string& cwd) {
    d->reg->Update(id, [&](registry::Session& s) {
      s.Cwd = cwd;
      s.Project = project;
      s.CustomName = name;
      s.Identity.name = name;
      s.ClaudePID = ::getpid();
    });
  }

  // git and the other tools of the machine, after the sandbox's own.
  catchup::testing::ScopedSetenv path{"PATH", sandbox.home() + "/../bin:/usr/bin:/bin"};
  catchup::testing::FakeGh gh;
  walk::testing::WalkTempDir root;
  std::mutex ranMu;
  std::vector<std::string> ran;
};

// Rows numbered from `first`, plain code "line N".
inline std::vector<walk::Row> plainRows(int first, int count) {
  std::vector<walk::Row> rows;
  for (int n = first; n < first + count; ++n) rows.push_back(walk::Row{' ', n, n, "line " + std::to_string(n)});
  return rows;
}

}  // namespace pellora::daemon::calltest
