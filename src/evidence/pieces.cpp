// The gatherers: what the turn's tool calls and texts say about files sent,
// the task list, subagents, changed files, code written out and the
// question put to the user.
#include <re2/re2.h>

#include <algorithm>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "evidence/evidence.h"
#include "evidence/scan.h"
#include "json/record.h"
#include "protocol/uploads.h"

namespace pellora::evidence {
namespace {

// The package's patterns, compiled once.
struct piecePatterns {
  RE2 uploadName{std::string(protocol::kUploadNamePattern)};
  // "Task #3 created" gives the id 3, which later TaskUpdate calls use.
  RE2 taskCreated{R"(Task #(\w+) created)"};
  // (?s) lets the body run over lines, and the lazy .*? ends it at the first closing fence instead
  // of the last.
  RE2 fence{R"((?s)```([\w+-]*)[ \t]*\n(.*?)\n[ \t]*```)"};
  // A prompt sign and sudo may lead, then comes a lower-case word ended by a space or the line's
  // end: "$ git push" fits, "Git push" and "foo(x)" do not.
  RE2 command{R"(^(?:!\s*|\$\s*)?(?:sudo\s+)?[a-z][\w.-]*(?:\s|$))"};
  RE2 askedSentence{R"(([^.!?]*\?))"};
};

const piecePatterns& piecesRe() {
  static const piecePatterns p;
  return p;
}

// Null means that the turn holds no result for the call. Otherwise the pointer leads into
// t.results and is good only as long as that entry is.
const convo::ToolResult* resultOf(const turn& t, const convo::ToolUse& u) {
  auto it = t.results.find(u.ID);
  return it == t.results.end() ? nullptr : &it->second;
}

const json::Value* member(const convo::ToolUse& u, const char* key) {
  if (!u.Input || !u.Input->is_object()) return nullptr;
  auto it = u.Input->find(key);
  return it == u.Input->end() ? nullptr : &*it;
}

// Absent and wrongly typed members both read as empty, so malformed tool input never reaches get,
// which throws on a value that is no string.
std::string textOf(const json::Value* v, const char* key) {
  if (v == nullptr || !v->is_object()) return "";
  auto it = v->find(key);
  return it != v->end() && it->is_string() ? it->get<std::string>() : "";
}

// A list argument; empty when absent or of another kind.
const json::Value& listArg(const convo::ToolUse& u, const char* key) {
  // Static, so that the returned reference stays valid when the call has no such list.
  static const json::Value none = json::Value::array();
  const json::Value* v = member(u, key);
  return v != nullptr && v->is_array() ? *v : none;
}

bool isTaskTool(const std::string& name) {
  return name == "TodoWrite" || name == "TaskCreate" || name == "TaskUpdate";
}

}  // namespace

// Each call has to pass every check in turn; a failed one drops that file alone and the rest are
// still read.
std::vector<protocol::SentFileNote> Builder::sentFiles(const turn& t) const {
  std::vector<protocol::SentFileNote> out;
  eachCall(t.entries, [&](const convo::ToolUse& u) {
    if (!base::HasSuffix(u.Name, "send_file")) return;
    const convo::ToolResult* r = resultOf(t, u);
    if (r == nullptr || r->IsError) return;
    std::ptrdiff_t at = base::Index(r->Content, protocol::kSentFilePrefix);
    if (at < 0) return;
    // The note is the JSON from the prefix to the end of its line. Without a newline, find returns
    // npos and substr keeps the whole rest.
    std::string_view note = std::string_view(r->Content).substr(static_cast<std::size_t>(at) +
                                                                protocol::kSentFilePrefix.size());
    note = note.substr(0, note.find('\n'));
    auto decoded = json::Decode<protocol::SentFileNote>(note);
    if (!decoded) return;
    // Only names the daemon gives its uploads, naming a regular file: no
    // path and no "." or "..", which would point the picture elsewhere.
    if (!RE2::FullMatch(decoded->upload, piecesRe().uploadName)) return;
    if (!Uploads.empty()) {
      auto info = base::Stat(base::Join(Uploads, decoded->upload));
      if (!info || !info->is_regular) return;
    }
    out.push_back(std::move(*decoded));
  });
  return out;
}

// Gives the list as it stands after this turn, and nothing when the turn itself used no task tool,
// even if earlier turns left a list.
std::vector<task> Builder::tasks(const turn& t) const {
  bool touched = false;
  eachCall(t.entries, [&](const convo::ToolUse& u) { touched = touched || isTaskTool(u.Name); });
  if (!touched) return {};

  std::vector<task> list;
  // Task id to index in list. Rows therefore must not be erased during the replay: a deleted task
  // only changes its status and goes at the very end.
  std::map<std::string, std::size_t> ids;
  auto replay = [&](const convo::ToolUse& u) {
    if (u.Name == "TodoWrite") {
      list.clear();
      ids.clear();
      for (const json::Value& todo : listArg(u, "todos")) {
        std::string content = textOf(&todo, "content");
        if (content.empty()) continue;
        list.push_back({.Text = content, .Status = textOf(&todo, "status")});
      }
    } else if (u.Name == "TaskCreate") {
      std::string subject = u.StringInput("subject");
      if (subject.empty()) return;
      std::string id;
      if (const convo::ToolResult* r = resultOf(t, u)) (void)RE2::PartialMatch(r->Content, piecesRe().taskCreated, &id);
      // A result without an id falls back to the place counted from 1, so the third task gets "3".
      if (id.empty()) id = base::Sprintf("%d", list.size() + 1);
      ids[id] = list.size();
      list.push_back({.Text = subject, .Status = "pending"});
    } else if (u.Name == "TaskUpdate") {
      auto it = ids.find(u.StringInput("taskId"));
      if (it == ids.end()) return;
      // Only the fields that are given change; an empty one keeps the old value.
      if (std::string s = u.StringInput("status"); !s.empty()) list[it->second].Status = s;
      if (std::string s = u.StringInput("subject"); !s.empty()) list[it->second].Text = s;
    }
  };
  // Earlier turns come first: an update in this turn may name a task created before it, and would
  // find no id the other way round.
  eachCall(t.before, replay);
  eachCall(t.entries, replay);
  std::erase_if(list, [](const task& k) { return k.Status == "deleted"; });
  return list;
}

// No result yet means running, and so does a result that only reports the launch, since an async
// agent answers before its work is done. With neither flag set the agent has finished.
std::vector<agent> Builder::agents(const turn& t) const {
  std::vector<agent> out;
  eachCall(t.entries, [&](const convo::ToolUse& u) {
    if (u.Name != "Agent" && u.Name != "Task") return;
    std::string description = u.StringInput("description");
    if (description.empty()) return;
    agent a{.Description = description};
    const convo::ToolResult* r = resultOf(t, u);
    if (r == nullptr) {
      a.Running = true;
    } else if (r->IsError) {
      a.Failed = true;
    } else if (base::HasPrefix(base::TrimSpace(r->Content), "Async agent launched")) {
      a.Running = true;
    }
    out.push_back(std::move(a));
  });
  return out;
}

// Keeps one record per path, adds up the lines of its successful edits and puts the most changed
// files first.
std::vector<edit> Builder::edits(const turn& t, const std::string& cwd) const {
  std::vector<edit> records;
  std::map<std::string, std::size_t> byPath;
  eachCall(t.entries, [&](const convo::ToolUse& u) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (u.Name == "Edit") {
      pairs.emplace_back(u.StringInput("old_string"), u.StringInput("new_string"));
    } else if (u.Name == "Write") {
      // Write does not tell the old text, so its lines all count as added and none as deleted.
      pairs.emplace_back("", u.StringInput("content"));
    } else if (u.Name == "MultiEdit") {
      for (const json::Value& e : listArg(u, "edits")) pairs.emplace_back(textOf(&e, "old_string"), textOf(&e, "new_string"));
    } else {
      return;
    }
    const convo::ToolResult* r = resultOf(t, u);
    std::string path = u.StringInput("file_path");
    if (r == nullptr || r->IsError || path.empty()) return;
    // records.size() is the index the new record is about to get; a path seen before keeps its old
    // one.
    auto [it, fresh] = byPath.try_emplace(path, records.size());
    if (fresh) {
      // A relative path was the session's, not ours: it is read against the
      // session's folder, and not at all when that is not known.
      edit e{.Path = path, .Abs = path};
      if (!base::IsAbs(path)) e.Abs = cwd.empty() ? "" : base::Join(cwd, path);
      if (!cwd.empty() && base::IsAbs(path)) {
        // With cwd /a/b, the file /a/b/c.cpp is shown as c.cpp, while /a/d.cpp would need ".." and
        // keeps its full path.
        if (auto rel = base::Rel(cwd, path); rel && !base::HasPrefix(*rel, "..")) e.Path = *rel;
      }
      records.push_back(std::move(e));
    }
    // Taken only after push_back, which may move the records and would leave an earlier reference
    // dangling.
    edit& rec = records[it->second];
    if (u.Name == "Write" && base::Contains(r->Content, "created successfully")) rec.Created = true;
    for (const auto& [oldText, newText] : pairs) {
      rec.Add += lineCount(newText);
      rec.Del += lineCount(oldText);
      // Keeps the biggest single change, measured in bytes of old and new text together; of equal
      // ones the first stays. Write never sets these texts.
      if (u.Name != "Write" && oldText.size() + newText.size() > rec.OldText.size() + rec.NewText.size()) {
        rec.OldText = oldText;
        rec.NewText = newText;
      }
    }
  });
  // Stable, so files with equal totals keep the order of their first edit. The indexes in byPath
  // no longer hold after this.
  std::stable_sort(records.begin(), records.end(),
                   [](const edit& a, const edit& b) { return a.Add + a.Del > b.Add + b.Del; });
  return records;
}

