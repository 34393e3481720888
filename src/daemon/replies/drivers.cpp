// The drivers of the agent products and the choice of a session's driver.
#include "daemon/replies/drivers.h"

#include "base/format.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/antigravitydriver/driver.h"
#include "daemon/codexdriver/driver.h"
#include "daemon/daemon.h"
#include "harness/set.h"
#include "protocol/question.h"

namespace pellora::daemon {

// Turns a session into the driver that acts on it. Daemon::driverFor looks up the session's kind
// and drivers::of returns the matching driver; claudeDriver then passes its calls on to the daemon
// or its reply router and keeps no state of its own. The driver for other kinds inherits those
// calls and differs only in refusing replies and in its hint.
protocol::PermissionStatus claudeDriver::AnswerPermission(const protocol::PermissionVerdict& verdict) {
  return d.answerPrompt(verdict);
}

protocol::QuestionStatus claudeDriver::AnswerQuestion(const protocol::QuestionAnswer& answer) {
  return d.answerQuestion(answer);
}

base::Status claudeDriver::DeliverReply(const std::string& session_id, const std::string& reply_id,
                                        const std::string& text, const std::vector<std::string>& image_paths) {
  return d.replies->deliver(session_id, reply_id, text, image_paths);
}

protocol::InterruptStatus claudeDriver::Interrupt(const std::string& session_id) {
  return d.interruptSession(session_id);
}

void claudeDriver::NoteReplyOutcome(const std::string& session_id, bool arrived) {
  d.replies->recordChannelOutcome(session_id, arrived);
}

harness::Refusal claudeDriver::ReplyRefusal(const std::string& session_id) {
  // Only channels known to be dead refuse; a session whose channels are merely unproven still gets
  // the reply.
  if (d.replies->channelsKnownDead(session_id)) return {.refuse = true, .reason = "started without the channel flag"};
  return {};
}

harness::SlashCommandResult claudeDriver::RunSlashCommand(const base::Context& ctx,
                                                          const protocol::SlashCommand& command) {
  return d.runSlashCommand(ctx, command);
}

std::string claudeDriver::UnconfirmedHint() { return "Start that session with the channel flag; see the README"; }

harness::Refusal driverless::ReplyRefusal(const std::string&) {
  return {.refuse = true,
          .reason = base::Sprintf("started in %s, which Pellora cannot send replies to yet", kind.Product())};
}

std::string driverless::UnconfirmedHint() {
  return base::Sprintf("Pellora cannot send replies to %s sessions yet", kind.Product());
}

drivers::drivers(Daemon& d)
    : d(d), claudeCode(d), codex(std::make_unique<codexDriver>(d)), antigravity(std::make_unique<antigravityDriver>(d)) {}

// Defined here, where codexDriver and antigravityDriver are complete: the header only
// forward-declares them, and unique_ptr cannot delete an incomplete type.
drivers::~drivers() = default;

harness::Driver& drivers::of(const std::string& kind) {
  if (kind == "claude") return claudeCode;
  if (kind == "codex") return *codex;
  if (kind == "antigravity") return *antigravity;
  std::lock_guard lock(mu);
  // A kind met for the first time gets a null slot, filled while mu is held so that two threads
  // cannot both create it. The returned reference stays valid after the lock is released, because
  // entries are not removed and each driver sits behind its own pointer.
  auto& slot = others[kind];
  if (!slot) slot = std::make_unique<driverless>(d, harness::Kind(kind));
  return *slot;
}

harness::Driver& Daemon::driverFor(const std::string& session_id) {
  // A session the registry doesn't know is treated as the default harness's kind.
  std::string kind = harnesses->Default().Kind().String();
  if (auto s = reg->Get(session_id)) kind = kindOf(*s);
  if (kind != "claude" && kind != "codex" && kind != "antigravity") {
    logf("no driver for %s sessions, acting on %s as Claude Code", kind, session_id.substr(0, 8));
  }
  return drivers->of(kind);
}

}  // namespace pellora::daemon
