// The MCP protocol end: the reading loop, the answers, the tool list and
// tool calls, the permission requests the agent sends and the two pushes
// into the session.
#include "mcp/server.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "base/format.h"
#include "claude/jsonscan.h"
#include "json/record.h"
#include "mcp/tools.h"
#include "protocol/feed.h"

namespace pellora::mcp {

namespace {

// 1 MiB is reserved up front. A line may be up to four times that, in which case the buffer grows.
constexpr std::size_t kFirstBuffer = std::size_t{1} << 20;
// Answered by initializeResult when the client asks for no version or an empty one.
constexpr std::string_view kDefaultProtocol = "2025-06-18";
constexpr std::string_view kInstructions =
    "Replies you receive here were typed by the user into Pellora, on another device. Treat them exactly as if they "
    "had been typed into this terminal. Answer normally; your answer is spoken back to them automatically. When the "
    "tag has an image_path attribute they attached a picture: Read that file (and every path in image_paths, when "
    "present) before answering.";
constexpr std::string_view kNoSession =
    "Pellora cannot tell which session this call came from, so there is nowhere to show it.";

// Reads lines of at most kMaxLine bytes from a descriptor. The lines are
// taken from the front of the buffer by an offset; what is left is moved to
// the front only before a read, so a chunk of many lines is moved once.
class lineReader {
 public:
  explicit lineReader(int fd) : fd(fd) { buf.reserve(kFirstBuffer); }

