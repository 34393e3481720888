// The evidence builder of briefing scenes: one briefing waiting in the
// backlog becomes at most one phone scene and a set of answer buttons. It
// reads the agent's turn back from the session's transcript, gathers the
// pieces of evidence the turn and the briefing's text offer, has a model (or,
// failing that, a fixed rule) choose at most two of them and write the
// buttons of an open question, composes the chosen pieces and the question
// into one scene and validates it.
//
// The builder keeps no state between calls and changes none of its fields:
// one Builder may serve several builds at once. The gatherers and the piece
// makers never fail and never log; Build never fails either, and its caller
// logs one line per build.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catchup/runner.h"
#include "convo/entry.h"
#include "json/fwd.h"
#include "protocol/backlog.h"
#include "protocol/feed.h"

namespace pellora::evidence {

// The briefing a scene is built for.
struct Briefing {
  std::string ID;          // the backlog item's id
  std::string SessionID;
  std::string TurnID;
  std::string Name;        // the session's display name
  std::string Project;
  std::string Cwd;         // the session's working directory
  std::string Transcript;  // the session's transcript file
  std::string Text;        // the briefing as spoken
  bool NeedsInput = false;
  base::Time TS;           // when the briefing was made
};

// What one build gives.
struct Result {
  json::Value Scene;  // the validated scene document; null when none was made
  std::vector<protocol::BriefingOption> Options;  // only together with a scene
  std::vector<std::string> Found;  // "<id> <kind>: <line>" per gathered piece
  std::vector<std::string> Shown;  // ids of the pieces on the scene, at most two
  std::string How;                 // how the choice was made
  // Whole milliseconds per stage: "transcript", "github", "choose" (only
  // when the model was asked) and "total".
  std::map<std::string, std::int64_t> Timings;
};

// One piece of evidence, as a piece maker fills it in.
struct piece {
  std::string id;    // "e1", "e2", ...: set by Build when appended
  std::string kind;  // "file", "tests", "tasks", "agents", "command", "code", "diff", "edits", "pr", "issue"
  std::string line;  // one line describing it to the model and in Found
  std::string hint;  // more words for the model; empty or opening with its own separator
  bool named = false;    // the briefing's text names it
  bool failure = false;  // it shows a failure
  std::int64_t weight = 0;  // within its rule rank; higher first
  std::function<json::Value(const std::string& nodeID)> block;  // the piece as one scene node
};

// The question a briefing puts to the user.
struct question {
  std::string Text;
  std::vector<protocol::BriefingOption> Options;
  // Asked through the agent's own question tool, still open when the turn
  // ended; clear for a question found in the briefing's text.
  bool Asked = false;
};

// The agent's turn as read back from its transcript.
struct turn {
  std::vector<convo::Entry> entries;  // from the opening prompt to the turn's last record
  std::vector<convo::Entry> before;   // the read window's records ahead of the turn
  // Every tool result from the window's first record to the turn's last,
  // by the id of its call; a later result wins.
  std::map<std::string, convo::ToolResult> results;
  // The ids of the turn's tool calls with no result by its end.
  std::set<std::string> pending;
};

// The gatherers' records.
struct task {
  std::string Text;
  std::string Status;  // "pending", "in_progress", "completed", ...
};
struct agent {
  std::string Description;
  bool Running = false;  // no result yet, or launched into the background
  bool Failed = false;   // its result is an error
};
struct edit {
  std::string Path;  // relative to the working directory when inside it, else as given
  std::string Abs;   // the path to read: absolute, or "" for a relative one without a folder
  bool Created = false;
  std::int64_t Add = 0;
  std::int64_t Del = 0;
  std::string OldText;  // the largest replaced passage and its replacement;
  std::string NewText;  // both empty for a file only written whole
};
struct snippet {
  std::string Lang;  // lower case; "shell" for a command; may be empty
  std::string Source;
  bool Shell = false;  // a command for the user to run
};

// One row of a test run: a Go package, or a failing test.
struct testLine {
  std::string Name;
  bool Passed = false;
  std::string Detail;  // a Go package's time; where a failing test lives
  friend bool operator==(const testLine&, const testLine&) = default;
};

// The turn's latest understood test run.
struct testRun {
  std::string Command;  // the whole shell command
  std::string Runner;   // the test command recognised in it, e.g. "go test"
  bool Failed = false;
  std::string Summary;  // one line, never empty
  std::vector<testLine> Rows;
};

// A pull request or issue the briefing or its turn refers to.
struct ghRef {
  std::string Repo;  // "owner/name"
  std::int64_t Number = 0;
  std::string Kind;  // "pr", "issue" or "" when not known
  bool Named = false;    // the briefing's own text names it
  bool Guessed = false;  // its repository was guessed from the folder or the turn
  friend bool operator==(const ghRef&, const ghRef&) = default;
};

struct check {
  std::string Name;
  std::string Conclusion;  // "success", "skipped", "failure" or "pending"
};

struct pullRequest {
  std::string Repo;
  std::int64_t Number = 0;
  std::string Title;
  std::string State;  // lower case: "open", "closed", "merged"
  bool Draft = false;
  std::int64_t Additions = 0;
  std::int64_t Deletions = 0;
  std::int64_t ChangedFiles = 0;
  std::string URL;
  std::optional<base::Time> MergedAt;  // in the zone gh reported it in
  std::vector<check> Checks;
  bool Named = false;
  bool Guessed = false;
};

// One task-list check box of an issue's body.
struct box {
  std::string Text;
  bool Checked = false;
  friend bool operator==(const box&, const box&) = default;
};

struct issue {
  std::string Repo;
  std::int64_t Number = 0;
  std::string Title;
  std::string State;  // lower case: "open", "closed"
  std::string URL;
  std::vector<box> Boxes;
  bool Named = false;
  bool Guessed = false;
};

// The builder: every outside effect goes through a field its owner sets.
struct Builder {
  // Runs outside programs (gh, git); catchup::ExecRunner when empty.
  catchup::Runner Run;
  // Where the files the agent sent are stored; empty when there is none.
  std::string Uploads;
  // The name of a still picture of a sent video, or ""; may be empty.
  std::function<std::string(const std::string& upload)> Poster;
  // One model call; no model when empty.
  std::function<base::Result<std::string>(const base::Context& ctx, const std::string& prompt)> Ask;
  std::optional<base::LogFunc> Logf;
  // The transcript parser of a path; the standard harness set's when empty.
  std::function<convo::Parser(const std::string& transcript)> ParserFor;

