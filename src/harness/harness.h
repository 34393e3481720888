// The interfaces behind which each agent product (Claude Code, Codex,
// Antigravity) keeps what differs between them: Harness for a product's
// transcripts, processes, commands and past sessions, Driver for acting on
// one session, Launcher for starting sessions in a pane, SubagentWatch, and
// the optional one-slot capabilities a harness may also implement (ask with
// As<Capability>(harness)). Kind, StartScreen and PastSession are plain
// values, safe to share between threads. Implementations of Harness must
// tolerate concurrent calls; a Driver or a SubagentWatch says for itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "convo/entry.h"
#include "protocol/actions.h"
#include "protocol/permission.h"
#include "protocol/question.h"
#include "protocol/session.h"

namespace pellora::harness {

// The kinds in use.
inline constexpr std::string_view kClaude = "claude";
inline constexpr std::string_view kCodex = "codex";
inline constexpr std::string_view kAntigravity = "antigravity";

// Names an agent product, as stored in registry sessions and carried in hook
// requests and app messages. The empty kind counts as Claude Code.
class Kind {
 public:
  Kind() = default;
  Kind(const char* name) : name_(name) {}
  Kind(std::string_view name) : name_(name) {}
  Kind(std::string name) : name_(std::move(name)) {}

  const std::string& String() const { return name_; }
  bool empty() const { return name_.empty(); }

  // The product's display name: "Claude Code", "Codex", "Antigravity", or
  // any other kind capitalised.
  std::string Product() const;
  // The short name used in session names: "Claude", "Codex",
  // "Antigravity", or any other kind capitalised.
  std::string Spoken() const;

  friend bool operator==(const Kind&, const Kind&) = default;

 private:
  std::string name_;
};

// `s` trimmed of white space with its first code point in upper case; empty
// when nothing is left.
std::string capitalise(std::string_view s);

// The first non-blank line of `text`, trimmed; past 100 code points its
// first 99 and "…". What a subagent is doing is shown as such a line.
std::string FirstLine(std::string_view text);
// `text` with white-space runs made single spaces and trimmed; past 240
// code points its first 239, trailing space trimmed, and "…". Command and
// skill descriptions are shown as such a line.
std::string OneLineDescription(std::string_view text);

// The fields of a markdown file's front matter, from its lines
// [from, to) (those between the "---" lines): "key: value" lines, quotes
// around a value dropped, block markers ("|", ">-", ...) read as empty,
// indented lines appended to the current key with one space.
std::map<std::string, std::string> FrontmatterFields(const std::vector<std::string>& lines, std::size_t from,
                                                     std::size_t to);

// One row of a product's table of built-in slash commands.
struct BuiltinCommand {
  const char* name;
  const char* description;
  const char* hint;
  bool interactive = false;
  bool menu_only = false;  // interactive only without arguments
  bool panel = false;
};
// The row as listed: source "builtin", the description as it stands.
protocol::CommandInfo BuiltinCommandInfo(const BuiltinCommand& b);

// A screen an agent may show while it starts, before it takes its first
// message, and which needs keys to get past.
struct StartScreen {
  std::string Name;                // answered at most once per launch
  std::vector<std::string> Match;  // phrases that must all show
  std::vector<std::string> Keys;   // typed in order to answer it
  std::string Told;                // passed on to the user afterwards; empty for none

  // Whether every phrase of Match shows on `screen`, white space collapsed
  // on both sides (so a phrase broken across lines still counts); false
  // when Match is empty.
  bool Shows(std::string_view screen) const;
};

// An earlier session of a product, found on disk.
struct PastSession {
  std::string ID;
  std::string Path;  // its transcript
  base::Time Modified;
  std::string Title;
  std::string First;   // its first prompt
  std::string Branch;  // the git branch it worked on
  bool Automated = false;  // started by a program, not typed by the user
};

// The session a transcript was continued in, and when; an empty SessionID
// when it was not continued.
struct Continuation {
  std::string SessionID;
  base::Time At;
};

// Follows the subagents of one product's sessions. One watch is used by one
// task at a time.
class SubagentWatch {
 public:
  virtual ~SubagentWatch() = default;
  // The subagents running now in the session whose transcript is `parent_transcript`.
  virtual std::vector<protocol::Subagent> Running(const std::string& parent_transcript, base::Time now) = 0;
};

// One agent product. Kind is constant; the other slots read the file system
// and the process table afresh on each call.
class Harness {
 public:
  virtual ~Harness() = default;

