#include "base/pace_testing.h"
#include "antigravity/lsapi/service.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>

#include "antigravity/lsapi/lsapi_testing.h"
#include "base/context.h"
#include "base/files.h"
#include "base/format.h"

namespace pellora::lsapi {
namespace {

using namespace std::chrono_literals;
using base::Context;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::reply;
using testing::stubRequest;
using testing::stubServer;
using testing::updateMessage;

constexpr auto kPatience = 20s * base::kSanitizerPace;

// A process table of the test's making.
class fakeSource final : public ProcessSource {
 public:
  bool available = true;
  bool Available() override { return available; }
  std::vector<Process> Scan() override {
    ++scans;
    std::lock_guard lock(mu);
    return procs;
  }
  std::optional<lsapi::Harvest> Harvest(const Process&) override {
    std::lock_guard lock(mu);
    return harvest;
  }
  // Waits until `n` more scans have begun.
  bool waitScans(int n) {
    const int target = scans.load() + n;
    for (int i = 0; i < 2000 && scans.load() < target; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return scans.load() >= target;
  }
  void set(std::vector<Process> p, std::optional<lsapi::Harvest> h) {
    std::lock_guard lock(mu);
    procs = std::move(p);
    harvest = std::move(h);
  }
  std::mutex mu;
  std::vector<Process> procs;
  std::optional<lsapi::Harvest> harvest;
  std::atomic<int> scans{0};
};

// The language server: the conversation list and one scripted stream.
class fakeServer {
 public:
  fakeServer()
      : stub([this](const stubRequest& r, int fd) {
          if (r.path.ends_with("/GetAllCascadeTrajectories")) {
            return reply(fd, 200, R"({"trajectorySummaries":{"c1":{"summary":"Fix the build"}}})");
          }
          testing::streamHead(fd);
          std::unique_lock lock(mu);
          while (!stub.stopping()) {
            cv.wait_for(lock, 50ms, [&] { return !script.empty(); });
            while (!script.empty()) {
              std::string next = std::move(script.front());
              script.pop_front();
              lock.unlock();
              testing::sendAll(fd, updateMessage(next));
              lock.lock();
            }
          }
        }) {}
  ~fakeServer() { cv.notify_all(); }
  void send(std::string update) {
    {
      std::lock_guard lock(mu);
      script.push_back(std::move(update));
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> script;
  stubServer stub;
};

class events {
 public:
  Observer observer() {
    return [this](const Event& e) {
      std::lock_guard lock(mu);
      all.push_back(e);
      cv.notify_all();
    };
  }
  // The first event after `from` of that kind that `match` takes.
  std::optional<Event> wait(const std::string& kind, const std::function<bool(const Event&)>& match = {}) {
    std::unique_lock lock(mu);
    std::optional<Event> found;
    cv.wait_for(lock, kPatience, [&] {
      for (const auto& e : all) {
        if (e.Kind == kind && (!match || match(e))) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Event> snapshot() {
    std::lock_guard lock(mu);
    return all;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> all;
};

struct logLines {
  base::LogFunc func() {
    return base::LogFunc([this](std::string_view m) {
      std::lock_guard lock(mu);
      lines.emplace_back(m);
    });
  }
  std::string all() {
    std::lock_guard lock(mu);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

struct tempDir {
  tempDir() {
    char tmpl[] = "/tmp/pellora-lsapi-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~tempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Runs a service until the test ends.
struct running {
  running(Options o) {
    auto made = Service::New(std::move(o));
    EXPECT_TRUE(made);
    service = std::move(*made);
    thread = std::jthread([this] { service->Run(ctx); });
  }
  ~running() {
    ctx.Cancel();
    thread.join();
  }
  Context ctx = Context::Background().WithCancel();
  std::unique_ptr<Service> service;
  std::jthread thread;
};

Process agyAt(int port) {
  Process p;
  p.PID = 4242;
  p.StartTime = 987654;
  p.Port = port;
  return p;
}

TEST(ServiceTest, FollowsAProcessFromItsTokenToItsWaitingSteps) {
  tempDir dir;
  fakeServer server;
  auto source = std::make_shared<fakeSource>();
  source->set({agyAt(server.stub.port())}, std::nullopt);
  events seen;
  base::Time now = base::Time::Now();
  Options o;
  o.StatePath = dir.path;
  o.Observer = seen.observer();
  o.Source = source;
  o.ScanInterval = 50ms;
  o.HarvestPoll = 20ms;
  o.Now = [now] { return now; };
  running r(std::move(o));

  auto appeared = seen.wait(kProcessAppeared);
  ASSERT_TRUE(appeared);
  EXPECT_FALSE(appeared->Ready);
  EXPECT_EQ(appeared->Process.Key(), "4242:987654");
  auto client = r.service->Client("4242:987654");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Addr, server.stub.addr());
  EXPECT_EQ(client->Token, "");

  // The agent ran a command: its token and conversation are known.
  source->set({agyAt(server.stub.port())}, lsapi::Harvest{"tok-1", {"c1"}});
  auto ready = seen.wait(kProcessReady);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->Ready);
  EXPECT_THAT(ready->Process.Conversations, ::testing::ElementsAre("c1"));
  auto conv = seen.wait(kConversation);
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->Summary, "Fix the build");
  EXPECT_EQ(r.service->ClientFor("c1")->Token, "tok-1");

  server.send(R"({"conversationId":"c1","trajectoryId":"t1","status":"CASCADE_RUN_STATUS_IDLE","executorMetadata":{"cascadeConfig":{"m": 1.0}}})");
  auto idle = seen.wait(kStatus);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->Replayed);  // found on attaching
  EXPECT_TRUE(r.service->Following("c1"));
  EXPECT_EQ(r.service->CascadeConfigFor("c1").value_or(""), R"({"m": 1.0})");

  server.send(R"({"status":"CASCADE_RUN_STATUS_RUNNING","mainTrajectoryUpdate":{"stepsUpdate":{"indices":[3,2],"steps":[)"
              R"({"type":"CORTEX_STEP_TYPE_RUN_COMMAND","status":"CORTEX_STEP_STATUS_WAITING"},)"
              R"({"type":"CORTEX_STEP_TYPE_RUN_COMMAND","status":"CORTEX_STEP_STATUS_WAITING","requestedInteraction":{"permission":{"actionDescription":"run it"}}}]}}})");
  auto running = seen.wait(kStatus, [](const Event& e) { return e.Status == kRunning; });
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->Replayed);
  ASSERT_TRUE(seen.wait(kWaiting, [](const Event& e) { return e.StepIndex == 3; }));
  ASSERT_TRUE(seen.wait(kWaiting, [](const Event& e) { return e.StepIndex == 2; }));
  // Seen at one instant: the lower step first.
  auto waits = r.service->Waiting("c1");
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0].StepIndex, 2);
  EXPECT_EQ(waits[0].TrajectoryID, "t1");
  EXPECT_EQ(waits[1].StepIndex, 3);

  server.send(R"({"status":"CASCADE_RUN_STATUS_IDLE","mainTrajectoryUpdate":{"stepsUpdate":{"indices":[2],"steps":[{"type":"CORTEX_STEP_TYPE_RUN_COMMAND","status":"CORTEX_STEP_STATUS_DONE"}]}}})");
  ASSERT_TRUE(seen.wait(kStepFinished, [](const Event& e) { return e.StepIndex == 2; }));
  ASSERT_TRUE(seen.wait(kStatus, [](const Event& e) { return e.Status == kIdle && !e.Replayed; }));
  EXPECT_TRUE(r.service->Waiting("c1").empty());

  // The store: the token and the position, readable only by the user.
  const std::string store = dir.path + "/antigravity-api.json";
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline &&
         base::ReadFile(store).value_or("").find("\"done_through\": 2") == std::string::npos) {
    std::this_thread::sleep_for(20ms);
  }
  std::string text = base::ReadFile(store).value_or("");
  EXPECT_THAT(text, HasSubstr(R"("4242:987654": {)"));
  EXPECT_THAT(text, HasSubstr(R"("token": "tok-1")"));
  EXPECT_THAT(text, HasSubstr(R"("done_through": 2)"));
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The process ends, and its token leaves the store; the conversation's
  // position stays.
  source->set({}, std::nullopt);
  ASSERT_TRUE(seen.wait(kProcessGone));
  EXPECT_TRUE(r.service->Processes().empty());
  EXPECT_FALSE(r.service->Following("c1"));
  EXPECT_FALSE(r.service->ClientFor("c1"));
  deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline &&
         base::ReadFile(store).value_or("").find("tok-1") != std::string::npos) {
    std::this_thread::sleep_for(20ms);
  }
  text = base::ReadFile(store).value_or("");
  EXPECT_THAT(text, Not(HasSubstr("tok-1")));
  EXPECT_THAT(text, HasSubstr(R"("done_through": 2)"));
}

TEST(ServiceTest, StoredTokenIsReusedOnlyForTheSameProcess) {
  tempDir dir;
  std::ofstream(dir.path + "/antigravity-api.json")
      << R"({"tokens":{"4242:987654":{"token":"kept","addr":"127.0.0.1:1","harvested_at":"2026-01-01T00:00:00Z"},)"
         R"("4242:1":{"token":"other instance"}},"conversations":null})";
  auto source = std::make_shared<fakeSource>();
  Process same = agyAt(1);
  Process reused = agyAt(1);
  reused.PID = 4243;
  reused.StartTime = 1;
  source->set({same, reused}, std::nullopt);
  events seen;
  Options o;
  o.StatePath = dir.path;
  o.Observer = seen.observer();
  o.Source = source;
  o.ScanInterval = 50ms;
  running r(std::move(o));
  ASSERT_TRUE(seen.wait(kProcessAppeared, [](const Event& e) { return e.Process.PID == 4242; }));
  ASSERT_TRUE(seen.wait(kProcessAppeared, [](const Event& e) { return e.Process.PID == 4243; }));
  auto procs = r.service->Processes();
  EXPECT_TRUE(procs["4242:987654"].Ready);
  EXPECT_FALSE(procs["4243:1"].Ready);
  EXPECT_EQ(r.service->Client("4242:987654")->Token, "kept");
  // The token of the earlier run, whose process is gone, leaves the file.
  const std::string store = dir.path + "/antigravity-api.json";
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline &&
         base::ReadFile(store).value_or("").find("other instance") != std::string::npos) {
    std::this_thread::sleep_for(20ms);
  }
  std::string text = base::ReadFile(store).value_or("");
  EXPECT_THAT(text, Not(HasSubstr("other instance")));
  EXPECT_THAT(text, HasSubstr(R"("token": "kept")"));
}

TEST(ServiceTest, StartsWithWhatItCanAndLooksUpNothingWithoutProc) {
  EXPECT_EQ(Service::New(Options{}).error().Message(), "lsapi: an Observer is required");
  tempDir dir;
  std::ofstream(dir.path + "/antigravity-api.json") << "not json";
  logLines log;
  auto source = std::make_shared<fakeSource>();
  source->available = false;
  events seen;
  Options o;
  o.StatePath = dir.path;
  o.Observer = seen.observer();
  o.Source = source;
  o.Logf = log.func();
  {
    running r(std::move(o));
    EXPECT_THAT(log.all(), HasSubstr("antigravity API: token store " + dir.path +
                                     "/antigravity-api.json unreadable, starting empty: "));
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (log.all().find("needs /proc") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_THAT(log.all(), HasSubstr("antigravity API: unavailable on this system (needs /proc); no agy process will be followed"));
    EXPECT_TRUE(r.service->Processes().empty());
    EXPECT_FALSE(r.service->ClientFor("c1"));
    EXPECT_FALSE(r.service->CascadeConfigFor("c1"));
    EXPECT_EQ(r.service->AgentSpec("c1"), "");
    EXPECT_TRUE(r.service->Waiting("c1").empty());
    EXPECT_FALSE(r.service->Following("c1"));
  }
  EXPECT_TRUE(seen.snapshot().empty());
  EXPECT_EQ(base::ReadFile(dir.path + "/antigravity-api.json").value_or(""), "not json");
}

// The address agy's environment names is read as a host and a port and
// nothing else. A loopback one is used as written again from its parts; a
// well-formed one of another host gives 127.0.0.1 only with the port the
// process listens on; anything else (another port, a user part before an
// "@", a path, a fragment) reaches nothing: no token is taken for that
// process, not even a stored one, and the reason is logged once.
TEST(ServiceTest, AddressesOffThisMachineAreNotUsed) {
  struct Case {
    std::int64_t pid;
    const char* env;
    const char* addr;  // the client's; "" reaches nothing
    const char* why;   // the end of the one log line; "" for none
    int port = 0;      // the one the process listens on
  } cases[] = {
      {4242, "192.0.2.7:5555", "127.0.0.1:5555", "which is not this machine's loopback; using 127.0.0.1 instead",
       5555},
      {5, "192.0.2.7:5556", "", "which is not this machine's loopback; its API is not used", 5555},
      {7, "[::1]:6000", "[::1]:6000", ""},
      {8, "127.0.0.2:7", "127.0.0.2:7", ""},
      {11, "[::1]@192.0.2.1:8080", "", "which is not an address and port; its API is not used"},
      {12, "127.0.0.1:80@192.0.2.1", "", "which is not an address and port; its API is not used"},
      {13, "127.0.0.1:1/x", "", "which is not an address and port; its API is not used"},
      {14, "127.0.0.1:1#@h", "", "which is not an address and port; its API is not used"},
      {15, "[::1]:1@h:2", "", "which is not an address and port; its API is not used"},
      {16, "127.0.0.1:0", "", "which is not an address and port; its API is not used"},
      {17, "localhost:9", "", "which is not an address and port; its API is not used"},
  };
  tempDir dir;
  // A token stored for process 11 (same PID and start time) is not used either.
  std::ofstream(dir.path + "/antigravity-api.json")
      << R"({"tokens":{"11:987654":{"token":"stored","addr":"127.0.0.1:1"}},"conversations":{}})";
  auto source = std::make_shared<fakeSource>();
  std::vector<Process> procs;
  for (const auto& c : cases) {
    Process p = agyAt(c.port);
    p.PID = c.pid;
    p.EnvAddr = c.env;
    procs.push_back(p);
  }
  source->set(procs, lsapi::Harvest{"tok", {}});
  EXPECT_EQ(procs[0].Addr(), "192.0.2.7:5555");  // what agy names wins over its port
  EXPECT_EQ(agyAt(0).Addr(), "");
  logLines log;
  events seen;
  Options o;
  o.StatePath = dir.path;
  o.Observer = seen.observer();
  o.Source = source;
  o.Logf = log.func();
  o.ScanInterval = 30ms;
  o.HarvestPoll = 20ms;
  running r(std::move(o));
  for (const auto& c : cases) {
    if (*c.addr != '\0') {
      ASSERT_TRUE(seen.wait(kProcessReady, [&](const Event& e) { return e.Process.PID == c.pid; }));
    }
  }
  std::this_thread::sleep_for(150ms);  // more scans and harvests
  const std::string all = log.all();
  auto processes = r.service->Processes();
  for (const auto& c : cases) {
    const std::string key = std::to_string(c.pid) + ":987654";
    EXPECT_EQ(r.service->Client(key)->Addr, c.addr) << c.env;
    EXPECT_EQ(processes[key].Ready, *c.addr != '\0') << c.env;
    const std::string line = base::Sprintf("antigravity: agy pid %d names %q for its language server, %s", c.pid,
                                           c.env, c.why);
    if (*c.why == '\0') {
      EXPECT_EQ(all.find(base::Sprintf("agy pid %d names", c.pid)), std::string::npos) << c.env;
    } else {
      EXPECT_THAT(all, HasSubstr(line));
      EXPECT_EQ(all.find(line), all.rfind(line)) << c.env;
    }
  }
  for (const Event& e : seen.snapshot()) {
    if (e.Process.PID == 11) {
      EXPECT_FALSE(e.Ready) << e.Kind;
    }
  }
  // The stored token leaves the file at a later scan's save.
  const std::string state = dir.path + "/antigravity-api.json";
  for (int i = 0; i < 400 && base::ReadFile(state).value_or("").find("stored") != std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_THAT(base::ReadFile(state).value_or(""), ::testing::Not(HasSubstr("stored")));
}

// The address agy names is worked out again when the process's own port
// changes, as a server that is still starting has none yet, and its line is
// logged again only when what is made of it changes.
TEST(ServiceTest, TheNamedAddressIsLoggedOnceForEachOutcome) {
  auto source = std::make_shared<fakeSource>();
  auto at = [&](int port) {
    Process p = agyAt(port);
    p.EnvAddr = "192.0.2.7:5556";
    source->set({p}, lsapi::Harvest{"tok", {}});
  };
  at(0);
  tempDir dir;
  logLines log;
  events seen;
  Options o;
  o.StatePath = dir.path;
  o.Observer = seen.observer();
  o.Source = source;
  o.Logf = log.func();
  o.ScanInterval = 20ms;
  o.HarvestPoll = 20ms;
  running r(std::move(o));
  const std::string named = "antigravity: agy pid 4242 names \"192.0.2.7:5556\" for its language server, which is not "
                            "this machine's loopback; ";
  auto count = [&](const std::string& line) {
    const std::string all = log.all();
    int n = 0;
    for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  };
  // Each port is seen by two whole scans at least.
  ASSERT_TRUE(source->waitScans(3));
  at(4444);
  ASSERT_TRUE(source->waitScans(3));
  EXPECT_EQ(count(named + "its API is not used"), 1);
  EXPECT_EQ(r.service->Client("4242:987654")->Addr, "");
  at(5556);
  ASSERT_TRUE(source->waitScans(3));
  EXPECT_EQ(count(named + "its API is not used"), 1);
  EXPECT_EQ(count(named + "using 127.0.0.1 instead"), 1);
  EXPECT_EQ(r.service->Client("4242:987654")->Addr, "127.0.0.1:5556");
}

// A process table of its own making: agy 100 runs a command for c1 and
// starts another agy, 200, whose command runs for c2 with that agy's token.
// Each agy gets its own token and conversation; one that ran nothing gets
// nothing, whatever runs inside the agy it started.
TEST(ProcSourceTest, ANestedAgyKeepsItsCommandsToItself) {
  tempDir root;
  auto process = [&](int pid, int ppid, const std::string& comm, const std::string& env) {
    const std::string dir = root.path + "/" + std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/stat") << pid << " (" << comm << ") S " << ppid
                                 << " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5000 0 0\n";
    std::ofstream(dir + "/environ") << env;
  };
  const std::string nul(1, '\0');
  auto command = [&](const std::string& conv, const std::string& token) {
    return "ANTIGRAVITY_CONVERSATION_ID=" + conv + nul + "ANTIGRAVITY_CSRF_TOKEN=" + token + nul;
  };
  process(100, 1, "agy", "HOME=/h" + nul);
  process(200, 100, "agy.1.3.6", "HOME=/h" + nul);
  process(201, 200, "bash", command("c2", "inner-token"));
  process(202, 201, "sleep", command("c2", "inner-token"));
  auto source = procSource(root.path, "");
  auto harvest = [&](int pid) {
    Process p;
    p.PID = pid;
    return source->Harvest(p);
  };
  EXPECT_FALSE(harvest(100)) << "the outer agy ran no command";
  auto inner = harvest(200);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->Token, "inner-token");
  EXPECT_THAT(inner->Conversations, ::testing::ElementsAre("c2"));

  process(101, 100, "make", command("c1", "outer-token"));
  process(102, 101, "cc", command("c3", "other-token"));  // not the token taken: its conversation is not taken
  auto outer = harvest(100);
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->Token, "outer-token");
  EXPECT_THAT(outer->Conversations, ::testing::ElementsAre("c1"));
}

}  // namespace
}  // namespace pellora::lsapi