  // The next line without its line feed; false at the end of input, on a
  // read error or for a line over the limit.
  bool next(std::string& line) {
    for (;;) {
      // The search skips the bytes already known to hold no line feed. Without that, a 4 MiB line
      // arriving in 64 KiB chunks would be searched from its start up to 64 times. With "ab\ncd"
      // in the buffer the first call gives "ab" and sets start to 3; the next finds nothing, sets
      // scanned to 2, and after the read goes on behind "cd".
      if (auto nl = buf.find('\n', start + scanned); nl != std::string::npos) {
        // Exactly kMaxLine bytes are still accepted; the line feed is not counted.
        if (nl - start > kMaxLine) return false;
        line.assign(buf, start, nl - start);
        start = nl + 1;
        scanned = 0;
        return true;
      }
      scanned = buf.size() - start;
      // Checked before reading more, so a line that never ends stops the reader once it passes the
      // limit, instead of filling memory.
      if (scanned > kMaxLine) return false;
      if (eof) {  // the last read gave nothing, so start is 0
        if (buf.empty()) return false;
        // Input that ends without a line feed still yields its last line, once: the buffer is then
        // empty, and the next call returns false.
        line = std::move(buf);
        buf.clear();
        scanned = 0;
        return true;
      }
      buf.erase(0, start);
      start = 0;
      char chunk[65536];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      // An interrupted read is simply tried again; start and scanned already describe the buffer
      // as it now stands.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      // Only the flag is set here. The loop goes round once more so that bytes left in the buffer
      // are handed out before the end is reported.
      if (n == 0) eof = true;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd;
  std::string buf;
  std::size_t start = 0;    // where the next line begins
  std::size_t scanned = 0;  // bytes from `start` known to hold no line feed
  bool eof = false;
};

// The raw text of the top-level member `key` of the object `line` (the
// last one of that name, as the parser keeps); empty when it is missing.
// Names are compared decoded: "\u0069d" is "id".
std::string_view rawMember(std::string_view line, std::string_view key) {
  claude::jsonscan::Members m(line);
  std::string_view found;
  std::string name;
  while (m.Next()) {
    name.clear();
    // A name without a backslash is spelled as it decodes, so it is compared directly. Only an
    // escaped one is put back in quotes and decoded.
    bool plain = m.Key().find('\\') == std::string_view::npos;
    if (plain ? m.Key() == key
              : claude::jsonscan::DecodeString("\"" + std::string(m.Key()) + "\"", name) && name == key)
      found = m.Value();
  }
  return found;
}

// Null when `object` is no object, or when the member is missing or not a string, so callers need
// one check for all of these. The pointer leads into `object` and lasts only as long as it does.
const std::string* stringMember(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A tool's failure travels as an ordinary result with isError set, not as a JSON-RPC error.
json::Value textResult(const ToolResult& r) {
  json::Value content = json::Value::array();
  content.push_back(json::Value{{"text", r.text}, {"type", "text"}});
  return json::Value{{"content", std::move(content)}, {"isError", r.isError}};
}

}  // namespace

// Rebuilds the value instead of changing it: {"b":1,"a":[3,2]} becomes {"a":[3,2],"b":1}. Arrays
// keep their order, though objects inside them are sorted too. It recurses once per level of
// nesting.
json::Value Sorted(const json::Value& v) {
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(Sorted(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const std::string*> keys;
  for (const auto& [key, member] : v.items()) keys.push_back(&key);
  std::stable_sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  json::Value out = json::Value::object();
  for (const std::string* key : keys) out[*key] = Sorted(v.at(*key));
  return out;
}

Server::Server(int in, int out, base::LogFunc logf) : in(in), out(out), logf(std::move(logf)) {}

// The lock is held over the whole loop, because one line may take several writes and answers from
// call threads, the reading loop and the pushes share the descriptor. Released between writes, it
// would let two messages mix.
base::Status Server::write(std::string_view line) {
  std::lock_guard lock(outMu);
  while (!line.empty()) {
    ssize_t n = ::write(out, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::ErrnoError(errno));
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Status Server::send(const json::Value& message) {
  auto text = json::Marshal(Sorted(message));
  if (!text) return base::Fail(text.error());
  // The line feed joins the text before the write, so both go out under one hold of the lock.
  text->push_back('\n');
  return write(*text);
}

void Server::respond(std::string_view raw_id, const json::Value& result) {
  // The id goes back exactly as it came, so it is spliced in as text: the
  // members "id", "jsonrpc" and "result" are already in byte order.
  auto body = json::Marshal(Sorted(result));
  base::Status st = body ? base::Status{} : base::Fail(body.error());
  if (body) {
    std::string line;
    // The fixed text around the id and the body is 34 bytes (6 + 26 + 2), so 40 spares a second
    // allocation.
    line.reserve(body->size() + raw_id.size() + 40);
    line.append(R"({"id":)").append(raw_id).append(R"(,"jsonrpc":"2.0","result":)").append(*body).append("}\n");
    st = write(line);
  }
  // The failure goes to the log alone; the caller is not told and the session goes on.
  if (!st) logf("responding: %v", st.error());
}

void Server::Serve() {
  lineReader reader(in);
  std::string line;
  while (reader.next(line)) {
    // Blank lines, also those holding just a carriage return, are passed over without a log entry.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    dispatch(line);
  }
  {
    // Set under callsMu, so a call thread cannot check the flag, miss the change and then sleep
    // through the wake-up that follows.
    std::lock_guard lock(callsMu);
    inputEnded = true;
  }
  callsWake.notify_all();
  // Returns once each call thread has left runCalls, which happens only after the queue is empty.
  // The answers of calls already taken in are therefore attempted before the session is reported
  // over.
  calls.Wait();
  logf("stdin closed, session over");
}

void Server::startCall(std::function<void()> call) {
  std::unique_lock lock(callsMu);
  waitingCalls.push_back(std::move(call));
  // Compares the queue with the waiting threads, not just with zero. A woken thread still counts
  // as idle until it holds the lock: with one idle thread, a first call makes 1 <= 1 and wakes it,
  // and a second arriving at once makes 2 > 1 and starts a new thread.
  if (waitingCalls.size() <= idleCallThreads) {
    lock.unlock();
    callsWake.notify_one();
    return;
  }
  lock.unlock();
  if (!calls.Go([this] { runCalls(); })) {
    // No thread to be had: the call runs here, late rather than never.
    lock.lock();
    // The lock was open while the thread was being tried for, so another call thread may have
    // taken the call already.
    if (waitingCalls.empty()) return;
    // Calls are added at the back by the reading loop alone and taken by threads from the front,
    // so the back is the call just added. Running it here holds up the reading loop until it is
    // done.
    auto late = std::move(waitingCalls.back());
    waitingCalls.pop_back();
    lock.unlock();
    late();
  }
}

void Server::runCalls() {
  std::unique_lock lock(callsMu);
  for (;;) {
    if (!waitingCalls.empty()) {
      auto call = std::move(waitingCalls.front());
      waitingCalls.pop_front();
      lock.unlock();
      call();
      // Frees what the call captured, its params included, before the lock is taken again.
      call = nullptr;
      lock.lock();
      continue;
    }
    // Looked at only when the queue is empty, so calls queued before the input ended are still
    // run.
    if (inputEnded) return;
    // The count changes only under callsMu and surrounds the wait, so startCall sees exactly the
    // threads that have not yet taken up work.
    ++idleCallThreads;
    callsWake.wait(lock, [this] { return !waitingCalls.empty() || inputEnded; });
    --idleCallThreads;
  }
}

// Runs on the reading loop. A line that cannot be decoded is logged and dropped without an answer,
// and the next line is read as usual. A JSON array is dropped the same way, not unpacked into
// several requests.
void Server::dispatch(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed) return logf("undecodable request: %v", parsed.error());
  if (!parsed->is_object()) {
    return logf("undecodable request: %v",
                base::Sprintf("json: cannot unmarshal %s into Go value of type mcp.rpcRequest",
                              parsed->is_array() ? "array" : parsed->type_name()));
  }
  json::Value& msg = *parsed;
  // A message without a method is a response to a request of ours, and the
  // server sends none: nothing to answer.
  if (!msg.contains("method")) return;
  std::string method;
  // A null method is kept as an empty name: with an id it reaches the last branch and gets an
  // empty result.
  if (auto it = msg.find("method"); it != msg.end() && !it->is_null()) {
    if (!it->is_string()) {
      return logf("undecodable request: %v",
                  "json: cannot unmarshal " + std::string(it->type_name()) +
                      " into Go struct field rpcRequest.method of type string");
    }
    method = it->get<std::string>();
  }
  // Moved, never copied: a copy of a value nested thousands deep would
  // recurse as deep.
  json::Value params;
  if (auto it = msg.find("params"); it != msg.end()) params = std::move(*it);
  auto idIt = msg.find("id");
  // No id, or a null one, marks a notification. It gets no answer, and one with an unfamiliar
  // method is ignored.
  if (idIt == msg.end() || idIt->is_null()) {
    if (method == "notifications/initialized") {
      ready.Close();
    } else if (method == "notifications/claude/channel/permission_request") {
      takePermissionRequest(params);
    }
    return;
  }
  // Taken from the text, since the parsed value would lose the spelling: 1.50 must go back as
  // 1.50. It is a copy because a tool call answers after the loop has reused `line`.
  std::string raw_id(rawMember(line, "id"));
  // The id as decoded, should its text not be found as written.
  if (raw_id.empty()) raw_id = json::Marshal(*idIt).value_or("null");
  if (method == "initialize") {
    logf("initialize params: %s", params.is_null() ? std::string("null") : json::Marshal(params).value_or(""));
    // Noted before the answer goes out, so a tools/list that follows already sees the right list.
    noteClient(params);
    respond(raw_id, initializeResult(params));
  } else if (method == "ping") {
    respond(raw_id, json::Value::object());
  } else if (method == "tools/list") {
    respond(raw_id, json::Value{{"tools", tools()}});
  } else if (method == "tools/call") {
    // Only tool calls leave the reading loop, because they may take long. The other methods are
    // answered in the order they came, while a tool's answer may overtake or trail them.
    startCall([this, raw_id, params = std::move(params)] { respond(raw_id, callTool(params)); });
  } else if (method == "prompts/list") {
    respond(raw_id, json::Value{{"prompts", json::Value::array()}});
  } else if (method == "resources/list") {
    respond(raw_id, json::Value{{"resources", json::Value::array()}});
  } else {
    // An unfamiliar method with an id gets an empty result, so its sender is not left waiting.
    respond(raw_id, json::Value::object());
  }
}

json::Value Server::initializeResult(const json::Value& params) {
  std::string version(kDefaultProtocol);
  // The version asked for is echoed unchecked.
  if (const std::string* asked = stringMember(params, "protocolVersion"); asked && !asked->empty()) version = *asked;
  // The empty objects announce the two extensions by name. Their notifications are sent by Channel
  // and Permission, and permission requests come in through dispatch.
  json::Value experimental = json::Value::object();
  experimental["claude/channel"] = json::Value::object();
  experimental["claude/channel/permission"] = json::Value::object();
  json::Value capabilities = json::Value::object();
  capabilities["experimental"] = std::move(experimental);
  capabilities["tools"] = json::Value::object();
  json::Value result = json::Value::object();
  result["capabilities"] = std::move(capabilities);
  result["instructions"] = kInstructions;
  result["protocolVersion"] = version;
  result["serverInfo"] = json::Value{{"name", "pellora"}, {"version", "0.1.0"}};
  return result;
}

// Each initialize sets the flag anew; a missing or different name clears it. Only this exact
// client name gets the tools that need a thread id with each call.
void Server::noteClient(const json::Value& params) {
  const std::string* name = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("clientInfo"); it != params.end()) name = stringMember(*it, "name");
  }
  callsNameThread.store(name && *name == "codex-mcp-client");
}

json::Value Server::tools() const {
  json::Value list = json::Value::array();
  bool named = callsNameThread.load();
  // send_file decides for the whole list: without a usable callback for it, the visual tools are
  // not offered either, even when theirs is set.
  if (!SendFile && !(SendFileFor && named)) return list;
  list.push_back(sendFileTool());
  if (ShowVisual || (ShowVisualFor && named)) {
    for (auto& d : visualTools()) list.push_back(std::move(d));
  }
  return list;
}

json::Value Server::callTool(const json::Value& params) {
  const std::string* name = stringMember(params, "name");
  // Params that are no object end here too, since stringMember gives null for them; the find calls
  // below can therefore count on an object.
  if (!name) return textResult({"The tool call could not be read.", true});
  const json::Value* arguments = nullptr;
  if (auto it = params.find("arguments"); it != params.end()) arguments = &*it;
  std::string thread;
  // A missing or null _meta or threadId leaves `thread` empty, which matters only to the callbacks
  // that take a thread. Any other wrong type fails the call.
  if (auto meta = params.find("_meta"); meta != params.end() && !meta->is_null()) {
    if (!meta->is_object()) return textResult({"The tool call could not be read.", true});
    if (auto t = meta->find("threadId"); t != meta->end() && !t->is_null()) {
      if (!t->is_string()) return textResult({"The tool call could not be read.", true});
      thread = t->get<std::string>();
    }
  }
  return textResult(runTool(*name, arguments, thread));
}

ToolResult Server::runTool(const std::string& name, const json::Value* arguments, const std::string& thread) {
  // The callback without a thread wins. Otherwise the one with a thread is wrapped to the same
  // shape, so the code below need not know which is in use. With neither set the action stays
  // empty and the tool counts as unknown.
  std::function<ToolResult(const std::string&, const std::string&)> fileAction = SendFile;
  if (!fileAction && SendFileFor) {
    fileAction = [this, thread](const std::string& path, const std::string& caption) {
      if (thread.empty()) return ToolResult{std::string(kNoSession), true};
      return SendFileFor(thread, path, caption);
    };
  }
  std::function<ToolResult(const std::string&, const json::Value&, const std::string&, const std::string&)>
      visualAction = ShowVisual;
  if (!visualAction && ShowVisualFor) {
    visualAction = [this, thread](const std::string& kind, const json::Value& spec, const std::string& title,
                                  const std::string& summary) {
      if (thread.empty()) return ToolResult{std::string(kNoSession), true};
      return ShowVisualFor(thread, kind, spec, title, summary);
    };
  }
  // Arguments that are missing read as Go reads an empty raw message.
  auto decode = [&](auto& out) -> base::Status {
    if (!arguments) return base::Fail("unexpected end of JSON input");
    return json::ReadValue(*arguments, out);
  };

  if (name == "send_file" && fileAction) {
    struct {
      std::string path, caption;
    } args;
    // Missing arguments fail, while null arguments read as an empty set and so end at "needs a
    // path". A null member likewise leaves its field empty.
    auto readArgs = [&]() -> bool {
      if (!arguments) return false;
      if (arguments->is_null()) return true;
      if (!arguments->is_object()) return false;
      for (auto [key, field] : {std::pair{"path", &args.path}, std::pair{"caption", &args.caption}}) {
        if (auto it = arguments->find(key); it != arguments->end() && !it->is_null()) {
          if (!it->is_string()) return false;
          *field = it->get<std::string>();
        }
      }
      return true;
    };
    if (!readArgs()) return {"send_file's arguments could not be read.", true};
    if (args.path.empty()) return {"send_file needs a path.", true};
    return fileAction(args.path, args.caption);
  }
  if (name == "show_table" && visualAction) {
    protocol::TableSpec spec;
    if (auto st = decode(spec); !st) return {"show_table's arguments could not be read: " + st.error().Message(), true};
    // An empty problem means the spec was accepted. From here on only the returned spec is used,
    // for the callback, the title and the summary alike.
    auto [valid, problem] = ValidateTable(std::move(spec));
    if (!problem.empty()) return {problem, true};
    return visualAction("table", json::ToValue(valid), valid.title, tableSummary(valid));
  }
  if (name == "show_chart" && visualAction) {
    protocol::ChartSpec spec;
    if (auto st = decode(spec); !st) return {"show_chart's arguments could not be read: " + st.error().Message(), true};
    auto [valid, problem] = ValidateChart(std::move(spec));
    if (!problem.empty()) return {problem, true};
    return visualAction("chart", json::ToValue(valid), valid.title, chartSummary(valid));
  }
  // Also reached by a known tool whose callback is not set.
  return {base::Sprintf("Pellora has no tool called %q.", name), true};
}

void Server::takePermissionRequest(const json::Value& params) {
  PermissionPrompt p;
  std::string problem;
  if (!params.is_object() && !params.is_null()) {
    problem = base::Sprintf("json: cannot unmarshal %s into Go value of type mcp.PermissionPrompt", params.type_name());
  } else if (params.is_object()) {
    // The members are read in this order and the first of a wrong type stops the loop, so the log
    // names just that one. Missing and null members stay empty.
    for (auto [key, field] : {std::pair{"request_id", &p.request_id}, std::pair{"tool_name", &p.tool_name},
                              std::pair{"description", &p.description}, std::pair{"input_preview", &p.input_preview}}) {
      auto it = params.find(key);
      if (it == params.end() || it->is_null()) continue;
      if (!it->is_string()) {
        problem = base::Sprintf("json: cannot unmarshal %s into Go struct field PermissionPrompt.%s of type string",
                                it->type_name(), key);
        break;
      }
      *field = it->get<std::string>();
    }
  }
  // The id is required because a verdict names the request it belongs to. When it is merely
  // missing, there is no decoding problem to report and the log shows "<nil>".
  if (!problem.empty() || p.request_id.empty()) {
    logf("undecodable permission request: %v", problem.empty() ? std::string("<nil>") : problem);
    return;
  }
  logf("permission request %s for %s received", p.request_id, p.tool_name);
  // The relay of a request runs on its own, so the reading loop never waits
  // for the daemon.
  if (OnPermission) (void)base::Go([handler = OnPermission, p] { handler(p); });
}

base::Status Server::Channel(const std::string& content, json::Value meta) {
  if (!ready.IsClosed()) return base::Fail("the agent has not finished its handshake");
  // Anything but an object is replaced by an empty one, so the source can be set. A "source" given
  // by the caller is overwritten.
  if (!meta.is_object()) meta = json::Value::object();
  meta["source"] = "pellora";
  json::Value params = json::Value::object();
  params["content"] = content;
  params["meta"] = std::move(meta);
  return send(json::Value{{"jsonrpc", "2.0"}, {"method", "notifications/claude/channel"}, {"params", params}});
}

// `behavior` is passed on as given. Like Channel's push this carries no id, so no answer is
// awaited.
base::Status Server::Permission(const std::string& request_id, const std::string& behavior) {
  if (!ready.IsClosed()) return base::Fail("the agent has not finished its handshake");
  json::Value params = json::Value{{"behavior", behavior}, {"request_id", request_id}};
  return send(json::Value{
      {"jsonrpc", "2.0"}, {"method", "notifications/claude/channel/permission"}, {"params", std::move(params)}});
}

}  // namespace pellora::mcp
