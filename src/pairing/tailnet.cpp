#include "pairing/tailnet.h"

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "json/parse.h"

namespace pellora::pairing {
namespace {

using namespace std::chrono_literals;

bool lookupTailnet(const base::Context& ctx, Tailnet& out) {
  std::string bin = TailscaleBinary();
  if (bin.empty()) return false;
  base::RunOptions run;
  run.args = {bin, "status", "--json", "--peers=false"};
  run.timeout = 5s;
  run.ctx = ctx;
  auto r = base::Run(run);
  if (!r || r->timed_out || r->exit.code != 0) return false;
  return ParseTailscaleStatus(r->stdout_text, out);
}

}  // namespace

LookupFunc LookupTailnet = lookupTailnet;

bool ParseTailscaleStatus(const std::string& output, Tailnet& out) {
  auto v = json::ParseFirstValue(output);
  if (!v || !v->is_object()) return false;
  if (auto state = v->find("BackendState"); state != v->end() && state->is_string() && *state != "Running")
    return false;
  auto self = v->find("Self");
  if (self == v->end() || !self->is_object()) return false;
  auto ips = self->find("TailscaleIPs");
  if (ips == self->end() || !ips->is_array()) return false;
  for (const auto& ip : *ips) {
    if (!ip.is_string()) continue;
    std::string s = ip.get<std::string>();
    if (s.find(':') != std::string::npos || s.find('.') == std::string::npos) continue;
    out.IP = s;
    if (auto name = self->find("DNSName"); name != self->end() && name->is_string())
      out.Name = base::TrimSuffix(name->get<std::string>(), ".");
    return true;
  }
  return false;
}

std::string TailscaleBinary() {
  if (auto p = base::LookPath("tailscale")) return *p;
  for (const char* place : {"/Applications/Tailscale.app/Contents/MacOS/Tailscale", "/usr/local/bin/tailscale",
                            "/opt/homebrew/bin/tailscale", "/usr/bin/tailscale"}) {
    auto info = base::Stat(place);
    if (info && !info->is_dir) return place;
  }
  return "";
}

}  // namespace pellora::pairing
