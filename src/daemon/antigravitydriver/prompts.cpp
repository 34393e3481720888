// What an Antigravity step waiting on the user asks, for the app: the
// permission prompt built from its requested interaction, or its questions
// (agy's ask_question, an MCP elicitation through the Codex driver's form
// builder); and two readers of a transcript's end: its last line and the
// tool calls of its last model response (cached per file), and the step of
// its last user prompt, read from the end of the file.
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "antigravity/lsapi/stream.h"
#include "base/files.h"
#include "base/strings.h"
#include "codex/appserver/appserver.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/codexdriver/codex.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "json/record.h"

namespace pellora::daemon {

namespace {

// The most that is read for a transcript's last line. A last line that does not fit in 256 KiB is
// treated as absent, not returned cut.
constexpr std::size_t kTailWindow = 256 * 1024;
constexpr std::size_t kToolCallCacheSize = 256;
constexpr std::size_t kLongestUserLine = 16 * 1024 * 1024;
constexpr std::size_t kBackBlock = 256 * 1024;

const std::vector<std::string> kAllowDeny{"allow", "deny"};

// A missing key and a value that is not a string both give "", so callers test for emptiness
// alone.
std::string stringArg(const json::Value& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The text of "The <tool> tool of the <server> MCP server".
std::string mcpSentence(const std::string& server, const std::string& tool) {
  return "The " + tool + " tool of the " + server + " MCP server";
}

// The calls read from one transcript, with the size and modification time it had then; both must
// still match for the entry to be used.
struct toolCallTail {
  std::int64_t size = 0;
  std::chrono::system_clock::time_point mod;
  std::vector<agyToolCall> calls;
};

// mu guards entries and must be held for each access to it.
struct toolCallCache {
  std::mutex mu;
  std::optional<std::map<std::string, toolCallTail>> entries;
};

toolCallCache& toolCalls() {
  static toolCallCache cache;
  return cache;
}

// Calls `take` with each line of the file from the last to the first (without
// its line feed) until it answers true; lines longer than kLongestUserLine
// are skipped. False when the file cannot be read.
bool linesFromTheEnd(const std::string& path, const std::function<bool(std::string_view)>& take) {
  // The size is taken once below, so lines appended during the scan are not seen.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeOnReturn{fd};
  off_t pos = ::lseek(fd, 0, SEEK_END);
  if (pos < 0) return false;
  // The end of the line being read, in reverse order of reading.
  std::vector<std::string> parts;
  // Bytes held in parts for the unfinished line, kept so that the length limit can be checked
  // before anything is joined.
  std::size_t partial = 0;
  bool tooLong = false;
  // Completes one line: head is its beginning, parts hold the rest with the latest piece first. If
  // "hello" is split across blocks, "lo" is read first and "hel" arrives as head, so walking parts
  // backwards gives "hello". The state is reset even for a skipped line, or the next one would
  // inherit it. The view given to take lives only for that call.
  auto finish = [&](std::string_view head) -> bool {
    bool done = false;
    if (!tooLong && partial + head.size() <= kLongestUserLine) {
      std::string line(head);
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) line += *it;
      done = take(line);
    }
    parts.clear();
    partial = 0;
    tooLong = false;
    return done;
  };
  std::string block;
  while (pos > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(pos, kBackBlock));
    pos -= static_cast<off_t>(n);
    block.resize(n);
    std::size_t got = 0;
    // pread may return fewer bytes than asked, so it is repeated until the block is full;
    // otherwise stale bytes of the previous block would be taken for text.
    while (got < n) {
      ssize_t r = ::pread(fd, block.data() + got, n - got, pos + static_cast<off_t>(got));
      if (r <= 0) return true;  // a read error ends the scan with what was found
      got += static_cast<std::size_t>(r);
    }
    std::string_view rest(block);
    // Cuts lines off the back of the block. For "a\nbc\n" take gets "" first, since nothing
    // follows the final line feed, then "bc"; "a" stays in rest until an earlier block or the end
    // of the scan completes it.
    for (std::size_t nl = rest.rfind('\n'); nl != std::string_view::npos; nl = rest.rfind('\n')) {
      if (finish(rest.substr(nl + 1))) return true;
      rest = rest.substr(0, nl);
    }
    // Drops what was collected, so a huge line cannot hold more than the limit in memory. The flag
    // stays set across further blocks until finish() reaches the start of that line.
    if (partial + rest.size() > kLongestUserLine) {
      tooLong = true;
      parts.clear();
      partial = 0;
    } else if (!tooLong) {
      // Copies the text, because block is overwritten in the next round.
      parts.emplace_back(rest);
      partial += rest.size();
    }
  }
  (void)finish("");
  return true;
}

}  // namespace

