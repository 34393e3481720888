/*
 * Turns one transcript line into a feed entry: the line is decoded from JSON, its index is
 * checked, a base entry with session, time and id is filled in, and the step's type picks the
 * function that completes it. Tool calls and results meet through index arithmetic, a call's id
 * being that of the step where its result is expected, and the optional conversation state decides
 * which of the two entries carries the result. The remaining functions strip agy's headers and
 * exit lines from result texts. Step types outside the known ones still give a visible notice and
 * are logged.
 */
#include "antigravity/steps.h"

#include <limits>

#include <re2/re2.h>

#include "antigravity/state.h"
#include "antigravity/subagents.h"
#include "antigravity/tools.h"
#include "antigravity/transcript.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "harness/oncelog.h"
#include "json/record.h"

namespace pellora::antigravity {

void from_json(json::Reader& r, toolCall& v) {
  r.Read("name", v.name);
  r.Read("args", v.args);
}

// Members that are absent keep the defaults of `step`, while one with the wrong JSON type fails
// the whole decode: a `step_index` written as "1" in quotes yields no step.
void from_json(json::Reader& r, step& v) {
  r.Read("step_index", v.step_index);
  r.Read("source", v.source);
  r.Read("type", v.type);
  r.Read("status", v.status);
  r.Read("created_at", v.created_at);
  r.Read("content", v.content);
  r.Read("error", v.error);
  r.Read("tool_calls", v.tool_calls);
  r.Read("input_tokens", v.input_tokens);
  r.Read("cache_read_tokens", v.cache_read_tokens);
  r.Read("output_tokens", v.output_tokens);
}

namespace {

constexpr std::string_view kSystemSDK = "SYSTEM_SDK";
// A line of exactly 160 bytes passes unchanged; a longer one is cut at 159 or a little before. The
// ellipsis takes three bytes in UTF-8, so a cut line can reach 162 bytes.
constexpr std::size_t kFirstLineLimit = 160;
constexpr std::size_t kFirstLineCut = 159;

// The caller gets a pattern that is not freed, which suits the process-long table in
// `agyPatterns`.
const re2::RE2* compile(std::string_view source) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  return new re2::RE2(re2::StringPiece(source.data(), source.size()), options);
}

// Held through a pointer that is not deleted, so the log still exists if a step is parsed while
// static objects are being destroyed at exit.
harness::OnceLog& stepLog() {
  static harness::OnceLog* const log = new harness::OnceLog;
  return *log;
}

bool failed(const step& s) { return s.status == "ERROR" || s.status == "INVALID"; }

convo::Entry notice(convo::Entry e, std::string kind, std::string text) {
  e.Type = "system";
  e.Subtype = "notice";
  e.Notice = std::move(kind);
  e.Texts = {std::move(text)};
  return e;
}

convo::Entry userResult(convo::Entry e, convo::ToolResult result) {
  e.Type = "user";
  e.Role = "user";
  e.ToolResults = {std::move(result)};
  return e;
}

// The base entry carries just session, time and id, so an activity record tells that something
// happened without showing text or results.
convo::Entry activity(convo::Entry e) {
  e.Type = "activity";
  return e;
}

convo::Entry response(convo::Entry e, const step& s, const std::string& conversation, convState* state) {
  e.Type = "assistant";
  e.Role = "assistant";
  if (std::string text = base::TrimSpace(s.content); !text.empty()) e.Texts = {std::move(text)};
  // Counts that sum to zero leave `Usage` unset instead of reporting an empty context. For 10
  // input, 5 cached and 0 output tokens the context is 15.
  if (const std::int64_t used = s.input_tokens + s.cache_read_tokens + s.output_tokens; used > 0) {
    e.Usage = convo::Usage{used, 0};
  }
  for (std::size_t j = 0; j < s.tool_calls.size(); ++j) {
    // Call `j` of a step is answered at the step's index plus `j` plus 1: the calls of step 7 get
    // the ids of steps 8 and 9. `result` builds the same id from its own index, and that is what
    // links the two.
    const std::int64_t at = s.step_index + static_cast<std::int64_t>(j) + 1;
    e.ToolUses.push_back(mapTool(stepUUID(conversation, at), s.tool_calls[j]));
    if (state) {
      // The call must be noted even when no result is waiting, because `pair` later shows a result
      // as an entry of its own if its call is known. A result read earlier is attached here.
      if (auto early = state->call(at)) e.ToolResults.push_back(std::move(*early));
    }
  }
  if (s.tool_calls.empty()) {
    e.Phase = "final_answer";
    e.EndsTurn = true;
    // `end` both records the answer, which `TurnEnded` depends on, and computes the length from
    // the entry's timestamp, so the timestamp has to be filled in before this point.
    if (state) e.TurnDuration = state->end(s.step_index, e.Timestamp);
  } else {
    e.Phase = "commentary";
  }
  return e;
}

convo::Entry result(convo::Entry e, const step& s, const std::string& conversation, convState* state) {
  // A successful creation message is not the call's result: the children are noted under this
  // index, and a child's later report takes that index's id. A failed step skips this branch and
  // goes on as an ordinary error result.
  if (std::vector<std::string> children = createdSubagents(s.content); !children.empty() && !failed(s)) {
    if (state) state->spawned(s.step_index, children);
    return activity(std::move(e));
  }
  convo::ToolResult r;
  r.ToolUseID = stepUUID(conversation, s.step_index);
  r.Content = resultText(s.content);
  if (failed(s)) {
    r.IsError = true;
    // The step's error text stands in when the content held nothing but headers or blanks, so a
    // failed call still says why.
    if (r.Content.empty()) r.Content = base::TrimSpace(s.error);
  }
  // The code is looked up in the raw content, while the output is cut from the text already freed
  // of headers. A non-zero code marks the result as an error even when the status does not.
  if (auto code = exitCode(s.content)) {
    if (*code != 0) r.IsError = true;
    r.Content = commandOutput(r.Content, *code);
  }
  // `pair` has to see the result before it is moved into the entry. When it returns false the
  // result was kept for its call or dropped as a repeat, and the entry becomes plain activity.
  if (state && state->pair(s.step_index, r)) return userResult(std::move(e), std::move(r));
  return activity(std::move(e));
}

convo::Entry systemMessage(convo::Entry e, const step& s, const std::string& conversation, convState* state) {
  // The report check runs first, so a child's message becomes the result of the call that spawned
  // it and is not treated as a background notice or as activity.
  if (auto report = subagentReport(conversation, s, state)) return userResult(std::move(e), std::move(*report));
  auto text = backgroundFinished(s.content);
  if (!text || s.source == kSystemSDK) return activity(std::move(e));
  return notice(std::move(e), "background", std::move(*text));
}

std::string errorText(const step& s) {
  std::string text = base::TrimSpace(s.content);
  // The 6 is the length of "Error:". "Error: disk full" becomes "disk full", and a bare "Error:"
  // leaves nothing, so the step's `error` member is tried next and then a fixed sentence.
  if (base::HasPrefix(text, "Error:")) text = base::TrimSpace(std::string_view(text).substr(6));
  if (text.empty()) text = base::TrimSpace(s.error);
  if (text.empty()) text = "Antigravity reported an error.";
  return text;
}

}  // namespace

