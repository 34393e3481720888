/*
 * Connects the general harness interface to this package: nearly every method hands its arguments
 * to a free function of the package or of proc and returns the result. The object holds no data,
 * so any instance gives the same answers.
 */
#include "antigravity/harness.h"

#include "antigravity/commands.h"
#include "antigravity/launch.h"
#include "antigravity/past.h"
#include "antigravity/state.h"
#include "antigravity/steps.h"
#include "antigravity/subagents.h"
#include "antigravity/transcript.h"
#include "antigravity/watch.h"
#include "base/path.h"
#include "proc/agents.h"
#include "proc/proc.h"

namespace pellora::antigravity {

// The namespace is needed here and in the other methods that share a name with their free
// function: unqualified, the name would find the method itself, which would then call itself
// without end.
std::vector<protocol::CommandInfo> Harness::Commands(const std::string& home, const std::string& cwd) const {
  return antigravity::Commands(home, cwd);
}

// An empty continuation whatever the transcript.
harness::Continuation Harness::ContinuedInAt(const std::string&) const { return {}; }

std::string Harness::CwdFromTranscript(const std::string& transcript) const { return CwdOfTranscript(transcript); }

bool Harness::InsideAnother(int pid) const { return proc::InsideAnotherAgy(pid); }

bool Harness::IsProcess(int pid) const { return proc::IsAgy(pid); }

harness::Kind Harness::Kind() const { return harness::kAntigravity; }

// A new watch for each call, owned by the caller.
std::unique_ptr<harness::SubagentWatch> Harness::NewSubagentWatch() const {
  return std::make_unique<SubagentWatch>();
}

// A path belongs to this harness exactly when a conversation id can be read from it, so this
// agrees with `SessionIDFromTranscript`.
bool Harness::OwnsTranscript(const std::string& transcript) const {
  return !ConversationOfTranscript(transcript).empty();
}

// If the processes cannot be listed, the result is empty, which a caller cannot tell from no agy
// running.
std::vector<int> Harness::PIDs() const {
  std::vector<int> out;
  if (auto pids = proc::AgyPIDs()) {
    for (std::int64_t pid : *pids) out.push_back(static_cast<int>(pid));
  }
  return out;
}

// Reads the line by itself, with an empty string and a null pointer for the other arguments;
// `ParserFor` instead gives a parser made for one transcript.
std::optional<convo::Entry> Harness::Parse(std::string_view line) const { return parseStep(line, "", nullptr); }

std::vector<harness::PastSession> Harness::PastSessions(const std::string& root, const std::string& project_dir,
                                                        int limit) const {
  return antigravity::PastSessions(root, project_dir, limit);
}

std::string Harness::SessionIDFromTranscript(const std::string& transcript) const {
  return ConversationOfTranscript(transcript);
}

std::vector<std::string> Harness::DefaultCommand() const { return defaultCommand(); }

std::string Harness::LaunchProblem(const std::vector<std::string>& command) const { return launchProblem(command); }

bool Harness::Ready(std::string_view screen) const { return antigravity::Ready(screen); }

bool Harness::ReportsBeforePrompt() const { return false; }

std::vector<harness::StartScreen> Harness::StartScreens() const { return {folderTrustScreen()}; }

convo::Parser Harness::ParserFor(const std::string& transcript) const { return antigravity::ParserFor(transcript); }

void Harness::SetLogf(base::LogFunc logf) { antigravity::SetLogf(std::move(logf)); }

std::optional<std::string> Harness::SubagentOf(const std::string& transcript) const {
  return antigravity::SubagentOf(transcript);
}

std::string Harness::TranscriptGlob() const {
  static const std::string* const glob =
      new std::string(base::Join("*", ".system_generated", "logs", "transcript_full.jsonl"));
  return *glob;
}

}  // namespace pellora::antigravity