// Empty when there is nothing wider to tell: the action is no command, or the pattern is the
// command itself apart from outer spaces. For target "make test" and pattern "make" it gives
// "every command that starts with 'make'".
std::string agyRuleCovers(const lsapi::PermissionSpec& spec) {
  if (spec.resource.action != "command") return "";
  if (base::TrimSpace(spec.resource.target) == base::TrimSpace(spec.suggestedPersistPattern)) return "";
  return "every command that starts with '" + spec.suggestedPersistPattern + "'";
}

// Prefers the tool call's own arguments and falls back to generic.args in the raw step. Each
// failure ends in an empty object, so callers can look up keys without checking the kind first.
json::Value agyStepArgs(const lsapi::Step* step) {
  if (step == nullptr) return json::Value::object();
  if (step->Metadata.toolCall && !step->Metadata.toolCall->argumentsJson.empty()) {
    auto args = json::Parse(step->Metadata.toolCall->argumentsJson);
    if (args && args->is_object()) return *args;
  }
  if (!step->Raw.empty()) {
    auto raw = json::Parse(step->Raw);
    if (raw && raw->is_object()) {
      auto generic = raw->find("generic");
      if (generic != raw->end() && generic->is_object()) {
        auto args = generic->find("args");
        if (args != generic->end() && args->is_object()) return *args;
      }
    }
  }
  return json::Value::object();
}

// Arguments may arrive as a string that itself holds JSON; that is parsed and indented like an
// object. A string that does not parse is shown as it is.
std::string prettyArgs(const json::Value& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    auto parsed = json::Parse(text);
    if (!parsed) return text;
    auto pretty = json::Marshal(*parsed, json::Indent::kTwoSpaces);
    return pretty ? *pretty : text;
  }
  auto pretty = json::Marshal(value, json::Indent::kTwoSpaces);
  return pretty ? *pretty : value.dump(2);
}

// Takes the first kind of interaction that is set: permission, file permission, then MCP. The bool
// is false only for the last branch, where the prompt can be shown but not answered. Each prompt
// goes through codexClip before it is returned.
std::pair<protocol::PermissionPrompt, bool> agyPrompt(const lsapi::Step& step) {
  const json::Value args = agyStepArgs(&step);
  const lsapi::Interaction* in = step.RequestedInteraction ? &*step.RequestedInteraction : nullptr;
  protocol::PermissionPrompt p;
  bool answerable = true;
  if (in != nullptr && in->Permission) {
    const lsapi::PermissionSpec& spec = *in->Permission;
    p.description = spec.actionDescription;
    p.behaviors = kAllowDeny;
    // The third choice is offered only when PersistRule yields a rule to keep; its reach is told
    // beside it, and stays empty if agyRuleCovers finds nothing wider.
    if (lsapi::PersistRule(&spec)) {
      p.behaviors = {"allow", "allow_session", "deny"};
      p.allow_session_covers = agyRuleCovers(spec);
    }
    std::vector<std::string> detail;
    const std::string& action = spec.resource.action;
    if (action == "command") {
      p.tool = "Bash";
      p.summary = spec.resource.target;
      if (p.summary.empty()) p.summary = stringArg(args, "CommandLine");
      if (std::string cwd = stringArg(args, "Cwd"); !cwd.empty()) detail.push_back("in " + cwd);
    } else if (action == "read_file") {
      p.tool = "Read";
      p.summary = spec.resource.target;
    } else if (action == "mcp") {
      p.tool = spec.resource.target;
      std::string server = stringArg(args, "ServerName");
      std::string tool = stringArg(args, "ToolName");
      // Without a ServerName both names come from the target: "files/search" gives server "files"
      // and tool "search". With no slash the whole target is the server and the tool is empty.
      if (server.empty()) {
        const std::string& target = spec.resource.target;
        const std::size_t slash = target.find('/');
        server = target.substr(0, slash);
        tool = slash == std::string::npos ? "" : target.substr(slash + 1);
      }
      p.summary = mcpSentence(server, tool);
      // args is const, and the const operator[] of nlohmann's JSON must not be used with a missing
      // key, hence the test first.
      if (args.contains("Arguments")) detail.push_back(prettyArgs(args["Arguments"]));
    } else {
      p.tool = action;
      p.summary = spec.resource.target;
    }
    if (!spec.reason.empty()) detail.push_back(spec.reason);
    p.detail = base::Join(detail, "\n");
  } else if (in != nullptr && in->FilePermission) {
    const lsapi::FilePermissionSpec& spec = *in->FilePermission;
    std::string path = spec.absolutePathUri;
    if (base::HasPrefix(path, "file://")) path = path.substr(7);
    p.tool = "Read";
    p.summary = path;
    p.behaviors = kAllowDeny;
    if (spec.blockReason == "BLOCK_REASON_GITIGNORED") p.detail = "ignored by git";
    if (spec.blockReason == "BLOCK_REASON_OUTSIDE_WORKSPACE") p.detail = "outside the workspace";
  } else if (in != nullptr && in->MCP) {
    const std::string server = stringArg(args, "ServerName");
    const std::string tool = stringArg(args, "ToolName");
    p.tool = server + "/" + tool;
    p.summary = mcpSentence(server, tool);
    if (args.contains("Arguments")) p.detail = prettyArgs(args["Arguments"]);
    p.behaviors = kAllowDeny;
  } else {
    // Also reached when the step has no interaction at all, so in is tested before each use. The
    // raw interaction goes into the detail, so the user still sees what was asked.
    if (step.Metadata.toolCall && !step.Metadata.toolCall->name.empty()) {
      p.tool = step.Metadata.toolCall->name;
    } else if (in != nullptr && in->AskQuestion) {
      p.tool = "ask_question";
    }
    p.summary = "Antigravity is asking something Pellora cannot show";
    if (in != nullptr) p.detail = in->Raw;
    answerable = false;
  }
  return {codexClip(std::move(p)), answerable};
}

