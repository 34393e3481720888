// The Claude Code harness, the default member of the harness set: it owns
// every transcript no other harness claims. Stateless: thread-safe.
// Its subagents are in claude/subagent.h, past sessions in claude/past.h,
// the command catalogue in claude/commands.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"

namespace pellora::claude {

// The working directory that a projects folder's name stands for: the
// name -Users-ana-code-web gives /Users/ana/code/web (lossy: a hyphen in a
// directory name comes back as a separator); empty for a name that does
// not begin with "-".
std::string ProjectDirToPath(std::string_view dir);
// The last element of `path` without a final ".jsonl".
std::string SessionIDFromTranscript(std::string_view path);

class Harness : public harness::Harness,
                public harness::LineFilter,
                public harness::SubagentConversation,
                public harness::SubagentTranscriptFiles {
 public:
  std::vector<protocol::CommandInfo> Commands(const std::string& home, const std::string& cwd) const override;
  harness::Continuation ContinuedInAt(const std::string& transcript) const override;
  std::string CwdFromTranscript(const std::string& transcript) const override;
  bool InsideAnother(int pid) const override;
  bool IsProcess(int pid) const override;
  harness::Kind Kind() const override;
  std::unique_ptr<harness::SubagentWatch> NewSubagentWatch() const override;
  // Any path ending in ".jsonl".
  bool OwnsTranscript(const std::string& transcript) const override;
  std::vector<int> PIDs() const override;
  std::optional<convo::Entry> Parse(std::string_view line) const override;
  std::vector<harness::PastSession> PastSessions(const std::string& root, const std::string& project_dir,
                                                 int limit) const override;
  std::string SessionIDFromTranscript(const std::string& transcript) const override;

  bool MaybeConversation(std::string_view line) const override;
  std::optional<base::Time> SubagentLastAt(const std::string& parent_transcript, const std::string& subagent_id,
                                           base::Time since) const override;
  bool SubagentTranscriptMissing(const std::string& parent_transcript,
                                 const std::string& subagent_id) const override;
};

}  // namespace pellora::claude
