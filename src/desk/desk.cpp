// The desk facts: the process table and what it says about terminals,
// zellij clients and outgoing clients; the screen from lsappinfo and ioreg;
// the machine's addresses; and the collection of all of it.
#include "desk/desk.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"

namespace pellora::desk {

namespace {

// Builds a snapshot of the machine by running system tools, parsing their text and joining the
// results on process id. Collect drives it: it reads the process table once, and walks up that
// table's parent links decide whether a process sits under Ghostty, sshd or mosh-server. The
// parsers take plain text and run nothing, so recorded output can be fed to them. A failed ps,
// lsappinfo or ioreg adds a line to the errors and the remaining steps still run, while a failed
// lsof just leaves the ssh peers blank.
constexpr base::Duration kToolLimit = base::seconds(3);
// A longer line ends the parsing instead of being skipped; the rows before it are kept.
constexpr std::size_t kMaxPSLine = std::size_t{1} << 20;
constexpr int kMaxAncestors = 64;

struct deskPatterns {
  // The brackets that lsof puts round IPv6 addresses stay outside the groups:
  // "n[::1]:5->[fe80::2]:22" gives ::1, 5, fe80::2 and 22. A name without "->", such as a
  // listening socket's, does not match.
  re2::RE2 lsofName{R"re(^n\[?([^\]]*?)\]?:(\d+)->\[?([^\]]*?)\]?:(\d+)$)re"};
  re2::RE2 bundleID{R"re("CFBundleIdentifier"\s*=\s*"([^"]*)")re"};
  re2::RE2 displayName{R"re("LSDisplayName"\s*=\s*"([^"]*)")re"};
  re2::RE2 hidIdle{R"re("HIDIdleTime"\s*=\s*(\d+))re"};
  re2::RE2 locked{R"re("CGSSessionScreenIsLocked"\s*=\s*Yes)re"};
};

// Compiled on first use, which the language makes thread-safe, and never deleted, so the patterns
// stay usable while the program exits.
const deskPatterns& patterns() {
  static const deskPatterns* p = new deskPatterns();
  return *p;
}

// A whole decimal integer, or nothing.
std::optional<std::int64_t> decimal(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty()) return std::nullopt;
  // from_chars stops at the first character that is no digit, so "12x" parses as 12 and only the
  // end check rejects it. A value beyond 64 bits sets ec.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Names that say little about where a client runs; describeClient passes over them when it picks
// an ancestor for its note.
bool isShell(std::string_view name) {
  static const std::set<std::string_view> shells{"zsh", "bash", "sh", "fish", "login", "tmux"};
  return shells.contains(name);
}

// Empty when the variable is unset or cannot be read, which sshPeer then turns into no address and
// port 0.
std::string sshConnection(std::int64_t pid) {
  auto env = envOf(pid, {"SSH_CONNECTION"});
  auto it = env.find("SSH_CONNECTION");
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

// The arguments must be cut off before the path: for "/usr/bin/ssh host a/b", looking for the last
// slash first would give "b" instead of "ssh".
std::string Proc::Name() const {
  std::string_view program = Args;
  if (auto space = program.find(' '); space != std::string_view::npos) program = program.substr(0, space);
  if (auto slash = program.rfind('/'); slash != std::string_view::npos) program = program.substr(slash + 1);
  return std::string(program);
}

bool IsTerminalApp(const Proc& p) {
  return p.Args.find("Ghostty.app/") != std::string::npos || base::ToLower(p.Name()) == "ghostty";
}

// The zellij server is the same program started with --server, so the name alone does not tell
// them apart.
bool isZellijClient(const Proc& p) { return p.Name() == "zellij" && p.Args.find("--server") == std::string::npos; }

Table ParsePS(std::string_view output) {
  Table t;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    // Without a final newline end is npos, and substr then takes the whole rest, so the last row
    // is still read.
    std::string_view line = output.substr(0, end);
    if (line.size() > kMaxPSLine) break;
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    std::vector<std::string> words = base::Fields(line);
    // Drops blank lines and rows without a command; four words are the two ids, the terminal and
    // at least the program.
    if (words.size() < 4) continue;
    auto pid = decimal(words[0]);
    auto ppid = decimal(words[1]);
    if (!pid || !ppid) continue;
    Proc p;
    p.PID = *pid;
    p.PPID = *ppid;
    // ps prints only such marks for a process without a terminal, so trimming them leaves TTY
    // empty, which the callers test for.
    p.TTY = base::Trim(words[2], "?-");
    p.Args = base::Join(std::span<const std::string>(words).subspan(3), " ");
    t.procs[p.PID] = std::move(p);
  }
  return t;
}

base::Result<std::string> run(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  base::RunOptions o;
  o.args.push_back(program);
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.timeout = kToolLimit;
  o.ctx = ctx;
  // Makes a non-zero exit an error here. Remotes calls base::Run without it, because it still
  // reads what a failing lsof printed.
  o.check_exit = true;
  auto r = base::Run(o);
  if (!r) return base::Fail(r.error());
  return std::move(r->stdout_text);
}

base::Result<Table> Processes(const base::Context& ctx) {
  // The equals signs leave out the header row, and -ww keeps ps from cutting long command lines,
  // which the session and peer lookups need whole.
  auto out = run(ctx, "ps", {"-axww", "-o", "pid=,ppid=,tty=,args="});
  if (!out) return base::Fail(out.error());
  return ParsePS(*out);
}

std::vector<Proc> Table::Ancestors(std::int64_t pid) const {
  std::vector<Proc> out;
  auto it = procs.find(pid);
  if (it == procs.end()) return out;
  // Starting with the process itself ends a loop at once: if 10 has parent 11 and 11 has parent
  // 10, the walk from 10 returns just 11. Ids can form a loop because ps does not read the table
  // in one instant.
  std::set<std::int64_t> visited{pid};
  std::int64_t parent = it->second.PPID;
  while (static_cast<int>(out.size()) < kMaxAncestors && parent > 0 && !visited.contains(parent)) {
    auto up = procs.find(parent);
    if (up == procs.end()) break;
    visited.insert(parent);
    out.push_back(up->second);
    parent = up->second.PPID;
  }
  return out;
}

bool Table::InTerminalApp(std::int64_t pid) const {
  for (const Proc& a : Ancestors(pid)) {
    if (IsTerminalApp(a)) return true;
  }
  return false;
}

std::vector<std::string> Table::TerminalTTYs() const {
  std::set<std::string> ttys;
  for (const auto& [pid, p] : procs) {
    if (!p.TTY.empty() && InTerminalApp(pid)) ttys.insert(p.TTY);
  }
  return {ttys.begin(), ttys.end()};
}

// Works on words, skipping the program. For "zellij attach --create work", attach matches,
// --create is passed over as an option and "work" is returned. An attach or -s with nothing after
// it falls through to the empty result.
std::string ZellijSessionOf(std::string_view commandLine) {
  std::vector<std::string> words = base::Fields(commandLine);
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "a" || w == "attach") {
      for (std::size_t j = i + 1; j < words.size(); ++j) {
        if (!words[j].starts_with("-")) return words[j];
      }
    } else if (w == "-s" || w == "--session") {
      if (i + 1 < words.size()) return words[i + 1];
    }
  }
  return "";
}

std::pair<std::string, int> sshPeer(std::string_view value) {
  std::vector<std::string> words = base::Fields(value);
  if (words.size() < 2) return {"", 0};
  auto port = decimal(words[1]);
  return {words[0], port ? static_cast<int>(*port) : 0};
}

// Ancestors come nearest first and the first one recognised decides, so a client in Ghostty
// returns with via still empty. Only when none is recognised is it called local.
protocol::ZellijProc Table::describeClient(const Proc& p) const {
  protocol::ZellijProc z;
  z.pid = static_cast<int>(p.PID);
  z.tty = p.TTY;
  std::vector<std::string> passed;
  for (const Proc& a : Ancestors(p.PID)) {
    if (IsTerminalApp(a)) {
      z.terminal = true;
      z.note = "in Ghostty";
      return z;
    }
    std::string name = a.Name();
    if (name == "mosh-server") {
      z.via = "mosh";
      z.mosh_port = moshPort(a.PID);
      z.peer_ip = sshPeer(sshConnection(a.PID)).first;
      // The client's own environment is the second choice, for when the mosh-server's yields no
      // address.
      if (z.peer_ip.empty()) z.peer_ip = sshPeer(sshConnection(p.PID)).first;
      z.note = base::Sprintf("under mosh-server %d", a.PID);
      return z;
    }
    // The prefix also covers the titles that sshd processes give themselves, such as
    // "sshd-session: me@ttys007", whose Name is "sshd-session:".
    if (name.starts_with("sshd") || a.Args.starts_with("sshd")) {
      z.via = "ssh";
      std::tie(z.peer_ip, z.peer_port) = sshPeer(sshConnection(p.PID));
      z.note = "under " + a.Args;
      return z;
    }
    passed.push_back(std::move(name));
  }
  z.via = "local";
  // Names the nearest ancestor that is no shell: after zsh and then script, the note is "in
  // script". With shells alone the note stays empty.
  for (const std::string& name : passed) {
    if (!isShell(name)) {
      z.note = "in " + name;
      break;
    }
  }
  return z;
}

std::vector<protocol::ZellijProc> Table::ZellijProcs(const std::string& session) const {
  std::vector<protocol::ZellijProc> out;
  for (const auto& [pid, p] : procs) {
    // A client whose command line names no session yields an empty string, so it is not listed
    // under any named session.
    if (isZellijClient(p) && ZellijSessionOf(p.Args) == session) out.push_back(describeClient(p));
  }
  return out;
}

// lsof -F prints one field per line, marked by its first letter: a p line sets the process for the
// n lines after it, and other fields are ignored.
std::map<std::int64_t, tcpConn> ParseLsof(std::string_view output) {
  std::map<std::int64_t, tcpConn> out;
  std::int64_t pid = 0;
  for (const std::string& line : base::Split(output, "\n")) {
    if (line.starts_with("p")) {
      // An unreadable id becomes 0, which makes the n lines skip until the next p line, so they
      // are not credited to the previous process.
      pid = decimal(std::string_view(line).substr(1)).value_or(0);
    } else if (line.starts_with("n") && pid > 0) {
      std::string local, port, remote, remotePort;
      if (!re2::RE2::FullMatch(line, patterns().lsofName, &local, &port, &remote, &remotePort)) continue;
      if (out.contains(pid)) continue;
      out[pid] = tcpConn{.localPort = static_cast<int>(decimal(port).value_or(0)), .remoteIP = remote};
    }
  }
  return out;
}

std::vector<protocol::DeskRemote> Table::Remotes(const base::Context& ctx) const {
  std::vector<protocol::DeskRemote> out;
  std::vector<std::string> sshIDs;
  for (const auto& [pid, p] : procs) {
    std::string name = p.Name();
    // An ssh without a terminal, such as one run in the background by another program, is left
    // out.
    if (name == "ssh" && !p.TTY.empty()) {
      out.push_back(protocol::DeskRemote{.pid = static_cast<int>(pid), .kind = "ssh", .tty = p.TTY,
                                         .terminal = InTerminalApp(pid)});
      sshIDs.push_back(std::to_string(pid));
    } else if (name == "mosh-client") {
      std::vector<std::string> words = base::Fields(p.Args);
      if (words.size() < 3) continue;
      auto port = decimal(words.back());
      if (!port) continue;
      out.push_back(protocol::DeskRemote{.pid = static_cast<int>(pid), .kind = "mosh", .tty = p.TTY,
                                         .terminal = InTerminalApp(pid), .remote_ip = words[words.size() - 2],
                                         .remote_port = static_cast<int>(*port)});
    }
  }
  if (sshIDs.empty()) return out;
  base::RunOptions o;
  // Without -a, lsof would join the conditions with "or" and also list other processes'
  // connections. -nP keeps addresses and ports numeric, which the pattern needs.
  o.args = {"lsof", "-nP", "-a", "-iTCP", "-sTCP:ESTABLISHED", "-p", base::Join(sshIDs, ","), "-Fpn"};
  o.timeout = kToolLimit;
  o.ctx = ctx;
  auto r = base::Run(o);
  // A failing lsof that still printed connections is read all the same.
  if (!r || (!r->exit.Success() && r->stdout_text.empty())) return out;
  auto conns = ParseLsof(r->stdout_text);
  for (auto& remote : out) {
    if (remote.kind != "ssh") continue;
    if (auto it = conns.find(remote.pid); it != conns.end()) {
      remote.remote_ip = it->second.remoteIP;
      remote.local_port = it->second.localPort;
    }
  }
  return out;
}

std::vector<std::string> Addrs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface entry can come without an address.
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::uint32_t host = ntohl(in->sin_addr.s_addr);
      if ((host >> 24) == 127 || (host >> 16) == 0xA9FE) continue;  // loopback, link-local
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) out.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<base::Time> ttyAccess(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#ifdef __APPLE__
  return base::Time::Unix(st.st_atimespec.tv_sec, st.st_atimespec.tv_nsec);
#else
  return base::Time::Unix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
#endif
}

double InputSeconds(const std::string& tty) {
  auto at = ttyAccess("/dev/" + tty);
  if (!at) return -1;
  double s = std::chrono::duration<double>(base::Time::Now().Sub(*at)).count();
  // An access time ahead of the clock would give a negative age, which reads as unknown, so it
  // counts as 0.
  return s < 0 ? 0 : s;
}

std::pair<std::string, std::string> ParseAppInfo(std::string_view output) {
  std::string id, name;
  (void)re2::RE2::PartialMatch(output, patterns().bundleID, &id);
  (void)re2::RE2::PartialMatch(output, patterns().displayName, &name);
  return {id, name};
}

std::pair<double, bool> ParseHIDIdle(std::string_view output) {
  std::string digits;
  if (!re2::RE2::PartialMatch(output, patterns().hidIdle, &digits)) return {0, false};
  auto ns = decimal(digits);
  if (!ns) return {0, false};
  // The count is in nanoseconds: 1500000000 becomes 1.5.
  return {static_cast<double>(*ns) / 1e9, true};
}

// The caller must set idle_seconds to -1 first: it is written only when a value is found, and the
// gui flag at the end relies on a negative one meaning unknown.
void readGUI(const base::Context& ctx, protocol::Desk& d) {
  if (auto front = run(ctx, "lsappinfo", {"front"}); !front) {
    d.errors.push_back("lsappinfo front: " + front.error().Message());
  } else if (auto info = run(ctx, "lsappinfo", {"info", "-only", "bundleid", "-only", "name", base::TrimSpace(*front)});
             !info) {
    d.errors.push_back("lsappinfo info: " + info.error().Message());
  } else {
    std::tie(d.front, d.front_name) = ParseAppInfo(*info);
  }
  if (auto hid = run(ctx, "ioreg", {"-c", "IOHIDSystem", "-d", "4", "-r", "-k", "HIDIdleTime"}); !hid) {
    d.errors.push_back("ioreg HID: " + hid.error().Message());
  } else if (auto [idle, found] = ParseHIDIdle(*hid); found) {
    d.idle_seconds = idle;
  }
  if (auto root = run(ctx, "ioreg", {"-n", "Root", "-d1"}); !root) {
    d.errors.push_back("ioreg Root: " + root.error().Message());
  } else {
    // The key has to be present and Yes; output without it means unlocked.
    d.locked = re2::RE2::PartialMatch(*root, patterns().locked);
  }
  d.gui = !d.front.empty() && d.idle_seconds >= 0;
}

protocol::Desk Collect(const base::Context& ctx, const std::vector<std::string>& sessions,
                       const ClientLister& lister) {
  base::SteadyTime start = base::SteadyNow();
  protocol::Desk d;
  d.addrs = Addrs();
  d.idle_seconds = -1;
  // Stays empty when ps fails; the zellij processes, terminals and remotes are then left out, and
  // the rest is still filled.
  std::optional<Table> table;
  if (auto t = Processes(ctx); !t) {
    d.errors.push_back("ps: " + t.error().Message());
  } else {
    table = std::move(*t);
  }
  for (const std::string& name : sessions) {
    protocol::DeskZellij z;
    z.session = name;
    if (!lister) {
      z.error = "no zellij to ask";
    } else if (auto clients = lister(ctx, name); !clients) {
      z.error = clients.error().Message();
    } else {
      z.clients = std::move(*clients);
    }
    if (table) z.procs = table->ZellijProcs(name);
    d.zellij.push_back(std::move(z));
  }
  readGUI(ctx, d);
  if (table) {
    for (const std::string& tty : table->TerminalTTYs()) {
      d.terminal_ttys.push_back(protocol::DeskTTY{.tty = tty, .input_seconds = InputSeconds(tty)});
    }
    d.remotes = table->Remotes(ctx);
  }
  d.took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::SteadyNow() - start).count();
  return d;
}

}  // namespace pellora::desk
