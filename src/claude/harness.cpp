#include "claude/harness.h"

#include "base/strings.h"

namespace pellora::claude {

std::vector<protocol::Subagent> SubagentWatch::Running(const std::string&, base::Time) { return {}; }

std::vector<protocol::CommandInfo> Harness::Commands(const std::string&, const std::string&) const { return {}; }

harness::Continuation Harness::ContinuedInAt(const std::string&) const { return {}; }

std::string Harness::CwdFromTranscript(const std::string&) const { return ""; }

bool Harness::InsideAnother(int) const { return false; }

bool Harness::IsProcess(int) const { return false; }

harness::Kind Harness::Kind() const { return harness::kClaude; }

std::unique_ptr<harness::SubagentWatch> Harness::NewSubagentWatch() const {
  return std::make_unique<SubagentWatch>();
}

bool Harness::OwnsTranscript(const std::string& transcript) const { return base::HasSuffix(transcript, ".jsonl"); }

std::vector<int> Harness::PIDs() const { return {}; }

std::optional<convo::Entry> Harness::Parse(std::string_view) const { return std::nullopt; }

std::vector<harness::PastSession> Harness::PastSessions(const std::string&, const std::string&, int) const {
  return {};
}

std::string Harness::SessionIDFromTranscript(const std::string&) const { return ""; }

bool Harness::MaybeConversation(std::string_view) const { return false; }

std::optional<base::Time> Harness::SubagentLastAt(const std::string&, const std::string&, base::Time) const {
  return std::nullopt;
}

bool Harness::SubagentTranscriptMissing(const std::string&, const std::string&) const { return false; }

}  // namespace pellora::claude
