/*
 * Connects the general harness interface to the functions written for Claude Code. Most methods
 * forward to a function of this namespace or of proc and keep no state, so calls may come in any
 * order. The two subagent queries do work of their own: they find the subagent's transcript from
 * its parent's and judge it by its file information, reading its tail only if it changed.
 */
#include "claude/harness.h"

#include "base/path.h"
#include "base/strings.h"
#include "base/files.h"
#include "claude/commands.h"
#include "claude/past.h"
#include "claude/subagent.h"
#include "claude/transcript.h"
#include "proc/agents.h"
#include "proc/proc.h"

namespace pellora::claude {

std::string ProjectDirToPath(std::string_view dir) {
  std::string name = base::Base(dir);
  if (name.empty() || name.front() != '-') return "";
  for (char& c : name) {
    if (c == '-') c = '/';
  }
  return name;
}

std::string SessionIDFromTranscript(std::string_view path) {
  return base::TrimSuffix(base::Base(path), ".jsonl");
}

std::vector<protocol::CommandInfo> Harness::Commands(const std::string& home, const std::string& cwd) const {
  // The qualifier is needed: a bare Commands would find this method first and call itself without
  // end.
  return claude::Commands(home, cwd);
}

harness::Continuation Harness::ContinuedInAt(const std::string& transcript) const {
  return claude::ContinuedInAt(transcript);
}

std::string Harness::CwdFromTranscript(const std::string& transcript) const {
  // For /h/projects/-srv-app/x.jsonl the folder's last element "-srv-app" becomes "/srv/app". The
  // result is pure text work and is not checked against the disk.
  return ProjectDirToPath(base::Dir(transcript));
}

bool Harness::InsideAnother(int) const { return false; }

bool Harness::IsProcess(int pid) const { return proc::IsClaude(pid); }

harness::Kind Harness::Kind() const { return harness::kClaude; }

std::unique_ptr<harness::SubagentWatch> Harness::NewSubagentWatch() const {
  return std::make_unique<SubagentWatch>();
}

bool Harness::OwnsTranscript(const std::string& transcript) const { return base::HasSuffix(transcript, ".jsonl"); }

// The agent processes running on this machine, by their command name.
std::vector<int> Harness::PIDs() const {
  // A failed process lookup gives the same empty list as no running agent.
  std::vector<int> out;
  if (auto pids = proc::ClaudePIDs()) {
    for (std::int64_t pid : *pids) out.push_back(static_cast<int>(pid));
  }
  return out;
}

std::optional<convo::Entry> Harness::Parse(std::string_view line) const { return ParseLine(line); }

std::vector<harness::PastSession> Harness::PastSessions(const std::string& root, const std::string& project_dir,
                                                        int limit) const {
  return claude::PastSessions(root, project_dir, limit);
}

std::string Harness::SessionIDFromTranscript(const std::string& transcript) const {
  return claude::SessionIDFromTranscript(transcript);
}

bool Harness::MaybeConversation(std::string_view line) const { return claude::MaybeConversation(line); }

std::optional<base::Time> Harness::SubagentLastAt(const std::string& parent_transcript, const std::string& subagent_id,
                                                  base::Time since) const {
  const std::string path = subagentTranscript(parent_transcript, subagent_id);
  if (path.empty()) return std::nullopt;
  // Unchanged since the wait began: the file's time says enough.
  auto info = base::Stat(path);
  // A file time equal to `since` also counts as unchanged, which spares reading the tail.
  if (!info || !base::Time::FromSystem(info->mod_time).After(since)) return std::nullopt;
  auto tail = ReadSubagentTail(path);
  if (!tail) return std::nullopt;
  // This time is not compared with `since`, so it can be earlier although the file itself is
  // newer.
  return tail->LastAt;
}

bool Harness::SubagentTranscriptMissing(const std::string& parent_transcript, const std::string& subagent_id) const {
  const std::string path = subagentTranscript(parent_transcript, subagent_id);
  if (path.empty()) return false;
  auto info = base::Stat(path);
  // Only "not found" counts as missing. Another error, such as a denied access, gives false, as
  // does a transcript path that could not be worked out.
  return !info && info.error().Is(base::ErrorKind::kNotFound);
}

}  // namespace pellora::claude
