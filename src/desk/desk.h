// desk: what a Mac's desk looks like right now, read from the operating
// system's own tools (ps, lsof, lsappinfo, ioreg) and the terminal devices:
// which processes run under which terminal, which zellij clients are
// attached to a session and how they came (in Ghostty, over ssh or mosh),
// the outgoing ssh and mosh clients, the front application, the lock state
// and the idle times. Every command runs with a 3 s limit; nothing keeps
// state between calls, so every function is safe to call from any thread
// (envOf and moshPort are replaced only by tests, before use).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "protocol/presence.h"

namespace pellora::desk {

// One process of the process table.
struct Proc {
  std::int64_t PID = 0;
  std::int64_t PPID = 0;
  std::string TTY;   // "ttys003"; empty when it has none
  std::string Args;  // the command line, its words joined by single spaces

  // The program's last path element.
  std::string Name() const;
};

// One established TCP connection of a process, from lsof.
struct tcpConn {
  int localPort = 0;
  std::string remoteIP;
};

// The process table.
class Table {
 public:
  std::map<std::int64_t, Proc> procs;

  // Every zellij client attached to `session`, in ascending process id.
  std::vector<protocol::ZellijProc> ZellijProcs(const std::string& session) const;
  // Every distinct terminal of a process under the terminal app, sorted.
  std::vector<std::string> TerminalTTYs() const;
  // The outgoing ssh and mosh clients (lsof fills the ssh connections).
  std::vector<protocol::DeskRemote> Remotes(const base::Context& ctx) const;
  // Whether an ancestor of the process is the terminal app.
  bool InTerminalApp(std::int64_t pid) const;
  // The process's ancestors, nearest first, at most 64.
  std::vector<Proc> Ancestors(std::int64_t pid) const;
  // How one zellij client process came to run.
  protocol::ZellijProc describeClient(const Proc& p) const;
};

// Reads the process table with ps.
base::Result<Table> Processes(const base::Context& ctx);
// Parses `ps -axww -o pid=,ppid=,tty=,args=` output.
Table ParsePS(std::string_view output);
// This machine's addresses, neither loopback nor link-local.
std::vector<std::string> Addrs();

bool IsTerminalApp(const Proc& p);
bool isZellijClient(const Proc& p);
// The zellij session a client's command line attaches to; empty for none.
std::string ZellijSessionOf(std::string_view commandLine);
// The address and port of an SSH_CONNECTION value.
std::pair<std::string, int> sshPeer(std::string_view value);
// lsof -Fpn output: each process's first established connection.
std::map<std::int64_t, tcpConn> ParseLsof(std::string_view output);
// Seconds since the terminal device was last typed into; -1 when unknown.
double InputSeconds(const std::string& tty);
// The bundle identifier and display name in lsappinfo output.
std::pair<std::string, std::string> ParseAppInfo(std::string_view output);
// The idle seconds in ioreg's HIDIdleTime, and whether one was found.
std::pair<double, bool> ParseHIDIdle(std::string_view output);

// Runs a tool with the 3 s limit: its standard output, or the error
// (which includes a non-zero exit).
base::Result<std::string> run(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args);
// Everything at once, for these zellij sessions; `lister` (may be empty)
// lists a session's attached clients.
using ClientLister =
    std::function<base::Result<std::vector<protocol::ZellijClient>>(const base::Context&, const std::string&)>;
protocol::Desk Collect(const base::Context& ctx, const std::vector<std::string>& sessions,
                       const ClientLister& lister);
// The screen: front application, idle time, lock state.
void readGUI(const base::Context& ctx, protocol::Desk& d);

// Chosen by platform: another process's environment variables, and a
// mosh-server's UDP port (empty and 0 where they cannot be read).
extern std::function<std::map<std::string, std::string>(std::int64_t, const std::vector<std::string>&)> envOf;
extern std::function<int(std::int64_t)> moshPort;
// The access time of a device file.
std::optional<base::Time> ttyAccess(const std::string& path);

}  // namespace pellora::desk
