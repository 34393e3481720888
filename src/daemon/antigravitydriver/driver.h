// The Antigravity driver: how the daemon acts on an Antigravity session.
// Permission prompts and questions are answered through agy's API; a
// running turn is stopped through the API or by Escape in its pane; replies
// go through the API or are typed at agy's prompt, kept in a book until
// they are seen; slash commands go through the API or are typed into the
// pane. Stateless over the daemon.
#pragma once

#include "daemon/replies/drivers.h"
#include "daemon/replies/replies.h"

namespace pellora::daemon {

class antigravityDriver : public driverless, public replyQueuer {
 public:
  explicit antigravityDriver(Daemon& d) : driverless(d, harness::Kind("antigravity")) {}

  protocol::PermissionStatus AnswerPermission(const protocol::PermissionVerdict& verdict) override;
  protocol::QuestionStatus AnswerQuestion(const protocol::QuestionAnswer& answer) override;
  base::Status DeliverReply(const std::string& session_id, const std::string& reply_id, const std::string& text,
                            const std::vector<std::string>& image_paths) override;
  protocol::InterruptStatus Interrupt(const std::string& session_id) override;
  // Antigravity replies are confirmed from the stream and the transcript.
  void NoteReplyOutcome(const std::string& session_id, bool arrived) override;
  harness::Refusal ReplyRefusal(const std::string& session_id) override;
  harness::SlashCommandResult RunSlashCommand(const base::Context& ctx, const protocol::SlashCommand& command) override;
  std::string UnconfirmedHint() override;

  std::pair<bool, std::string> ReplyQueued(const std::string& session_id, const std::string& reply_id) override;
};

}  // namespace pellora::daemon