// Empty when the interaction is neither kind, or when nothing in it can be shown. Questions keep
// their option ids in fields; an elicitation keeps the built Codex form instead, with its mode.
std::optional<agyQuestions> agyQuestionsFor(const lsapi::Interaction& in) {
  if (in.AskQuestion) {
    agyQuestions q;
    q.answerable = true;
    std::set<std::string> labels;
    for (const auto& entry : in.AskQuestion->questions) {
      // The label identifies the question, and labels collects those already used in this prompt.
      // An entry left without a label is skipped.
      std::string label = uniqueText(entry.question, "", labels);
      if (label.empty()) continue;
      protocol::Question shown;
      shown.question = label;
      shown.multi_select = entry.isMultiSelect;
      agyField field{label, {}};
      // Makes the list present even when the question has no options.
      shown.options.emplace();
      for (const auto& option : entry.options) {
        // Options are looked up by their text, so a text can stand for one id only. "Yes", "No",
        // "Yes" is shown as "Yes", "No", and the first "Yes" keeps its id.
        if (field.ids.contains(option.text)) continue;
        field.ids[option.text] = option.id;
        shown.options->push_back(protocol::QuestionOption{option.text, ""});
      }
      // Both lists grow together and skipped entries enter neither, so a question and its field
      // share an index.
      q.prompt.questions.push_back(std::move(shown));
      q.fields.push_back(std::move(field));
    }
    if (q.fields.empty()) return std::nullopt;
    return q;
  }
  if (in.Elicitation) {
    const lsapi::ElicitationSpec& e = *in.Elicitation;
    json::Value params = json::Value::object();
    params["serverName"] = e.serverName;
    params["mode"] = e.mode;
    params["message"] = e.message;
    params["url"] = e.url;
    // Stays null when the schema is missing or does not parse; the form builder then decides
    // whether a form is possible.
    params["requestedSchema"] = nullptr;
    if (!e.requestedSchemaJson.empty()) {
      if (auto schema = json::Parse(e.requestedSchemaJson)) params["requestedSchema"] = *schema;
    }
    appserver::ServerRequest r;
    r.Method = "mcpServer/elicitation/request";
    r.Params = std::make_shared<const json::Value>(std::move(params));
    auto built = codexQuestionsFor(r);
    if (!built) return std::nullopt;
    agyQuestions q;
    q.prompt = built->prompt;
    q.answerable = built->answerable;
    q.mode = e.mode;
    // The move comes last because prompt and answerable are copied out of built above.
    q.codex = std::make_shared<const codexQuestions>(std::move(*built));
    return q;
  }
  return std::nullopt;
}

