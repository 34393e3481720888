// What the hub sends its satellites of its own accord: desk questions,
// the answer style, and the interrupt of an agent's running commands.
#include "base/format.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "daemon/satellite/satellites.h"
#include "style/style.h"

namespace pellora::daemon {
namespace {

constexpr base::Duration kDeskWait = base::seconds(3);
constexpr base::Duration kInterruptSend = base::seconds(2);

std::shared_ptr<hostLink> linkOf(satellites& reg, const std::string& host) {
  std::lock_guard lock(reg.mu);
  auto it = reg.links.find(host);
  return it == reg.links.end() ? nullptr : it->second;
}

}  // namespace

base::Result<protocol::Desk> Daemon::askDesk(const base::Context& ctx, const std::string& host,
                                             const std::vector<std::string>& sessions) {
  std::shared_ptr<hostLink> link = linkOf(sats(), host);
  if (!link) return base::Fail(host + " is not linked");
  base::Chan<protocol::Desk> answer(1);
  std::uint64_t id;
  {
    std::lock_guard lock(link->mu);
    id = ++link->deskID;
    link->desks.emplace(id, answer);
  }
  auto drop = [&] {
    std::lock_guard lock(link->mu);
    link->desks.erase(id);
  };
  base::Context limited = ctx.WithTimeout(kDeskWait);
  protocol::LinkFrame ask;
  ask.type = "desk_ask";
  ask.id = id;
  ask.sessions = sessions;
  if (auto st = link->send(limited, ask); !st) {
    drop();
    limited.Cancel();
    return base::Fail(st.error());
  }
  auto desk = answer.Receive(limited);
  limited.Cancel();
  if (desk) return *desk;
  drop();
  return base::Fail(base::Sprintf("%s did not say what is in front of it within %v (asleep, or a satellite older than #639)",
                                  host, kDeskWait));
}

protocol::LinkFrame Daemon::styleFrame() {
  config::AnswerStyle settings = currentStyle();
  protocol::LinkFrame f;
  f.type = "style";
  f.style_enabled = settings.Enabled;
  f.style_projects = settings.Projects;
  std::string text = style::Text(settings);
  if (base::TrimSpace(text) != base::TrimSpace(style::kDefault)) f.style_text = text;
  return f;
}

void Daemon::sendStyleToSatellites() {
  satellites* reg = satsIfMade();
  if (!reg) return;
  std::vector<std::shared_ptr<hostLink>> links;
  {
    std::lock_guard lock(reg->mu);
    for (const auto& [name, link] : reg->links) links.push_back(link);
  }
  if (links.empty()) return;
  protocol::LinkFrame frame = styleFrame();
  for (const auto& link : links) {
    if (auto st = link->send(base::Context::Background(), frame); !st) {
      logf("link: %s: sending the answer style: %v", link->name, st.error());
    }
  }
}

bool Daemon::interruptOnHost(const std::string& host, std::int64_t pid, base::Time since) {
  satellites* reg = satsIfMade();
  if (!reg) return false;
  std::shared_ptr<hostLink> link = linkOf(*reg, host);
  if (!link) return false;
  protocol::LinkFrame f;
  f.type = "interrupt";
  f.claude_pid = static_cast<int>(pid);
  f.since = since;
  base::Context limited = base::Context::Background().WithTimeout(kInterruptSend);
  bool sent = static_cast<bool>(link->send(limited, f));
  limited.Cancel();
  return sent;
}

}  // namespace pellora::daemon
