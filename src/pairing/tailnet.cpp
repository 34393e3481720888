#include "pairing/tailnet.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>

#include "base/context.h"
#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "json/parse.h"

namespace pellora::pairing {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kStatusLimit = 5s;

bool lookupTailnet(const base::Context& ctx, Tailnet& out) {
  std::string bin = TailscaleBinary();
  if (bin.empty()) return false;
  base::RunOptions run;
  run.args = {bin, "status", "--json", "--peers=false"};
  run.timeout = kStatusLimit;
  run.ctx = ctx;
  auto r = base::Run(run);
  if (!r || r->timed_out || r->exit.code != 0) return false;
  return ParseTailscaleStatus(r->stdout_text, out);
}

// The four bytes of an IPv4 address, written as such or as an IPv4-mapped
// IPv6 address; nullopt for anything else.
std::optional<std::array<unsigned char, 4>> ipv4Of(std::string_view text) {
  std::string s(text);
  std::array<unsigned char, 4> v4{};
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return v4;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(v4.data(), v6.s6_addr + 12, 4);
    return v4;
  }
  return std::nullopt;
}

std::optional<in6_addr> ipv6Of(std::string_view text) {
  std::string s(text);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1 || IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
  return v6;
}

}  // namespace

LookupFunc LookupTailnet = lookupTailnet;

bool ParseTailscaleStatus(const std::string& output, Tailnet& out) {
  auto v = json::ParseFirstValue(output);
  if (!v || !v->is_object()) return false;
  if (auto state = v->find("BackendState"); state != v->end() && !state->is_null()) {
    if (!state->is_string()) return false;
    if (const auto& s = state->get_ref<const std::string&>(); !s.empty() && s != "Running") return false;
  }
  auto self = v->find("Self");
  if (self == v->end() || !self->is_object()) return false;
  std::string name;
  if (auto dns = self->find("DNSName"); dns != self->end() && !dns->is_null()) {
    if (!dns->is_string()) return false;
    name = base::TrimSuffix(dns->get_ref<const std::string&>(), ".");
  }
  auto ips = self->find("TailscaleIPs");
  if (ips == self->end() || !ips->is_array()) return false;
  for (const auto& ip : *ips) {
    if (!ip.is_string()) return false;
    const auto& s = ip.get_ref<const std::string&>();
    if (!ipv4Of(s)) continue;
    out.IP = s;
    out.Name = name;
    return true;
  }
  return false;
}

std::string TailscaleBinary() {
  if (auto p = base::LookPath("tailscale")) return *p;
  for (const char* place :
       {"/Applications/Tailscale.app/Contents/MacOS/Tailscale", "/opt/homebrew/bin/tailscale", "/usr/local/bin/tailscale"}) {
    auto info = base::Stat(place);
    if (info && !info->is_dir) return place;
  }
  return "";
}

bool IsTailnetIP(std::string_view address) {
  auto v4 = ipv4Of(address);
  return v4 && (*v4)[0] == 100 && ((*v4)[1] & 0xc0) == 64;
}

bool IsLoopbackIP(std::string_view address) {
  if (auto v4 = ipv4Of(address)) return (*v4)[0] == 127;
  auto v6 = ipv6Of(address);
  return v6 && IN6_IS_ADDR_LOOPBACK(&*v6);
}

bool IsUnspecifiedIP(std::string_view address) {
  if (auto v4 = ipv4Of(address)) return *v4 == std::array<unsigned char, 4>{};
  auto v6 = ipv6Of(address);
  return v6 && IN6_IS_ADDR_UNSPECIFIED(&*v6);
}

}  // namespace pellora::pairing
