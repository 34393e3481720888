// The agents' hooks end to end: the real `pellora hook` processes against
// the real daemon in a home of their own, as Claude Code runs them, and
// against no daemon at all.
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "e2e/e2e.h"

namespace pellora::e2e {
namespace {

using namespace std::chrono_literals;

// One `pellora hook <args>` with the event's JSON on standard input.
base::RunResult RunHook(const TempHome& home, std::vector<std::string> args, const std::string& input,
                        std::vector<std::string> env = {}) {
  base::RunOptions run;
  run.args = {ProgramUnderTest(), "hook"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.env = std::vector<std::string>{"HOME=" + home.Home(), "PELLORA_HOME=" + home.State(),
                                     std::string("PATH=") + std::getenv("PATH")};
  run.env->insert(run.env->end(), env.begin(), env.end());
  run.stdin_data = input;
  run.timeout = 30s;
  auto r = base::Run(run);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : base::RunResult{};
}

class HookTest : public DaemonTest {
 protected:
  void SetUp() override {
    project = home.Home() + "/code/larch";
    std::filesystem::create_directories(project);
    std::string dir = home.Home() + "/.claude/projects/-code-larch";
    std::filesystem::create_directories(dir);
    transcript = dir + "/" + kSession + ".jsonl";
    std::ofstream(home.State() + "/style.md") << "Answer in one short line.";
  }
  // The agent writes its transcript once the user's first prompt is in:
  // the turn has begun just now, so the session is working.
  void Prompted() const {
    std::ofstream(transcript) << R"({"type":"user","message":{"role":"user","content":"Run the build"},"uuid":"u1",)"
                              << R"("sessionId":")" << kSession << R"(","cwd":")" << project << R"(","timestamp":")"
                              << base::Time::Now().FormatRFC3339Nano() << "\"}\n";
  }
  std::string Payload(const std::string& event, const std::string& extra) const {
    return R"({"session_id":")" + std::string(kSession) + R"(","transcript_path":")" + transcript + R"(","cwd":")" +
           project + R"(","hook_event_name":")" + event + "\"" + extra + "}";
  }
  // The daemon's sessions as `GET /status` lists them.
  nlohmann::json Sessions() {
    auto status = Get(d, "GET", "/status");
    auto parsed = nlohmann::json::parse(status.body, nullptr, false);
    return parsed.is_object() ? parsed.value("sessions", nlohmann::json::array()) : nlohmann::json::array();
  }
  static constexpr const char* kSession = "5e7a1c90-2b4d-4c8e-9f00-1a2b3c4d5e6f";
  std::string project, transcript;
};

TEST_F(HookTest, ASessionStartsIsInterruptedAndItsNextToolCallIsRefused) {
  StartWith(R"({"listen_addr": "", "answer_style": {"path": ")" + home.State() + R"(/style.md"}})");
  FakeAgent agent(home);
  std::vector<std::string> env = {"CLAUDE_PID=" + std::to_string(agent.Pid())};

  auto start = RunHook(home, {"session-start"}, Payload("SessionStart", R"(,"source":"startup")"), env);
  EXPECT_EQ(start.exit.code, 0);
  EXPECT_EQ(start.stderr_text, "");
  EXPECT_EQ(start.stdout_text,
            R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"Answer in one short line."}})");
  d.WaitForLog("session 5e7a1c90 started (claude larch, source startup) in process " + std::to_string(agent.Pid()));

  // The tailer reads the transcript the start announced: the session works.
  Prompted();
  auto until = std::chrono::steady_clock::now() + kPatience;
  std::string state;
  while (std::chrono::steady_clock::now() < until) {
    auto sessions = Sessions();
    if (!sessions.empty()) state = sessions[0].value("state", "");
    if (state == "working") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(state, "working") << Sessions().dump();

  auto bash = Payload("PreToolUse", R"(,"tool_name":"Bash","tool_use_id":"toolu_1","tool_input":{"command":"make"})");
  auto before = RunHook(home, {"tool"}, bash, env);
  EXPECT_EQ(before.exit.code, 0);
  EXPECT_EQ(before.stdout_text, "");

  auto interrupt = Post(d, "/interrupt", R"({"session":"5E7A1C"})");
  EXPECT_EQ(interrupt.status_code, 200) << d.Stderr();
  EXPECT_EQ(interrupt.body, R"({"type":"interrupt_status","session_id":")" + std::string(kSession) +
                                R"(","ok":true})"
                                "\n");
  d.WaitForLog("asked to stop at its next tool call");

  auto refused = RunHook(home, {"tool"}, bash, env);
  EXPECT_EQ(refused.exit.code, 0);
  EXPECT_EQ(refused.stderr_text, "");
  EXPECT_EQ(refused.stdout_text,
            R"({"continue":false,"stopReason":"Stopped from Pellora","hookSpecificOutput":{"hookEventName":"PreToolUse",)"
            R"("permissionDecision":"deny","permissionDecisionReason":"Stopped from Pellora"}})"
            "\n");
  d.WaitForLog("interrupt: stopped 5e7a1c90 at its PreToolUse of Bash");
  // Applied once: the call after it runs.
  EXPECT_EQ(RunHook(home, {"tool"}, bash, env).stdout_text, "");

  // A second session-start of the same process and a session-end.
  auto end = RunHook(home, {"session-end"}, Payload("SessionEnd", R"(,"reason":"exit")"), env);
  EXPECT_EQ(end.stdout_text, "");
  d.WaitForLog("session 5e7a1c90 ended (larch, reason exit)");
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(HookTest, OversizedHookBodiesAreRefused) {
  StartWith(R"({"listen_addr": ""})");
  // Refused on the announced length alone, before a byte of the body.
  for (const char* route : {"/hook/tool", "/hook/stop", "/hook/session-start", "/hook/question", "/interrupt"}) {
    auto raw = Raw::Unix(home.Socket());
    ASSERT_TRUE(raw.Open());
    ASSERT_TRUE(raw.Send(std::string("POST ") + route + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(5 << 20) + "\r\n\r\n"));
    EXPECT_TRUE(raw.ReadHead().starts_with("HTTP/1.1 413")) << route;
  }
  EXPECT_EQ(Post(d, "/hook/tool", R"({"session_id":"x","event":"PreToolUse"})").body, "{}\n");
  EXPECT_EQ(d.Stop().code, 0);
}

