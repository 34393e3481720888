// The supervisor with fake `codex` commands: restarts with growing delays
// and the log's header, a server that never listens stopped by its process
// group, and a server already listening only watched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "codex/appserver/appserver_testing.h"

namespace pellora::appserver {
namespace {

using appservertest::recorder;
using appservertest::stubServer;
using appservertest::tempHome;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Writes a shell script that stands in for codex. It answers the flag probe with success, so the
// real start line carries --managed-daemon, and `body` runs only for that start, where the second
// argument is --listen.
std::string fakeCodex(const std::string& dir, const std::string& body) {
  std::string path = base::Join(dir, "codex");
  std::ofstream(path) << "#!/bin/sh\n"
                      << "if [ \"$2\" = --managed-daemon ] && [ \"$3\" = --help ]; then exit 0; fi\n"
                      << body << "\n";
  (void)base::Chmod(path, 0755);
  return path;
}

// Runs the supervisor on a thread for the length of a scope. The thread starts in the
// constructor's body, once all members exist, and the destructor cancels before it joins, because
// Run returns only when its context ends.
struct runningSupervisor {
  explicit runningSupervisor(SupervisorOptions o) : sup(std::move(o)) {
    ctx = base::Context::Background().WithCancel();
    runner = std::thread([this] { sup.Run(ctx); });
  }
  ~runningSupervisor() {
    ctx.Cancel();
    runner.join();
  }
  Supervisor sup;
  base::Context ctx = base::Context::Background();
  std::thread runner;
};

TEST(Supervisor, AServerThatExitsIsStartedAgainWithGrowingDelays) {
  tempHome home;
  recorder rec;
  std::string log = base::Join(home.path, "codex-app-server.log");
  std::string codex = fakeCodex(home.path, "echo failing >&2; exit 1");
  {
    runningSupervisor s({.Codex = codex, .CodexHome = home.path, .LogPath = log, .Logf = rec.logf()});
    EXPECT_TRUE(rec.waitLineWith(
        "codex app-server: the server exited: exit status 1 before listening; starting another in 1s"));
    // No backoff is given, so the default of one second applies first and is doubled for the
    // second failure.
    EXPECT_TRUE(rec.waitLineWith("before listening; starting another in 2s"));
    // The second line is logged after the second run, so two starts are certain; a third may
    // follow while the test checks.
    EXPECT_GE(s.sup.Status().Starts, 2);
    EXPECT_EQ(s.sup.Status().LastExit, "exited: exit status 1 before listening");
  }
  // Read after the scope has joined the supervisor, so nothing is being added to the log.
  auto text = base::ReadFile(log);
  ASSERT_TRUE(text);
  // The word "failing" comes from the script's standard error and proves that it lands in the log
  // right below the header. The tail of the pattern takes in the later runs.
  EXPECT_THAT(*text, MatchesRegex("--- [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(Z|[-+][0-9:]{5}) pellora starting: " + codex +
                                  " app-server --listen unix:// --managed-daemon\nfailing\n(.|\n)*"));
  // The temporary supervisor lives to the end of this statement and is stopped there; the returned
  // list is a copy of its own.
  auto env = runningSupervisor({.Codex = codex, .CodexHome = home.path}).sup.environment();
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "CODEX_HOME=" + home.path);
}

TEST(Supervisor, AServerThatNeverListensIsStoppedWithItsGroup) {
  tempHome home;
  recorder rec;
  std::string pidFile = base::Join(home.path, "child.pid");
  std::string sessionFile = base::Join(home.path, "session");
  // The wrapper notes its pid and session id (field 6 of its stat line).
  std::string codex = fakeCodex(home.path, "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > " + sessionFile +
                                               "; sleep 300 & echo $! > " + pidFile + "; wait");
  {
    // The long backoff rules out a second start, which would overwrite both files and the status
    // during the checks.
    runningSupervisor s({.Codex = codex,
                         .CodexHome = home.path,
                         .Logf = rec.logf(),
                         .MinBackoff = base::seconds(30),
                         .StartTimeout = base::milliseconds(500)});
    ASSERT_TRUE(rec.waitLineWith("did not listen on " + s.sup.SocketPath() + " within 500ms; stopping it"));
    ASSERT_TRUE(rec.waitLineWith("codex app-server: the server did not start listening; starting another in 30s"));
    // The status keeps the text set by the termination, while the log line carries the error
    // returned to Run.
    EXPECT_EQ(s.sup.Status().LastExit, "stopped");
  }
  // It ran as the leader of a session of its own.
  auto session = base::ReadFile(sessionFile);
  ASSERT_TRUE(session);
  auto ids = base::Fields(*session);
  ASSERT_EQ(ids.size(), 2u) << *session;
  // A process whose pid equals its session id leads that session.
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[1], std::to_string(::getsid(0)));
  auto pid = base::ReadFile(pidFile);
  ASSERT_TRUE(pid);
  int child = std::atoi(pid->c_str());
  ASSERT_GT(child, 0);
  // The wrapper's own child went with the group.
  bool gone = false;
  // Signal 0 only tests whether the pid exists. The orphaned sleep still counts until its new
  // parent reaps it, so this polls for up to ten seconds (200 times 50 ms).
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(base::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

TEST(Supervisor, NothingStartsUntilCodexHasMadeItsHome) {
  tempHome root;
  recorder rec;
  std::string home = base::Join(root.path, "codex-home");
  std::string starts = base::Join(root.path, "starts");
  std::string codex = fakeCodex(root.path, "echo started >> " + starts + "; exit 2");
  runningSupervisor s({.Codex = codex, .CodexHome = home, .Logf = rec.logf(), .MinBackoff = base::seconds(30),
                       .ProbeInterval = base::milliseconds(20)});
  ASSERT_TRUE(rec.waitLineWith("codex app-server: Codex has not run yet (" + home +
                               " does not exist); the server starts once it does"));
  // Long enough for about fifteen probes at 20 ms, so a single log line shows that the message is
  // not repeated.
  std::this_thread::sleep_for(base::milliseconds(300));
  EXPECT_EQ(rec.countLines("has not run yet"), 1);
  EXPECT_EQ(s.sup.Status().Starts, 0);
  EXPECT_FALSE(base::Exists(starts));

  // Creating the folder is the only trigger; the next probe sees it and starts the script.
  ASSERT_TRUE(base::MkdirAll(home, 0700));
  EXPECT_TRUE(rec.waitLineWith("codex app-server: the server exited: exit status 2 before listening"));
  // The backoff of 30 seconds keeps the count at one.
  EXPECT_EQ(s.sup.Status().Starts, 1);
}

// The command's path does not exist, so any attempt to start it would show up as an error. None
// may appear until the stub stops, and then the failed start proves that the supervisor took over.
TEST(Supervisor, AListeningServerIsOnlyWatched) {
  tempHome home;
  stubServer stub(home.path);
  stub.start();
  recorder rec;
  {
    runningSupervisor s({.Codex = "/nonexistent/codex", .CodexHome = home.path, .Logf = rec.logf(),
                         .ProbeInterval = base::milliseconds(20)});
    ASSERT_TRUE(rec.waitLineWith("codex app-server: reusing the server already listening at " + stub.socket));
    std::this_thread::sleep_for(base::milliseconds(200));
    EXPECT_EQ(rec.countLines("reusing"), 1);
    EXPECT_TRUE(s.sup.Status().Listening);
    // Still zero: watching another's server is not a start.
    EXPECT_EQ(s.sup.Status().Starts, 0);
    stub.stop();
    EXPECT_TRUE(rec.waitLineWith("codex app-server: the server at " + stub.socket + " stopped listening"));
    EXPECT_TRUE(rec.waitLineWith("codex app-server: could not start /nonexistent/codex: "));
  }
}

// Without Supervise the supervisor pointer stays empty. With it, client and supervisor must name
// the same socket, or the client would wait on a server that listens elsewhere.
TEST(Service, BuildsTheSupervisorOnlyWhenAsked) {
  tempHome home;
  auto plain = New({.CodexHome = home.path});
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->Supervisor_);
  EXPECT_EQ((*plain)->Client_->Options().SocketPath,
            home.path + "/app-server-control/app-server-control.sock");
  auto given = New({.Codex = "/given/codex", .CodexHome = home.path, .Supervise = true});
  ASSERT_TRUE(given);
  EXPECT_EQ((*given)->Supervisor_->SocketPath(), (*given)->Client_->Options().SocketPath);
}

}  // namespace
}  // namespace pellora::appserver