// The last fence of the latest assistant entry that has one decides. If it is empty or too long
// there is no snippet, and older ones are not tried.
std::optional<snippet> snippetIn(const turn& t) {
  for (std::size_t i = t.entries.size(); i-- > 0;) {
    const convo::Entry& e = t.entries[i];
    if (e.Type != "assistant") continue;
    const std::string joined = base::Join(e.Texts, "\n");
    re2::StringPiece input(joined);
    std::string lang, body;
    bool found = false;
    std::string l, b;
    while (RE2::FindAndConsume(&input, piecesRe().fence, &l, &b)) {
      found = true;
      lang = l;
      body = b;
    }
    if (!found) continue;
    std::string source = base::TrimRight(body, " \n");
    // 14 newlines make 15 lines, the longest source that passes.
    if (source.empty() || std::count(source.begin(), source.end(), '\n') >= 15 || source.size() > 1500) {
      return std::nullopt;
    }
    lang = base::ToLower(lang);
    static const std::set<std::string, std::less<>> shells{"sh", "zsh", "bash", "fish", "shell", "console"};
    if (!lang.empty() && !shells.contains(lang)) {
      if (lang == "js") lang = "javascript";
      if (lang == "py") lang = "python";
      if (lang == "ts") lang = "typescript";
      return snippet{.Lang = lang, .Source = source, .Shell = false};
    }
    snippet s;
    // A shell tag settles it; a fence without a tag is judged by its first line.
    s.Shell = !lang.empty() || looksLikeCommand(source);
    s.Lang = s.Shell ? "shell" : "";
    std::vector<std::string> lines = base::Split(source, "\n");
    for (std::string& line : lines) {
      // Prompt signs go from each line, so "$ make" becomes "make", and this holds for an untagged
      // fence that is no command as well.
      line = base::TrimPrefix(line, "! ");
      line = base::TrimPrefix(line, "$ ");
    }
    s.Source = base::Join(lines, "\n");
    return s;
  }
  return std::nullopt;
}

