// Claude Code's MCP registration of this program's `mcp` role, made and
// taken away through Claude Code's own command line.
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "install/internal.h"

namespace pellora::install {
namespace {

// Registers and removes an MCP server by running `claude mcp` subcommands and reading their text
// output. Registering probes first, keeps an entry that already runs the same executable, and
// otherwise removes it before adding the new one. Removing probes too, and takes the scope to
// remove from out of that probe's output. Both check claudeOnPath before running anything and go
// through runClaude, the two assignable globals they share.
constexpr std::string_view kServer = "pellora";
constexpr std::string_view kLegacyServer = "brask";

CommandRun probe(std::string_view name) { return runClaude({"mcp", "get", std::string(name)}); }

// Removes `name` from the scope its probe reports, else from `scope`: a
// registration left in another scope would otherwise stay beside the new one.
bool removeRegistration(std::string_view name, std::string_view scope, std::string_view probeOutput) {
  std::string where = probedScope(probeOutput);
  // probedScope gives "" when no scope line carries a known label, and the caller's scope is then
  // used.
  if (where.empty()) where = scope;
  return !runClaude({"mcp", "remove", "--scope", where, std::string(name)}).error;
}

bool unregister(std::string_view name, std::string_view scope) {
  if (!claudeOnPath()) return false;
  auto found = probe(name);
  // A failed probe counts as not registered, so no removal is tried.
  if (found.error) return false;
  return removeRegistration(name, scope, found.output);
}

}  // namespace

// A program that does not start gives empty output and the start error. One that exits with
// failure keeps its output, stdout before stderr, beside the exit status, so callers can show
// both.
CommandRunner commandRunner(std::string program) {
  return [program = std::move(program)](const std::vector<std::string>& args) {
    base::RunOptions opts;
    opts.args.push_back(program);
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    auto run = base::Run(opts);
    if (!run) return CommandRun{"", run.error()};
    CommandRun out{run->stdout_text + run->stderr_text, std::nullopt};
    if (!run->exit.Success()) out.error = base::Error(run->exit.String());
    return out;
  };
}

CommandRunner runClaude = commandRunner("claude");
std::function<bool()> claudeOnPath = [] { return base::LookPath("claude").has_value(); };

std::string addCommand(std::string_view scope, std::string_view executable) {
  // Quoted because a person pastes this into a shell; registerMCP passes the same words as
  // separate arguments, unquoted.
  return base::Sprintf("claude mcp add --scope %s %s -- %s mcp", scope, kServer, base::Quote(executable));
}

base::Result<std::string> registerMCP(std::string_view scope, std::string_view executable) {
  if (!claudeOnPath())
    return base::Fail(base::Sprintf(
        "the claude command is not on PATH, so Pellora's MCP server was not registered. Run:\n  %s",
        addCommand(scope, executable)));
  auto found = probe(kServer);
  if (!found.error) {
    if (registeredFor(found.output, executable)) return std::string("Pellora's MCP server is already registered with Claude Code");
    // The result is not checked: the add below runs either way and reports its own failure.
    removeRegistration(kServer, scope, found.output);
  }
  auto added = runClaude({"mcp", "add", "--scope", std::string(scope), std::string(kServer), "--",
                          std::string(executable), "mcp"});
  if (added.error)
    return base::Fail(base::Sprintf("claude mcp add failed: %s: %s\nRun it yourself:\n  %s", added.error->Message(),
                                    base::TrimSpace(added.output), addCommand(scope, executable)));
  return base::Sprintf("Registered Pellora's MCP server with Claude Code (%s scope)", scope);
}

bool registeredFor(std::string_view output, std::string_view executable) {
  std::string command, args;
  for (const auto& raw : base::Split(output, "\n")) {
    std::string line = base::TrimSpace(raw);
    if (line.starts_with("Command:")) command = base::TrimSpace(line.substr(8));
    else if (line.starts_with("Args:")) args = base::TrimSpace(line.substr(5));
  }
  // Both must match exactly: an entry for another path, or with further arguments, is replaced.
  return command == executable && args == "mcp";
}

std::string probedScope(std::string_view output) {
  std::string scope;
  for (const auto& raw : base::Split(output, "\n")) {
    std::string line = base::TrimSpace(raw);
    if (!line.starts_with("Scope:")) continue;
    std::string text = base::TrimSpace(line.substr(6));
    // "Scope: Local config" leaves the text "Local config", which starts with "Local" and gives
    // "local".
    for (auto [label, name] : {std::pair{"User", "user"}, {"Local", "local"}, {"Project", "project"}})
      if (text.starts_with(label)) scope = name;
  }
  return scope;
}

bool unregisterMCP(std::string_view scope) { return unregister(kServer, scope); }
bool unregisterLegacyMCP(std::string_view scope) { return unregister(kLegacyServer, scope); }

}  // namespace pellora::install
