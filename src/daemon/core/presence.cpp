#include "daemon/core/presence.h"

#include "base/format.h"

namespace pellora::daemon {

std::optional<clientPresence> presenceFromQuery(std::string_view text) {
  clientPresence p;
  p.reported = true;
  p.reason = std::string(kSaidOnConnecting);
  if (text == "attending") {
    p.attending = true;
    p.since = base::Time::Now();
    return p;
  }
  if (text == "away") return p;
  return std::nullopt;
}

std::string describeClient(std::uint64_t id, const clientPresence& presence) {
  std::string out = base::Sprintf("client %d", id);
  if (!presence.device.empty()) out += base::Sprintf(" (%s)", presence.device);
  if (!presence.reported) return out + " no presence reported, counted as attending";
  out += presence.attending ? " attending" : " away";
  if (!presence.reason.empty()) out += ", " + presence.reason;
  return out;
}

}  // namespace pellora::daemon
