// mux: the daemon's only road to the terminal multiplexer. `Zellij` drives
// zellij through its command line: every operation runs one zellij child
// with a fixed argument list (10 s limit, a cleaned environment), reads what
// it prints and turns failures into errors. The record is filled once and
// only read afterwards, so any number of threads may call its operations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pellora::mux {

// Looking up the zellij executable failed: "zellij is not installed" wraps
// this error; IsNotInstalled finds it in a chain of causes.
base::Error ErrNotInstalled();
bool IsNotInstalled(const base::Error& err);

// One tab of the session: zellij's tab id, its name and the cleaned working
// directories of its tiled terminal panes (duplicates kept).
struct Tab {
  std::int64_t ID = 0;
  std::string Name;
  std::vector<std::string> Dirs;
  bool operator==(const Tab&) const = default;
};

// An attached client: its number and the pane it views ("terminal_3").
struct Client {
  std::int64_t ID = 0;
  std::string Pane;
  bool operator==(const Client&) const = default;
};

// What to open: the project folder, the tab to make when the project has
// none, the new pane's name and the agent's command line.
struct OpenRequest {
  std::string Dir;
  std::string TabName;
  std::string PaneName;
  std::vector<std::string> Command;
};

// What Open made: the pane's number, the tab holding it, whether the tab is
// new, "stacked" or "beside" for a pane in an existing tab, and whether the
// zellij session had to be started.
struct Opened {
  std::string Pane;
  std::string Tab;
  bool NewTab = false;
  std::string Placement;
  bool StartedSession = false;
};

// One element of zellij's pane list ("list-panes --all --json").
struct PaneInfo {
  std::int64_t ID = 0;
  bool IsPlugin = false;
  bool IsFloating = false;
  bool IsFocused = false;
  bool Exited = false;
  std::string Title;
  std::int64_t Rows = 0;
  std::int64_t TabID = 0;
  std::int64_t TabPos = 0;
  std::string TabName;
  std::string Cwd;
};

// The multiplexer as the daemon holds it.
class Multiplexer {
 public:
  virtual ~Multiplexer() = default;
  // Makes sure the session runs; true when it had to be started.
  virtual base::Result<bool> Ensure(const base::Context& ctx) const = 0;
  virtual base::Status Keys(const base::Context& ctx, const std::string& session, const std::string& pane,
                            const std::vector<std::string>& keys) const = 0;
  virtual std::string Name() const = 0;
  virtual base::Result<Opened> Open(const base::Context& ctx, const OpenRequest& req) const = 0;
  virtual base::Status Save(const base::Context& ctx) const = 0;
  virtual base::Result<std::string> Screen(const base::Context& ctx, const std::string& session,
                                           const std::string& pane) const = 0;
  virtual std::string Session() const = 0;
  virtual base::Result<std::vector<Tab>> Tabs(const base::Context& ctx) const = 0;
  virtual base::Status Title(const base::Context& ctx, const std::string& session, const std::string& pane,
                             const std::string& title) const = 0;
};

// What the daemon needs before it types into a pane.
class Typist {
 public:
  virtual ~Typist() = default;
  virtual base::Result<bool> HasPane(const base::Context& ctx, const std::string& session,
                                     const std::string& pane) const = 0;
  virtual base::Result<std::string> StyledScreen(const base::Context& ctx, const std::string& session,
                                                 const std::string& pane) const = 0;
  virtual base::Status Type(const base::Context& ctx, const std::string& session, const std::string& pane,
                            const std::string& text) const = 0;
};

// A pane's whole scrollback.
class Scrollback {
 public:
  virtual ~Scrollback() = default;
  virtual base::Result<std::string> FullScreen(const base::Context& ctx, const std::string& session,
                                               const std::string& pane) const = 0;
};

// What a zellij command printed on standard output, and how it ended.
struct CommandOutput {
  std::string out;
  base::Status status;
};

// Stands in for zellij child processes in tests: receives every command's
// arguments (after the executable).
using Runner = std::function<CommandOutput(const base::Context&, const std::vector<std::string>&)>;

class Zellij final : public Multiplexer, public Typist, public Scrollback {
 public:
  std::string Binary;       // path or bare name; empty: "zellij"
  std::string SessionName;  // the session this daemon keeps and acts in
  std::string Layout;       // the layout Ensure starts it with; empty: none
  std::string SaveCommand;  // shell command that saves the layout; empty: off
  std::optional<base::LogFunc> Logf;
  bool Confined = false;  // refuse actions in any other session
  Runner run;             // tests only

