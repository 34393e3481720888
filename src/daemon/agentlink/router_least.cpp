// temporary: replaced by the question relay and the interrupt route
//
// The least forms of the hooks' operations that the drivers forward to:
// every question and interrupt is left to the terminal.
#include "daemon/agentlink/agentlink.h"
#include "daemon/daemon.h"
#include "protocol/question.h"

namespace pellora::daemon {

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
