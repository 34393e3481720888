// temporary: replaced by the reply router
//
// The least forms of the reply router's, the permission prompts' and the
// hooks' operations that the drivers forward to, answering as the daemon
// answers while no MCP server can attach: nothing is delivered and every
// prompt, question and interrupt is left to the terminal.
#include "daemon/agentlink/agentlink.h"
#include "daemon/daemon.h"
#include "protocol/question.h"

namespace pellora::daemon {

base::Status replyRouter::deliver(const std::string&, const std::string&, const std::string&,
                                  const std::vector<std::string>&) {
  return base::Fail(
      "no Pellora MCP server is attached to that session. It needs to be started with the channel flag; see the "
      "README");
}

void replyRouter::recordChannelOutcome(const std::string&, bool) {}

std::string replyRouter::mostRecentlyAttached() { return ""; }

protocol::PermissionStatus Daemon::answerPrompt(const protocol::PermissionVerdict& verdict) {
  protocol::PermissionStatus st;
  st.session_id = verdict.session_id;
  st.request_id = verdict.request_id;
  st.error = "Answer this one in the terminal";
  return st;
}

protocol::QuestionStatus Daemon::answerQuestion(const protocol::QuestionAnswer& answer) {
  protocol::QuestionStatus st;
  st.session_id = answer.session_id;
  st.question_id = answer.question_id;
  st.error = "Answer this one in the terminal";
  return st;
}

protocol::InterruptStatus Daemon::interruptSession(const std::string& session_id) {
  protocol::InterruptStatus st;
  st.session_id = session_id;
  st.error = "Stop it in the terminal";
  return st;
}

}  // namespace pellora::daemon
