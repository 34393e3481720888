// Every verb of an Antigravity hook (`--harness antigravity`): the turn's
// end, the session's start, each new prompt, and the fixed answer of the
// pre-tool-use hook.
#include <unistd.h>

#include "antigravity/subagents.h"
#include "base/context.h"
#include "base/path.h"
#include "base/strings.h"
#include "hook/common.h"
#include "hook/hook.h"
#include "json/record.h"
#include "proc/proc.h"
#include "protocol/hook.h"
#include "style/style.h"

namespace pellora::hook {

namespace {

// Upper bound for one daemon request. limitOf can only shorten it: a HookTimeout of 200 ms gives
// 200 ms, one of 2 s leaves 500 ms.
constexpr base::Duration kAgyLimit = std::chrono::milliseconds(500);
// 16 << 20 is 16777216 bytes (16 MiB), the most that transcriptHas reads from the start of a
// transcript and holds in memory.
constexpr std::size_t kTranscriptScan = 16 << 20;

struct agyPayload {
  std::string conversationId;
  std::vector<std::string> workspacePaths;
  std::string transcriptPath, parentConversationId, artifactDirectoryPath;
  std::int64_t invocationNum = 0, initialNumSteps = 0;
  std::string terminationReason, error;

  // A subagent's conversation: named by its parent in the record, or
  // found in the subagent records of its brain folder.
  bool subagent() const {
    // A conversation that names itself as its parent is not a subagent by this test; the path then
    // decides.
    if (!parentConversationId.empty() && parentConversationId != conversationId) return true;
    std::string path = transcriptPath;
    if (path.empty() && !artifactDirectoryPath.empty()) {
      // Two Dir calls turn /r/brain/id into /r. The join then rebuilds the transcript's place
      // under /r/brain for this conversation.
      path = base::Join(base::Dir(base::Dir(artifactDirectoryPath)), "brain", conversationId, ".system_generated",
                        "logs", "transcript_full.jsonl");
    }
    return !path.empty() && antigravity::SubagentOf(path).has_value();
  }
  std::string cwd() const {
    // The first workspace path that is not blank wins and is returned trimmed: " " followed by "
    // /w " gives "/w".
    for (const auto& p : workspacePaths) {
      std::string t = base::TrimSpace(p);
      if (!t.empty()) return t;
    }
    return "";
  }
};
void from_json(json::Reader& r, agyPayload& v) {
  r.Read("conversationId", v.conversationId);
  r.Read("workspacePaths", v.workspacePaths);
  r.Read("transcriptPath", v.transcriptPath);
  r.Read("parentConversationId", v.parentConversationId);
  r.Read("artifactDirectoryPath", v.artifactDirectoryPath);
  r.Read("invocationNum", v.invocationNum);
  r.Read("initialNumSteps", v.initialNumSteps);
  r.Read("terminationReason", v.terminationReason);
  r.Read("error", v.error);
}

// The gate of the three verbs that report to the daemon: nullopt makes the verb end without output
// or request. The order of the tests matters, since subagent() compares the conversation id and
// may build a path from it, so it runs only once the id is known not to be empty.
std::optional<agyPayload> readAgyPayload(const std::string& input) {
  auto p = json::Decode<agyPayload>(input);
  if (!p || p->conversationId.empty() || p->subagent() || internalSession()) return std::nullopt;
  return std::move(*p);
}

// Prints {"injectSteps":[{"systemMessage":{"systemMessage":text}}]} and a line feed. The key
// systemMessage occurs twice on purpose of the nesting: the outer one names the step's content,
// the inner one holds the text. Nothing is printed when encoding fails.
void writeAgyStyle(const std::string& text, std::FILE* out) {
  json::Value message = json::Value::object();
  message["systemMessage"] = text;
  json::Value step = json::Value::object();
  step["systemMessage"] = message;
  json::Value answer = json::Value::object();
  answer["injectSteps"] = json::Value::array({step});
  if (auto encoded = json::Marshal(answer)) emit(out, *encoded, true);
}

// The style's key line: its first line that is not blank, trimmed.
std::string styleMarker(const std::string& text) {
  for (const auto& line : base::Split(text, "\n")) {
    std::string t = base::TrimSpace(line);
    if (!t.empty()) return t;
  }
  return "";
}

// Whether the transcript already holds the key line as it is written
// inside a JSON string; an unreadable transcript counts as holding it.
bool transcriptHas(const std::string& path, const std::string& key) {
  // styleMarker gives an empty key for a blank style. Counting it as held keeps agyPreInvocation
  // from injecting such a style.
  if (key.empty()) return true;
  // Quote escapes the key as a JSON string holds it, so a double quote inside it gets its
  // backslash. The enclosing quote marks go, because the key may stand in the middle of a longer
  // string.
  std::string needle = base::Trim(base::TrimSpace(json::Quote(key)), "\"");
  // The transcript keeps <, > and & as they are.
  needle = base::ReplaceAll(base::ReplaceAll(base::ReplaceAll(needle, "\\u003c", "<"), "\\u003e", ">"), "\\u0026", "&");
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return true;
  // The needle holds no line feed, so a match in the first bytes is a
  // match within one of their lines; no more than those bytes are held.
  std::string head;
  // Reaching the limit still counts as success, so a longer transcript is judged by its first 16
  // MiB alone.
  bool ok = readInput(in, kTranscriptScan, head);
  std::fclose(in);
  return ok && head.find(needle) != std::string::npos;
}

// Takes source by value because it may change below. The call's result is dropped: whatever the
// daemon answers, what the verb printed stays as it is.
void reportAgySession(const config::Resolved& cfg, std::string source, const agyPayload& p) {
  std::int64_t pid = proc::FindAgySession(::getppid());
  // Only "startup" can become "resume"; the "prompt" of agyPreInvocation stays. A pid of 0 means
  // no agy process was found, so there are no arguments to look at.
  if (source == "startup" && pid != 0 && proc::AgyResumeArgs(pid)) source = "resume";
  protocol::SessionStartRequest req{.claude_pid = static_cast<int>(pid),
                                    .session_id = p.conversationId,
                                    .transcript_path = p.transcriptPath,
                                    .cwd = p.cwd(),
                                    .source = source,
                                    .mux_session = env("ZELLIJ_SESSION_NAME"),
                                    .mux_pane = env("ZELLIJ_PANE_ID"),
                                    .harness = "antigravity"};
  (void)client::Call(daemonClient(cfg, limitOf(cfg, kAgyLimit)), base::Context::Background(), "POST",
                     "/hook/session-start", req);
}

// Needs a transcript path on top of what readAgyPayload asks for; without one the daemon hears
// nothing of the turn's end.
void agyStop(const std::string& input) {
  auto p = readAgyPayload(input);
  if (!p || p->transcriptPath.empty()) return;
  auto cfg = config::Load();
  if (!cfg) return;
  protocol::StopRequest req{.claude_pid = static_cast<int>(proc::FindAgySession(::getppid())),
                            .session_id = p->conversationId,
                            .transcript_path = p->transcriptPath,
                            .cwd = p->cwd(),
                            .harness = "antigravity",
                            .termination_reason = p->terminationReason,
                            .turn_error = base::TrimSpace(p->error)};
  // The answer is decoded into this and left unread, so nothing in it reaches the agent.
  protocol::StopResponse ignored;
  (void)client::Call(daemonClient(*cfg, limitOf(*cfg, kAgyLimit)), base::Context::Background(), "POST", "/hook/stop",
                     req, &ignored);
}

// The style is written, and flushed by emit, before the daemon is called, so a slow or absent
// daemon cannot hold it back. An empty cwd skips only the style; the report still goes out.
void agySessionStart(const std::string& input, std::FILE* out) {
  auto p = readAgyPayload(input);
  if (!p) return;
  auto cfg = config::Load();
  if (!cfg) return;
  std::string cwd = p->cwd();
  if (!cwd.empty()) {
    auto [text, enabled] = style::Resolve(*cfg, cwd);
    if (enabled) writeAgyStyle(text, out);
  }
  reportAgySession(*cfg, "startup", *p);
}

void agyPreInvocation(const std::string& input, std::FILE* out) {
  auto p = readAgyPayload(input);
  // Only invocation 0 goes on; the later ones neither print nor report.
  if (!p || p->invocationNum != 0) return;
  auto cfg = config::Load();
  if (!cfg) return;
  std::string cwd = p->cwd();
  // With initialNumSteps at 0 or 1 no style is injected here, whatever the transcript holds.
  if (p->initialNumSteps > 1 && !p->transcriptPath.empty() && !cwd.empty()) {
    auto [text, enabled] = style::Resolve(*cfg, cwd);
    // The transcript is read only when the style is enabled, which spares up to 16 MiB of reading
    // otherwise.
    if (enabled && !transcriptHas(p->transcriptPath, styleMarker(text))) writeAgyStyle(text, out);
  }
  reportAgySession(*cfg, "prompt", *p);
}

}  // namespace

void Antigravity(const std::string& verb, std::FILE* in, std::FILE* out) {
  std::string input;
  (void)readInput(in, kInputLimit, input);
  char drain[65536];
  // Reads and discards what lies beyond kInputLimit. If the process ended with input unread, an
  // agent still writing to the pipe could get a broken pipe.
  while (std::fread(drain, 1, sizeof drain, in) > 0) {
  }
  if (verb == "stop") {
    agyStop(input);
  } else if (verb == "pre-tool-use") {
    // This answer depends on neither the payload nor the configuration, so it goes out even for
    // input that is not JSON. An unknown verb matches no branch and prints nothing.
    emit(out, R"({"decision":"ask"})", true);
  } else if (verb == "session-start") {
    agySessionStart(input, out);
  } else if (verb == "pre-invocation") {
    agyPreInvocation(input, out);
  }
}

}  // namespace pellora::hook