// One run of each verb as the agents call it, with the limit its call to
// the daemon has.
struct hookCase {
  std::vector<std::string> args;
  std::string input;
  std::chrono::milliseconds limit;
  std::string Name() const { return args[0] + (args.size() > 2 ? " " + args[2] : "") + " " + input.substr(0, 60); }
};

std::vector<hookCase> everyVerb() {
  const std::string session = R"("session_id":"5e7a1c90","transcript_path":"/tmp/none.jsonl")";
  return {
      {{"stop"}, "{" + session + "}", 2000ms},
      {{"stop", "--harness", "codex"}, "{" + session + "}", 2000ms},
      {{"notification"},
       "{" + session + R"(,"notification_type":"permission_prompt","message":"Claude needs your permission"})",
       2000ms},
      {{"session-end"}, "{" + session + R"(,"reason":"exit"})", 500ms},
      {{"session-start"}, "{" + session + R"(,"source":"startup"})", 500ms},  // no cwd, so no style either
      {{"tool"}, "{" + session + R"(,"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{}})", 400ms},
      {{"tool", "--harness", "codex"}, "{" + session + R"(,"hook_event_name":"PreToolUse","tool_name":"Bash"})",
       400ms},
      {{"tool"},
       "{" + session +
           R"(,"hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Which?","options":[{"label":"A"}]}]}})",
       400ms},
      {{"stop", "--harness", "antigravity"}, R"({"conversationId":"c1","transcriptPath":"/tmp/none.jsonl"})", 500ms},
      {{"session-start", "--harness", "antigravity"}, R"({"conversationId":"c1"})", 500ms},
  };
}

// How much longer than `pellora hook --help` run just before it the verb
// takes (the help starts the same binary and reaches for nothing): the
// least of up to three tries, stopping at one under `bound`. A verb that
// waits longer than it should is that much slower on every try, while a
// busy machine's pause seldom falls on three tries in a row. Every try
// must end silently with status 0.
std::chrono::steady_clock::duration slowerThanHelp(const TempHome& home, const hookCase& c,
                                                   std::chrono::steady_clock::duration bound) {
  auto timed = [&](std::vector<std::string> args, const std::string& input) {
    auto began = std::chrono::steady_clock::now();
    auto r = RunHook(home, std::move(args), input, {"CLAUDE_PID=1"});
    return std::make_pair(r, std::chrono::steady_clock::now() - began);
  };
  auto slower = std::chrono::steady_clock::duration::max();
  for (int attempt = 0; attempt < 3 && slower >= bound; ++attempt) {
    auto [help, helpTook] = timed({"--help"}, "");
    EXPECT_EQ(help.exit.code, 0) << help.stderr_text;
    auto [r, took] = timed(c.args, c.input);
    EXPECT_EQ(r.exit.code, 0) << c.Name();
    EXPECT_EQ(r.stdout_text, "") << c.Name();
    EXPECT_EQ(r.stderr_text, "") << c.Name();
    slower = std::min(slower, took - helpTook);
  }
  return slower;
}

TEST(HooksWithoutADaemon, EveryVerbExitsAtOnceAndSilently) {
  TempHome home;
  // A verb that waited for the daemon (2 s for stop and notification) fails.
  for (const auto& c : everyVerb()) EXPECT_LT(slowerThanHelp(home, c, 1500ms), 1500ms) << c.Name();
}

// A daemon whose socket takes connections and never answers holds each
// verb for its own limit only, and the agent sees nothing of it.
TEST(HooksWithoutADaemon, AStalledDaemonHoldsEachVerbForItsLimitOnly) {
  TempHome home;
  int stalled = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stalled, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{stalled};
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", home.Socket().c_str());
  std::filesystem::create_directories(std::filesystem::path(home.Socket()).parent_path());
  ASSERT_EQ(::bind(stalled, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0) << home.Socket();
  // Connections complete in the queue and are never taken.
  ASSERT_EQ(::listen(stalled, 128), 0);
  for (const auto& c : everyVerb()) {
    EXPECT_LT(slowerThanHelp(home, c, c.limit + 1500ms), c.limit + 1500ms) << c.Name();
  }
}

}  // namespace
}  // namespace pellora::e2e
