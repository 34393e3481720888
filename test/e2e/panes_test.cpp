// Starting new agent sessions through the real daemon, with the fake zellij
// of test/fakes in scripted mode: the refusals of both doors, and a Codex
// start whose pane shows the folder trust question and then its prompt;
// an Antigravity start in a real pane (the fake zellij's tmux mode) running
// the fake agy of test/fakes/antigravity; slash commands typed into Claude
// Code and agy screens the fake zellij serves.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <filesystem>
#include <thread>

#include "base/path.h"
#include "base/process.h"
#include "e2e/e2e.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

// Config passes this path as zellij_path, so the daemon runs the script in place of a real zellij
// and each call it makes can be read back from calls.jsonl.
const std::string kFakeZellij = std::string(PELLORA_TESTDATA) + "/fakes/zellij";

// Longer than the 30 s a start may take to answer.
net::Response PostStart(const TempHome& home, const std::string& body) {
  // Client and context both get 90 s, because the shorter of the two would cut the wait. When no
  // response comes, the failure is recorded and an empty Response is returned, so a caller on
  // another thread still finishes and can be joined.
  net::Request req;
  req.method = "POST";
  req.url = "/start-session";
  req.body = body;
  auto resp = net::Client::Unix(home.Socket(), std::chrono::seconds(90))
                  .Do(base::Context::Background().WithTimeout(std::chrono::seconds(90)), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  return resp ? *resp : net::Response{};
}

// Refusals are answers too: they come with status 200 and ok false, so any other status is a
// failure here. Parsing runs without exceptions, and a body that is not JSON becomes an empty
// object, whose missing keys then read as null and fail the caller's comparisons instead of ending
// the test program.
nlohmann::json Answer(const net::Response& resp) {
  EXPECT_EQ(resp.status_code, 200) << resp.body;
  auto v = nlohmann::json::parse(resp.body, nullptr, false);
  return v.is_discarded() ? nlohmann::json::object() : v;
}

// Fixture that ties the daemon to the fake zellij through one folder. A test writes the screens
// with Frame, starts the daemon with Config and Env, and afterwards reads what the daemon did from
// Calls or On. Frames go in before the start that shows them, since the daemon may read a pane as
// soon as it opens.
class PanesTest : public DaemonTest {
 protected:
  PanesTest() {
    std::filesystem::create_directories(zellijDir + "/frames");
    // ledger is the one folder made under the project root, so it is the known project of these
    // tests, while a name such as foo matches nothing.
    std::filesystem::create_directories(code + "/ledger");
  }
  // The extra text is pasted inside the new_sessions object, straight after project_roots, so it
  // must begin with a comma, as in `, "antigravity_command": ["agy"]`. Paths go in unescaped and
  // so must hold no quote or backslash. Port 0 lets the system pick a free port, and the tests
  // take the real address from what StartWith returns.
  std::string Config(const std::string& extra = "") const {
    return R"({"summarize": false, "listen_addr": "127.0.0.1:0", "pairing": "off", "new_sessions": {"session": "main",
      "zellij_path": ")" +
           kFakeZellij + R"(", "project_roots": [")" + code + "\"]" + extra + "}}";
  }
  // Screen n of a pane is the file frames/<pane>/<n>, counted from 0. The stream is a temporary,
  // so the file is flushed and closed when the statement ends.
  void Frame(const std::string& pane, int n, const std::string& text) const {
    std::filesystem::create_directories(zellijDir + "/frames/" + pane);
    std::ofstream(zellijDir + "/frames/" + pane + "/" + std::to_string(n)) << text;
  }
  // One JSON object per line, in the order the calls were logged. The tests use its argv, env, t
  // (the time in seconds) and nofile fields. A line that does not parse throws and so fails the
  // test.
  std::vector<nlohmann::json> Calls() const {
    std::vector<nlohmann::json> calls;
    std::istringstream in(ReadAll(zellijDir + "/calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) calls.push_back(nlohmann::json::parse(line));
    }
    return calls;
  }
  // The calls of one action on one pane, in order.
  std::vector<nlohmann::json> On(const std::string& pane) const {
    std::vector<nlohmann::json> out;
    for (const auto& c : Calls()) {
      const auto& a = c["argv"];
      // In calls on a pane, argv[3] is the action, argv[4] the --pane-id flag and argv[5] the
      // pane. The size check comes first, so that shorter calls such as `attach
      // --create-background main` are passed over. The action itself is not filtered, so callers
      // look at argv[3] themselves.
      if (a.size() > 5 && a[4] == "--pane-id" && a[5] == pane) out.push_back(c);
    }
    return out;
  }
  // The ZELLIJ, CLAUDE_CODE_ and PELLORA_INTERNAL variables are planted as if the daemon had been
  // started from inside another session. The Codex test checks that none of them reaches a zellij
  // call. FAKE_ZELLIJ_DIR does not fall under that check, as its name starts with FAKE.
  std::vector<std::string> Env() const { return {"FAKE_ZELLIJ_DIR=" + zellijDir, "PELLORA_INTERNAL=1", "ZELLIJ=0",
                                                 "ZELLIJ_SESSION_NAME=outer", "CLAUDE_CODE_ENTRYPOINT=cli"}; }

  // These initializers run before the constructor body, which creates folders under both paths,
  // and after the base class has set up home.
  std::string zellijDir = home.State() + "/../zellij";
  std::string code = home.Home() + "/code";
};

TEST_F(PanesTest, RefusalsOfBothDoors) {
  const std::string app = StartWith(Config(), Env());
  // The project is empty as well, yet the error speaks of the harness, so the harness is judged
  // before the project. The request_id comes back unchanged, which lets a client match the answer
  // to its request.
  auto gemini = Answer(Post(d, "/start-session", R"({"project":"","harness":"gemini","request_id":"g1"})"));
  EXPECT_EQ(gemini["ok"], false);
  EXPECT_EQ(gemini["request_id"], "g1");
  EXPECT_EQ(gemini["error"], "I cannot start Gemini sessions, only Claude Code, Codex and Antigravity ones.");
  EXPECT_EQ(gemini["spoken"], gemini["error"]);
  EXPECT_FALSE(gemini.contains("harness"));

  auto foo = Answer(Post(d, "/start-session", R"({"project":"foo","harness":"codex"})"));
  EXPECT_EQ(foo["error"], "I do not know a project called foo, so I have not started anything.");
  EXPECT_EQ(foo["harness"], "codex");
  // An unknown project has no folder, so the answer must leave dir out rather than send an empty
  // one.
  EXPECT_FALSE(foo.contains("dir"));
  EXPECT_TRUE(d.WaitForLog("new session: refused \"foo\": I do not know a project called foo"));

  // The prompt is 8001 bytes, one over the limit, and the project is valid, so the length is the
  // only ground for refusing.
  auto tooLong = Answer(Post(d, "/start-session", R"({"project":"ledger","prompt":")" + std::string(8001, 'x') + "\"}"));
  EXPECT_EQ(tooLong["error"], "That first message is too long, the limit is 8000 bytes.");

  // Text that is not JSON is an error of the request itself and gets status 400, unlike the
  // refusals above, which are 200 answers with ok false.
  EXPECT_EQ(Post(d, "/start-session", "{").status_code, 400);

  // The app's door answers the same way.
  auto ws = net::DialWebSocket(Ctx(), "ws://" + app + "/ws", {});
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Write(Ctx(), R"({"type":"start_session","project":"ledger","harness":"gemini","request_id":"a1"})",
                           net::MessageKind::kText, std::chrono::seconds(10)));
  nlohmann::json status;
  // The socket may carry other frames before the answer, so up to 50 are read and the rest
  // skipped. status stays null until the right type arrives, and that null is also the loop's
  // condition. If it never comes, the checks below fail on missing keys.
  for (int i = 0; i < 50 && status.is_null(); ++i) {
    auto m = (*ws)->Read(Ctx());
    ASSERT_TRUE(m) << m.error().Message();
    auto v = nlohmann::json::parse(m->data, nullptr, false);
    if (!v.is_discarded() && v.value("type", "") == "start_session_status") status = v;
  }
  EXPECT_EQ(status["request_id"], "a1");
  EXPECT_EQ(status["error"], "I cannot start Gemini sessions, only Claude Code, Codex and Antigravity ones.");
  // Nothing was opened for any of them.
  for (const auto& c : Calls()) EXPECT_NE(c["argv"][0], "attach") << c["argv"];
}

TEST_F(PanesTest, AnUnsupportedMultiplexerTurnsStartingOff) {
  // An unsupported multiplexer does not stop the daemon: it logs the reason, keeps running and
  // answers start requests with a refusal. listen_addr is empty here, so the request goes through
  // the same local door as the other Post calls.
  StartWith(R"({"summarize": false, "listen_addr": "", "new_sessions": {"multiplexer": "tmux"}})", Env());
  EXPECT_TRUE(d.WaitForLog(
      "new sessions: multiplexer \"tmux\" is not supported, only zellij; starting sessions is off"));
  auto off = Answer(Post(d, "/start-session", R"({"project":"ledger"})"));
  EXPECT_EQ(off["error"], "I can't start sessions here: it is turned off in my config.");
}

TEST_F(PanesTest, CodexIsTrustedInAKnownProjectOnlyAndGetsItsMessage) {
  // The session starts with one shell pane (0); ledger's tab gets pane 1,
  // the folder outside the known projects pane 2.
  Frame("terminal_1", 0,
        "  Do you trust the contents of this directory? Working with untrusted contents comes with higher risk.\n\n"
        "› 1. Yes, continue\n  2. No, quit\n");
  // Pane 1 goes through three screens: the trust question, the empty prompt after Enter, and Codex
  // at work once the message has been entered. Pane 2 has only the question, because nothing is
  // expected to answer it.
  Frame("terminal_1", 1, "  To get started, describe a task\n\n› Ask Codex to do anything\n");
  Frame("terminal_1", 2, "› fix the totals\n\n• Working (0s • esc to interrupt)\n");
  Frame("terminal_2", 0, "  Do you trust the contents of this directory?\n\n› 1. Yes, continue\n  2. No, quit\n");
  const std::string elsewhere = home.Home() + "/downloads/tool";
  std::filesystem::create_directories(elsewhere);
  StartWith(Config(), Env());

  nlohmann::json ledger, outside;
  // The start blocks until the daemon answers, which here takes the full 30 s, so it runs on its
  // own thread and the second start overlaps it. ledger and outside are written by the threads and
  // read only after both joins.
  std::thread first([&] {
    ledger = Answer(PostStart(home, R"({"project":"ledger","prompt":"fix the totals","harness":"codex"})"));
  });
  // Pane numbers are handed out in order of opening. Waiting until pane 1 is logged as ledger's
  // makes sure that the second request gets pane 2, as the frames above assume.
  ASSERT_TRUE(d.WaitForLog("new session: zellij pane 1 in new tab \"ledger\" of main (-)"));
  // The project is given as an absolute path outside project_roots. Such a folder may be started
  // in, and its last part, tool, names the session and the tab, but it does not count as a known
  // project, so its trust question is left alone.
  std::thread second([&] { outside = Answer(PostStart(home, R"({"project":")" + elsewhere + R"(","harness":"codex"})")); });
  first.join();
  second.join();

  EXPECT_EQ(ledger["ok"], true);
  EXPECT_EQ(ledger["pane"], "1");
  EXPECT_EQ(ledger["tab"], "ledger");
  EXPECT_EQ(ledger["new_tab"], true);
  EXPECT_EQ(ledger["dir"], code + "/ledger");
  // The message was typed, but no session reports in during the wait, so the daemon answers at its
  // 30 s limit and says that work has not started. The log line checked below records the same
  // timeout.
  EXPECT_EQ(ledger["spoken"],
            "Started a new ledger Codex session in a new tab called ledger. I told Codex to trust its folder. I typed "
            "your message, and it has not started on it yet.");
  EXPECT_EQ(outside["ok"], true);
  EXPECT_EQ(outside["pane"], "2");
  EXPECT_EQ(outside["spoken"],
            "Started a new tool Codex session in a new tab called tool. It is stopped at a screen I do not answer, so "
            "it needs you in its pane.");
  EXPECT_TRUE(d.WaitForLog("new session: pane 1 has not reported in or taken its prompt after 30s, answering anyway"));
  EXPECT_TRUE(d.WaitForLog("zellij: starting session main detached (layout \"\")"));

  // The session was started once, through the open-file limit wrapper
  // (which this machine's hard limit may cap).
  rlimit hardFiles{};
  ::getrlimit(RLIMIT_NOFILE, &hardFiles);
  // Two starts overlapped, yet the background session must be created exactly once: the second has
  // to find the first one's session.
  int starts = 0;
  for (const auto& c : Calls()) {
    if (c["argv"] == nlohmann::json({"attach", "--create-background", "main"})) {
      ++starts;
      // The expected limit is the smaller of 61440 and this machine's hard limit: with a hard
      // limit of 4096 it is 4096, with 1048576 it is 61440.
      EXPECT_EQ(c["nofile"], std::min<rlim_t>(61440, hardFiles.rlim_max));
    }
    // Checked on every call, not just the one that creates the session. PATH must still be there,
    // which shows that the environment was filtered and not simply emptied.
    for (const auto& [name, value] : c["env"].items()) {
      EXPECT_FALSE(name.starts_with("ZELLIJ") || name.starts_with("CLAUDE_CODE_") || name == "PELLORA_INTERNAL")
          << name;
    }
    EXPECT_TRUE(c["env"].contains("PATH"));
  }
  EXPECT_EQ(starts, 1);

  // Ledger's pane: Enter once for the trust question, the message, and
  // Enter again no sooner than 300 ms after it.
  std::vector<std::string> acts;
  // acts and at run in parallel: the same index gives an action and its time. Reads of the screen
  // are left out, so at[1] is the typing and at[2] the Enter after it. The message is one
  // argument, so argv.back() holds it whole, spaces included.
  std::vector<double> at;
  for (const auto& c : On("terminal_1")) {
    if (c["argv"][3] != "send-keys" && c["argv"][3] != "write-chars") continue;
    acts.push_back(c["argv"][3].get<std::string>() + " " + c["argv"].back().get<std::string>());
    at.push_back(c["t"]);
  }
  ASSERT_EQ(acts, (std::vector<std::string>{"send-keys Enter", "write-chars fix the totals", "send-keys Enter"}));
  EXPECT_GE(at[2] - at[1], 0.3);
  // The folder outside the known projects keeps its question.
  for (const auto& c : On("terminal_2")) {
    EXPECT_TRUE(c["argv"][3] != "send-keys" && c["argv"][3] != "write-chars") << c["argv"];
  }
  EXPECT_TRUE(d.WaitForLog("new session: leaving the folder trust question in pane 2 to you: " + elsewhere +
                           " is not the folder of a project I know"));
}

// The fake agy's reads from its terminal, as "<screen> <text>" lines.
std::vector<std::string> AgyInput(const std::string& dir) {
  std::vector<std::string> reads;
  std::istringstream in(ReadAll(dir + "/input.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto v = nlohmann::json::parse(line);
    reads.push_back(v["screen"].get<std::string>() + " " + v["text"].get<std::string>());
  }
  return reads;
}

TEST_F(PanesTest, AntigravityIsTrustedAndGetsItsMessageOnceItsInputBoxShows) {
  // This test needs a real terminal for the fake agy to read from, so it is skipped, not failed,
  // where tmux is missing.
  if (!base::LookPath("tmux")) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
  const std::string root = home.State() + "/..";
  const std::string agyDir = root + "/agy";
  std::filesystem::create_directories(agyDir);
  std::filesystem::create_directories(root + "/tmux");
  // Kills the tmux server when the test body ends, also when an ASSERT returns early, so no server
  // outlives the test. The socket name and TMUX_TMPDIR must be the same as those given to the
  // daemon below, or the command would reach a different server. The result is dropped, since
  // there may be no server to kill if the start failed.
  struct tmuxServer {
    std::string dir;
    ~tmuxServer() {
      base::RunOptions kill;
      kill.args = {"tmux", "-L", "pellora-e2e-agy", "kill-server"};
      kill.env = std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH")), "TMUX_TMPDIR=" + dir};
      kill.timeout = std::chrono::seconds(10);
      (void)base::Run(kill);
    }
  } server{root + "/tmux"};
  std::vector<std::string> env = Env();
  // The fakes come first in PATH, so that `agy` and the helpers resolve to them even on a machine
  // with a real agy, while the rest of PATH still supplies tmux and the interpreters.
  env.insert(env.end(), {"FAKE_ZELLIJ_TMUX=pellora-e2e-agy", "TMUX_TMPDIR=" + root + "/tmux", "FAKE_AGY_DIR=" + agyDir,
                         "PATH=" + std::string(PELLORA_TESTDATA) + "/fakes/antigravity:" + PELLORA_TESTDATA +
                             "/fakes:" + std::getenv("PATH")});
  StartWith(Config(), env);

  auto ledger = Answer(PostStart(home, R"({"project":"ledger","prompt":"fix the totals","harness":"antigravity"})"));
  EXPECT_EQ(ledger["ok"], true) << ledger;
  EXPECT_THAT(ledger.value("spoken", ""), testing::HasSubstr("I told Antigravity to trust its folder."));
  EXPECT_TRUE(d.WaitForLog("new session: answered the folder trust question in pane "));
  EXPECT_TRUE(d.WaitForLog("new session: typed the first message into pane "));
  // The fake agy writes this file from its own process, so the answer may arrive first. The loop
  // looks every 50 ms, up to 200 times, which gives it about 10 s.
  for (int i = 0; i < 200 && ReadAll(agyDir + "/submitted").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ReadAll(agyDir + "/submitted"), "fix the totals\n");
  // Enter once at the trust question, nothing while agy loads, the message
  // only in its input box.
  std::vector<std::string> reads = AgyInput(agyDir);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.front(), "trust \r");
  std::string typed;
  // A terminal may hand over the typed text in several reads, so the pieces are joined before
  // comparing. Each is cut after its first space, which ends the screen name: `prompt fix the` and
  // `prompt  totals\r` give `fix the totals\r`. Every read after the first must come from the
  // prompt screen, so a key sent while agy loads fails here.
  for (std::size_t i = 1; i < reads.size(); ++i) {
    EXPECT_TRUE(reads[i].starts_with("prompt ")) << reads[i];
    typed += reads[i].substr(reads[i].find(' ') + 1);
  }
  EXPECT_EQ(typed, "fix the totals\r");
  // The default command turns agy's own updates off.
  EXPECT_EQ(ReadAll(agyDir + "/env"), "true");
  EXPECT_EQ(ReadAll(home.Log()).find("does not set AGY_CLI_DISABLE_AUTO_UPDATE"), std::string::npos);
}

TEST_F(PanesTest, AConfiguredAgyThatCanUpdateItselfIsWarnedOf) {
  // The input box shows from the first screen and no message is sent, so the start has neither a
  // trust question to answer nor anything to type.
  Frame("terminal_1", 0, "────\n> \n────\n  ? for shortcuts\n");
  StartWith(Config(R"(, "antigravity_command": ["agy"])"), Env());
  auto ledger = Answer(PostStart(home, R"({"project":"ledger","harness":"antigravity"})"));
  EXPECT_EQ(ledger["ok"], true) << ledger;
  EXPECT_TRUE(d.WaitForLog(
      "new session: the configured antigravity command \"agy\" does not set AGY_CLI_DISABLE_AUTO_UPDATE=true, so agy "
      "can update itself to a version Pellora was not checked against; start it with env "
      "AGY_CLI_DISABLE_AUTO_UPDATE=true"));
  // The configured command is the one the pane runs.
  bool opened = false;
  for (const auto& c : Calls()) {
    const auto& a = c["argv"];
    // The command to run stands last in the new-tab call. Once a match is found, opened stays true
    // whatever the later calls are.
    if (a.size() > 3 && a[3] == "new-tab") opened = opened || a.back() == "agy";
  }
  EXPECT_TRUE(opened);
}


namespace {

std::string recordedScreen(const std::string& name) {
  return ReadAll(std::string(PELLORA_TESTDATA) + "/testdata/screens/claude/" + name + ".ansi");
}

const std::string kSlashRule = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";
std::string PromptWith(const std::string& above, const std::string& typed) {
  // The prompt sign is followed by a no-break space, not an ordinary one, and the input stands
  // between two rules. The text in above goes right before the first rule, so it must end with its
  // own newline unless it is empty.
  return "Claude Code\n\n" + above + kSlashRule + "\n\u276F\u00a0" + typed + "\n" + kSlashRule + "\n  ? for shortcuts\n";
}

// Reads frames until one of `type` whose `key` is `value` comes, each
// awaited `slower` times the usual patience.
nlohmann::json NextWhere(net::WebSocket& ws, const std::string& type, const std::string& key,
                         const std::string& value, std::string* raw = nullptr, int slower = 1) {
  // Skipped frames are gone for good, so callers must ask for frames in the order they arrive. An
  // empty key matches on the type alone. The patience applies to each read, not to the whole
  // search, and 200 frames is the bound. On failure the result is null, so the caller's checks
  // fail too instead of crashing.
  for (int i = 0; i < 200; ++i) {
    auto m = ws.Read(base::Context::Background().WithTimeout(slower * kPatience));
    if (!m) {
      ADD_FAILURE() << m.error().Message();
      return {};
    }
    auto v = nlohmann::json::parse(m->data, nullptr, false);
    if (v.is_discarded() || v.value("type", "") != type) continue;
    if (!key.empty() && v.value(key, "") != value) continue;
    // The raw text lets a test compare the frame byte for byte, key order included, which the
    // parsed value would hide.
    if (raw) *raw = m->data;
    return v;
  }
  ADD_FAILURE() << "no " << type << " frame with " << key << " " << value;
  return {};
}

}  // namespace

// Slash commands from a test app, typed into scripted panes of the fake
// zellij: one pane per session, each with its agent process (a sleep whose
// environment names the pane) attached as the session's link.
class SlashCommandTest : public PanesTest {
 protected:
  // An agent process (`program` sleeping) whose environment names the pane;
  // its pid, 0 when it did not start.
  int Agent(const std::string& program, int pane) {
    base::StartOptions opts;
    opts.args = {program, "120"};
    opts.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "ZELLIJ_SESSION_NAME=main",
                                        "ZELLIJ_PANE_ID=" + std::to_string(pane)};
    auto child = base::Start(opts);
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return 0;
    // The handle is moved into agents, so the pid is taken from there and not from the emptied
    // local. The process sleeps 120 s, which the test must fit in if the session is to keep its
    // agent.
    agents.push_back(std::move(*child));
    return agents.back().Pid();
  }
  // The attach request names no pane, only the pid of a process whose environment does. The pane
  // number must therefore agree with the ones given to Panes and Frame. The daemon has to be
  // running already, as this posts to it.
  void Session(const std::string& id, const std::string& project, int pane) {
    const int pid = Agent("sleep", pane);
    ASSERT_NE(pid, 0);
    const std::string cwd = code + "/" + project;
    std::filesystem::create_directories(cwd);
    auto attached = Post(d, "/mcp/attach",
                         R"({"type":"attach","session_id":")" + id + R"(","cwd":")" + cwd + R"(","claude_pid":)" +
                             std::to_string(pid) + "}");
    ASSERT_EQ(attached.status_code, 200) << attached.body;
  }
  // Lists panes from to to, both included, so Panes(3, 6) makes four, and marks the session main
  // as existing. It also overwrites knobs.json, so a test with knobs of its own must write them
  // after this call. With type_advances on, typing moves a pane to its next screen just as a key
  // call does.
  void Panes(int from, int to) {
    nlohmann::json panes = nlohmann::json::array();
    for (int id = from; id <= to; ++id) {
      panes.push_back({{"id", id}, {"tab_id", 0}, {"tab_position", 0}, {"tab_name", "agents"}, {"pane_rows", 40}});
    }
    std::ofstream(zellijDir + "/panes.json") << panes.dump();
    std::ofstream(zellijDir + "/knobs.json") << R"({"type_advances": true})";
    std::ofstream(zellijDir + "/sessions") << "main\n";
  }
  // The app's command and its status.
  nlohmann::json Slash(net::WebSocket& ws, const std::string& session, const std::string& text,
                       const std::string& request, std::string* raw = nullptr) {
    // Waits for the status carrying the same request id and drops whatever comes before it, feed
    // entries included. Tests that care about that order use StatusFirst instead.
    nlohmann::json m = {{"type", "slash_command"}, {"session_id", session}, {"text", text}, {"request_id", request}};
    EXPECT_TRUE(ws.Write(Ctx(), m.dump(), net::MessageKind::kText, std::chrono::seconds(10)));
    return NextWhere(ws, "slash_command_status", "request_id", request, raw);
  }
  // The send-keys and write-chars of one pane, with their times.
  std::vector<std::pair<std::string, double>> Typed(const std::string& pane) const {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& c : On(pane)) {
      const std::string verb = c["argv"][3];
      if (verb != "send-keys" && verb != "write-chars") continue;
      std::vector<std::string> rest;
      // The first six arguments end with the pane id, so the rest is what was sent. For typing,
      // one leading `--` is dropped, as it only keeps text that starts with a dash from being read
      // as an option. A call ending in `-- /compact` thus becomes `write-chars /compact`, and
      // several keys in one call stay on one line.
      for (std::size_t i = 6; i < c["argv"].size(); ++i) rest.push_back(c["argv"][i]);
      if (verb == "write-chars" && !rest.empty() && rest[0] == "--") rest.erase(rest.begin());
      std::string line = verb;
      for (const auto& r : rest) line += " " + r;
      out.emplace_back(line, c["t"].get<double>());
    }
    return out;
  }
  std::vector<base::Child> agents;
};

