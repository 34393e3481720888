// The drivers of the agent products: how the daemon acts on a session. The
// Claude Code driver forwards each slot to the daemon operation that owns
// that road; the default driver stands for a product without a driver of its
// own. Both are stateless over the daemon and thread-safe; the daemon keeps
// one of each it needs (`drivers`).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "harness/harness.h"

namespace pellora::daemon {

class Daemon;
class codexDriver;        // codexdriver/driver.h
class antigravityDriver;  // antigravitydriver/driver.h

class claudeDriver : public harness::Driver {
 public:
  explicit claudeDriver(Daemon& d) : d(d) {}

  protocol::PermissionStatus AnswerPermission(const protocol::PermissionVerdict& verdict) override;
  protocol::QuestionStatus AnswerQuestion(const protocol::QuestionAnswer& answer) override;
  base::Status DeliverReply(const std::string& session_id, const std::string& reply_id, const std::string& text,
                            const std::vector<std::string>& image_paths) override;
  protocol::InterruptStatus Interrupt(const std::string& session_id) override;
  void NoteReplyOutcome(const std::string& session_id, bool arrived) override;
  harness::Refusal ReplyRefusal(const std::string& session_id) override;
  harness::SlashCommandResult RunSlashCommand(const base::Context& ctx, const protocol::SlashCommand& command) override;
  std::string UnconfirmedHint() override;

 protected:
  Daemon& d;
};

// Claude Code's driver in every slot but two: it refuses every reply,
// naming the product of its kind.
class driverless : public claudeDriver {
 public:
  driverless(Daemon& d, harness::Kind kind) : claudeDriver(d), kind(std::move(kind)) {}

  harness::Refusal ReplyRefusal(const std::string& session_id) override;
  std::string UnconfirmedHint() override;

 private:
  const harness::Kind kind;
};

// The drivers of one daemon: one per product, and a default driver for
// each other kind met (kinds are few). Thread-safe.
class drivers {
 public:
  explicit drivers(Daemon& d);
  ~drivers();
  harness::Driver& claude() { return claudeCode; }
  // The driver of a product: Claude Code's, Codex's, Antigravity's, else
  // the default driver of that kind.
  harness::Driver& of(const std::string& kind);

 private:
  Daemon& d;
  claudeDriver claudeCode;
  std::unique_ptr<codexDriver> codex;
  std::unique_ptr<antigravityDriver> antigravity;
  std::mutex mu;
  std::map<std::string, std::unique_ptr<driverless>> others;  // guarded by mu
};

}  // namespace pellora::daemon
