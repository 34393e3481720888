// The readers on rollouts that Codex 0.155.1 wrote itself
// (test/record/codex_rollouts.sh, against a stub of the Responses API).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "codex/codex_testing.h"
#include "codex/commands.h"
#include "codex/parse.h"
#include "codex/past.h"
#include "codex/rollout.h"
#include "codex/subagent.h"

namespace pellora::codex {
namespace {

struct Recording {
  std::string path;
  Meta meta;
  std::string prompt;  // the first one
  std::vector<std::string> lines;
  // Lines that yield no entry are left out, so indexes here do not match those of lines.
  std::vector<convo::Entry> entries;
};

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every recorded rollout, parsed through its own parser, with the log lines
// the parsing wrote.
struct Recordings {
  std::vector<Recording> all;
  std::vector<std::string> logged;

  Recordings() {
    codextest::LogLines log;
    auto files = base::Glob(codextest::Recorded() + "/sessions/" + std::string(kRolloutGlob));
    // With no recordings the list stays empty, and it is left to the tests to report that.
    if (!files) return;
    for (const std::string& path : *files) {
      Recording r;
      r.path = path;
      r.meta = ReadMeta(path);
      r.prompt = FirstPrompt(path);
      r.lines = linesOf(path);
      const convo::Parser parse = ParserFor(path);
      for (const std::string& line : r.lines) {
        if (auto e = parse(line)) r.entries.push_back(std::move(*e));
      }
      all.push_back(std::move(r));
    }
    // The captured lines are shared with the logging side, so they are copied under the mutex.
    std::lock_guard lock(log.mu);
    logged = log.lines;
  }

