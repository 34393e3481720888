// The Codex driver: how the daemon acts on a Codex session. Approvals and
// questions go back to the requests Codex's shared app-server holds,
// replies go as a new turn, a steer of the running turn or through
// `codex queue`, and interrupts stop the turn on the app-server or at its
// next tool call; slash commands and skills go to the app-server or are
// typed into the pane. Stateless over the daemon, like the Claude Code
// driver it embeds.
#pragma once

#include "daemon/replies/drivers.h"
#include "daemon/replies/replies.h"

namespace pellora::daemon {

class codexDriver : public claudeDriver, public replyQueuer {
 public:
  explicit codexDriver(Daemon& d) : claudeDriver(d) {}

  protocol::PermissionStatus AnswerPermission(const protocol::PermissionVerdict& verdict) override;
  protocol::QuestionStatus AnswerQuestion(const protocol::QuestionAnswer& answer) override;
  base::Status DeliverReply(const std::string& session_id, const std::string& reply_id, const std::string& text,
                            const std::vector<std::string>& image_paths) override;
  protocol::InterruptStatus Interrupt(const std::string& session_id) override;
  harness::SlashCommandResult RunSlashCommand(const base::Context& ctx, const protocol::SlashCommand& command) override;
  // Codex replies are confirmed from the stream and the rollout instead.
  void NoteReplyOutcome(const std::string& session_id, bool arrived) override;
  harness::Refusal ReplyRefusal(const std::string& session_id) override;
  std::string UnconfirmedHint() override;

  std::pair<bool, std::string> ReplyQueued(const std::string& session_id, const std::string& reply_id) override;
};

}  // namespace pellora::daemon
