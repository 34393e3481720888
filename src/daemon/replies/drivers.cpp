// The driver of a session's agent product. Claude Code sessions take
// replies and permission verdicts over their MCP link; no other agent's
// control channel is reached yet (no app-server or language-server client
// runs), so those drivers refuse to act, with a sentence that says why.
#include <map>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/daemon.h"
#include "harness/harness.h"

namespace pellora::daemon {

namespace {

class unreachableDriver : public harness::Driver {
 public:
  unreachableDriver(std::string kind, std::string deliveryError)
      : kind(std::move(kind)), deliveryError(std::move(deliveryError)) {}

  protocol::PermissionStatus AnswerPermission(const protocol::PermissionVerdict& verdict) override {
    protocol::PermissionStatus st;
    st.session_id = verdict.session_id;
    st.request_id = verdict.request_id;
    st.error = "Answer this one in the terminal";
    return st;
  }
  protocol::QuestionStatus AnswerQuestion(const protocol::QuestionAnswer& answer) override {
    protocol::QuestionStatus st;
    st.session_id = answer.session_id;
    st.question_id = answer.question_id;
    st.error = "Answer this one in the terminal";
    return st;
  }
  base::Status DeliverReply(const std::string&, const std::string&, const std::string&,
                            const std::vector<std::string>&) override {
    return base::Fail(deliveryError);
  }
  protocol::InterruptStatus Interrupt(const std::string& session_id) override {
    protocol::InterruptStatus st;
    st.session_id = session_id;
    st.error = "Stop it in the terminal";
    return st;
  }
  void NoteReplyOutcome(const std::string&, bool) override {}
  harness::Refusal ReplyRefusal(const std::string&) override { return {}; }
  harness::SlashCommandResult RunSlashCommand(const base::Context&, const protocol::SlashCommand& command) override {
    harness::SlashCommandResult result;
    result.status.request_id = command.request_id;
    result.status.session_id = command.session_id;
    result.status.command = command.text;
    result.status.error = "Type that one in the terminal";
    return result;
  }
  std::string UnconfirmedHint() override { return "Start that session with the channel flag; see the README"; }

 private:
  const std::string kind;
  const std::string deliveryError;
};

// The driver of a kind no driver is made for: Claude Code's in every slot,
// except that it refuses every reply, naming the kind's product.
class driverless : public unreachableDriver {
 public:
  explicit driverless(const harness::Kind& of) : unreachableDriver("claude", claudeDeliveryError), product(of.Product()) {}

  harness::Refusal ReplyRefusal(const std::string&) override {
    return {.refuse = true, .reason = base::Sprintf("started in %s, which Pellora cannot send replies to yet", product)};
  }
  std::string UnconfirmedHint() override {
    return base::Sprintf("Pellora cannot send replies to %s sessions yet", product);
  }

  static constexpr const char* claudeDeliveryError =
      "no Pellora MCP server is attached to that session. It needs to be started with the channel flag; see the "
      "README";

 private:
  const std::string product;
};

// Claude Code: replies and verdicts travel over the session's MCP link.
class claudeDriver : public unreachableDriver {
 public:
  explicit claudeDriver(Daemon& d) : unreachableDriver("claude", driverless::claudeDeliveryError), d(d) {}

  protocol::PermissionStatus AnswerPermission(const protocol::PermissionVerdict& verdict) override {
    return d.answerPrompt(verdict);
  }
  base::Status DeliverReply(const std::string& session_id, const std::string& reply_id, const std::string& text,
                            const std::vector<std::string>& images) override {
    return d.replies->deliver(session_id, reply_id, text, images);
  }
  void NoteReplyOutcome(const std::string& session_id, bool arrived) override {
    d.replies->recordChannelOutcome(session_id, arrived);
  }
  harness::Refusal ReplyRefusal(const std::string& session_id) override {
    if (d.replies->channelsKnownDead(session_id)) return {.refuse = true, .reason = "started without the channel flag"};
    return {};
  }

 private:
  Daemon& d;
};

}  // namespace

std::unique_ptr<harness::Driver> newClaudeDriver(Daemon& d) { return std::make_unique<claudeDriver>(d); }

harness::Driver& Daemon::driverFor(const std::string& session_id) {
  static unreachableDriver codex("codex", "started in Codex, which Pellora cannot send replies to yet");
  static unreachableDriver antigravity("antigravity",
                                       "started in Antigravity, which Pellora cannot send replies to yet");
  registry::Session s;
  if (auto known = reg->Get(session_id)) s = *known;
  std::string kind = kindOf(s);
  if (kind == "claude") return *claude;
  if (kind == "codex") return codex;
  if (kind == "antigravity") return antigravity;
  logf("no driver for %s sessions, acting on %s as Claude Code", kind, session_id.substr(0, 8));
  // One per kind met, kept for the life of the process (kinds are few).
  static std::mutex kindsMu;
  static std::map<std::string, std::unique_ptr<driverless>> byKind;
  std::lock_guard lock(kindsMu);
  auto& slot = byKind[kind];
  if (!slot) slot = std::make_unique<driverless>(harness::Kind(kind));
  return *slot;
}

}  // namespace pellora::daemon
