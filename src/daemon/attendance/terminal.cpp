// The terminal half of the look: is the session's zellij pane on the Mac's
// screen, in the Ghostty window the user last typed into? Either the
// session runs on a satellite (whose desk is the Mac's), or it runs here
// and the user's zellij client came over ssh or mosh from a Mac that is
// linked as a satellite. Every failure becomes the verdict's reason.
#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/attendance/attendance.h"
#include "daemon/daemon.h"
#include "desk/desk.h"
#include "mux/mux.h"

namespace pellora::daemon {

namespace {

std::string dash(const std::string& s) { return s.empty() ? "-" : s; }

bool holdsAddr(const std::vector<std::string>& addrs, const std::string& addr) {
  std::string want = normalAddr(addr);
  return std::any_of(addrs.begin(), addrs.end(), [&](const std::string& a) { return normalAddr(a) == want; });
}

seenVerdict notSeen(std::string why) { return seenVerdict{.seen = false, .where = {}, .why = std::move(why)}; }

}  // namespace

std::string normalAddr(std::string_view addr) {
  std::string a(addr);
  if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  if (auto pct = a.find('%'); pct != std::string::npos) a.resize(pct);
  in6_addr six{};
  if (::inet_pton(AF_INET6, a.c_str(), &six) == 1) {
    char text[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&six)) {
      ::inet_ntop(AF_INET, &six.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &six, text, sizeof text);
    }
    return text;
  }
  in_addr four{};
  if (::inet_pton(AF_INET, a.c_str(), &four) == 1) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &four, text, sizeof text);
    return text;
  }
  return a;
}