TEST_F(SlashCommandTest, TypedCheckedAndTakenBack) {
  // One pane for each outcome: 3 takes the command, 4 shows no suggestion for it, 5 is a recorded
  // screen that offers a different command, and 6 is not at its prompt.
  Panes(3, 6);
  Frame("terminal_3", 0, PromptWith("", ""));
  Frame("terminal_3", 1, PromptWith("  /compact   Free up context by summarizing the conversation so far\n", "/compact"));
  Frame("terminal_3", 2, "\u273B Compacting conversation\u2026\n");
  Frame("terminal_4", 0, PromptWith("", ""));
  Frame("terminal_4", 1, PromptWith("", "/nope"));
  Frame("terminal_4", 2, PromptWith("", ""));
  Frame("terminal_5", 0, recordedScreen("empty_prompt"));
  Frame("terminal_5", 1, recordedScreen("nope"));
  Frame("terminal_5", 2, recordedScreen("empty_prompt"));
  // The menu marks its choice with the same sign as the prompt, so finding that sign is not enough
  // to tell that the pane is ready for typing. What is missing is the pair of rules around an
  // input line.
  Frame("terminal_6", 0, "Do you want to proceed?\n\u276F 1. Yes\n  2. No\n");
  const std::string app = StartWith(Config(), Env());
  Session("abcdef0123", "ledger", 3);
  Session("b0000000b1", "books", 4);
  Session("c0000000c1", "cards", 5);
  Session("d0000000d1", "desk", 6);
  auto ws = net::DialWebSocket(Ctx(), "ws://" + app + "/ws", {});
  ASSERT_TRUE(ws) << ws.error().Message();

  std::string raw;
  Slash(**ws, "abcdef0123", "/compact", "q1", &raw);
  // The whole frame is compared, so an extra key, such as an empty error, would fail here.
  EXPECT_EQ(raw, R"({"type":"slash_command_status","request_id":"q1","session_id":"abcdef0123","ok":true,"command":"/compact"})");
  auto typed = Typed("terminal_3");
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0].first, "write-chars /compact");
  EXPECT_EQ(typed[1].first, "send-keys Enter");
  // Enter must follow the text by at least 250 ms and not come right behind it, leaving time for
  // the screen to be read in between.
  EXPECT_GE(typed[1].second - typed[0].second, 0.25);
  EXPECT_FALSE(d.LogMatch(R"((slash command: "/compact" entered in main pane 3 for \S+ \(abcdef01\) after ))").empty());

  auto bare = Slash(**ws, "b0000000b1", "/nope", "q2");
  EXPECT_EQ(bare["ok"], false);
  EXPECT_EQ(bare["error"], "Claude Code doesn't know /nope in this session, so I took it back off the prompt");
  EXPECT_FALSE(bare.contains("command"));
  // One Backspace per character typed, sent as a single call: /nope is five characters, so five
  // keys. The last action being this one also shows that Enter was never pressed after it.
  EXPECT_EQ(Typed("terminal_4").back().first, "send-keys Backspace Backspace Backspace Backspace Backspace");

  auto recorded = Slash(**ws, "c0000000c1", "/nope", "q3");
  EXPECT_EQ(recorded["error"],
            "Claude Code doesn't have /nope in this session, and Enter would have run /changelog instead, so I took it "
            "back off the prompt");

  // Pane 3 no longer shows a prompt by now, yet the error is about the name, so a malformed name
  // is refused before the screen matters.
  EXPECT_EQ(Slash(**ws, "abcdef0123", "/a/b", "q4")["error"], "\"/a/b\" is not a command name");
  auto menu = Slash(**ws, "d0000000d1", "/compact", "q5");
  EXPECT_THAT(menu["error"].get<std::string>(),
              testing::EndsWith(" is not at its prompt (a menu or question may be open in the terminal), so nothing "
                                "was typed"));
  EXPECT_TRUE(Typed("terminal_6").empty());
}