std::string agyTranscriptTail(const std::string& path) {
  if (path.empty()) return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeOnReturn{fd};
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) return "";
  // For a file of 300 KiB the window starts at 44 KiB; a file of up to 256 KiB is read whole.
  const off_t start = size > static_cast<off_t>(kTailWindow) ? size - static_cast<off_t>(kTailWindow) : 0;
  std::string buf(static_cast<std::size_t>(size - start), '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, start + static_cast<off_t>(got));
    if (r < 0) return "";
    // The file became shorter since its size was taken; what was read is used, and the resize
    // below cuts off the unread zero bytes.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  buf.resize(got);
  while (!buf.empty() && (buf.back() == '\n' || buf.back() == '\r')) buf.pop_back();
  const std::size_t nl = buf.rfind('\n');
  if (nl != std::string::npos) return buf.substr(nl + 1);
  // With no line feed left, the text is a whole line only if the window began at the start of the
  // file. Otherwise its beginning is missing and it could not be parsed.
  return start == 0 ? buf : "";
}

// Looks at the last line alone: once any other kind of step follows the model's response, the
// answer is empty. A call lacking a usable name or args is kept with that field empty, while
// entries that are not objects are dropped.
std::vector<agyToolCall> readAgyLastToolCalls(const std::string& transcript) {
  const std::string last = agyTranscriptTail(transcript);
  if (last.empty()) return {};
  auto line = json::Parse(last);
  if (!line || !line->is_object()) return {};
  auto type = line->find("type");
  if (type == line->end() || !type->is_string() || *type != "PLANNER_RESPONSE") return {};
  auto calls = line->find("tool_calls");
  if (calls == line->end() || !calls->is_array()) return {};
  std::vector<agyToolCall> out;
  for (const auto& c : *calls) {
    if (!c.is_object()) continue;
    agyToolCall call;
    if (auto name = c.find("name"); name != c.end() && name->is_string()) call.name = name->get<std::string>();
    if (auto args = c.find("args"); args != c.end() && args->is_object()) {
      call.args = json::Marshal(*args).value_or("");
    }
    out.push_back(std::move(call));
  }
  return out;
}

std::vector<agyToolCall> agyLastToolCalls(const std::string& transcript) {
  if (transcript.empty()) return {};
  // The file's state is taken before reading. If the file grows in between, the newer calls are
  // stored under the older size and time, so the next lookup misses and reads again.
  auto info = base::Stat(transcript);
  if (!info) return {};
  toolCallCache& cache = toolCalls();
  {
    // Held for the lookup alone, so reading a file does not block other callers. Two of them may
    // then read the same transcript, and the later store wins.
    std::lock_guard lock(cache.mu);
    if (cache.entries) {
      auto it = cache.entries->find(transcript);
      if (it != cache.entries->end() && it->second.size == info->size && it->second.mod == info->mod_time) {
        return it->second.calls;
      }
    }
  }
  std::vector<agyToolCall> calls = readAgyLastToolCalls(transcript);
  std::lock_guard lock(cache.mu);
  // Starts afresh instead of picking entries to drop. The test runs before the insert, so the map
  // reaches 257 entries, and the next store empties it first.
  if (!cache.entries || cache.entries->size() > kToolCallCacheSize) cache.entries.emplace();
  (*cache.entries)[transcript] = toolCallTail{info->size, info->mod_time, calls};
  return calls;
}

// Gives the step_index of the newest user prompt, or nothing when there is none or the file cannot
// be opened. A matching line without a whole-number index is passed over in favour of an older
// one.
std::optional<std::int64_t> lastAgyUserStep(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::optional<std::int64_t> found;
  (void)linesFromTheEnd(path, [&](std::string_view line) {
    // A cheap search that spares parsing most lines. It is no proof, since the word may be the
    // value of another field, so type is checked after parsing.
    if (line.find("\"USER_INPUT\"") == std::string_view::npos) return false;
    auto step = json::Parse(line);
    if (!step || !step->is_object()) return false;
    auto type = step->find("type");
    auto index = step->find("step_index");
    if (type == step->end() || !type->is_string() || *type != "USER_INPUT") return false;
    if (index == step->end() || !index->is_number_integer()) return false;
    found = index->get<std::int64_t>();
    return true;
  });
  return found;
}

}  // namespace pellora::daemon
