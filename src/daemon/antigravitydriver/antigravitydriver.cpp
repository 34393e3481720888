// The Antigravity driver's slots that hand over to the daemon's own
// operations, and the one test of a subagent's transcript.
#include "daemon/antigravitydriver/driver.h"
#include "daemon/daemon.h"
#include "harness/set.h"

namespace pellora::daemon {

protocol::PermissionStatus antigravityDriver::AnswerPermission(const protocol::PermissionVerdict& verdict) {
  return d.answerAgyPermission(verdict);
}

protocol::QuestionStatus antigravityDriver::AnswerQuestion(const protocol::QuestionAnswer& answer) {
  return d.answerAgyQuestion(answer);
}

protocol::InterruptStatus antigravityDriver::Interrupt(const std::string& session_id) {
  return d.interruptAgy(session_id);
}

bool Daemon::agySubagentTranscript(const std::string& path) {
  return !path.empty() && harnesses->SubagentOf(path).has_value();
}

}  // namespace pellora::daemon
