// This computer on the user's Tailscale tailnet: its address and name, asked
// of the `tailscale` command, and the classes of addresses the pairing
// routes and the pairing gate tell apart. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pellora::base {
class Context;
}

namespace pellora::pairing {

struct Tailnet {
  std::string IP;    // the first IPv4 tailnet address
  std::string Name;  // the MagicDNS name, without its trailing dot
};

// The tailnet lookup: `tailscale status --json --peers=false` under 5 s
// inside the caller's deadline; found when the backend runs and this
// computer has an IPv4 tailnet address. Replaceable, for tests.
using LookupFunc = std::function<bool(const base::Context& ctx, Tailnet& out)>;
extern LookupFunc LookupTailnet;

// The path of the `tailscale` command: on the search path, else at the
// fixed places of Tailscale's installations; "" when there is none.
std::string TailscaleBinary();

// Reads `tailscale status --json` output; for tests.
bool ParseTailscaleStatus(const std::string& output, Tailnet& out);

// Classes of an IP address written as text (an IPv4-mapped IPv6 address
// counts as its IPv4 address); text that is no address is in none.
// A tailnet address lies in 100.64.0.0/10; IPv6 tailnet addresses are not
// recognised.
bool IsTailnetIP(std::string_view address);
bool IsLoopbackIP(std::string_view address);     // 127.0.0.0/8, ::1
bool IsUnspecifiedIP(std::string_view address);  // 0.0.0.0, ::

}  // namespace pellora::pairing
