// The daemon's side of the Codex app-server: what it keeps of the event
// stream (the latest agent text of each thread's turn, the threads seen on
// the shared server, the changes of file-change items), the texts of the
// prompts and questions Codex waits on, the answers that go back, and the
// book of replies in flight. The one-line shortener, the prompt clip and
// the question helpers are free functions the Antigravity driver uses too.
// Each class guards itself with one leaf lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "daemon/replies/book.h"
#include "json/fwd.h"
#include "protocol/actions.h"
#include "protocol/permission.h"
#include "protocol/question.h"
#include "protocol/session.h"

namespace pellora::appserver {
struct ServerRequest;
struct Skill;
}

namespace pellora::daemon {

// The text as one line of at most n characters (code points): runs of
// white space become one blank, and a longer text ends in "…".
std::string clipLine(std::string_view text, std::size_t n);

// The reason of a failed turn from its raw `error` member.
std::string turnErrorText(const json::Value* error);

// The text of the latest agent message completed in each thread's turn.
class codexTurnTexts {
 public:
  // An empty text removes the thread's entry.
  void set(const std::string& thread_id, const std::string& text);
  // The entry ("" when none), removed.
  std::string take(const std::string& thread_id);

 private:
  std::mutex mu;
  std::map<std::string, std::string> text;
};

// The threads announced on the shared app-server since the daemon started.
class codexThreads {
 public:
  static constexpr std::size_t kThinAt = 2000;
  // Records the thread now, first thinning the older half at kThinAt.
  void note(const std::string& thread_id, base::Time now);
  bool has(const std::string& thread_id);
  std::size_t size();

 private:
  std::mutex mu;
  std::map<std::string, base::Time> seen;
};

// One app-server skill as a listed command: "/" and its name, its
// description on one line of at most 240 code points, its source.
protocol::CommandInfo codexSkillInfo(const appserver::Skill& skill);

// Whether a waiting state is one the Codex driver set from an open
// app-server request: a question, or a prompt whose id begins with "cx:".
// Only Codex's resolution clears it.
bool codexAppServerWait(const protocol::Waiting& w);

// --- permission prompts (prompts.cpp)

// A prompt's description, summary and detail cut to 20,000 characters
// each, a cut one ending in "\n…".
protocol::PermissionPrompt codexClip(protocol::PermissionPrompt p);
// Whether a request is an MCP server's approval of one of its tools.
bool isToolApproval(const appserver::ServerRequest& r);
// The answers a command approval offers, from its availableDecisions.
std::vector<std::string> codexCommandBehaviors(const std::vector<json::Value>& decisions);
// The lines of a permission profile; its raw text when it is not one.
std::vector<std::string> permissionLines(const json::Value& profile);
std::string sandboxPath(const json::Value& path);
// The summary and detail of a file-change item's changes.
std::pair<std::string, std::string> fileChangePreview(const json::Value& changes);
std::pair<std::string, std::string> patchPreview(const std::string& patch);
std::string markDiff(const std::string& diff, bool added);

// --- questions and forms (questions.cpp)

// How one question's answer goes back to Codex.
struct codexField {
  std::string text;  // as shown, unique within the request
  std::string id;    // question id or property name; empty for an action
  std::string kind;  // "choice", "text", "action", "boolean", "multi", "number", "integer"
  std::map<std::string, json::Value> values;  // label -> the value sent
  bool noneOfTheAbove = false;
  bool hasOptions = false;
};

// The questions of one request.
struct codexQuestions {
  protocol::QuestionPrompt prompt;  // id left empty
  std::vector<codexField> fields;   // one per question, in order
  std::string tool;                 // "request_user_input" or "mcp: <server>"
  bool answerable = false;
};

// A question text not yet used in `seen` ("%s (%d)" from 2 on), recorded
// there; empty (and nothing recorded) when text and fallback are blank.
std::string uniqueText(const std::string& text, const std::string& fallback, std::set<std::string>& seen);
// The questions of a request; none when it is not a question.
std::optional<codexQuestions> codexQuestionsFor(const appserver::ServerRequest& r);
// The fields and questions of a form's schema; none when it is unusable.
std::optional<std::pair<std::vector<codexField>, std::vector<protocol::Question>>> formQuestions(
    const json::Value& schema, const std::string& header);
// The result Codex takes for the user's choices; errors are sentences.
base::Result<json::Value> codexQuestionResult(const std::vector<protocol::QuestionChoice>& choices,
                                              const appserver::ServerRequest& r, const codexQuestions& questions);

// --- answering approvals (answer.cpp)

// The result for a behaviour ("allow", "allow_session", "deny").
base::Result<json::Value> codexApprovalResult(const std::string& behavior, const appserver::ServerRequest& r);
// Whether a command approval takes a decision.
bool commandTakes(const appserver::ServerRequest& r, const std::string& decision);

// The changes of Codex's file-change items, the latest 200 by thread and
// item, so that an approval can show what will change.
class codexAsks {
 public:
  static constexpr std::size_t kKept = 200;
  void noteChanges(const std::string& thread_id, const std::string& item_id, const json::Value& changes);
  // The changes noted; null when the item is unknown.
  json::Value changesOf(const std::string& thread_id, const std::string& item_id);

 private:
  std::mutex mu;
  std::map<std::string, json::Value> changes;  // guarded by mu
  std::vector<std::string> order;              // guarded by mu, oldest first
};

// --- replies (replies.cpp, arrivals.cpp)

// How a reply reaches a Codex session: "turn" or "queue"; empty: none.
using codexReplyRoute = std::string;

// One reply in flight to a Codex session. Route: codexReplyRoute; State:
// "sending", "sent", "queued".
struct codexReply : bookedReply {
  std::string TurnID;
};
void to_json(json::Value& j, const codexReply& v);
void from_json(json::Reader& r, codexReply& v);
extern template struct replyBook<codexReply>;  // codexdriver/replies.cpp

// The book of replies to Codex sessions, saved whole to codex-replies.json
// after every change; and the statuses told to the apps lately.
struct codexReplyBook : replyBook<codexReply> {
  codexReplyBook() : replyBook("codex replies", ".codex-replies.json.*.tmp") {}
};

// The environment of a `codex queue` run: no zellij or Claude Code
// variables, and the Codex home once, at the end, when one is given.
std::vector<std::string> codexQueueEnv(const std::vector<std::string>& env, const std::string& codex_home);
// The last line of a text, trimmed.
std::string lastLine(const std::string& text);

}  // namespace pellora::daemon
