#include "antigravity/harness.h"

#include "antigravity/transcript.h"

namespace pellora::antigravity {

std::vector<protocol::Subagent> SubagentWatch::Running(const std::string&, base::Time) { return {}; }

std::vector<protocol::CommandInfo> Harness::Commands(const std::string&, const std::string&) const { return {}; }

harness::Continuation Harness::ContinuedInAt(const std::string&) const { return {}; }

std::string Harness::CwdFromTranscript(const std::string&) const { return ""; }

bool Harness::InsideAnother(int) const { return false; }

bool Harness::IsProcess(int) const { return false; }

harness::Kind Harness::Kind() const { return harness::kAntigravity; }

std::unique_ptr<harness::SubagentWatch> Harness::NewSubagentWatch() const {
  return std::make_unique<SubagentWatch>();
}

bool Harness::OwnsTranscript(const std::string& transcript) const {
  return !ConversationOfTranscript(transcript).empty();
}

std::vector<int> Harness::PIDs() const { return {}; }

std::optional<convo::Entry> Harness::Parse(std::string_view) const { return std::nullopt; }

std::vector<harness::PastSession> Harness::PastSessions(const std::string&, const std::string&, int) const {
  return {};
}

std::string Harness::SessionIDFromTranscript(const std::string&) const { return ""; }

std::vector<std::string> Harness::DefaultCommand() const { return {}; }

std::string Harness::LaunchProblem(const std::vector<std::string>&) const { return ""; }

bool Harness::Ready(std::string_view) const { return false; }

bool Harness::ReportsBeforePrompt() const { return false; }

std::vector<harness::StartScreen> Harness::StartScreens() const { return {}; }

convo::Parser Harness::ParserFor(const std::string&) const {
  return [](std::string_view) -> std::optional<convo::Entry> { return std::nullopt; };
}

void Harness::SetLogf(base::LogFunc) {}

std::optional<std::string> Harness::SubagentOf(const std::string&) const { return std::nullopt; }

std::string Harness::TranscriptGlob() const { return std::string(kTranscriptGlob); }

}  // namespace pellora::antigravity
