#include "claude/harness.h"

#include "base/path.h"
#include "base/strings.h"
#include "claude/transcript.h"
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

std::vector<protocol::Subagent> SubagentWatch::Running(const std::string&, base::Time) { return {}; }

std::vector<protocol::CommandInfo> Harness::Commands(const std::string&, const std::string&) const { return {}; }

harness::Continuation Harness::ContinuedInAt(const std::string& transcript) const {
  return claude::ContinuedInAt(transcript);
}

std::string Harness::CwdFromTranscript(const std::string& transcript) const {
  return ProjectDirToPath(base::Dir(transcript));
}

bool Harness::InsideAnother(int) const { return false; }

bool Harness::IsProcess(int pid) const { return proc::IsClaude(pid); }

harness::Kind Harness::Kind() const { return harness::kClaude; }

std::unique_ptr<harness::SubagentWatch> Harness::NewSubagentWatch() const {
  return std::make_unique<SubagentWatch>();
}

bool Harness::OwnsTranscript(const std::string& transcript) const { return base::HasSuffix(transcript, ".jsonl"); }

std::vector<int> Harness::PIDs() const { return {}; }

std::optional<convo::Entry> Harness::Parse(std::string_view line) const { return ParseLine(line); }

std::vector<harness::PastSession> Harness::PastSessions(const std::string&, const std::string&, int) const {
  return {};
}

std::string Harness::SessionIDFromTranscript(const std::string& transcript) const {
  return claude::SessionIDFromTranscript(transcript);
}

bool Harness::MaybeConversation(std::string_view line) const { return claude::MaybeConversation(line); }

std::optional<base::Time> Harness::SubagentLastAt(const std::string&, const std::string&, base::Time) const {
  return std::nullopt;
}

bool Harness::SubagentTranscriptMissing(const std::string&, const std::string&) const { return false; }

}  // namespace pellora::claude
