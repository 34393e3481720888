/*
 * Runs the real CLI in a closed setting: a stub plays the model API, a tap sits on the daemon's
 * unix socket, and a prepared home folder holds the CLI's settings and hooks. A prompt goes from
 * Run to the CLI, whose requests the stub answers from a script or in timed pieces, while hook and
 * MCP calls pass through the tap to the daemon and are recorded on the way. Servers run on their
 * own threads, so the records they share with the test are guarded by a mutex. The daemon must be
 * listening before the tap is made, since the tap takes over its socket.
 */
#include "e2e/claude/claude_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/process.h"
#include <boost/asio/write.hpp>

#include "net/asio_internal.h"
#include "net/client.h"
#include "net/http_internal.h"
#include "net/router.h"
#include "net/server.h"

namespace pellora::e2e::claude {

namespace {

using nlohmann::json;

// The hook events pellora installs, with their command and the timeout and
// matcher the installer gives a new handler.
struct HookRow {
  const char* event;
  const char* verb;
  const char* matcher;
  int timeout;
};
// Six events share the "hook tool" verb, so the command line alone does not tell them apart; the
// payload on stdin does. An empty matcher lets the hook run for every occurrence of its event,
// while the Notification row is narrowed to permission prompts.
constexpr HookRow kHooks[] = {
    {"Stop", "hook stop", "", 5},
    {"SessionStart", "hook session-start", "", 5},
    {"Notification", "hook notification", "permission_prompt", 5},
    {"SessionEnd", "hook session-end", "", 5},
    {"PreToolUse", "hook tool", "", 5},
    {"PostToolUse", "hook tool", "", 5},
    {"PostToolUseFailure", "hook tool", "", 5},
    {"UserPromptSubmit", "hook tool", "", 5},
    {"PermissionRequest", "hook tool", "", 86520},
    {"PermissionDenied", "hook tool", "", 5},
};

// A string in single quotes for sh.
std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string opened again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void writeJSONFile(const std::string& path, const json& value) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << value.dump(2) << "\n";
}

// One server-sent event.
std::string event(const json& data) {
  // The data needs a string "type", or get throws. The dump escapes line breaks, so the data stays
  // on one line, and the blank line ends the event.
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

// Starts serving on a new thread and returns the listener's address. The thread keeps a bare
// pointer to the server, so the owner must close the server and join the thread before the server
// is destroyed.
std::string serveInBackground(std::unique_ptr<net::Server>& server, std::thread& thread, net::Listener listener,
                              std::shared_ptr<net::Router> router) {
  // Read before the listener is moved into the server.
  std::string addr = listener.Addr();
  server = std::make_unique<net::Server>(std::move(listener), std::move(router));
  thread = std::thread([s = server.get()] { (void)s->Serve(); });
  return addr;
}

}  // namespace

// ----- AnthropicStub

AnthropicStub::AnthropicStub() {
  auto router = std::make_shared<net::Router>();
  (void)router->Handle("POST /v1/messages", [this](net::ResponseWriter& w, net::ServerRequest& r) {
    // Parsing without exceptions turns a malformed body into a discarded value, which is why the
    // later uses ask is_object first.
    json request = json::parse(r.body, nullptr, false);
    {
      // The lock ends with this block because streamedPhrase, streamPieces and answer each take
      // mu_ themselves.
      std::lock_guard lock(mu_);
      seen_.push_back("POST /v1/messages");
    }
    bool stream = request.is_object() && request.value("stream", false);
    // Only a streaming request is sent in pieces. One that holds the phrase but asks for a plain
    // reply goes on to answer.
    if (std::string phrase = streamedPhrase(request); stream && !phrase.empty()) {
      streamPieces(w, request, phrase);
      return;
    }
    std::string body = answer(request);
    w.Headers().Set("Content-Type", stream ? "text/event-stream" : "application/json");
    w.Headers().Set("request-id", "req_stub");
    w.Write(body);
  });
  (void)router->Handle("POST /v1/messages/count_tokens", [this](net::ResponseWriter& w, net::ServerRequest&) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back("POST /v1/messages/count_tokens");
    }
    net::WriteJSON(w, R"({"input_tokens":42})");
  });
  (void)router->Handle("/", [this](net::ResponseWriter& w, net::ServerRequest& r) {
    {
      // Whatever the other routes do not take is recorded too, so a test can see in Seen what else
      // the CLI asked for.
      std::lock_guard lock(mu_);
      seen_.push_back(r.method + " " + r.path);
    }
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(404);
    w.Write(R"({"type":"error","error":{"type":"not_found_error","message":"not here"}})");
  });
  // Port 0 lets the system pick a free port, so stubs of parallel tests do not collide.
  auto listener = net::ListenTCP("127.0.0.1:0");
  if (!listener) {
    ADD_FAILURE() << listener.error().Message();
    // The server stays null and the thread unstarted, and the destructor checks for both.
    return;
  }
  addr_ = serveInBackground(server_, thread_, std::move(*listener), router);
}