bool looksLikeCommand(std::string_view source) {
  std::string first = base::TrimSpace(source.substr(0, source.find('\n')));
  if (!RE2::PartialMatch(first, piecesRe().command)) return false;
  // Code can fit the pattern too: "int x = 1;" starts like a command, and the " = " rules it out.
  return !base::HasSuffix(first, "{") && !base::Contains(first, " = ");
}

// A question still pending in the turn wins over the text; otherwise the last sentence ending in a
// question mark is taken. t may be null.
std::optional<question> askedIn(const std::string& text, const turn* t) {
  if (t != nullptr) {
    std::vector<const convo::ToolUse*> calls;
    eachCall(t->entries, [&](const convo::ToolUse& u) { calls.push_back(&u); });
    for (std::size_t i = calls.size(); i-- > 0;) {
      const convo::ToolUse& u = *calls[i];
      if (u.Name != "AskUserQuestion" || !t->pending.contains(u.ID)) continue;
      const json::Value& qs = listArg(u, "questions");
      // Leaves the search, so older calls are not tried and the text decides.
      if (qs.empty()) break;
      const json::Value& first = qs[0];
      question q{.Text = base::TrimSpace(textOf(&first, "question")), .Options = {}, .Asked = true};
      auto opts = first.is_object() ? first.find("options") : first.end();
      if (first.is_object() && opts != first.end() && opts->is_array()) {
        for (std::size_t k = 0; k < opts->size(); ++k) {
          const json::Value& o = (*opts)[k];
          std::string label = base::TrimSpace(textOf(&o, "label"));
          if (label.empty()) continue;
          // Numbered by place in the call's list, so a skipped option leaves a gap: opt-1, opt-3.
          q.Options.push_back({.id = base::Sprintf("opt-%d", k + 1),
                               .label = label,
                               .detail = base::TrimSpace(textOf(&o, "description")),
                               .reply = label});
        }
      }
      if (!q.Text.empty()) return q;
    }
  }
  re2::StringPiece input(text);
  std::string last;
  re2::StringPiece m;
  bool any = false;
  while (RE2::FindAndConsume(&input, piecesRe().askedSentence, &m)) {
    any = true;
    last = std::string(m);
  }
  if (!any) return std::nullopt;
  last = base::TrimSpace(last);
  // "Ship it?" has two words and is dropped; "Shall we ship?" passes.
  if (base::Fields(last).size() < 3) return std::nullopt;
  return question{.Text = last, .Options = {}, .Asked = false};
}