  // The slash commands and skills a session offers working in `cwd` for
  // the user whose home is `home`; an empty string leaves out what depends
  // on it.
  virtual std::vector<protocol::CommandInfo> Commands(const std::string& home, const std::string& cwd) const = 0;
  virtual Continuation ContinuedInAt(const std::string& transcript) const = 0;
  // The working directory of the session writing `transcript`; empty when unknown.
  virtual std::string CwdFromTranscript(const std::string& transcript) const = 0;
  // Whether process `pid` is an agent of this product nested inside another
  // agent session.
  virtual bool InsideAnother(int pid) const = 0;
  // Whether process `pid` runs now and is an agent of this product.
  virtual bool IsProcess(int pid) const = 0;
  virtual harness::Kind Kind() const = 0;
  // A new, independent watch of this product's subagents.
  virtual std::unique_ptr<SubagentWatch> NewSubagentWatch() const = 0;
  // Whether `transcript` is a transcript of this product. The default
  // harness of a set is never asked.
  virtual bool OwnsTranscript(const std::string& transcript) const = 0;
  // The process ids of this product's agents running now.
  virtual std::vector<int> PIDs() const = 0;
  // The record of one transcript line, or nullopt when it holds nothing used.
  virtual std::optional<convo::Entry> Parse(std::string_view line) const = 0;
  // Earlier sessions for `project_dir` under `root`, most recent first, at most `limit`.
  virtual std::vector<PastSession> PastSessions(const std::string& root, const std::string& project_dir,
                                                int limit) const = 0;
  // The session id `transcript` belongs to; empty when it cannot tell.
  virtual std::string SessionIDFromTranscript(const std::string& transcript) const = 0;
};

// Whether a reply to a session is refused before any delivery, and why: a
// phrase that can follow "it was", such as "started without the channel flag".
struct Refusal {
  bool refuse = false;
  std::string reason;
};

// A step that runs after a slash command's status went to the app, in the
// same task, with a context that ends after 45 seconds.
using FollowUp = std::function<void(const base::Context& ctx)>;

struct SlashCommandResult {
  protocol::SlashCommandStatus status;
  FollowUp follow_up;  // empty for none
};

// Acts on the sessions of one product. Every failure comes back inside the
// status it returns (ok false, error). Thread-safe.
class Driver {
 public:
  virtual ~Driver() = default;

  virtual protocol::PermissionStatus AnswerPermission(const protocol::PermissionVerdict& verdict) = 0;
  virtual protocol::QuestionStatus AnswerQuestion(const protocol::QuestionAnswer& answer) = 0;
  // Hands a reply to the session. Success means accepted for delivery, not
  // read by the agent: callers then wait for it to show in the transcript.
  virtual base::Status DeliverReply(const std::string& session_id, const std::string& reply_id,
                                    const std::string& text, const std::vector<std::string>& image_paths) = 0;
  virtual protocol::InterruptStatus Interrupt(const std::string& session_id) = 0;
  // Told after the wait that follows a delivered reply whether the reply
  // showed up in the transcript (false: the wait ran out).
  virtual void NoteReplyOutcome(const std::string& session_id, bool arrived) = 0;
  virtual Refusal ReplyRefusal(const std::string& session_id) = 0;
  virtual SlashCommandResult RunSlashCommand(const base::Context& ctx, const protocol::SlashCommand& command) = 0;
  // What the user should do when a delivered reply never showed up.
  virtual std::string UnconfirmedHint() = 0;
};

// The optional interface of a harness that can start sessions in a pane.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // The command line that starts an interactive session when the settings name none.
  virtual std::vector<std::string> DefaultCommand() const = 0;
  // Empty when `command` can start a session; otherwise a phrase completing
  // "new session: the configured %s command %q %s".
  virtual std::string LaunchProblem(const std::vector<std::string>& command) const = 0;
  // Whether the agent is ready for its first message, from its pane's screen.
  virtual bool Ready(std::string_view screen) const = 0;
  virtual bool ReportsBeforePrompt() const = 0;
  // The screens the agent may show before it is ready.
  virtual std::vector<StartScreen> StartScreens() const = 0;
};

// Optional one-slot capabilities.

// A quick test before parsing: false means the line cannot hold a
// conversation record.
class LineFilter {
 public:
  virtual ~LineFilter() = default;
  virtual bool MaybeConversation(std::string_view line) const = 0;
};

// The harness logs through the function it is given from then on.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void SetLogf(base::LogFunc logf) = 0;
};

// A parser for one file, for products whose lines need state kept per file;
// it replaces Parse for that file.
class PathParser {
 public:
  virtual ~PathParser() = default;
  virtual convo::Parser ParserFor(const std::string& transcript) const = 0;
};

// When a subagent last wrote a record, when that can be told.
class SubagentConversation {
 public:
  virtual ~SubagentConversation() = default;
  virtual std::optional<base::Time> SubagentLastAt(const std::string& parent_transcript,
                                                   const std::string& subagent_id, base::Time since) const = 0;
};

// Whether a subagent that should have a transcript file of its own has none.
class SubagentTranscriptFiles {
 public:
  virtual ~SubagentTranscriptFiles() = default;
  virtual bool SubagentTranscriptMissing(const std::string& parent_transcript,
                                         const std::string& subagent_id) const = 0;
};

// The parent session of a subagent's transcript; nullopt when the file is
// not a subagent's.
class SubagentTranscripts {
 public:
  virtual ~SubagentTranscripts() = default;
  virtual std::optional<std::string> SubagentOf(const std::string& transcript) const = 0;
};

// The pattern, relative to a transcript root, under which the product's
// transcripts lie; empty means the default "*/*.jsonl". (C++ keeps a class's
// own name for its constructors, so the interface of the TranscriptGlob slot
// is named HasTranscriptGlob.)
class HasTranscriptGlob {
 public:
  virtual ~HasTranscriptGlob() = default;
  virtual std::string TranscriptGlob() const = 0;
};

// The capability `Capability` of `h`, or nullptr when it lacks it.
template <class Capability>
Capability* As(Harness& h) {
  return dynamic_cast<Capability*>(&h);
}
template <class Capability>
const Capability* As(const Harness& h) {
  return dynamic_cast<const Capability*>(&h);
}

}  // namespace pellora::harness
