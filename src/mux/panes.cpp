// Pane input and output: typing, keys, the three screen dumps, whether a
// pane lives, naming, the clients listing and saving the layout.
#include <chrono>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "mux/mux.h"

namespace pellora::mux {

namespace {

// Save runs a configured shell line, which gets three times the ten seconds allowed to a zellij
// command.
constexpr auto kSaveLimit = std::chrono::seconds(30);

// Hands the dump on untrimmed, so leading and trailing blank lines keep their place on the screen.
base::Result<std::string> ScreenOf(const CommandOutput& dumped) {
  if (!dumped.status) return base::Fail(dumped.status.error());
  return dumped.out;
}

}  // namespace

// Takes digits only: no sign, space or empty text. Eighteen digits are at most 999999999999999999,
// which fits in 64 bits, so the sum can't overflow. out is written only on success and may be null
// when only the check is wanted.
bool ParseDecimal(std::string_view text, std::int64_t* out) {
  if (text.empty() || text.size() > 18) return false;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (out != nullptr) *out = n;
  return true;
}

// A bare "7" becomes "terminal_7", so a plugin pane has to be passed with its prefix.
std::string PaneRef(const std::string& pane) {
  if (base::HasPrefix(pane, "terminal_") || base::HasPrefix(pane, "plugin_")) return pane;
  return "terminal_" + pane;
}

// The "--" lets text that starts with a dash be typed instead of being read as an option. No Enter
// is added.
base::Status Zellij::Type(const base::Context& ctx, const std::string& session, const std::string& pane,
                          const std::string& text) const {
  return action(ctx, session, {"write-chars", "--pane-id", PaneRef(pane), "--", text}).status;
}

base::Status Zellij::Keys(const base::Context& ctx, const std::string& session, const std::string& pane,
                          const std::vector<std::string>& keys) const {
  std::vector<std::string> args{"send-keys", "--pane-id", PaneRef(pane)};
  args.insert(args.end(), keys.begin(), keys.end());
  return action(ctx, session, args).status;
}

// Without --full, zellij dumps only the visible part of the pane. StyledScreen adds the colour
// codes to the same view.
base::Result<std::string> Zellij::Screen(const base::Context& ctx, const std::string& session,
                                         const std::string& pane) const {
  return ScreenOf(action(ctx, session, {"dump-screen", "--pane-id", PaneRef(pane)}));
}

base::Result<std::string> Zellij::StyledScreen(const base::Context& ctx, const std::string& session,
                                               const std::string& pane) const {
  return ScreenOf(action(ctx, session, {"dump-screen", "--ansi", "--pane-id", PaneRef(pane)}));
}

// --full includes the scrollback, so the result can be far longer than the screen.
base::Result<std::string> Zellij::FullScreen(const base::Context& ctx, const std::string& session,
                                             const std::string& pane) const {
  return ScreenOf(action(ctx, session, {"dump-screen", "--full", "--pane-id", PaneRef(pane)}));
}

base::Status Zellij::Title(const base::Context& ctx, const std::string& session, const std::string& pane,
                           const std::string& title) const {
  return action(ctx, session, {"rename-pane", "--pane-id", PaneRef(pane), title}).status;
}

// A pane that is still listed but whose command has exited counts as gone. A failed listing is an
// error and not false, so callers must not take it for a closed pane.
base::Result<bool> Zellij::HasPane(const base::Context& ctx, const std::string& session,
                                   const std::string& pane) const {
  auto panes = PanesOf(ctx, session);
  if (!panes) return base::Fail(panes.error());
  // A "plugin_3" keeps its prefix here and so equals no plain number, which gives false.
  const std::string id = base::TrimPrefix(pane, "terminal_");
  for (const auto& p : *panes) {
    if (!p.IsPlugin && std::to_string(p.ID) == id) return !p.Exited;
  }
  return false;
}

std::vector<Client> ParseClients(std::string_view output) {
  std::vector<Client> clients;
  for (const auto& line : base::Split(output, "\n")) {
    const auto words = base::Fields(line);
    Client c;
    // Drops blank lines and also the header, whose first word is not a number, so no line has to
    // be skipped by position.
    if (words.size() < 2 || !ParseDecimal(words[0], &c.ID)) continue;
    c.Pane = words[1];
    clients.push_back(std::move(c));
  }
  return clients;
}

base::Result<std::vector<Client>> Zellij::Clients(const base::Context& ctx, const std::string& session) const {
  auto listed = action(ctx, session, {"list-clients"});
  if (!listed.status) return base::Fail(listed.status.error());
  return ParseClients(listed.out);
}

base::Result<std::vector<Client>> ListClients(const base::Context& ctx, const std::string& executable,
                                              const std::string& session) {
  // A temporary object with just the executable and session, for callers that have no Zellij of
  // their own.
  Zellij z;
  z.Binary = executable;
  z.SessionName = session;
  return z.Clients(ctx, session);
}

base::Status Zellij::Save(const base::Context& ctx) const {
  // No command means saving is turned off, which counts as success.
  if (SaveCommand.empty()) return {};
  base::RunOptions opts;
  opts.args = {"sh", "-c", SaveCommand};
  opts.env = CleanEnv();
  // Has to come after CleanEnv, which strips names starting with ZELLIJ. It tells the command
  // which session to save.
  opts.env->push_back("ZELLIJ_SESSION_NAME=" + SessionName);
  opts.ctx = ctx;
  opts.timeout = kSaveLimit;
  auto res = base::Run(opts);
  if (!res) return base::Fail(base::Errorf("%s: %w: %s", SaveCommand, res.error(), ""));
  const std::string output = base::TrimSpace(res->stdout_text + res->stderr_text);
  if (!res->exit.Success()) {
    return base::Fail(base::Errorf("%s: %w: %s", SaveCommand, base::Error(res->exit.String()), output));
  }
  log("zellij: saved the layout: %s", output);
  return {};
}

}  // namespace pellora::mux