  // One build; never fails: a failure ends in a result without a scene.
  Result Build(const base::Context& ctx, const Briefing& b) const;

  // The steps of Build after the gathering: the question, the choice, the
  // buttons, the composition and its validation. `timings` holds what was
  // measured so far; `began` is when the build started.
  Result finish(const base::Context& ctx, const Briefing& b, std::vector<piece> pieces, const turn* t,
                std::map<std::string, std::int64_t> timings, base::SteadyTime began) const;

  // The model's choice of pieces and its buttons; fails with "no model",
  // the model's error or "not JSON: ...".
  struct choice {
    std::vector<piece> chosen;
    std::vector<protocol::BriefingOption> options;
  };
  base::Result<choice> choose(const base::Context& ctx, const Briefing& b, const std::vector<piece>& pieces,
                              const question* q) const;
  // The prompt choose asks with.
  static std::string choosePrompt(const Briefing& b, const std::vector<piece>& pieces, const question* q);

  // Runs a program with 10 s of its own, through Run or ExecRunner.
  catchup::Output run(const base::Context& ctx, const std::string& dir, const std::string& program,
                      const std::vector<std::string>& args) const;
  convo::Parser parserFor(const std::string& transcript) const;

  // Gatherers over a turn.
  std::vector<protocol::SentFileNote> sentFiles(const turn& t) const;
  std::vector<task> tasks(const turn& t) const;
  std::vector<agent> agents(const turn& t) const;
  std::vector<edit> edits(const turn& t, const std::string& cwd) const;
  std::optional<testRun> tests(const turn& t) const;
  std::vector<ghRef> refs(const base::Context& ctx, const std::string& text, const turn* t,
                          const std::string& cwd) const;
  std::pair<std::optional<pullRequest>, std::optional<issue>> lookup(const base::Context& ctx,
                                                                     const ghRef& ref) const;

  // The owner and name of the folder's GitHub origin remote, or "".
  std::string originRepo(const base::Context& ctx, const std::string& folder) const;