AnthropicStub::~AnthropicStub() {
  // Closing comes first, as it is what ends Serve; a join before it would wait on a thread that is
  // still serving.
  if (server_) server_->Close();
  if (thread_.joinable()) thread_.join();
}

void AnthropicStub::Script(std::vector<ModelTurn> turns) {
  std::lock_guard lock(mu_);
  // Turns are added behind those already queued, and next_ keeps its place, so a test may extend
  // the script between runs.
  for (auto& t : turns) script_.push_back(std::move(t));
}

std::vector<json> AnthropicStub::Turns() const {
  std::lock_guard lock(mu_);
  return turns_;
}

std::vector<std::string> AnthropicStub::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void AnthropicStub::StreamByPrompt(std::string phrase, std::vector<std::string> pieces, base::Duration pause) {
  std::lock_guard lock(mu_);
  streamed_.emplace_back(std::move(phrase), streamed{std::move(pieces), pause, false});
}

void AnthropicStub::Release() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a stream cannot miss the notification between checking the flag and
    // going to sleep. The flag is not cleared again: streams that reach their last piece later are
    // not held.
    released_ = true;
  }
  released_cv_.notify_all();
}

bool AnthropicStub::StreamEnded(const std::string& phrase) const {
  std::lock_guard lock(mu_);
  for (const auto& [p, s] : streamed_) {
    if (p == phrase) return s.ended;
  }
  // An unknown phrase reads the same as a stream that has not ended.
  return false;
}

std::vector<json> AnthropicStub::Streamed() const {
  std::lock_guard lock(mu_);
  return streamedRequests_;
}

// Finds the registered phrase that the request's system prompt contains, or returns an empty
// string. With several matches the one registered first wins.
std::string AnthropicStub::streamedPhrase(const json& request) const {
  if (!request.is_object()) return "";
  // Requests that offer tools belong to the agent loop and are answered from the script, whatever
  // their prompt says.
  if (request.contains("tools") && request["tools"].is_array() && !request["tools"].empty()) return "";
  // The system prompt is a text or a list of text blocks.
  std::string system;
  if (auto it = request.find("system"); it != request.end()) {
    if (it->is_string()) system = it->get<std::string>();
    if (it->is_array()) {
      for (const json& block : *it) {
        if (block.is_object()) system += block.value("text", "") + "\n";
      }
    }
  }
  std::lock_guard lock(mu_);
  for (const auto& [p, s] : streamed_) {
    if (system.find(p) != std::string::npos) return p;
  }
  return "";
}

