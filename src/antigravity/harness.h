// The Antigravity harness, third member of the standard harness set: agy's
// transcripts and their parsers, working directories, subagents, past
// sessions, slash commands and skills, processes and launch checks. No
// state of its own (the conversation states, remembered directories and
// subagent records are the package's, each under its own lock):
// thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"

namespace pellora::antigravity {

class Harness : public harness::Harness,
                public harness::Launcher,
                public harness::PathParser,
                public harness::Logger,
                public harness::SubagentTranscripts,
                public harness::HasTranscriptGlob {
 public:
  std::vector<protocol::CommandInfo> Commands(const std::string& home, const std::string& cwd) const override;
  harness::Continuation ContinuedInAt(const std::string& transcript) const override;
  std::string CwdFromTranscript(const std::string& transcript) const override;
  bool InsideAnother(int pid) const override;
  bool IsProcess(int pid) const override;
  harness::Kind Kind() const override;
  std::unique_ptr<harness::SubagentWatch> NewSubagentWatch() const override;
  // Transcripts of an Antigravity conversation (ConversationOfTranscript).
  bool OwnsTranscript(const std::string& transcript) const override;
  std::vector<int> PIDs() const override;
  std::optional<convo::Entry> Parse(std::string_view line) const override;
  std::vector<harness::PastSession> PastSessions(const std::string& root, const std::string& project_dir,
                                                 int limit) const override;
  std::string SessionIDFromTranscript(const std::string& transcript) const override;

  std::vector<std::string> DefaultCommand() const override;
  std::string LaunchProblem(const std::vector<std::string>& command) const override;
  bool Ready(std::string_view screen) const override;
  // False: agy reports its session only once its prompt is up.
  bool ReportsBeforePrompt() const override;
  std::vector<harness::StartScreen> StartScreens() const override;

  convo::Parser ParserFor(const std::string& transcript) const override;
  void SetLogf(base::LogFunc logf) override;
  std::optional<std::string> SubagentOf(const std::string& transcript) const override;
  // kTranscriptGlob.
  std::string TranscriptGlob() const override;
};

}  // namespace pellora::antigravity