  // Multiplexer
  base::Result<bool> Ensure(const base::Context& ctx) const override;
  base::Status Keys(const base::Context& ctx, const std::string& session, const std::string& pane,
                    const std::vector<std::string>& keys) const override;
  std::string Name() const override { return "zellij"; }
  base::Result<Opened> Open(const base::Context& ctx, const OpenRequest& req) const override;
  base::Status Save(const base::Context& ctx) const override;
  base::Result<std::string> Screen(const base::Context& ctx, const std::string& session,
                                   const std::string& pane) const override;
  std::string Session() const override { return SessionName; }
  base::Result<std::vector<Tab>> Tabs(const base::Context& ctx) const override;
  base::Status Title(const base::Context& ctx, const std::string& session, const std::string& pane,
                     const std::string& title) const override;
  // Typist
  base::Result<bool> HasPane(const base::Context& ctx, const std::string& session,
                             const std::string& pane) const override;
  base::Result<std::string> StyledScreen(const base::Context& ctx, const std::string& session,
                                         const std::string& pane) const override;
  base::Status Type(const base::Context& ctx, const std::string& session, const std::string& pane,
                    const std::string& text) const override;
  // Scrollback
  base::Result<std::string> FullScreen(const base::Context& ctx, const std::string& session,
                                       const std::string& pane) const override;

  base::Result<std::vector<Client>> Clients(const base::Context& ctx, const std::string& session) const;

  // The session's pane list, read afresh.
  base::Result<std::vector<PaneInfo>> PanesOf(const base::Context& ctx, const std::string& session) const;

 private:
  template <class... Args>
  void log(std::string_view format, const Args&... args) const {
    if (Logf) (*Logf)(format, args...);
  }
  base::Result<std::string> binary() const;
  CommandOutput exec(const base::Context& ctx, const std::vector<std::string>& args) const;
  CommandOutput action(const base::Context& ctx, const std::string& session, std::vector<std::string> args) const;
  enum class State { kAbsent, kRunning, kExited };
  base::Result<State> state(const base::Context& ctx) const;
  base::Status startServer(const base::Context& ctx, const std::vector<std::string>& start_args) const;
  // Open's helpers.
  base::Result<std::vector<PaneInfo>> settled(const base::Context& ctx) const;
  using ClientViews = std::vector<std::pair<std::string, std::int64_t>>;
  base::Result<ClientViews> clientTabs(const base::Context& ctx, const std::vector<PaneInfo>& panes) const;
  CommandOutput withClient(const base::Context& ctx, const std::vector<std::string>& args) const;
  base::Result<std::function<void()>> attachHeadless() const;
  std::string findPane(const base::Context& ctx, std::int64_t tab, const std::string& name) const;
  void restoreView(const base::Context& ctx, const ClientViews& before, const std::vector<PaneInfo>& after,
                   std::int64_t tab) const;
  void name(const base::Context& ctx, const std::string& pane, const std::string& title) const;
};

// Builds a throw-away Zellij for `session` and lists that session's clients.
base::Result<std::vector<Client>> ListClients(const base::Context& ctx, const std::string& executable,
                                              const std::string& session);

// Pure helpers, exposed for their tests and the daemon.
// Our environment without zellij's, Claude Code's and our internal markers.
std::vector<std::string> CleanEnv(const std::vector<std::string>& environ);
std::vector<std::string> CleanEnv();
// The label of a zellij command in error texts: "action write-chars", "list-sessions".
std::string FirstArgs(const std::vector<std::string>& args);
// Session state in `list-sessions --no-formatting` output: 0 absent, 1 running, 2 exited.
int ParseSessionState(std::string_view output, std::string_view session);
base::Result<std::vector<PaneInfo>> ParsePanes(std::string_view output);
// The argument after "--pane-id": "terminal_"/"plugin_" names unchanged, else "terminal_" + pane.
std::string PaneRef(const std::string& pane);
std::vector<Client> ParseClients(std::string_view output);
bool HasClientOne(std::string_view output);
std::vector<Tab> TabsOf(const std::vector<PaneInfo>& panes);
std::optional<Tab> TabFor(const std::vector<Tab>& tabs, std::string_view folder);
bool Within(std::string_view dir, std::string_view folder);
std::string Placement(const std::vector<PaneInfo>& panes, std::int64_t tab);
std::string ParsePaneID(std::string_view output);
std::string ShellQuote(std::string_view text);
// A plain decimal number of at most 18 digits (no sign, no spaces).
bool ParseDecimal(std::string_view text, std::int64_t* out);

}  // namespace pellora::mux
