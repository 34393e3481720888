// The driver of a session's agent product. No agent's control channel is
// reached yet (no MCP link attaches, no app-server or language-server client
// runs), so the drivers refuse to act, with a sentence that says why; only
// Claude Code's questions and interrupts, which go through its hooks, are
// handed to the daemon.
#include <map>
#include <memory>
#include <mutex>

#include "base/format.h"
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

// Claude Code's driver: questions and interrupts reach the session through
// its hooks.
class claudeDriver : public unreachableDriver {
 public:
  claudeDriver(Daemon& d, std::string deliveryError) : unreachableDriver("claude", std::move(deliveryError)), d(d) {}

  protocol::QuestionStatus AnswerQuestion(const protocol::QuestionAnswer& answer) override {
    return d.answerQuestion(answer);
  }
  protocol::InterruptStatus Interrupt(const std::string& session_id) override {
    return d.interruptSession(session_id);
  }

 private:
  Daemon& d;
};

// The driver of a kind no driver is made for: Claude Code's in every slot,
// except that it refuses every reply, naming the kind's product.
class driverless : public claudeDriver {
 public:
  driverless(Daemon& d, const harness::Kind& of) : claudeDriver(d, claudeDeliveryError), product(of.Product()) {}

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

}  // namespace

harness::Driver& Daemon::driverFor(const std::string& session_id) {
  static unreachableDriver codex("codex", "started in Codex, which Pellora cannot send replies to yet");
  static unreachableDriver antigravity("antigravity",
                                       "started in Antigravity, which Pellora cannot send replies to yet");
  registry::Session s;
  if (auto known = reg->Get(session_id)) s = *known;
  std::string kind = kindOf(s);
  if (kind == "codex") return codex;
  if (kind == "antigravity") return antigravity;
  // Claude Code's and the kinds' drivers hold the daemon: one per daemon
  // and kind met, kept for the life of the process (both are few).
  static std::mutex kindsMu;
  static std::map<std::pair<const Daemon*, std::string>, std::unique_ptr<claudeDriver>> byKind;
  if (kind != "claude") logf("no driver for %s sessions, acting on %s as Claude Code", kind, session_id.substr(0, 8));
  std::lock_guard lock(kindsMu);
  auto& slot = byKind[{this, kind}];
  if (!slot) {
    if (kind == "claude") {
      slot = std::make_unique<claudeDriver>(*this, driverless::claudeDeliveryError);
    } else {
      slot = std::make_unique<driverless>(*this, harness::Kind(kind));
    }
  }
  return *slot;
}

}  // namespace pellora::daemon