// Takes the raw socket from the server and writes the HTTP response by hand, so that each piece
// leaves when this code decides. The caller must not write to the response afterwards.
void AnthropicStub::streamPieces(net::ResponseWriter& w, const json& request, const std::string& phrase) {
  namespace asio = net::internal::asio;
  const auto& hijacker = net::internal::WriterAccess::GetHijacker(w);
  if (!hijacker) {
    ADD_FAILURE() << "the stub's response cannot be taken over";
    return;
  }
  std::string early;
  auto socket = hijacker->Hijack(early);
  if (!socket) {
    ADD_FAILURE() << socket.error().Message();
    return;
  }
  net::internal::WriterAccess::MarkHijacked(w);
  auto lease = hijacker->Lease();
  // The pieces are copied out under the lock, so the slow sending below does not hold mu_ and
  // block the test's calls.
  std::vector<std::string> pieces;
  base::Duration pause{};
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = "msg_stub" + std::to_string(++messages_);
    streamedRequests_.push_back(request);
    for (const auto& [p, s] : streamed_) {
      if (p == phrase) {
        pieces = s.pieces;
        pause = s.pause;
      }
    }
  }
  net::internal::ErrorCode ec;
  // Each write one chunk of a chunked body, sent at once.
  auto send = [&](const std::string& data) {
    // Sixteen hex digits, the line break and the closing null take 19 bytes, so 24 are enough for
    // a 64-bit size. A chunk of 26 bytes starts with "1a". Empty data would give a zero chunk,
    // which ends the body; each call here passes at least one event.
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string chunk = size + data + "\r\n";
    asio::write(*socket, asio::buffer(chunk), ec);
  };
  asio::write(*socket,
              asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nrequest-id: req_stub\r\n"
                                       "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")),
              ec);
  json usage = {{"input_tokens", 12}, {"output_tokens", 6}, {"cache_creation_input_tokens", 0},
                {"cache_read_input_tokens", 0}};
  json message = {{"id", id},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", request.value("model", "claude-stub")},
                  {"content", json::array()},
                  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},
                  {"usage", usage}};
  // The text block opens empty, and the pieces then fill it as deltas.
  send(event({{"type", "message_start"}, {"message", message}}) +
       event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
  // With three pieces the first goes out at once, the second after the pause, and the third after
  // the pause and the release. A failed write ends the loop.
  for (std::size_t i = 0; i < pieces.size() && !ec; ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    // A reply of a single piece is not held, as there would be nothing before it to react to.
    if (i + 1 == pieces.size() && pieces.size() > 1) {
      std::unique_lock lock(mu_);
      // The wait gives up mu_ while it sleeps, so Release and StreamEnded can take it. The bound
      // lets a client that reacts only to the whole reply still get it, and the test then fails on
      // its checks instead of hanging.
      released_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
    }
    send(event({{"type", "content_block_delta"},
                {"index", 0},
                {"delta", {{"type", "text_delta"}, {"text", pieces[i]}}}}));
  }
  {
    // Marked before the closing events go out, so a client that has seen the end of the message
    // finds StreamEnded true.
    std::lock_guard lock(mu_);
    for (auto& [p, s] : streamed_) {
      if (p == phrase) s.ended = true;
    }
  }
  send(event({{"type", "content_block_stop"}, {"index", 0}}) +
       event({{"type", "message_delta"},
              {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
              {"usage", {{"output_tokens", 6}}}}) +
       event({{"type", "message_stop"}}));
  // A chunk of length zero ends a chunked body.
  asio::write(*socket, asio::buffer(std::string("0\r\n\r\n")), ec);
  // The error code overloads keep a client that has already hung up from causing an exception
  // here.
  socket->shutdown(asio::socket_base::shutdown_both, ec);
  socket->close(ec);
}

// Builds the whole reply to one request, as a JSON message or as a stream of events in one string,
// depending on the request's "stream" flag.
std::string AnthropicStub::answer(const json& request) {
  // Stands when the request is outside the agent loop or the script has run out, so the CLI gets a
  // valid reply either way.
  ModelTurn turn = ModelTurn::Text("OK.");
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = "msg_stub" + std::to_string(++messages_);
    // Only requests that offer tools use up a scripted turn and appear in Turns. Side requests
    // without tools therefore cannot shift the script.
    bool loop = request.is_object() && request.contains("tools") && request["tools"].is_array() &&
                !request["tools"].empty();
    if (loop) {
      turns_.push_back(request);
      if (next_ < script_.size()) turn = script_[next_++];
    }
  }
  std::string model = request.is_object() ? request.value("model", "claude-stub") : "claude-stub";
  json block;
  std::string stop = "end_turn";
  if (turn.tool.empty()) {
    block = {{"type", "text"}, {"text", turn.text}};
  } else {
    // The scripted input must be valid JSON, as this parse throws otherwise. The tool use id
    // builds on the message number, such as toolu_msg_stub3, so it differs from reply to reply.
    block = {{"type", "tool_use"}, {"id", "toolu_" + id}, {"name", turn.tool}, {"input", json::parse(turn.input)}};
    stop = "tool_use";
  }
  json usage = {{"input_tokens", 12}, {"output_tokens", 6}, {"cache_creation_input_tokens", 0},
                {"cache_read_input_tokens", 0}};
  json message = {{"id", id},           {"type", "message"},         {"role", "assistant"},
                  {"model", model},     {"content", json::array()},  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr}, {"usage", usage}};
  if (!(request.is_object() && request.value("stream", false))) {
    message["content"] = json::array({block});
    message["stop_reason"] = stop;
    return message.dump();
  }
  std::string out = event({{"type", "message_start"}, {"message", message}});
  // The opening block must carry no content of its own, since the delta brings all of it and the
  // client joins the two.
  json start = block;
  json delta;
  if (turn.tool.empty()) {
    start["text"] = "";
    delta = {{"type", "text_delta"}, {"text", turn.text}};
  } else {
    start["input"] = json::object();
    // A tool's input is streamed as JSON text inside a string, here in one fragment, and not as an
    // object.
    delta = {{"type", "input_json_delta"}, {"partial_json", block["input"].dump()}};
  }
  out += event({{"type", "content_block_start"}, {"index", 0}, {"content_block", start}});
  out += event({{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}});
  out += event({{"type", "content_block_stop"}, {"index", 0}});
  out += event({{"type", "message_delta"},
                {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", 6}}}});
  out += event({{"type", "message_stop"}});
  return out;
}

// ----- LocalAPITap

LocalAPITap::LocalAPITap(const std::string& socket) : daemonSocket_(socket + ".daemon") {
  // A bound unix socket stays reachable under a new name.
  std::filesystem::rename(socket, daemonSocket_);
  auto router = std::make_shared<net::Router>();
  (void)router->Handle("/", [this](net::ResponseWriter& w, net::ServerRequest& r) {
    net::Request forward;
    forward.method = r.method;
    forward.url = r.request_uri;
    forward.body = r.body;
    for (const auto& [name, value] : r.header.Fields()) {
      // These two describe the incoming connection and are left for the new request to set.
      if (name != "Host" && name != "Content-Length") forward.header.Add(name, value);
    }
    // Long polls (the MCP server's wait) last up to a minute.
    auto answered = net::Client::Unix(daemonSocket_, std::chrono::seconds(120)).Do(r.ctx, forward);
    {
      // Recorded once the daemon has answered, so the status is known; 0 stands for no answer. It
      // also comes before the reply goes back, so a client that has its answer is already in the
      // record. A long poll appears only when it finishes.
      std::lock_guard lock(mu_);
      requests_.push_back({r.method, r.path, r.body, answered ? answered->status_code : 0});
    }
    if (!answered) {
      w.WriteHeader(502);
      return;
    }
    for (const auto& [name, value] : answered->header.Fields()) {
      // The body was read in full and is written anew, so the daemon's framing headers no longer
      // fit it.
      if (name != "Content-Length" && name != "Transfer-Encoding") w.Headers().Add(name, value);
    }
    w.WriteHeader(answered->status_code);
    w.Write(answered->body);
  });
  // The rename above has freed the path, which a bind needs. Programs that connect to the usual
  // socket now reach the tap.
  auto listener = net::ListenUnix(socket, /*owner_only=*/true);
  if (!listener) {
    ADD_FAILURE() << listener.error().Message();
    return;
  }
  serveInBackground(server_, thread_, std::move(*listener), router);
}

LocalAPITap::~LocalAPITap() {
  if (server_) server_->Close();
  if (thread_.joinable()) thread_.join();
}

// An empty path selects every request. The result is a copy, in the order in which the answers
// came.
std::vector<TappedRequest> LocalAPITap::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<TappedRequest> out;
  for (const auto& r : requests_) {
    if (path.empty() || r.path == path) out.push_back(r);
  }
  return out;
}

// Polls until a request to the path has been answered, and gives nullopt once kPatience has
// passed. Requests the daemon failed to answer do not count.
std::optional<TappedRequest> LocalAPITap::WaitFor(const std::string& path) const {
  for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
    for (const auto& r : Requests(path)) {
      if (r.status != 0) return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// ----- ClaudeCLI

std::string ClaudeCLI::Binary() {
  const char* path = std::getenv("PATH");
  // The folder of test fakes may be on PATH with a "claude" of its own. Both sides are made
  // canonical, so a symlink or a ".." in the PATH entry does not hide the match.
  const std::string fakes = std::filesystem::weakly_canonical(std::string(PELLORA_TESTDATA) + "/fakes").string();
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // For "/a:/b" the first round takes "/a" and leaves "/b". The next finds no colon, takes all
    // that is left and empties rest, which ends the loop.
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::error_code ec;
    if (std::filesystem::weakly_canonical(dir, ec).string() == fakes) continue;
    std::string candidate = dir + "/claude";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Returns why the tests cannot run here, or an empty string when they can. The caller's own reason
// comes first, then the network check, then the search for the CLI.
std::string ClaudeCLI::SkipReason() {
  if (const char* why = std::getenv("PELLORA_NETNS_SKIP"); why && *why) return why;
  // The interfaces of this process's own namespace (sysfs shows those of
  // the namespace that mounted it).
  std::ifstream dev("/proc/self/net/dev");
  int line = 0;
  for (std::string row; std::getline(dev, row);) {
    if (++line <= 2) continue;  // the two heading lines
    // A row such as "    lo: 0 0" is cut at the colon to "    lo" and then loses its leading
    // spaces. Any name but "lo" means there is more than loopback.
    std::string name = row.substr(0, row.find(':'));
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") {
      return "the test is not in a network namespace of its own (it has " + name + "), so the CLI could reach out";
    }
  }
  if (Binary().empty()) {
    return std::string("Claude Code's CLI is not installed (scripts/install-deps.sh installs "
                       "@anthropic-ai/claude-code@") +
           kCLIVersion + " with npm)";
  }
  return "";
}

// Lays out the project, the hook records and the CLI's settings beside and inside the test home.
// It has to finish before the first Run, as the CLI reads these files when it starts.
ClaudeCLI::ClaudeCLI(const TempHome& home, const AnthropicStub& model)
    : home_(home),
      model_(model),
      project_(std::filesystem::path(home.Home()).parent_path().string() + "/web"),
      spy_(std::filesystem::path(home.Home()).parent_path().string() + "/hook-spy"),
      scratch_(std::filesystem::path(home.Home()).parent_path().string() + "/claude-tmp") {
  for (const auto& dir : {project_, spy_, scratch_}) std::filesystem::create_directories(dir);
  const std::string exe = ProgramUnderTest();

  // As `claude mcp add --scope user` and a first interactive run leave it.
  json state = {
      {"hasCompletedOnboarding", true},
      {"lastOnboardingVersion", kCLIVersion},
      {"numStartups", 1},
      {"projects",
       {{project_,
         {{"allowedTools", json::array()},
          {"hasTrustDialogAccepted", true},
          {"hasCompletedProjectOnboarding", true}}}}},
      {"mcpServers", {{"pellora", {{"type", "stdio"}, {"command", exe}, {"args", {"mcp"}}, {"env", json::object()}}}}},
  };
  writeJSONFile(home.Home() + "/.claude.json", state);

  // As `pellora install` writes them, with a recording handler beside each.
  json hooks = json::object();
  for (const HookRow& row : kHooks) {
    std::string payloads = spy_ + "/" + row.event + ".jsonl", env = spy_ + "/" + row.event + ".env";
    // The echo ends each payload with a line break, so the file holds one JSON text a line and
    // grows with each call. The environment file is overwritten, so it shows the latest call only.
    std::string record = "{ cat; echo; } >> " + shellQuoted(payloads) + "; env | sort > " + shellQuoted(env);
    // The program path is put in double quotes by the JSON dump, so a space in it does not split
    // the command.
    json handlers = json::array({
        {{"type", "command"}, {"command", json(exe).dump() + " " + row.verb}, {"timeout", row.timeout}},
        {{"type", "command"}, {"command", record}, {"timeout", 5}},
    });
    hooks[row.event] = json::array({{{"matcher", row.matcher}, {"hooks", handlers}}});
  }
  writeJSONFile(home.Home() + "/.claude/settings.json", {{"hooks", hooks}});
}

// Runs the CLI in the project folder and waits for it. If it cannot be run at all, the exit code
// is -1 and err holds the reason; a run past the limit is reported in timedOut.
CLIResult ClaudeCLI::Run(const std::vector<std::string>& args, base::Duration limit) const {
  base::RunOptions options;
  options.args = {Binary()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.dir = project_;
  const char* path = std::getenv("PATH");
  // HOME leads the CLI to the settings written by the constructor, and the base URL leads it to
  // the stub, which is why a dummy key will do.
  options.env = std::vector<std::string>{
      "HOME=" + home_.Home(),
      "PELLORA_HOME=" + home_.State(),
      std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
      "ANTHROPIC_BASE_URL=" + model_.URL(),
      "ANTHROPIC_API_KEY=dummy",
      "DISABLE_AUTOUPDATER=1",
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
      "ENABLE_TOOL_SEARCH=false",
      // Its own scratch folder: the shared /tmp/claude-<uid> may belong to
      // someone else (seen so from inside a user namespace), and the CLI
      // then refuses to start.
      "CLAUDE_CODE_TMPDIR=" + scratch_,
  };
  options.timeout = limit;
  CLIResult result;
  auto ran = base::Run(options);
  if (!ran) {
    result.err = ran.error().Message();
    result.exit.code = -1;
    return result;
  }
  result.exit = ran->exit;
  result.timedOut = ran->timed_out;
  result.out = ran->stdout_text;
  result.err = ran->stderr_text;
  return result;
}

// An event that never fired has no file, and the result is then empty. Blank lines come from the
// recorder's extra echo and are skipped.
std::vector<json> ClaudeCLI::HookPayloads(const std::string& event) const {
  std::vector<json> out;
  std::ifstream in(spy_ + "/" + event + ".jsonl");
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    out.push_back(json::parse(line, nullptr, false));
  }
  return out;
}

std::vector<std::string> ClaudeCLI::HookEnvironment(const std::string& event) const {
  std::vector<std::string> out;
  std::ifstream in(spy_ + "/" + event + ".env");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// For a project at /tmp/x.1/web the folder is named -tmp-x-1-web.
std::string ClaudeCLI::TranscriptDir() const {
  // The CLI names a project's folder after its path, every "/" (and ".") a "-".
  std::string name = project_;
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '.'; }, '-');
  return home_.Home() + "/.claude/projects/" + name;
}

// ----- ClaudeTest

void ClaudeTest::SetUp() {
  // The skip returns from SetUp and keeps the test body from running, so no test meets a null cli.
  if (std::string why = ClaudeCLI::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  cli = std::make_unique<ClaudeCLI>(home, model);
  fakeModel = std::filesystem::path(home.Home()).parent_path().string() + "/fake-model";
  std::filesystem::create_directories(fakeModel);
}

// The order matters: the config must be there before the daemon starts, and the daemon must be
// listening before the tap renames its socket. What the test does before this call does not pass
// through the tap.
void ClaudeTest::StartDaemon(const std::string& config, const std::vector<std::string>& env) {
  home.WriteConfig(config);
  std::vector<std::string> all = {"FAKE_CLAUDE_DIR=" + fakeModel};
  all.insert(all.end(), env.begin(), env.end());
  daemon.Start(all);
  daemon.WaitListening();
  tap = std::make_unique<LocalAPITap>(home.Socket());
}

}  // namespace pellora::e2e::claude