TEST_F(SlashCommandTest, PanelsGoToTheFeedAndThePanelFile) {
  Panes(7, 8);
  Frame("terminal_7", 0, PromptWith("", ""));
  Frame("terminal_7", 1, PromptWith("  /cost   Show the total cost of this session\n", "/cost"));
  // The panel starts under the row of block characters. The test expects `history` above that row,
  // the four-space indent and the closing `Esc to cancel` all to be missing from the feed entry's
  // body.
  Frame("terminal_7", 2, "history\n\u2594\u2594\u2594\u2594\u2594\n    Total cost:  $0.12\n    Usage:       3 turns\n\n"
                         "    Esc to cancel\n");
  Frame("terminal_7", 3, PromptWith("", ""));
  Frame("terminal_8", 0, recordedScreen("empty_prompt"));
  Frame("terminal_8", 1, recordedScreen("cost_typed"));
  Frame("terminal_8", 2, recordedScreen("cost_panel"));
  Frame("terminal_8", 3, recordedScreen("after_esc"));
  const std::string app = StartWith(Config(), Env());
  Session("e0000000e1", "ledger", 7);
  Session("f0000000f1", "books", 8);
  auto ws = net::DialWebSocket(Ctx(), "ws://" + app + "/ws", {});
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Write(Ctx(), R"({"type":"feed_subscribe","session_id":"e0000000e1"})", net::MessageKind::kText,
                           std::chrono::seconds(10)));
  // The history frame confirms the subscription. Sending the command only after it makes sure that
  // its entries arrive as live feed_entry frames and are not part of the history.
  NextWhere(**ws, "feed_history", "session_id", "e0000000e1");

  EXPECT_EQ(Slash(**ws, "e0000000e1", "/cost", "p1")["ok"], true);
  auto asked = NextWhere(**ws, "feed_entry", "session_id", "e0000000e1");
  EXPECT_EQ(asked["entry"]["kind"], "user_text");
  EXPECT_EQ(asked["entry"]["body"], "/cost");
  EXPECT_EQ(asked["entry"]["command"], "/cost");
  auto output = NextWhere(**ws, "feed_entry", "session_id", "e0000000e1");
  EXPECT_EQ(output["entry"]["kind"], "command_output");
  EXPECT_EQ(output["entry"]["tool"], "/cost");
  EXPECT_EQ(output["entry"]["body"], "Total cost:  $0.12\nUsage:       3 turns");
  EXPECT_FALSE(output["entry"].contains("is_error"));
  EXPECT_EQ(Typed("terminal_7").back().first, "send-keys Esc");

  // The real CLI's panel: /cost is offered as an alias of /usage.
  EXPECT_EQ(Slash(**ws, "f0000000f1", "/cost", "p2")["ok"], true);
  // Nobody is subscribed to this session's feed, so the log line is the signal that the panel has
  // been read. Only then are the last key and the panel file checked.
  ASSERT_TRUE(d.WaitForLog("slash command: read /cost's panel in main pane 8 for f0000000"));
  EXPECT_EQ(Typed("terminal_8").back().first, "send-keys Esc");

  std::vector<nlohmann::json> lines;
  std::istringstream file(ReadAll(home.State() + "/panel-feed.jsonl"));
  for (std::string line; std::getline(file, line);) lines.push_back(nlohmann::json::parse(line));
  // Each command leaves two lines, the command and then its output, so the two sessions give four:
  // 0 and 1 for ledger, 2 and 3 for books.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["session_id"], "e0000000e1");
  EXPECT_THAT(lines[0]["entry"]["key"].get<std::string>(), testing::EndsWith(":command"));
  EXPECT_THAT(lines[1]["entry"]["key"].get<std::string>(), testing::EndsWith(":output"));
  EXPECT_EQ(lines[3]["entry"]["body"],
            "Session\n"
            "Estimated cost:         $0.0000\n"
            "Total duration (API):   0s\n"
            "Total duration (wall):  42s\n"
            "Total code changes:     0 lines added, 0 lines removed\n"
            "Usage:                  0 input, 0 output, 0 cache read, 0 cache write");

  // A later subscriber's history carries the panel, though no transcript does.
  auto later = net::DialWebSocket(Ctx(), "ws://" + app + "/ws", {});
  ASSERT_TRUE(later);
  ASSERT_TRUE((*later)->Write(Ctx(), R"({"type":"commands_request","session_id":"x"})", net::MessageKind::kText,
                              std::chrono::seconds(10)));
  // An unknown session still gets a commands frame, with the reason in unavailable and a list that
  // is not empty. For a known session the unavailable key is absent altogether.
  auto unknown = NextWhere(**later, "commands", "session_id", "x");
  EXPECT_EQ(unknown["unavailable"], "Pellora doesn't know that session");
  EXPECT_FALSE(unknown["commands"].empty());
  ASSERT_TRUE((*later)->Write(Ctx(), R"({"type":"commands_request","session_id":"e0000000e1"})",
                              net::MessageKind::kText, std::chrono::seconds(10)));
  auto known = NextWhere(**later, "commands", "session_id", "e0000000e1");
  EXPECT_FALSE(known.contains("unavailable"));
}