// The initializers follow the member order of `patterns`. The members share one type, so swapping
// two would still compile and match the wrong texts.
const patterns& agyPatterns() {
  static const patterns* const compiled = new patterns{
      *compile(R"((?m)^The command exited with code (-?\d+)\.)"),
      *compile(R"(^(Created At|Completed At): )"),
      *compile(R"re((?s)content=Task id "[^"]*" finished with result:\s*(.*?)\s*(?:</SYSTEM_MESSAGE>|$))re"),
      *compile(R"((?s)\[Message\] timestamp=\S* sender=(\S+) priority=\S* content=(.*?)\s*(?:</SYSTEM_MESSAGE>\s*)?$)"),
      *compile(R"re("conversationId":\s*"([0-9a-fA-F-]{36})")re"),
      *compile(R"(background task with task id: (\S+))"),
      *compile(R"re(Task id "([^"]+)" finished)re"),
  };
  return *compiled;
}

std::optional<step> decodeStep(std::string_view line) {
  auto decoded = json::Decode<step>(line);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::optional<convo::Entry> parseStep(std::string_view line, const std::string& conversation, convState* state) {
  if (line.empty()) return std::nullopt;
  auto decoded = decodeStep(line);
  if (!decoded || decoded->type.empty()) return std::nullopt;
  const step& s = *decoded;
  // Indexes count from zero, and each tool call takes the index after the
  // step's: a step before the first, or so late that its calls would pass
  // the largest index, is no step agy wrote.
  if (s.step_index < 0 ||
      s.step_index > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(s.tool_calls.size())) {
    return std::nullopt;
  }

  convo::Entry e;
  e.SessionID = conversation;
  // A time that does not parse leaves the timestamp at zero and the step is still read; a bad date
  // costs the time, not the entry.
  if (auto t = base::ParseRFC3339(s.created_at)) e.Timestamp = *t;
  e.UUID = stepUUID(conversation, s.step_index);

  if (s.type == "USER_INPUT") {
    std::string text = UserRequest(s.content);
    // A prompt without text returns before the state is told, so it neither opens a turn nor
    // counts as the last prompt.
    if (text.empty()) return std::nullopt;
    if (state) state->prompt(s.step_index, e.Timestamp);
    e.Type = "user";
    e.Role = "user";
    e.Texts = {std::move(text)};
    return e;
  }
  if (s.type == "PLANNER_RESPONSE") return response(std::move(e), s, conversation, state);
  if (s.type == "GENERIC") return result(std::move(e), s, conversation, state);
  if (s.type == "SYSTEM_MESSAGE") return systemMessage(std::move(e), s, conversation, state);
  if (s.type == "CHECKPOINT") {
    return notice(std::move(e), "compaction", "Antigravity summarized the earlier conversation to make room.");
  }
  if (s.type == "ERROR_MESSAGE") return notice(std::move(e), "error", errorText(s));
  logUnknown(s.type);
  return notice(std::move(e), "unknown:" + s.type,
                "Antigravity recorded something Pellora does not read yet (" + s.type + ").");
}

std::string stepUUID(std::string_view conversation, std::int64_t index) {
  if (conversation.empty()) return "step-" + std::to_string(index);
  return std::string(conversation) + ":" + std::to_string(index);
}

std::string firstLine(std::string_view text) {
  for (const std::string& line : base::Split(text, "\n")) {
    std::string trimmed = base::TrimSpace(line);
    if (trimmed.empty()) continue;
    if (trimmed.size() > kFirstLineLimit) return base::CutBytes(trimmed, kFirstLineCut) + "…";
    return trimmed;
  }
  return "";
}

void SetLogf(base::LogFunc logf) { stepLog().Set(std::move(logf)); }

void unsetLogf() { stepLog().Unset(); }

void logUnknown(const std::string& type) {
  stepLog().Once(type,
                 "antigravity: a transcript step of type %s is not one Pellora reads (checked against agy %s); it is "
                 "shown in the feed as a placeholder",
                 type, kAgyVersion);
}

std::string resultText(std::string_view content) {
  std::vector<std::string> lines = base::Split(content, "\n");
  const re2::RE2& header = agyPatterns().resultHeader;
  std::size_t drop = 0;
  // Drops leading header lines, plus a blank line at position 1 or 2, directly after the headers.
  // For "Created At: 1", "Completed At: 2", a blank and "first", three lines go. A blank at
  // position 0 stops the loop at once, so a header further down stays in the text.
  while (drop < lines.size()) {
    const std::string& line = lines[drop];
    const bool isHeader = re2::RE2::PartialMatch(line, header);
    const bool blankAfterFirst = (drop == 1 || drop == 2) && base::TrimSpace(line).empty();
    if (!isHeader && !blankAfterFirst) break;
    ++drop;
  }
  std::string joined;
  for (std::size_t i = drop; i < lines.size(); ++i) {
    if (i > drop) joined += '\n';
    joined += lines[i];
  }
  return base::TrimSpace(base::ReplaceAll(joined, "\r\n", "\n"));
}

std::optional<std::int64_t> exitCode(std::string_view content) {
  // A plain search spares the pattern match for the results that mention no exit code.
  if (content.find("The command exited with code") == std::string_view::npos) return std::nullopt;
  std::string digits;
  if (!re2::RE2::PartialMatch(re2::StringPiece(content.data(), content.size()), agyPatterns().exitLine, &digits)) {
    return std::nullopt;
  }
  // `stoll` throws when the digits exceed 64 bits; such a code is treated as absent, so the text
  // stays uncut.
  try {
    std::size_t used = 0;
    const long long code = std::stoll(digits, &used);
    if (used != digits.size()) return std::nullopt;
    return code;
  } catch (...) {
    return std::nullopt;
  }
}

std::string commandOutput(std::string_view text, std::int64_t code) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  // `Match` is used because the position of the exit line is needed: `match` points into `text`,
  // and the pointer difference below gives its offset.
  if (!agyPatterns().exitLine.Match(input, 0, input.size(), re2::RE2::UNANCHORED, &match, 1)) {
    return std::string(text);
  }
  const std::string_view exitLine(match.data(), match.size());
  // The rest starts at the newline that ends the exit line, which lets the markers below,
  // themselves starting with a newline, match right away. Each marker is 9 bytes long, hence the
  // `+ 9`.
  const std::string_view after = text.substr(static_cast<std::size_t>(match.data() - text.data()) + match.size());
  std::string output;
  if (const std::size_t at = after.find("\nOutput:\n"); at != std::string_view::npos) {
    output = after.substr(at + 9);
  } else if (const std::size_t so = after.find("\nStdout:\n"); so != std::string_view::npos) {
    std::string_view rest = after.substr(so + 9);
    std::string_view err;
    if (const std::size_t se = rest.find("\nStderr:\n"); se != std::string_view::npos) {
      // The error part must be taken before `rest` is shortened, since it lies behind the cut.
      // With an empty stdout and "boom" on stderr, `out` is empty and the output is "boom" with no
      // newline before it.
      err = rest.substr(se + 9);
      rest = rest.substr(0, se);
    }
    const std::string out = base::TrimSpace(rest);
    const std::string errText = base::TrimSpace(err);
    output = out;
    if (!errText.empty()) output += (output.empty() ? "" : "\n") + errText;
  }
  output = base::TrimSpace(output);
  // With no marker, or nothing after it, the whole text is returned, so the exit line and any
  // remark beside it remain visible.
  if (output.empty()) return base::TrimSpace(text);
  // Success needs no exit line, so it is left out; for other codes it stays as the first line
  // above the output.
  if (code == 0) return output;
  return base::TrimSpace(exitLine) + "\n" + output;
}

std::optional<std::string> backgroundFinished(std::string_view content) {
  if (content.find("finished with result:") == std::string_view::npos) return std::nullopt;
  std::string found;
  if (!re2::RE2::PartialMatch(re2::StringPiece(content.data(), content.size()), agyPatterns().background, &found)) {
    return std::nullopt;
  }
  const std::string line = firstLine(found);
  // A task may finish with a blank result, which still deserves a notice, only without the colon
  // and the text.
  if (line.empty()) return "A background task finished.";
  return "A background task finished: " + line;
}

}  // namespace pellora::antigravity