bool yesNo(std::string_view q) {
  static constexpr std::string_view kOpenings[] = {
      "should i", "shall i", "do you want", "want me to", "can i", "may i", "is it ok",
      "is that ok", "okay to", "ok to", "would you like", "should we", "do you mind"};
  const std::string lower = base::ToLower(q);
  // " or " offers a choice that yes or no cannot answer, so it is ruled out before the openings
  // are tried.
  if (base::Contains(lower, " or ")) return false;
  for (std::string_view o : kOpenings) {
    if (base::HasPrefix(lower, o) || base::Contains(lower, " " + std::string(o))) return true;
  }
  return false;
}

// 1 file, 0 files, 2 branches: only exactly 1 takes the singular.
std::string plural(std::int64_t n, std::string_view word) {
  if (n == 1) return base::Sprintf("1 %s", word);
  if (base::HasSuffix(word, "s") || base::HasSuffix(word, "ch") || base::HasSuffix(word, "sh")) {
    return base::Sprintf("%d %ses", n, word);
  }
  return base::Sprintf("%d %ss", n, word);
}

// Newlines at the end add nothing, so "a\nb\n" is 2 lines. Empty text is 0, but text of newlines
// alone is 1.
std::int64_t lineCount(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.remove_suffix(1);
  return static_cast<std::int64_t>(std::count(trimmed.begin(), trimmed.end(), '\n')) + 1;
}

}  // namespace pellora::evidence