TEST_F(SlashCommandTest, PaneTitlesAreSetOncePerName) {
  Panes(3, 3);
  const std::string app = StartWith(Config(), Env());
  Session("abcdef0123", "ledger", 3);
  // The hook reports the same pid that Session attached, which is the last entry of agents, so
  // both reports concern one process and one session.
  const std::string start = R"({"session_id":"abcdef0123","cwd":")" + code + R"(/ledger","mux_session":"main","mux_pane":"3","claude_pid":)" +
                            std::to_string(agents.back().Pid()) + "}";
  ASSERT_EQ(Post(d, "/hook/session-start", start).status_code, 200);
  ASSERT_TRUE(d.WaitForLog("pane titles: main pane 3 is now \"ledger\" (abcdef01)"));
  // The same start is posted a second time. The log line about starting again shows that it was
  // handled, and the pause after it gives a wrong second rename time to reach the call log, since
  // something that should not happen cannot be waited for.
  ASSERT_EQ(Post(d, "/hook/session-start", start).status_code, 200);
  ASSERT_TRUE(d.WaitForLog("session abcdef01 started again"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int renames = 0;
  for (const auto& c : On("terminal_3")) {
    if (c["argv"][3] == "rename-pane") {
      ++renames;
      EXPECT_EQ(c["argv"].back(), "ledger");
    }
  }
  EXPECT_EQ(renames, 1);
}

// agy's screen as the fake zellij serves it: the history over the input box
// between two grey rules (a grey placeholder while it is empty), the rows
// under the box, the footer; a spinner over the box while it works.
std::string AgyScreen(const std::vector<std::string>& history, const std::string& typed,
                      const std::vector<std::string>& under = {}, bool working = false) {
  std::string rule;
  for (int i = 0; i < 40; ++i) rule += "\u2500";
  const std::string grey = "\x1b[90m" + rule + "\x1b[39m";
  std::string out;
  for (const auto& row : history) out += row + "\n";
  out += working ? "\n\u280b Compacting the conversation\u2026\n\n" : "\n";
  // The placeholder and typed text share the same spot in the box and differ in colour: grey means
  // that the box is empty. A reader that drops the colours would take the placeholder for typed
  // text.
  out +=
      grey + "\n> " + (typed.empty() ? "\x1b[90mType a message or / for commands\x1b[39m" : typed) + "\n" + grey + "\n";
  for (const auto& row : under) out += row + "\n";
  return out + (working ? "esc to cancel\n" : "? for shortcuts\n");
}

// Antigravity sessions (a process named agy whose environment names its
// pane, registered by its start hook) and their slash commands typed into
// scripted agy screens.
class AgySlashCommandTest : public SlashCommandTest {
 protected:
  // Typing and reading back one command runs the fake zellij a few dozen
  // times, each a Python start that takes seconds on a loaded machine.
  static constexpr int kSlower = 3;
  void AgySession(const std::string& id, const std::string& project, int pane) {
    const std::string bin = home.State() + "/../bin";
    std::filesystem::create_directories(bin);
    // The process must be called agy, so a copy of sleep is made under that name. The second
    // session reuses it, because copy_file throws when the target already exists.
    if (!std::filesystem::exists(bin + "/agy")) std::filesystem::copy_file("/bin/sleep", bin + "/agy");
    const int pid = Agent(bin + "/agy", pane);
    ASSERT_NE(pid, 0);
    const std::string cwd = code + "/" + project;
    std::filesystem::create_directories(cwd);
    const std::string transcript =
        home.Home() + "/.gemini/antigravity-cli/brain/" + id + "/.system_generated/logs/transcript_full.jsonl";
    auto started =
        Post(d, "/hook/session-start",
             R"({"claude_pid":)" + std::to_string(pid) + R"(,"session_id":")" + id + R"(","transcript_path":")" +
                 transcript + R"(","cwd":")" + cwd + R"(","harness":"antigravity"})");
    ASSERT_EQ(started.status_code, 200);
    // The log line carries the first eight characters of the id and the project. Waiting for it
    // makes sure that the session is registered before a slash command names it.
    ASSERT_TRUE(d.WaitForLog("session " + id.substr(0, 8) + " started (antigravity " + project));
  }
  // The slash command's status, read before any feed entry of its session.
  nlohmann::json StatusFirst(net::WebSocket& ws, const std::string& session, const std::string& text,
                             const std::string& request) {
    // Sends the same message as Slash but looks at each frame on the way: a feed entry of this
    // session seen before the status is a failure, where Slash would silently skip it. Entries of
    // other sessions are ignored. A failed read leaves the loop and is reported as a missing
    // status.
    nlohmann::json m = {{"type", "slash_command"}, {"session_id", session}, {"text", text}, {"request_id", request}};
    EXPECT_TRUE(ws.Write(Ctx(), m.dump(), net::MessageKind::kText, std::chrono::seconds(10)));
    for (int i = 0; i < 200; ++i) {
      auto got = ws.Read(base::Context::Background().WithTimeout(kSlower * kPatience));
      if (!got) break;
      auto v = nlohmann::json::parse(got->data, nullptr, false);
      if (v.is_discarded()) continue;
      if (v.value("type", "") == "feed_entry" && v.value("session_id", "") == session) {
        ADD_FAILURE() << "a feed entry came before the status of " << text << ": " << got->data;
      }
      if (v.value("type", "") == "slash_command_status" && v.value("request_id", "") == request) return v;
    }
    ADD_FAILURE() << "no status for " << text;
    return {};
  }
};

