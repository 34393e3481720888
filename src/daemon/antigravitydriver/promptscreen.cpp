/*
 * Reads a prompt off a pane's text and turns it into the wait that the app is shown. The parser
 * works from the bottom up: it finds the navigation hint, then the nearest rule above it, and
 * takes the title, the question or request and the options from their places around these. The
 * resulting Kind picks the branch that builds the wait, where screen text comes first and the
 * arguments of a single matching transcript call then replace or complete it. A separate
 * comparison tells whether two such waits show the same prompt. Nothing is kept between calls; the
 * row patterns come from tables().
 */
#include "daemon/antigravitydriver/promptscreen.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/strings.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/core/tables.h"

namespace pellora::daemon {

namespace {

// One option row: its number and its text.
bool agyOptionRow(std::string_view row, std::string* number, std::string* text) {
  return RE2::FullMatch(re2::StringPiece(row.data(), row.size()), *tables().agyOptionRe, number, text);
}

// The kind of a permission prompt, from the sentence over its options.
std::string agyPermissionKind(std::string_view ask) {
  // The match is exact, so the caller trims the sentence first. Other wording gives "other", which
  // is still shown, under the prompt's own title.
  if (ask == "Run this command?") return "command";
  if (ask == "Allow calling this tool?") return "mcp";
  if (ask == "Allow access to this file?") return "file";
  return "other";
}

// The arguments of the one pending call of `tool`; none when no call or
// several are pending, or its arguments are not an object.
std::optional<json::Value> agyOnlyCall(const std::vector<agyToolCall>& calls, std::string_view tool) {
  const agyToolCall* only = nullptr;
  for (const agyToolCall& call : calls) {
    if (call.name != tool) continue;
    // With two calls of the same tool nothing tells which one is on the screen, so neither is
    // used.
    if (only != nullptr) return std::nullopt;
    only = &call;
  }
  if (only == nullptr) return std::nullopt;
  if (only->args.empty()) return json::Value::object();
  // Parsing is told not to throw. Broken JSON gives a discarded value, which is no object, so it
  // ends as an empty object like missing arguments do. The call still counts as found, and string
  // lookups in it give "".
  json::Value args = json::Value::parse(only->args, nullptr, false);
  if (!args.is_object()) return json::Value::object();
  return args;
}

// A string argument, "" when it is missing or not a string.
std::string agyStringArg(const json::Value& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::optional<agyScreenPrompt> parseAgyPromptScreen(std::string_view screen) {
  std::string text(screen);
  std::erase(text, '\r');
  std::vector<std::string> rows;
  // Just the right side is trimmed; the indentation stays for the row patterns to see.
  for (const std::string& row : base::Split(text, "\n")) rows.push_back(base::TrimRight(row, " \t"));

  int hint = -1;
  // Searching upwards finds the lowest hint, so a prompt further up in the pane does not win over
  // the one below it.
  for (int i = static_cast<int>(rows.size()) - 1; i >= 0; --i) {
    if (RE2::PartialMatch(rows[i], *tables().agyNavigateHintRe)) {
      hint = i;
      break;
    }
  }
  if (hint < 0) return parseAgySubagentPrompt(screen);

  int rule = -1;
  // The loop stops at row 1 because the title is read from the row above the rule.
  for (int i = hint - 1; i >= 1; --i) {
    if (RE2::FullMatch(base::TrimSpace(rows[i]), *tables().agyRuleRe)) {
      rule = i;
      break;
    }
  }
  if (rule < 0) return std::nullopt;

  agyScreenPrompt p;
  p.Title = base::TrimSpace(rows[rule - 1]);
  const std::vector<std::string> body(rows.begin() + rule + 1, rows.begin() + hint);
  std::size_t first = body.size();
  for (std::size_t i = 0; i < body.size(); ++i) {
    std::string number;
    std::string option;
    // The list starts at number 1, so a row with another number in the text above is not taken for
    // its start.
    if (agyOptionRow(body[i], &number, &option) && number == "1") {
      first = i;
      break;
    }
  }
  // Also covers an empty body. An option on the very first row leaves no place for the question,
  // and body[first - 1] below would be out of range.
  if (first == body.size() || first == 0) return std::nullopt;

  for (std::size_t i = first; i < body.size(); ++i) {
    std::string number;
    std::string option;
    if (agyOptionRow(body[i], &number, &option)) {
      p.Options.push_back(base::TrimSpace(option));
    } else if (!base::TrimSpace(body[i]).empty()) {
      // A row without a number continues a wrapped option: "Yes, and" followed by "do not ask
      // again" becomes one option. The row at first is an option, so back() has an element by
      // then.
      p.Options.back() = base::TrimSpace(p.Options.back() + " " + base::TrimSpace(body[i]));
    }
  }

  if (p.Title == "Question") {
    p.Kind = "question";
    std::vector<std::string> above;
    for (std::size_t i = 0; i < first; ++i) above.push_back(base::TrimSpace(body[i]));
    const std::string joined = base::TrimSpace(base::Join(above, " "));
    re2::StringPiece rest(joined);
    // The result is ignored because the heading may be absent; rest then still holds the whole
    // text. It is a view into joined, which has to outlive it.
    RE2::Consume(&rest, *tables().agyQuestionHeadRe);
    p.Question = base::TrimSpace(std::string_view(rest.data(), rest.size()));
    std::vector<std::string> options;
    for (std::string option : p.Options) {
      re2::StringPiece o(option);
      if (RE2::Consume(&o, *tables().agyCheckboxRe)) {
        p.Multi = true;
        option = std::string(o.data(), o.size());
      }
      // Tested after the checkbox is cut off, since the prefix would not match with the box in
      // front.
      if (base::HasPrefix(option, "Write-in")) continue;
      options.push_back(std::move(option));
    }
    p.Options = std::move(options);
    if (p.Question.empty()) return std::nullopt;
    return p;
  }

  // The sentence must be directly above the first option. The rows before it become the details,
  // without the blank ones.
  p.Ask = base::TrimSpace(body[first - 1]);
  for (std::size_t i = 0; i + 1 < first; ++i) {
    std::string detail = base::TrimSpace(body[i]);
    if (!detail.empty()) p.Details.push_back(std::move(detail));
  }
  p.Kind = agyPermissionKind(p.Ask);
  // Drops the introductory row, so that the summary built from the details is the command alone.
  if (p.Kind == "command" && !p.Details.empty() && base::HasPrefix(p.Details.front(), "Requesting permission")) {
    p.Details.erase(p.Details.begin());
  }
  return p;
}

std::optional<protocol::QuestionPrompt> agyTranscriptQuestions(const json::Value& args) {
  if (!args.is_object()) return std::nullopt;
  auto list = args.find("questions");
  if (list == args.end() || !list->is_array()) return std::nullopt;
  protocol::QuestionPrompt prompt;
  // Decoded as the tool's own records: a null stands for a missing member,
  // anything else of the wrong type fails the whole list.
  for (const json::Value& item : *list) {
    if (item.is_null()) continue;
    if (!item.is_object()) return std::nullopt;
    protocol::Question q;
    bool multi = false;
    std::vector<protocol::QuestionOption> options;
    for (const auto& [key, value] : item.items()) {
      if (value.is_null()) continue;
      if (key == "question") {
        if (!value.is_string()) return std::nullopt;
        q.question = value.get<std::string>();
      } else if (key == "is_multi_select") {
        if (!value.is_boolean()) return std::nullopt;
        multi = value.get<bool>();
      } else if (key == "options") {
        if (!value.is_array()) return std::nullopt;
        for (const json::Value& label : value) {
          // A null label is kept as an empty option, so the positions of the others do not shift.
          if (!label.is_string() && !label.is_null()) return std::nullopt;
          options.push_back({.label = label.is_string() ? label.get<std::string>() : ""});
        }
      }
    }
    // Comes after the type checks, so a blank question with a malformed member still fails the
    // whole list.
    if (base::TrimSpace(q.question).empty()) continue;
    q.multi_select = multi;
    q.options = std::move(options);
    prompt.questions.push_back(std::move(q));
  }
  if (prompt.questions.empty()) return std::nullopt;
  return prompt;
}

protocol::Waiting agyScreenWaiting(const std::vector<agyToolCall>& calls, base::Time now,
                                   const agyScreenPrompt& prompt) {
  protocol::Waiting w;
  w.since = now;
  if (prompt.Kind == "question") {
    w.kind = "question";
    w.tool = "ask_question";
    protocol::Question q;
    q.question = prompt.Question;
    q.multi_select = prompt.Multi;
    std::vector<protocol::QuestionOption> options;
    for (const std::string& label : prompt.Options) options.push_back({.label = label});
    q.options = std::move(options);
    w.question.emplace();
    w.question->questions.push_back(std::move(q));
    if (auto args = agyOnlyCall(calls, w.tool)) {
      // The transcript's list replaces the question from the screen as a whole. When it does not
      // decode, the screen's version stays.
      if (auto asked = agyTranscriptQuestions(*args)) w.question = std::move(*asked);
    }
    return w;
  }

  w.kind = "permission";
  protocol::PermissionPrompt p;
  if (prompt.Kind == "command") {
    w.tool = "run_command";
    p.tool = "Bash";
    p.summary = base::Join(prompt.Details, "\n");
    if (auto args = agyOnlyCall(calls, w.tool)) {
      // Replaces the screen's rows, which may be wrapped, and is skipped when empty so that they
      // remain as the fallback.
      if (std::string line = agyStringArg(*args, "CommandLine"); !line.empty()) p.summary = line;
      p.description = agyStringArg(*args, "toolAction");
      if (std::string cwd = agyStringArg(*args, "Cwd"); !cwd.empty()) p.detail = "in " + cwd;
    }
  } else if (prompt.Kind == "mcp") {
    w.tool = "call_mcp_tool";
    // Joined without a separator to mend a wrapped name: "github/create_" and "issue" give
    // "github/create_issue", which is then cut into server and tool.
    p.tool = base::Join(prompt.Details, "");
    auto [server, tool, cut] = base::Cut(p.tool, "/");
    if (auto args = agyOnlyCall(calls, w.tool)) {
      p.description = agyStringArg(*args, "toolAction");
      if (args->contains("Arguments")) p.detail = prettyArgs((*args)["Arguments"]);
      if (std::string named = agyStringArg(*args, "ServerName"); !named.empty()) {
        server = named;
        tool = agyStringArg(*args, "ToolName");
        p.tool = server + "/" + tool;
      }
    }
    p.summary = "The " + tool + " tool of the " + server + " MCP server";
  } else if (prompt.Kind == "file") {
    w.tool = "view_file";
    p.tool = "Read";
    std::vector<std::string> paths;
    std::vector<std::string> reasons;
    for (const std::string& row : prompt.Details) {
      // Skips captions above the path. For the rows "File:", "/home/u/no", "tes.txt", "Reason:
      // outside", "the project" the summary is "/home/u/notes.txt" and the detail "outside the
      // project".
      if (paths.empty() && reasons.empty() && base::HasSuffix(row, ":")) continue;
      if (base::HasPrefix(row, "Reason:")) {
        reasons.push_back(base::TrimSpace(row.substr(7)));
      } else if (!reasons.empty()) {
        reasons.push_back(row);
      } else {
        paths.push_back(row);
      }
    }
    p.summary = base::Join(paths, "");
    p.detail = base::Join(reasons, " ");
    if (auto args = agyOnlyCall(calls, w.tool)) {
      if (std::string path = agyStringArg(*args, "AbsolutePath"); !path.empty()) p.summary = path;
    }
  } else {
    w.tool = prompt.Title;
    p.tool = prompt.Title;
    p.description = prompt.Ask;
    p.summary = base::Join(prompt.Details, "\n");
  }
  w.prompt = codexClip(std::move(p));
  return w;
}

bool agyScreenSame(const protocol::Waiting& a, const protocol::Waiting& b) {
  // The since time is left out of the comparison, because a later reading of the same prompt
  // differs in it.
  if (a.kind != b.kind || a.tool != b.tool) return false;
  if (a.prompt && b.prompt) {
    // A request id on either side makes the waits differ, whatever their text: this comparison is
    // for prompts without one.
    return a.prompt->request_id.empty() && b.prompt->request_id.empty() && a.prompt->summary == b.prompt->summary &&
           a.prompt->detail == b.prompt->detail;
  }
  if (a.question && b.question) {
    if (!a.question->id.empty() || !b.question->id.empty()) return false;
    // Equal sizes are needed before the loop indexes both lists. Options are not compared, just
    // the question texts.
    if (a.question->questions.size() != b.question->questions.size()) return false;
    for (std::size_t i = 0; i < a.question->questions.size(); ++i) {
      if (a.question->questions[i].question != b.question->questions[i].question) return false;
    }
    return true;
  }
  return false;
}

}  // namespace pellora::daemon
