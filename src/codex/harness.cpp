/*
 * Fits the Codex functions of this namespace to the Harness interface, mostly by passing arguments
 * straight on. Harness keeps no state of its own here; parsers and the log function live behind
 * the functions it calls. Questions it has no answer for get a fixed false or an empty value.
 */
#include "codex/harness.h"

#include "codex/commands.h"
#include "codex/parse.h"
#include "codex/past.h"
#include "codex/rollout.h"
#include "codex/subagent.h"
#include "proc/agents.h"

namespace pellora::codex {

std::vector<protocol::CommandInfo> Harness::Commands(const std::string& home, const std::string& cwd) const {
  // The namespace must be spelled out: inside the class a bare Commands would name this method and
  // call itself without end. The same holds for PastSessions, ParserFor, SetLogf and SubagentOf.
  return codex::Commands(home, cwd);
}

harness::Continuation Harness::ContinuedInAt(const std::string&) const { return {}; }

std::string Harness::CwdFromTranscript(const std::string& transcript) const { return ReadMeta(transcript).Cwd; }

bool Harness::InsideAnother(int) const { return false; }

bool Harness::IsProcess(int) const { return false; }

harness::Kind Harness::Kind() const { return harness::kCodex; }

std::unique_ptr<harness::SubagentWatch> Harness::NewSubagentWatch() const {
  return std::make_unique<SubagentWatch>();
}

bool Harness::OwnsTranscript(const std::string& transcript) const { return IsRollout(transcript); }

// The agent processes running on this machine, by their command name.
std::vector<int> Harness::PIDs() const {
  std::vector<int> out;
  // A failed lookup and a machine without agents both give an empty list.
  if (auto pids = proc::CodexPIDs()) {
    for (std::int64_t pid : *pids) out.push_back(static_cast<int>(pid));
  }
  return out;
}

// Takes no path, so it uses the one shared parser; ParserFor picks a parser by the transcript's
// own history mode.
std::optional<convo::Entry> Harness::Parse(std::string_view line) const { return parseWithDefault(line); }

std::vector<harness::PastSession> Harness::PastSessions(const std::string& root, const std::string& project_dir,
                                                        int limit) const {
  return codex::PastSessions(root, project_dir, limit);
}

std::string Harness::SessionIDFromTranscript(const std::string& transcript) const {
  return ThreadIDFromRollout(transcript);
}

convo::Parser Harness::ParserFor(const std::string& transcript) const { return codex::ParserFor(transcript); }

void Harness::SetLogf(base::LogFunc logf) { codex::SetLogf(std::move(logf)); }

std::optional<std::string> Harness::SubagentOf(const std::string& transcript) const {
  return codex::SubagentOf(transcript);
}

std::string Harness::TranscriptGlob() const { return std::string(kRolloutGlob); }

}  // namespace pellora::codex
