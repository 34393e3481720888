// The daemon's Antigravity side: the turn bookkeeping of agy conversations
// (agyTurns), the records read off agy's screen, and the area's helpers.
// Included only by the files of antigravitydriver/ and their tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "daemon/replies/book.h"
#include "json/fwd.h"
#include "protocol/actions.h"
#include "protocol/feed.h"
#include "protocol/permission.h"
#include "protocol/question.h"
#include "protocol/session.h"
#include "registry/registry.h"

namespace pellora::lsapi {
struct Step;
struct Interaction;
struct InteractionAnswer;
struct WaitingStep;
struct PermissionSpec;
struct TrajectorySummary;
struct Client;
}  // namespace pellora::lsapi
namespace pellora::base {
class Context;
}
namespace pellora::mux {
class Typist;
}

namespace pellora::daemon {

struct codexQuestions;  // codexdriver/codex.h

// The turn bookkeeping of Antigravity conversations. `mu` guards the five
// tables and is never held while calling out; the tables are made together
// by the first operation that needs them.
struct agyTurns {
  std::mutex mu;
  std::optional<std::map<std::string, base::Time>> running;  // conversation -> start of the live RUNNING (zero: a replay)
  std::map<std::string, bool> canceling;                     // a CANCELING came since the last RUNNING
  std::map<std::string, bool> settled;                       // turn key ":" status word
  std::map<std::string, std::vector<protocol::FeedEntry>> marks;  // session -> its last 50 marks, oldest first
  std::map<std::string, bool> syncing;                             // transcript -> a second read is pending

  void make() {  // under mu
    if (!running) running.emplace();
  }
};

inline constexpr std::size_t kAgyMarksKept = 50;
inline constexpr std::size_t kAgySettledKept = 4096;

// The record of a prompt read off an agy pane.
struct agyScreenPrompt {
  std::string Kind;  // "command", "mcp", "file", "question" or "other"
  std::string Title;
  std::string Ask;                   // the sentence above the options; a subagent's approval hint
  std::vector<std::string> Details;  // what the prompt is about
  std::vector<std::string> Options;
  bool Multi = false;
  std::string Question;
};

// A tool call of a transcript, as the prompt descriptions name it.
struct agyToolCall {
  std::string name;
  std::string args;  // the JSON text of its argument object; empty when it has none
};

// The turn key of a transcript: its conversation id, ":" and the step of
// its last user prompt ("-" when none is known).
std::string agyTurnKey(const std::string& transcript);
// "ABC_DEF" -> "abc def".
std::string reasonWords(std::string_view reason);
// What a waiting step waits for, in words, for the log.
std::string waitingOn(const lsapi::Step* step);
// A subagent's approval request off agy's screen.
std::optional<agyScreenPrompt> parseAgySubagentPrompt(std::string_view screen);
// The tool calls of a transcript's last line when that is a model
// response; cached by path, size and modification time (256 paths).
std::vector<agyToolCall> agyLastToolCalls(const std::string& transcript);
std::vector<agyToolCall> readAgyLastToolCalls(const std::string& transcript);
// The last line of a file, without its trailing line breaks, read from its
// last 256 KiB; empty when it cannot be read or is longer than that.
std::string agyTranscriptTail(const std::string& path);
// The step index of the last user-input step of a transcript, read from the
// end of the file.
std::optional<std::int64_t> lastAgyUserStep(const std::string& path);

// Whether a user entry of the transcript, written at `from` or later (or
// without a time), holds the text, white space aside; read line by line.
bool agyTranscriptShows(const std::string& path, std::string_view text, base::Time from);

// ---- prompt descriptions (prompts.cpp)

// One ask_question entry as shown: its label and agy's option ids by text.
struct agyField {
  std::string text;
  std::map<std::string, std::string> ids;
};

// The questions of a waiting step, with what turns the answers back.
struct agyQuestions {
  protocol::QuestionPrompt prompt;  // id left empty
  std::vector<agyField> fields;     // ask_question only, one per question shown
  std::shared_ptr<const codexQuestions> codex;  // elicitations only
  std::string mode;                             // the elicitation's mode
  bool answerable = false;
};

// The permission prompt of a step, and whether the app may answer it.
std::pair<protocol::PermissionPrompt, bool> agyPrompt(const lsapi::Step& step);
// What an always-allow rule of a command permission covers beyond the command.
std::string agyRuleCovers(const lsapi::PermissionSpec& spec);
// The arguments of the step's tool call as a JSON object (empty without).
json::Value agyStepArgs(const lsapi::Step* step);
// A JSON value (or a string holding JSON) indented by two blanks.
std::string prettyArgs(const json::Value& value);
std::optional<agyQuestions> agyQuestionsFor(const lsapi::Interaction& interaction);

// ---- waits and answers (waiting.cpp, answer.cpp)

// Whether the wait is one the Antigravity driver sets and clears.
bool agyWaitOwned(const protocol::Waiting& w);
// "ag:<trajectory>:<step>"
std::string agyPromptID(const lsapi::WaitingStep& step);
base::Result<lsapi::InteractionAnswer> agyPermissionAnswer(const lsapi::WaitingStep& step, const std::string& behavior);
base::Result<lsapi::InteractionAnswer> agyQuestionAnswer(const lsapi::WaitingStep& step, const agyQuestions& questions,
                                                         const std::vector<protocol::QuestionChoice>& choices);
std::size_t agyEntryIndex(const lsapi::WaitingStep& step, std::size_t n, const std::string& label);

// ---- interrupts and the API (interrupt.cpp)

// The summary agy lists for the conversation; none when it is not listed.
base::Result<std::optional<lsapi::TrajectorySummary>> agyConversation(const base::Context& ctx,
                                                                      const lsapi::Client& client,
                                                                      const std::string& conversation);

// ---- the reply screen (replyscreen.cpp)

// A parsed agy screen read for replies: the rows as parseClaudeScreen gives
// them, `lines` with every character and `solid` without the dim ones.
struct agyReplyScreen {
  std::vector<std::string> lines;
  std::vector<std::string> solid;