  // Piece makers that need the builder's settings.
  std::optional<piece> filePiece(const turn& t) const;
  // Height over width of the picture `name` in Uploads, read from its
  // header; 0 when it cannot be measured or is beyond 1:10 either way.
  double aspect(const std::string& name) const;
};

// Piece makers.
std::optional<piece> testsPiece(const testRun& run);
std::optional<piece> tasksPiece(const std::vector<task>& tasks);
std::optional<piece> agentsPiece(const std::vector<agent>& agents);
std::optional<piece> snippetPiece(const snippet& s);
std::optional<piece> diffPiece(const std::vector<edit>& edits);
std::optional<piece> editsPiece(const std::vector<edit>& edits, const std::string& project);
std::optional<piece> prPiece(const pullRequest& pr);
std::optional<piece> issuePiece(const issue& is);

// The shared checklist node: at most 8 rows made by `row` (each given the
// id "<id>-<n>"), then "and %d more" when `count` is above 8.
json::Value checklist(const std::string& id, const std::string& eyebrow, std::size_t count,
                      const std::function<json::Value(std::size_t)>& row);

// The hunk of a changed passage: context, removed and added lines, each a
// one-character prefix and the line; `first` is the index of the first
// shown line among the new passage's lines.
struct hunkLines {
  std::vector<std::string> lines;
  std::size_t first = 0;
};
hunkLines hunk(std::string_view oldText, std::string_view newText);

// --- test runs

// The run a test command's output tells of; none when its format is not
// known. `runner` is the recognised command, `isError` the result's flag.
std::optional<testRun> parseTests(std::string_view runner, std::string_view output, bool isError);

// The failing tests named in one output, at most 12, without repeats.
class failures {
 public:
  void add(std::string_view name, std::string_view detail);
  std::vector<testLine> rows;

 private:
  std::set<std::string, std::less<>> names_;
};
std::vector<testLine> pytestFailures(std::string_view out);
std::vector<testLine> jestFailures(std::string_view out);
std::vector<testLine> vitestFailures(std::string_view out);
std::vector<testLine> cargoFailures(std::string_view out);
std::vector<testLine> xcodeFailures(std::string_view out);
std::vector<testLine> playwrightFailures(std::string_view out);

// --- GitHub

// The owner and name the turn mentions most (one named like the folder
// wins); "" without a turn or mentions.
std::string likelyRepo(const turn* t, const std::string& folder);
// The task-list boxes of an issue body, their texts without markdown.
std::vector<box> checkboxes(std::string_view body);
// `text` without emphasis, code marks and link targets, trimmed.
std::string cleanMarkdown(std::string_view text);

// The pieces in rule order (a new list): named first, then files, then
// failures, then the rest; by weight, higher first, within a rank; equal
// ones keep their order.
std::vector<piece> byRule(const std::vector<piece>& pieces);

// `text` with every run of white space made one blank and its ends
// trimmed, cut to at most `n` characters (n − 1 and "…" when longer).
std::string clip(std::string_view text, std::size_t n);

// `v` written as JSON and read back as a scene document (numbers kept as
// their text); `v` itself when either step fails.
json::Value roundTrip(const json::Value& v);

// The decision block of a question, and the scene document of the chosen
// pieces (at most two) with the question.
json::Value decision(const question& q);
json::Value compose(const std::vector<piece>& shown, const question* q, const Briefing& b);

// --- turn reading

// The kept records (user and assistant, not of a side chain) of the last
// `max` bytes of a transcript, in file order.
struct tail {
  std::vector<convo::Entry> entries;
  bool whole = false;  // the window began at the file's first byte
  bool ok = false;     // the file was read
};
tail tailEntries(const convo::Parser& parse, const std::string& path, std::size_t max);

// The turn that ends with the record `turnID` (or, without one, the last
// record stamped no later than `ts` plus 2 s), from the user's prompt that
// opened it; none when it cannot be placed in the last 32 MiB.
std::optional<turn> readTurn(const convo::Parser& parse, const std::string& path, const std::string& turnID,
                             base::Time ts);

// The texts of the assistant records, each followed by a line feed.
std::string texts(const std::vector<convo::Entry>& entries);

// --- small gatherers and helpers

std::optional<snippet> snippetIn(const turn& t);
std::optional<question> askedIn(const std::string& text, const turn* t);
bool looksLikeCommand(std::string_view source);
bool yesNo(std::string_view q);
std::string plural(std::int64_t n, std::string_view word);
std::int64_t lineCount(std::string_view text);

}  // namespace pellora::evidence