  // Returns the first match in glob order, or null. The pointer stays good because all does not
  // change after construction.
  const Recording* withPrompt(const std::string& start) const {
    for (const auto& r : all) {
      if (base::HasPrefix(r.prompt, start)) return &r;
    }
    return nullptr;
  }
};

const Recordings& recordings() {
  // Parsing happens once, on the first call, and the tests share the result; the object is not
  // freed, so pointers into it last until exit.
  static const Recordings* const r = new Recordings;
  return *r;
}

// Finds the recording a test is about by the start of its first prompt. ASSERT macros cannot be
// used in a function that returns a value, so a missing recording adds a failure and yields an
// empty one, on which the caller's own checks then fail without a null pointer.
const Recording& need(const std::string& prompt) {
  const Recording* r = recordings().withPrompt(prompt);
  if (r == nullptr) {
    static const Recording none;
    ADD_FAILURE() << "no recorded rollout begins with the prompt " << prompt;
    return none;
  }
  return *r;
}

std::vector<const convo::ToolUse*> usesNamed(const Recording& r, const std::string& name) {
  std::vector<const convo::ToolUse*> out;
  for (const auto& e : r.entries) {
    for (const auto& u : e.ToolUses) {
      if (u.Name == name) out.push_back(&u);
    }
  }
  return out;
}

// Pairs a result with its call by tool use ID, wherever in the session it appears; null when there
// is no result.
const convo::ToolResult* resultFor(const Recording& r, const std::string& id) {
  for (const auto& e : r.entries) {
    for (const auto& res : e.ToolResults) {
      if (res.ToolUseID == id) return &res;
    }
  }
  return nullptr;
}

TEST(RecordedTest, EveryRecordIsReadWithoutPlaceholders) {
  const Recordings& recs = recordings();
  // Fatal, because the loop below would pass on an empty list.
  ASSERT_GE(recs.all.size(), 8u) << "run test/record/codex_rollouts.sh";
  for (const auto& r : recs.all) {
    EXPECT_FALSE(r.meta.ID.empty()) << r.path;
    EXPECT_EQ(r.meta.HistoryMode, "paginated") << r.path;
    EXPECT_EQ(r.meta.CLIVersion, kCodexVersion) << r.path;
    for (const auto& e : r.entries) EXPECT_FALSE(base::HasPrefix(e.Notice, "unknown:")) << r.path << ": " << e.Notice;
  }
  // gtest evaluates the streamed message only on failure, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(recs.logged.empty()) << recs.logged.front();
}

TEST(RecordedTest, TextAnswerAndResumedTurn) {
  const Recording& r = need("Say hello.");
  std::vector<std::string> finals;
  std::vector<std::string> prompts;
  for (const auto& e : r.entries) {
    if (e.Type == "assistant" && e.Phase == "final_answer") finals.insert(finals.end(), e.Texts.begin(), e.Texts.end());
    if (e.Type == "user") prompts.insert(prompts.end(), e.Texts.begin(), e.Texts.end());
  }
  // The session was resumed, so one file holds both turns, each with its own prompt and final
  // answer.
  EXPECT_EQ(finals, (std::vector<std::string>{"Hello from the stub.", "Hello from the stub."}));
  EXPECT_EQ(prompts, (std::vector<std::string>{"Say hello.", "Say hello again."}));
  EXPECT_EQ(r.meta.Originator, "codex_exec");
}

TEST(RecordedTest, Commands) {
  const Recording& r = need("Run two commands");
  const auto bash = usesNamed(r, "Bash");
  ASSERT_EQ(bash.size(), 2u);
  EXPECT_EQ(bash[0]->StringInput("command"), "echo hello from codex");
  EXPECT_EQ(bash[1]->StringInput("command"), "ls /nonexistent-pellora-dir");
  const auto* ok = resultFor(r, bash[0]->ID);
  // The second command lists a folder that does not exist, which must come out as an error result.
  const auto* failed = resultFor(r, bash[1]->ID);
  ASSERT_TRUE(ok && failed);
  EXPECT_EQ(base::TrimSpace(ok->Content), "hello from codex");
  EXPECT_FALSE(ok->IsError);
  EXPECT_TRUE(failed->IsError);
}

TEST(RecordedTest, Patch) {
  const Recording& r = need("Apply the patch");
  const convo::Entry* patch = nullptr;
  for (const auto& e : r.entries) {
    // One patch that changes a file and adds another becomes a single entry with two tool uses:
    // MultiEdit for a.txt and Write for b.txt.
    if (e.ToolUses.size() == 2 && e.ToolUses[0].Name == "MultiEdit") patch = &e;
  }
  ASSERT_NE(patch, nullptr);
  // Both tool uses get their ID from the entry's UUID plus their position, :0 and :1.
  const std::string& x = patch->UUID;
  EXPECT_EQ(patch->ToolUses[0].ID, x + ":0");
  EXPECT_TRUE(base::HasSuffix(patch->ToolUses[0].StringInput("file_path"), "/a.txt"));
  const json::Value& edits = (*patch->ToolUses[0].Input)["edits"];
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_NE(edits[0]["old_string"].get<std::string>().find("-- old"), std::string::npos);
  EXPECT_NE(edits[0]["new_string"].get<std::string>().find("++i;"), std::string::npos);
  EXPECT_EQ(patch->ToolUses[1].ID, x + ":1");
  EXPECT_EQ(patch->ToolUses[1].Name, "Write");
  const std::string b = patch->ToolUses[1].StringInput("file_path");
  EXPECT_TRUE(base::HasSuffix(b, "/b.txt"));
  EXPECT_EQ(patch->ToolResults[1].Content, "File created successfully at: " + b);
}

TEST(RecordedTest, ImageAndWebSearch) {
  const auto read = usesNamed(need("Look at the image"), "Read");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(base::HasSuffix(read[0]->StringInput("file_path"), "/pixel.png"));
  EXPECT_FALSE(base::HasPrefix(read[0]->StringInput("file_path"), "file://"));
  const auto search = usesNamed(need("Do a web search"), "WebSearch");
  ASSERT_EQ(search.size(), 1u);
}

TEST(RecordedTest, Interrupted) {
  const Recording& r = need("Give a slow answer.");
  const auto it = std::find_if(r.entries.begin(), r.entries.end(), [](const auto& e) { return e.Interrupted; });
  ASSERT_NE(it, r.entries.end());
  EXPECT_EQ(it->Texts, std::vector<std::string>{"[Request interrupted by user]"});
}

TEST(RecordedTest, Subagent) {
  const Recording& parent = need("Start a helper");
  const auto child_it = std::find_if(recordings().all.begin(), recordings().all.end(),
                                     [](const Recording& r) { return r.meta.Subagent; });
  ASSERT_NE(child_it, recordings().all.end());
  const Recording& child = *child_it;
  EXPECT_EQ(child.meta.ParentID, parent.meta.ID);
  EXPECT_EQ(child.meta.AgentNickname, "Hume");
  EXPECT_EQ(SubagentOf(child.path), std::optional<std::string>(parent.meta.ID));
  const auto agents = usesNamed(parent, "Agent");
  ASSERT_EQ(agents.size(), 1u);
  // The call in the parent carries the child's thread ID behind "agent-", which ties the two files
  // together.
  EXPECT_EQ(agents[0]->ID, "agent-" + child.meta.ID);
  const auto* report = resultFor(parent, agents[0]->ID);
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(report->Subagent);
  EXPECT_FALSE(report->IsError);

  // The child while it runs: its file cut before its turn's end.
  codextest::TempDir dir;
  // Keeping the path below the recordings' root gives the copies the same folder layout as the
  // originals.
  const std::string rel_parent = parent.path.substr(codextest::Recorded().size());
  const std::string rel_child = child.path.substr(codextest::Recorded().size());
  std::string cut;
  for (const std::string& line : child.lines) {
    // Either event name marks the end of the turn; the copy stops before that line, so the child
    // looks unfinished.
    if (line.find("\"task_complete\"") != std::string::npos || line.find("\"turn_complete\"") != std::string::npos) break;
    cut += line + "\n";
  }
  codextest::Put(dir.path() + rel_parent, *base::ReadFile(parent.path));
  codextest::Put(dir.path() + rel_child, cut);
  SubagentWatch watch;
  const auto rows = watch.Running(dir.path() + rel_parent, base::Time::Now());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, child.meta.ID);
  // Codex hands the task over as a mail, not as a prompt: the child is
  // described by its task name.
  EXPECT_EQ(rows[0].description, "Count files");
  // With its file unchanged for 31 minutes the child no longer counts as running, even though no
  // end was written.
  codextest::Age(dir.path() + rel_child, std::chrono::minutes(31));
  EXPECT_TRUE(watch.Running(dir.path() + rel_parent, base::Time::Now()).empty());
}

TEST(RecordedTest, PastSessionsAndSkills) {
  std::string project;
  // Extraction stops at white space, so the recorded project path must not contain any.
  std::ifstream(codextest::Recorded() + "/project-dir") >> project;
  ASSERT_FALSE(project.empty());
  // The recorded day folders are old: list them as today's.
  codextest::TempDir dir;
  const base::Time now = base::Time::Now();
  const std::string today = base::Sprintf("%s/%04d/%02d/%02d", dir / "sessions", now.Year(), now.Month(), now.Day());
  int copied = 0;
  for (const auto& r : recordings().all) {
    // Files from different day folders would land in one here; their names end in thread IDs and
    // so do not collide.
    codextest::Put(base::Join(today, base::Base(r.path)), *base::ReadFile(r.path));
    ++copied;
  }
  const auto rows = PastSessions(dir / "sessions", project, 20);
  // Holds while exactly one recording is a subagent and the others fit within the limit of 20.
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(copied - 1));  // the subagent is left out
  for (const auto& row : rows) EXPECT_TRUE(row.Automated) << row.Path;

}