TEST_F(AgySlashCommandTest, TypedReadBackTakenBackAndFollowedThroughACompaction) {
  constexpr const char* kWeb = "5f0c1e2d-3b4a-4c5d-8e9f-a0b1c2d3e4f5";
  constexpr const char* kDesk = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string hint = "  enter Select \u00b7 tab Complete";
  const std::vector<std::string> before = {"agy 1.3.6", "", "> fix it", "  \u23bf  Done."};
  // Each history extends the one before it, as a terminal's would, so the only new rows after a
  // command are its echo and its output.
  std::vector<std::string> helped = before;
  helped.insert(helped.end(), {"> /help", "  \u23bf  Commands:", "       /help     Show available commands",
                               "       /compact  Compact the conversation"});
  std::vector<std::string> compacting = helped;
  compacting.push_back("> /compact");
  std::vector<std::string> compacted = compacting;
  compacted.insert(compacted.end(), {"  \u23bf  Conversation compacted", "    \u2500\u2500\u2500\u2500\u2500\u2500"});
  // Panes writes its own knobs.json, so the one below has to come after it and repeat
  // type_advances.
  Panes(3, 4);
  // Each key call and typing shows pane 3's next screen; the compaction
  // ends by itself on the tenth reading of its screen: Enter is checked
  // with at most eight (one for the cleared prompt, six in the 700 ms
  // error watch, the follow-up's first), so the follow-up always sees it
  // run.
  std::ofstream(zellijDir + "/knobs.json") << R"({"type_advances": true, "reads": {"terminal_3/6": 9}})";
  // The screens follow the expected actions: typing /help shows 1, Enter 2, typing /foo 3, the
  // single call with four Backspaces 4, typing /compact 5 and Enter 6. Screen 7 comes without a
  // key. One action too many or too few would shift every later screen.
  Frame("terminal_3", 0, AgyScreen(before, ""));
  Frame("terminal_3", 1, AgyScreen(before, "/help", {"> /help   Show available commands", hint}));
  Frame("terminal_3", 2, AgyScreen(helped, ""));
  Frame("terminal_3", 3, AgyScreen(helped, "/foo", {"  No matches", hint}));
  Frame("terminal_3", 4, AgyScreen(helped, ""));
  Frame("terminal_3", 5, AgyScreen(helped, "/compact", {"> /compact   Compact the conversation", hint}));
  Frame("terminal_3", 6, AgyScreen(compacting, "", {}, true));
  Frame("terminal_3", 7, AgyScreen(compacted, ""));
  // The input box is empty, but a command menu is open beneath it, so an empty box alone must not
  // count as ready.
  Frame("terminal_4", 0,
        AgyScreen(before, "", {"> /compact   Compact the conversation", "  /help   Show available commands", hint}));
  const std::string app = StartWith(Config(), Env());
  AgySession(kWeb, "web", 3);
  AgySession(kDesk, "desk", 4);
  auto ws = net::DialWebSocket(Ctx(), "ws://" + app + "/ws", {});
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Write(Ctx(), std::string(R"({"type":"feed_subscribe","session_id":")") + kWeb + "\"}",
                           net::MessageKind::kText, std::chrono::seconds(10)));
  NextWhere(**ws, "feed_history", "session_id", kWeb);

  // /help: the status first, then what it printed, read back off the pane.
  auto help = StatusFirst(**ws, kWeb, "/help", "h1");
  EXPECT_EQ(help["ok"], true) << help;
  EXPECT_EQ(help["command"], "/help");
  auto asked = NextWhere(**ws, "feed_entry", "session_id", kWeb, nullptr, kSlower);
  EXPECT_EQ(asked["entry"]["kind"], "user_text");
  EXPECT_EQ(asked["entry"]["body"], "/help");
  auto printed = NextWhere(**ws, "feed_entry", "session_id", kWeb, nullptr, kSlower);
  EXPECT_EQ(printed["entry"]["kind"], "command_output");
  EXPECT_EQ(printed["entry"]["tool"], "/help");
  // Five columns go from every row: two spaces, the marker and two more spaces on the first, plain
  // spaces on the others. A row indented by seven therefore keeps two, and the table stays
  // aligned.
  EXPECT_EQ(printed["entry"]["body"],
            "Commands:\n  /help     Show available commands\n  /compact  Compact the conversation");
  EXPECT_FALSE(printed["entry"].contains("is_error"));
  EXPECT_TRUE(d.WaitForLog("slash command: read back 3 lines /help printed in main pane 3 for 5f0c1e2d, after "));

  // /foo over agy's "No matches": taken back, one Backspace a character.
  auto foo = StatusFirst(**ws, kWeb, "/foo", "f1");
  EXPECT_EQ(foo["ok"], false);
  EXPECT_EQ(foo["error"],
            "Antigravity doesn't know /foo, and Enter would have sent it to the model as a message, so I took it back "
            "off the prompt");

  // A menu open under the prompt: nothing typed.
  auto menu = StatusFirst(**ws, kDesk, "/help", "m1");
  EXPECT_EQ(menu["error"], "A menu is open under desk's prompt, so nothing was typed");

  // /compact: followed to its end without the lock.
  auto compact = StatusFirst(**ws, kWeb, "/compact", "c1");
  EXPECT_EQ(compact["ok"], true) << compact;
  EXPECT_TRUE(d.WaitForLog("slash command: /compact is compacting web; following it to the end"));
  // Read once a second: a dozen fake zellij runs on a loaded machine.
  const std::regex finished(R"(slash command: /compact finished in main pane 3 for 5f0c1e2d after \d+s)");
  // The number of seconds in the message varies, so the log is searched with a pattern, ten times
  // a second, until it matches or the deadline passes. The check after the loop prints the whole
  // log on failure.
  for (auto until = std::chrono::steady_clock::now() + kSlower * kPatience;
       !std::regex_search(ReadAll(home.Log()), finished) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(std::regex_search(ReadAll(home.Log()), finished)) << ReadAll(home.Log());
  // The command's entry comes first and its output second. The short rule that agy draws under
  // `Conversation compacted` must not be part of the body.
  EXPECT_EQ(NextWhere(**ws, "feed_entry", "session_id", kWeb, nullptr, kSlower)["entry"]["body"], "/compact");
  EXPECT_EQ(NextWhere(**ws, "feed_entry", "session_id", kWeb, nullptr, kSlower)["entry"]["body"],
            "Conversation compacted");

  std::vector<std::string> typed;
  for (const auto& [line, at] : Typed("terminal_3")) typed.push_back(line);
  // The complete list of what was sent to pane 3, so a stray key anywhere fails the test. /foo is
  // followed by Backspaces and no Enter, and nothing is sent while the compaction is being
  // followed.
  EXPECT_EQ(typed, (std::vector<std::string>{"write-chars /help", "send-keys Enter", "write-chars /foo",
                                             "send-keys Backspace Backspace Backspace Backspace",
                                             "write-chars /compact", "send-keys Enter"}));
  EXPECT_TRUE(Typed("terminal_4").empty());
  // The sanitizer builds report into the daemon's standard error.
  EXPECT_THAT(d.Stderr(), testing::Not(testing::HasSubstr("Sanitizer"))) << d.Stderr();
}
}  // namespace
}  // namespace pellora::e2e
