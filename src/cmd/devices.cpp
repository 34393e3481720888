// `pellora devices` and `pellora unpair <device>`: the paired devices, and
// taking a device's pairing away by id or name.
#include <cmath>

#include "base/format.h"
#include "base/time.h"
#include "client/json.h"
#include "cmd/common.h"
#include "config/config.h"
#include "protocol/pairing.h"

namespace pellora::cmd {
namespace {

// Lists the paired devices and takes one pairing away, each through a single call to the daemon's
// socket. For the list, the reply passes through renderDevices to standard output; for the
// removal, the joined words go out as one device and the reply becomes one sentence. Both load the
// configuration first for the socket path, share this timeout and word a failed call through
// daemonError.
constexpr auto kDevicesTimeout = std::chrono::seconds(5);

struct UnpairRequest {
  std::string device;
};
void to_json(json::Value& j, const UnpairRequest& v) {
  json::Writer w(j);
  w.Always("device", v.device);
}

struct UnpairResult {
  std::string device;
  std::string name;
  int closed = 0;
  std::string error;
};
void from_json(json::Reader& r, UnpairResult& v) {
  r.Read("device", v.device);
  r.Read("name", v.name);
  r.Read("closed", v.closed);
  r.Read("error", v.error);
}

}  // namespace

std::string renderDevices(const protocol::DevicesResult& d, const base::Time& now) {
  std::string out;
  // An open grace wins over the pairing-off line: that one appears only when no grace end is set
  // and pairing is not required.
  if (d.grace_until) {
    out += base::Sprintf(
        "Upgrade grace until %s: unpaired devices can still act until then (`pellora pair --end-grace` ends it "
        "now).\n\n",
        d.grace_until->Local().Format("Mon 2 Jan 15:04"));
  } else if (!d.required) {
    out += "Pairing is off in the config: any device that can reach the daemon can act.\n\n";
  }
  if (d.devices.empty()) out += "No paired devices. `pellora pair` pairs one.\n";
  for (const auto& dev : d.devices) {
    // The id is padded to ten characters, so the eleven blanks that open the second line put it
    // under the name as long as no id is longer.
    out += base::Sprintf("%-10s %s%s\n", dev.id, dev.name, platformSuffix(dev.platform));
    std::string seen = "never";
    if (!dev.last_seen.IsZero()) {
      // The count is in nanoseconds and is rounded to whole seconds: 89,600,000,000 gives 90. A
      // last_seen later than `now` turns out negative, which humanDuration counts as zero.
      double s = std::round(static_cast<double>(now.Sub(dev.last_seen).count()) / 1e9);
      seen = humanDuration(std::chrono::seconds(static_cast<long long>(s))) + " ago";
    }
    out += base::Sprintf("           paired %s by %s, last seen %s%s\n", dev.paired_at.Local().Format("2 Jan 2006"),
                         dev.via.empty() ? "code" : dev.via, seen, dev.connected > 0 ? ", connected now" : "");
  }
  if (d.unpaired > 0) out += base::Sprintf("\n%d unpaired connection(s) now: they can read, not act.\n", d.unpaired);
  return out;
}

base::Status runDevices(const Args&) {
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  auto c = client::Client::New(cfg->SocketPath, kDevicesTimeout);
  protocol::DevicesResult result;
  if (auto st = client::Call(c, base::Context::Background(), "GET", "/pair/devices", client::NoBody{}, &result); !st)
    return base::Fail(daemonError(st.error()));
  Print(renderDevices(result, base::Time::Now()));
  return {};
}

base::Status runUnpair(const Args& args) {
  std::string device = joinArgs(args);
  // Checked before the configuration is loaded, so the usage appears even where no daemon is set
  // up.
  if (device.empty()) return base::Fail("usage: pellora unpair <device id or name>, as `pellora devices` shows them");
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  auto c = client::Client::New(cfg->SocketPath, kDevicesTimeout);
  UnpairResult result;
  if (auto st = client::Call(c, base::Context::Background(), "POST", "/pair/revoke", UnpairRequest{device}, &result);
      !st)
    return base::Fail(daemonError(st.error()));
  // The call itself went through here; the daemon's refusal comes in the reply's own error field.
  if (!result.error.empty()) return base::Fail(result.error);
  std::string line = base::Sprintf("Unpaired %s (%s). It can no longer act on your sessions", result.name, result.device);
  if (result.closed > 0) line += base::Sprintf("; its %d open connection(s) were closed", result.closed);
  Print(line + ".\n");
  return {};
}

}  // namespace pellora::cmd