  static agyReplyScreen parse(std::string_view styled);
  // The prompt row and the rule that closes the box; -1, -1 without one.
  std::pair<int, int> box() const;
  std::pair<std::string, bool> promptInput() const;
  std::string footer() const;
  bool working() const;
  bool turnRunning() const;
  bool queuedShown() const;
};
bool agyReplyPromptStart(std::string_view row);
// LF and TAB as one blank, other control characters dropped.
std::string agyStripControls(std::string_view text);

// ---- slash commands typed into the pane (typing.cpp, readback.cpp, compaction.cpp)

// A command typed and entered into an agy pane, as its follow-up reads
// what it did.
struct agyTyped {
  const mux::Typist* typist = nullptr;
  registry::Session session;
  std::string requestedID;  // the session id the app asked for
  std::string muxSession;
  std::string pane;
  std::string text;  // the command text, trimmed
  std::string name;  // the command name as typed, with its "/"
  protocol::CommandInfo info;
  base::Time enteredAt;
  base::SteadyTime enteredSteady;
  std::vector<std::string> historyBefore;
  bool busy = false;  // agy was running a turn when it was typed
};

// The rows without blank rows and key-hint rows at their end.
std::vector<std::string> withoutAgyHint(const std::vector<std::string>& rows);

// ---- replies (replies.cpp, arrivals.cpp)

// How a reply reaches an Antigravity session: "api" or "pane"; empty: none.
using agyReplyRoute = std::string;

// One reply booked for an Antigravity session. Route: agyReplyRoute; State:
// "sending", "sent", "typed", "queued", "held".
struct agyReply : bookedReply {
  bool Held = false;
};
void to_json(json::Value& j, const agyReply& v);
void from_json(json::Reader& r, agyReply& v);
extern template struct replyBook<agyReply>;  // antigravitydriver/replies.cpp

// The book of replies to Antigravity sessions, saved whole to
// antigravity-replies.json after every change, and the statuses told late.
// Its lock is taken inside slashMu, never around it.
struct agyReplyBook : replyBook<agyReply> {
  agyReplyBook() : replyBook("antigravity replies", ".antigravity-replies.json.*.tmp") {}
};

// Typing found agy at work: "the session is working".
base::Error errAgyWorking();
bool isAgyWorking(const base::Error& err);
// The refusal for a text that cannot be typed at agy's prompt, or empty.
std::string agyTypeable(std::string_view text);
// The bytes typed for a reply: one bracketed paste.
std::string agyPasteText(std::string_view text);
bool agyShowsTyped(std::string_view prompt, std::string_view reply);

// The timings of the reply road; variables so that tests can shorten them.
struct agyReplyTimings {
  base::Duration sendWindow = std::chrono::seconds(30);
  base::Duration review = std::chrono::seconds(3);
  base::Duration typedGiveUp = std::chrono::seconds(120);
  base::Duration steeredGiveUp = std::chrono::hours(1);
  base::Duration heldGiveUp = std::chrono::hours(6);
  base::Duration kept = std::chrono::seconds(600);
  base::Duration beforeEnter = std::chrono::milliseconds(250);
};
extern agyReplyTimings agyTimings;

}  // namespace pellora::daemon
