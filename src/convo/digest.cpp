/*
 * Condenses a session's stream of entries into its current state: the latest answer, tool
 * activity, changed files, last test run and turn timing. Apply takes one entry at a time under an
 * exclusive lock and is the single place where this state is updated; the accessors take a shared
 * lock and return copies. Tool uses are held in a pending map until a result with the same ID
 * arrives, which also settles whether the last test failed. Entries must be applied in
 * conversation order, because the answer, the last tool and the work done after an answer simply
 * follow the latest entry.
 */
#include "convo/digest.h"

#include <mutex>
#include <re2/re2.h>
#include <string_view>
#include <utility>

#include "base/spaces.h"
#include "base/strings.h"

namespace pellora::convo {
namespace {

// The file-editing tools and the input member that names the edited file.
constexpr std::pair<std::string_view, std::string_view> kEditTools[] = {
    {"Edit", "file_path"},
    {"Write", "file_path"},
    {"MultiEdit", "file_path"},
    {"NotebookEdit", "notebook_path"},
};

// Whether a shell command runs tests.
const re2::RE2& testCommandRE() {
  // Compiled once, on the first call, and never deleted, so it stays usable while other static
  // objects are destroyed at exit.
  static const re2::RE2* const re = [] {
    re2::RE2::Options options;
    options.set_log_errors(false);
    return new re2::RE2(
        R"((?m)(?:^|[\n;&|()]+\s*)\s*(go test\b|cargo test\b|swift test\b|dotnet test\b|pytest\b|py\.test\b|rspec\b|phpunit\b|vitest\b|jest\b|playwright test\b|(?:npx|pnpm dlx|bunx)\s+(?:vitest|jest|playwright)\b|(?:npm|pnpm|yarn|bun)\s+(?:run\s+)?test\b|make\s+test\b|xcodebuild\b[^|;]*\btest\b))",
        options);
  }();
  return *re;
}

// A collapsed command as the activity shows it: at most 72 bytes.
std::string collapseCommand(std::string_view command) { return collapseClipped(command, 70, 69); }

std::string toolDetailOf(const ToolUse& u) {
  const std::string& name = u.Name;
  if (name == "Bash") return collapseCommand(u.StringInput("command"));
  if (name == "Edit" || name == "Read" || name == "Write" || name == "MultiEdit") {
    return lastElement(u.StringInput("file_path"));
  }
  if (name == "NotebookEdit") return lastElement(u.StringInput("notebook_path"));
  if (name == "Task" || name == "Agent") return u.StringInput("description");
  if (name == "Glob" || name == "Grep") return u.StringInput("pattern");
  if (name == "WebFetch") return u.StringInput("url");
  return "";
}

}  // namespace

// The limits count bytes, and the ellipsis takes three in UTF-8. With max 70 and keep 69, a
// 70-byte text stays whole, while one of 71 is cut to 69 and ends up at 72.
std::string collapseClipped(std::string_view s, std::size_t max, std::size_t keep) {
  std::string out = base::CollapseSpace(s);
  if (out.size() > max) {
    out.resize(keep);
    out += "…";
  }
  return out;
}

// Trailing slashes go first, so "/a/b/" gives "b" and "/" gives an empty string.
std::string lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Digest::Digest(std::string session_id) : sessionID(std::move(session_id)) {}

void Digest::Apply(const Entry& e) {
  std::unique_lock lock(mu);
  // A continuation entry records just the link to the next session and its time; nothing else in
  // it is applied.
  if (!e.ContinuedIn.empty()) {
    continuedIn = e.ContinuedIn;
    continuedAt = e.Timestamp;
    return;
  }
  if (e.Type == "queue-operation") return;
  if (!e.SessionID.empty()) sessionID = e.SessionID;
  if (!e.Cwd.empty()) cwd = e.Cwd;
  if (!e.GitBranch.empty()) gitBranch = e.GitBranch;
  // Local entries may update the session ID, directory and branch above, but do not count as
  // activity.
  if (e.Local) return;
  if (e.Usage && !e.IsSidechain) usage = *e.Usage;
  if (e.Type == "system") {
    if (e.Subtype == "turn_duration" && !e.IsSidechain && e.Timestamp > turnEndedAt) {
      turnEndedAt = e.Timestamp;
      if (e.TurnDuration > base::Duration::zero()) turnDuration = e.TurnDuration;
    }
    return;
  }
  // Placed before the sidechain return, so sidechain work moves the last event time but not the
  // conversation time.
  if (!e.Timestamp.IsZero() && e.Timestamp > lastEventAt) lastEventAt = e.Timestamp;
  if (e.EndsTurn && !e.IsSidechain && e.Timestamp > turnEndedAt) {
    turnEndedAt = e.Timestamp;
    if (e.TurnDuration > base::Duration::zero()) turnDuration = e.TurnDuration;
  }
  if (e.IsSidechain) return;
  if ((e.Type == "user" || e.Type == "assistant") && e.Timestamp > conversationAt) conversationAt = e.Timestamp;

  if (e.Type == "user") {
    if (!e.ToolResults.empty() && !answerText.empty()) workAfterAnswer = true;
    noteResults(e.ToolResults);
    // Text without tool results is taken as a new request, so the list of changed files starts
    // again.
    if (!e.Texts.empty() && e.ToolResults.empty()) filesChanged.clear();
    return;
  }
  if (e.Type != "assistant") return;
  for (const std::string& text : e.Texts) {
    std::string trimmed = base::TrimSpace(text);
    if (trimmed.empty()) continue;
    // Texts that share a UUID count as one answer: UUIDs A, A, B raise the counter by two. Without
    // a UUID each text counts.
    if (e.UUID.empty() || e.UUID != answerUUID) ++answerSeq;
    answerText = std::move(trimmed);
    answerUUID = e.UUID;
    answerAt = e.Timestamp;
    workAfterAnswer = false;
  }
  // Runs after the texts, so an entry with both text and tool uses does not leave a closing
  // answer.
  if (!e.ToolUses.empty() && !answerText.empty()) workAfterAnswer = true;
  for (const ToolUse& u : e.ToolUses) {
    pending[u.ID] = u.Name;
    lastTool = u.Name;
    toolDetail = toolDetailOf(u);
    for (const auto& [tool, member] : kEditTools) {
      if (u.Name != tool) continue;
      std::string file = u.StringInput(member);
      if (!file.empty()) filesChanged.insert(std::move(file));
    }
    noteTest(u);
  }
  noteResults(e.ToolResults);
}

// Called by Apply with the lock already held, so it must not lock again; the same goes for
// noteResults.
void Digest::noteTest(const ToolUse& u) {
  if (u.Name != "Bash") return;
  const std::string command = u.StringInput("command");
  if (command.empty() || !re2::RE2::PartialMatch(command, testCommandRE())) return;
  lastTest = collapseCommand(command);
  // Clears the earlier verdict, so it is not shown beside the new command. From here on, only the
  // result for this ID can set it.
  lastTestFailed.reset();
  testPending = u.ID;
}

void Digest::noteResults(const std::vector<ToolResult>& results) {
  for (const ToolResult& r : results) {
    const auto it = pending.find(r.ToolUseID);
    if (it == pending.end()) continue;
    // The name is moved out first because erase destroys the map element.
    const std::string name = std::move(it->second);
    pending.erase(it);
    if (name == "Bash" && !lastTest.empty() && r.ToolUseID == testPending) {
      lastTestFailed = r.IsError;
      testPending.clear();
    }
  }
}

protocol::Activity Digest::Activity() const {
  std::shared_lock lock(mu);
  protocol::Activity a;
  a.tool = lastTool;
  a.tool_detail = toolDetail;
  a.files_changed.assign(filesChanged.begin(), filesChanged.end());  // std::set keeps byte order
  a.last_test = lastTest;
  a.last_test_failed = lastTestFailed;
  a.last_event_at = lastEventAt;
  a.turn_ended_at = turnEndedAt;
  // True while at least one tool use still waits for its result.
  a.blocked = !pending.empty();
  a.turn_duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(turnDuration).count();
  a.context_tokens = usage.Context;
  a.context_window = usage.Window;
  return a;
}

DigestAnswer Digest::Answer() const {
  std::shared_lock lock(mu);
  if (answerText.empty()) return {};
  return {answerText, answerUUID, answerAt, true};
}

bool Digest::AnswerIsClosing() const {
  std::shared_lock lock(mu);
  return !answerText.empty() && !workAfterAnswer;
}

std::uint64_t Digest::AnswerSeq() const {
  std::shared_lock lock(mu);
  return answerSeq;
}

std::string Digest::SessionID() const {
  std::shared_lock lock(mu);
  return sessionID;
}

std::string Digest::Cwd() const {
  std::shared_lock lock(mu);
  return cwd;
}

std::string Digest::GitBranch() const {
  std::shared_lock lock(mu);
  return gitBranch;
}

std::string Digest::ContinuedIn() const {
  std::shared_lock lock(mu);
  return continuedIn;
}

// Both values are read under one lock, so the time belongs to the session returned with it.
DigestContinuation Digest::ContinuedInAt() const {
  std::shared_lock lock(mu);
  return {continuedIn, continuedAt};
}

base::Time Digest::LastEventAt() const {
  std::shared_lock lock(mu);
  return lastEventAt;
}

base::Time Digest::ConversationAt() const {
  std::shared_lock lock(mu);
  return conversationAt;
}

}  // namespace pellora::convo