std::string zellijPaneName(const std::string& muxPane) {
  bool digits = !muxPane.empty() && std::all_of(muxPane.begin(), muxPane.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? "terminal_" + muxPane : muxPane;
}

std::string idleText(double seconds) {
  if (seconds < 0) return "an unknown time";
  return base::FormatDuration(base::seconds(static_cast<std::int64_t>(seconds)));
}

std::pair<seenVerdict, bool> focusVerdict(const paneFacts& f) {
  if (!f.clientsErr.empty()) return {notSeen("listing zellij clients: " + f.clientsErr), true};
  if (f.clients.empty()) return {notSeen(base::Sprintf("no zellij client is attached to %s", f.session)), true};
  int focused = 0;
  std::vector<std::string> others;
  for (const auto& c : f.clients) {
    if (c.pane == f.pane) {
      ++focused;
    } else {
      others.push_back(base::Sprintf("client %d on %s", c.id, c.pane));
    }
  }
  if (focused == 0) {
    return {notSeen(base::Sprintf("%s %s is not focused (%s)", f.session, f.pane, base::Join(others, ", "))), true};
  }
  if (focused < static_cast<int>(f.clients.size())) {
    return {notSeen(base::Sprintf("%d of %d clients of %s focus %s (%s), and zellij does not say which client is "
                                  "which terminal",
                                  focused, f.clients.size(), f.session, f.pane, base::Join(others, ", "))),
            true};
  }
  return {seenVerdict{}, false};
}

macLink macTerminalOf(const protocol::ZellijProc& p, const paneFacts& f) {
  if (f.remote) {
    if (p.terminal && !p.tty.empty()) return macLink{.tty = p.tty, .description = "attached in Ghostty", .reason = {}};
    return macLink{.tty = {}, .description = {}, .reason = "is not running in Ghostty (" + dash(p.note) + ")"};
  }
  if (p.via != "ssh" && p.via != "mosh") {
    return macLink{.tty = {}, .description = {}, .reason = "is on this machine's own screen (" + dash(p.note) + ")"};
  }
  const protocol::Desk& d = *f.desk;
  if (p.peer_ip.empty() || !holdsAddr(d.addrs, p.peer_ip)) {
    return macLink{.tty = {}, .description = {},
                   .reason = base::Sprintf("came over %s from %s, which is not the Mac", p.via, dash(p.peer_ip))};
  }
  for (const auto& r : d.remotes) {
    if (r.kind != p.via) continue;
    if (!f.addrs.empty() && !r.remote_ip.empty() && !holdsAddr(f.addrs, r.remote_ip)) continue;
    std::string description;
    if (p.via == "mosh" && p.mosh_port > 0 && p.mosh_port == r.remote_port) {
      description = base::Sprintf("mosh-client %d to port %d", r.pid, r.remote_port);
    } else if (p.via == "ssh" && p.peer_port > 0 && p.peer_port == r.local_port) {
      description = base::Sprintf("ssh %d from port %d", r.pid, r.local_port);
    } else {
      continue;
    }
    if (r.terminal && !r.tty.empty()) return macLink{.tty = r.tty, .description = description, .reason = {}};
    return macLink{.tty = {}, .description = {},
                   .reason = base::Sprintf("is held on the Mac by %s, which is not running in Ghostty (tty %s)",
                                           description, dash(r.tty))};
  }
  if (p.via == "mosh") {
    return macLink{.tty = {}, .description = {},
                   .reason = base::Sprintf("runs under mosh port %d, which no mosh-client on the Mac holds (its Mac "
                                           "end has gone)",
                                           p.mosh_port)};
  }
  return macLink{.tty = {}, .description = {},
                 .reason = base::Sprintf("came over ssh from port %d, which no ssh client on the Mac holds", p.peer_port)};
}

seenVerdict decideTerminal(const paneFacts& f) {
  if (auto [v, decided] = focusVerdict(f); decided) return v;
  std::string label = f.session + " " + f.pane;
  if (f.clients.size() != f.procs.size()) {
    return notSeen(base::Sprintf(
        "zellij lists %d clients of %s but %d client processes were found, so which terminal shows it is unknown",
        f.clients.size(), f.session, f.procs.size()));
  }
  if (!f.desk) {
    return notSeen(label + " is focused, but " + (f.note.empty() ? "nothing says what is in front of the Mac" : f.note));
  }
  std::map<std::string, std::string> linked;  // Mac terminal -> link description
  std::vector<std::string> reasons;
  for (const auto& p : f.procs) {
    macLink link = macTerminalOf(p, f);
    if (link.tty.empty()) {
      reasons.push_back(base::Sprintf("client pid %d %s", p.pid, link.reason));
    } else {
      linked[link.tty] = link.description;
    }
  }
  if (linked.empty()) {
    return notSeen(label + " is focused, but no client of it is linked to Ghostty on the Mac: " + base::Join(reasons, "; "));
  }
  const protocol::Desk& d = *f.desk;
  if (!d.gui) {
    std::string why = "the Mac's screen could not be read";
    if (!d.errors.empty()) why += " (" + base::Join(d.errors, "; ") + ")";
    return notSeen(why);
  }
  if (d.locked) return notSeen("the Mac's screen is locked");
  if (d.front != kGhosttyBundleID) {
    return notSeen(base::Sprintf("Ghostty is not in front on the Mac (%s is)", d.front_name.empty() ? d.front : d.front_name));
  }
  if (d.idle_seconds < 0 || d.idle_seconds >= 60) {
    return notSeen("Ghostty is in front but the Mac has had no input for " + idleText(d.idle_seconds));
  }
  const protocol::DeskTTY* last = nullptr;
  for (const auto& t : d.terminal_ttys) {
    if (t.input_seconds >= 0 && (!last || t.input_seconds < last->input_seconds)) last = &t;
  }
  if (!last) {
    if (d.terminal_ttys.size() == 1 && linked.contains(d.terminal_ttys[0].tty)) {
      const std::string& tty = d.terminal_ttys[0].tty;
      return seenVerdict{.seen = true,
                         .where = base::Sprintf("in %s, Ghostty's only window %s (%s), input %s ago", label, tty,
                                                linked[tty], idleText(d.idle_seconds)),
                         .why = {}};
    }
    return notSeen("Ghostty is in front and in use, but which of its windows was last typed into cannot be read");
  }
  if (auto it = linked.find(last->tty); it != linked.end()) {
    return seenVerdict{.seen = true,
                       .where = base::Sprintf("in %s, shown in Ghostty %s on %s (%s), typed into %s ago, input %s ago",
                                              label, last->tty, dash(f.host), it->second,
                                              idleText(last->input_seconds), idleText(d.idle_seconds)),
                       .why = {}};
  }
  std::vector<std::string> terminals;
  for (const auto& [tty, description] : linked) terminals.push_back(tty);
  return notSeen(base::Sprintf("Ghostty is in front and in use, but the last typing was in %s, not %s which shows %s",
                               last->tty, base::Join(terminals, " or "), label));
}

base::Result<std::vector<protocol::ZellijClient>> Daemon::listClients(const base::Context& ctx,
                                                                      const std::string& session) {
  const auto* lister = dynamic_cast<const clientLister*>(mux.get());
  if (!lister) return base::Fail("this daemon drives no zellij");
  auto listed = lister->Clients(ctx, session);
  if (!listed) return base::Fail(listed.error());
  std::vector<protocol::ZellijClient> out;
  for (const auto& c : *listed) out.push_back(protocol::ZellijClient{.id = static_cast<int>(c.ID), .pane = c.Pane});
  return out;
}

seenVerdict Daemon::lookAtTerminal(const base::Context& ctx, const registry::Session& s) {
  if (s.MuxSession.empty() || s.MuxPane.empty()) return notSeen("not in a zellij pane Pellora knows");
  paneFacts f;
  f.session = s.MuxSession;
  f.pane = zellijPaneName(s.MuxPane);
  if (std::string host = hostOf(s); !host.empty()) {
    f.remote = true;
    f.host = host;
    auto d = askDesk(ctx, host, {f.session});
    if (!d) return notSeen(d.error().Message());
    for (const auto& z : d->zellij) {
      if (z.session != f.session) continue;
      f.clients = z.clients;
      f.procs = z.procs;
      f.clientsErr = z.error;
    }
    f.desk = std::move(*d);
    return decideTerminal(f);
  }
  auto clients = listClients(ctx, f.session);
  if (!clients) return notSeen("listing zellij clients: " + clients.error().Message());
  f.clients = std::move(*clients);
  if (auto [v, decided] = focusVerdict(f); decided) return v;
  auto table = desk::Processes(ctx);
  if (!table) return notSeen("reading the process table: " + table.error().Message());
  f.procs = table->ZellijProcs(f.session);
  f.addrs = desk::Addrs();
  std::vector<std::string> peers;
  for (const auto& p : f.procs) {
    if (!p.peer_ip.empty() && std::find(peers.begin(), peers.end(), p.peer_ip) == peers.end()) peers.push_back(p.peer_ip);
  }
  std::vector<std::string> hosts;
  std::vector<std::string> notes;
  if (!peers.empty()) {
    hosts = linkedHosts();
    for (const std::string& host : hosts) {
      auto d = askDesk(ctx, host, {});
      if (!d) {
        notes.push_back(d.error().Message());
        continue;
      }
      bool isMac = std::any_of(peers.begin(), peers.end(), [&](const std::string& p) { return holdsAddr(d->addrs, p); });
      if (isMac) {
        f.desk = std::move(*d);
        f.host = host;
        break;
      }
      notes.push_back(host + " has none of " + base::Join(peers, ", "));
    }
  }
  if (!f.desk) {
    if (peers.empty()) {
      f.note = "no client is connected from another machine";
    } else if (hosts.empty()) {
      f.note = "no satellite is linked to say what is in front of " + base::Join(peers, ", ");
    } else {
      f.note = base::Join(notes, "; ");
    }
  }
  return decideTerminal(f);
}

}  // namespace pellora::daemon
