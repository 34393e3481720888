// The persona's identity, speech health and the choice of engine, as far as
// the daemon core needs them.
#include "daemon/daemon.h"
#include "voice/engine.h"
#include "voice/log_engine.h"

namespace pellora::daemon {

namespace {

constexpr std::string_view kPelloraName = "Pellora";
constexpr std::string_view kPelloraColour = "#ffffff";

}  // namespace

protocol::Identity Daemon::pelloraIdentity() {
  protocol::Identity id;
  id.name = kPelloraName;
  {
    std::lock_guard lock(mu);
    id.voice = pelloraVoice;
  }
  id.colour = kPelloraColour;
  return id;
}

std::optional<protocol::SpeechStatus> Daemon::speechStatus() { return std::nullopt; }

base::Status Daemon::sendShapes(const base::Context&, const clientRef&, const std::vector<protocol::SessionView>&) {
  return {};
}

std::shared_ptr<voice::Engine> Daemon::selectEngine() { return std::make_shared<voice::Log>(logf); }

}  // namespace pellora::daemon
