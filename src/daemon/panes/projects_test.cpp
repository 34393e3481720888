/*
 * Exercises the listing and matching of projects on real folders in a temporary directory, the
 * choice of a pane's session from made-up times, and the tab cache with a reader that blocks until
 * the test releases it. The cache test shares atomics with its reader because the reader runs in
 * the background while the test polls.
 */
#include "daemon/panes/projects.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "registry/registry.h"

namespace pellora::daemon {
namespace {

namespace fs = std::filesystem;

class ProjectsDir {
 public:
  ProjectsDir() {
    // mkdtemp overwrites the trailing X characters in place, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/pellora-projects-XXXXXX";
    root = ::mkdtemp(pattern);
  }
  ~ProjectsDir() {
    std::error_code ignored;
    // The overload with an error code reports a failed removal through it instead of throwing from
    // the destructor.
    fs::remove_all(root, ignored);
  }
  std::string Folder(const std::string& rel) const {
    fs::create_directories(root + "/" + rel);
    return root + "/" + rel;
  }
  std::string root;
};

// `seen` is an offset in seconds from a fixed time; the tests depend on the order of these times
// only.
registry::Session sessionSeen(std::string project, std::string cwd, int seen) {
  registry::Session s;
  s.Project = std::move(project);
  s.Cwd = std::move(cwd);
  s.LastSeen = base::Time::Unix(1700000000 + seen, 0);
  return s;
}

TEST(PanesProjects, KeysAndKnownProjects) {
  EXPECT_EQ(projectKey(" Alpha-Tools "), "alphatools");
  EXPECT_EQ(projectKey("alpha_tools."), "alphatools");
  EXPECT_EQ(projectKey("alpha tools"), "alphatools");

  ProjectsDir d;
  const std::string code = d.Folder("code");
  d.Folder("code/alpha-tools");
  d.Folder("code/.git");
  d.Folder("code/unknown");
  // A plain file inside the root, which must not become a project.
  std::ofstream(code + "/notes") << "x";
  const std::string older = d.Folder("old/ledger");
  const std::string newer = d.Folder("new/ledger");
  auto remote = sessionSeen("far", d.Folder("far"), 9);
  remote.Host = "other";
  auto nested = sessionSeen("inner", d.Folder("inner"), 9);
  nested.Nested = true;
  // "Alpha Tools" has the key of the folder alpha-tools, which was added first, so "elsewhere"
  // must not appear. Of the two ledger sessions the one seen at 3 supplies the directory, not the
  // one seen at 1.
  const std::vector<registry::Session> sessions{sessionSeen("Alpha Tools", d.Folder("elsewhere"), 5), sessionSeen("ledger", older, 1),
                                                sessionSeen("ledger", newer, 3), remote, nested, sessionSeen("unknown", newer, 9)};
  // In "books" the newer ledger folder occurs twice and /b/ledger-x once, so the tab belongs to
  // ledger. "second" works in the same project but comes later, and "empty" has no folder to go
  // by.
  const std::vector<mux::Tab> tabs{{1, "books", {"/b/ledger-x", newer, newer}}, {2, "second", {newer}},
                                   {3, "empty", {}}};
  const auto projects = listKnownProjects({code, d.root + "/missing"}, sessions, tabs);
  EXPECT_EQ(projects, (std::vector<knownProject>{{"alpha-tools", code + "/alpha-tools", ""},
                                                 {"ledger", newer, "books"}}));

  auto same = [](const std::string& n) { return n; };
  EXPECT_EQ(matchProject(projects, "Alpha Tools", same)->Dir, code + "/alpha-tools");
  EXPECT_EQ(matchProject(projects, "BOOKS", same)->Name, "ledger");  // through its tab
  // Neither the name nor the tab of ledger matches "Accounts", so only the configured name can
  // produce this result.
  EXPECT_EQ(matchProject(projects, "Accounts", [](const std::string& n) {
              return n == "ledger" ? std::string("accounts") : n;
            })->Name,
            "ledger");
  EXPECT_FALSE(matchProject(projects, "nothing", same));

  EXPECT_EQ(routeProjectNames({{"ledger", "/x", "Ledger"}, {"app", "/y", "front"}, {"bare", "/z", ""}}),
            (std::vector<std::string>{"ledger", "app (tab front)", "bare"}));

  EXPECT_TRUE(isFolder(code).has_value());
  EXPECT_EQ(isFolder(code + "/notes").error().Message(), code + "/notes is not a folder");
  EXPECT_EQ(isFolder(code + "/none").error().Message(), "the folder " + code + "/none does not exist");
  EXPECT_TRUE(containsAll("abc", {}));
  EXPECT_FALSE(containsAll("abc", {"a", "d"}));
}

TEST(PanesProjects, SessionInPane) {
  const auto launch = base::Time::Unix(1700000100, 0);
  // Times are offsets in seconds from the launch; 0 for `resumed` leaves ResumedAt unset.
  auto s = [&](std::string id, int first, int resumed, int seen) {
    registry::Session r;
    r.SessionID = std::move(id);
    r.MuxSession = "main";
    r.MuxPane = "7";
    r.FirstSeen = launch.Add(std::chrono::seconds(first));
    if (resumed != 0) r.ResumedAt = launch.Add(std::chrono::seconds(resumed));
    r.LastSeen = launch.Add(std::chrono::seconds(seen));
    return r;
  };
  auto otherPane = s("p", 1, 0, 50);
  otherPane.MuxPane = "8";
  // "early" began 2 s before the launch, beyond the 1 s allowance; the other session is recent
  // enough but sits in pane 8.
  EXPECT_FALSE(sessionInPaneOf({s("early", -2, 0, 40), otherPane}, "main", "7", launch));
  // "resumed" qualifies through its resume at 3 s and beats "fresh" by being seen at 5 s rather
  // than 4 s. "early" has the latest sighting, 40 s, but is ruled out by its start.
  const auto found = sessionInPaneOf({s("early", -2, 0, 40), s("resumed", -60, 3, 5), s("fresh", 0, 0, 4)}, "main",
                                     "7", launch);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->SessionID, "resumed");
}

TEST(PanesProjects, TabCacheRefreshesOnceAndNeverWaits) {
  std::atomic<int> reads{0};
  std::atomic<bool> release{false};
  tabCache cache([&](const base::Context&) -> base::Result<std::vector<mux::Tab>> {
    ++reads;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::vector<mux::Tab>{{4, "fresh", {}}};
  });
  // Both calls return the empty list while the reader is still held back, and the second finds a
  // refresh under way.
  EXPECT_TRUE(cache.cached().empty());
  EXPECT_TRUE(cache.cached().empty());
  release = true;
  // The time limit turns a refresh that never arrives into a failed expectation instead of an
  // endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cache.cached().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(cache.cached(), (std::vector<mux::Tab>{{4, "fresh", {}}}));
  EXPECT_EQ(reads.load(), 1);
  cache.remember({{5, "mine", {}}});
  EXPECT_EQ(cache.cached(), (std::vector<mux::Tab>{{5, "mine", {}}}));
  // The remembered list counts as fresh, so reading it back starts no further read.
  EXPECT_EQ(reads.load(), 1);
}

}  // namespace
}  // namespace pellora::daemon