TEST(RecordedTest, SystemSkillsOfAFreshHome) {
  const char* saved = std::getenv("CODEX_HOME");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string before = saved != nullptr ? saved : "";
  ::setenv("CODEX_HOME", (codextest::Recorded() + "/home").c_str(), 1);
  const auto rows = Commands("", "");
  // The environment belongs to the whole process, so it is put back right after the call; an empty
  // value is treated as unset.
  if (before.empty()) {
    ::unsetenv("CODEX_HOME");
  } else {
    ::setenv("CODEX_HOME", before.c_str(), 1);
  }
  std::vector<std::string> skills;
  bool clipped = false;
  for (const auto& r : rows) {
    if (!r.skill) continue;
    skills.push_back(r.name);
    EXPECT_EQ(r.source, "builtin");
    // The limit counts characters, not bytes, and includes the ellipsis of a clipped description.
    EXPECT_LE(base::RuneCount(r.description), 240u) << r.name;
    clipped = clipped || base::HasSuffix(r.description, "…");
  }
  // The 6 are the skills compared below; the other 41 rows are not skills.
  EXPECT_EQ(rows.size(), 41u + 6u);
  EXPECT_EQ(skills, (std::vector<std::string>{"/imagegen", "/openai-docs", "/plugin-creator", "/review-agent",
                                              "/skill-creator", "/skill-installer"}));
  // At least one description must have been long enough to clip, or the length check above would
  // prove little.
  EXPECT_TRUE(clipped);
}

}  // namespace
}  // namespace pellora::codex
