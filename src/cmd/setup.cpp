// `pellora setup`: prepares this computer in one pass at the terminal: the
// command on the search path, Claude Code, the hooks, the tailnet, a voice,
// how new sessions start, the login agent and pairing the app. A step that
// cannot finish says why and adds a line to "Still to do:".
#include "cmd/setup.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "client/json.h"
#include "cmd/pair.h"
#include "install/install.h"
#include "install/service.h"
#include "config/config.h"
#include "pairing/tailnet.h"
#include "protocol/session.h"

namespace pellora::cmd {
namespace {

using namespace std::chrono_literals;

// Runs the set-up as a checklist in which a failed step does not stop the later ones.
// runSetupCommand chooses between the full pass and the voice dialogue alone. The full pass
// creates one setupRun, which carries the input, the --yes choice, the unfinished items and the
// start time through the steps. The path found for claude is handed on to the hook and service
// steps. Steps that edit the configuration come before the login agent is installed, so that the
// daemon starts with their settings, and pairing follows because it needs a daemon that answers.
constexpr std::string_view kClaudeInstallPage = "https://docs.anthropic.com/en/docs/claude-code/setup";
constexpr std::string_view kTailscaleDownload = "https://tailscale.com/download";

// One of these among the arguments makes runSetupCommand hand the whole command line to the voice
// set-up.
const std::vector<std::string> kVoiceOptions = {"--engine", "--key-file", "--key-stdin", "--url", "--api", "--save-anyway"};

// std::getenv returns null for an unset variable, from which a std::string must not be built;
// unset and empty look the same to callers.
std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void setupRun::heading(std::string_view title) { Print(base::Sprintf("\n== %s\n", title)); }

bool setupRun::confirm(std::string_view question, bool yes_default) {
  // With --yes the question is not even printed, and the result is its default, which can be no.
  if (yes) return yes_default;
  Print(base::Sprintf("%s %s ", question, yes_default ? "[Y/n]" : "[y/N]"));
  std::fflush(stdout);
  std::string line;
  // Input may end without a newline: text read before the end still counts as the answer, and only
  // an end with no text falls back to the default.
  if (!in.ReadLine(line) && line.empty()) {
    Print("\n");
    return yes_default;
  }
  std::string answer = base::ToLower(base::TrimSpace(line));
  if (answer.empty()) return yes_default;
  // Only the first letter matters, so "Yes" and "yep" agree. Any other text means no, even where
  // the default is yes.
  return answer[0] == 'y';
}

// Builds the shell line that puts `dir` in front of the search path. For /opt/it's it gives export
// PATH='/opt/it'\''s':"$PATH"; the last part stays in double quotes so that the shell expands it
// at login.
std::string profileLine(std::string_view dir) {
  // The directory is single-quoted, so that no character in it ($, `, ",
  // \) is run by the shell at login; a single quote is written '\''.
  return "export PATH='" + base::ReplaceAll(dir, "'", "'\\''") + "':\"$PATH\"";
}

void setupRun::checkBinary(const std::string& exe) {
  heading("The pellora command");
  Print(base::Sprintf(
      "Installed at %s. Hooks, the MCP server and the login agent will run it from there,\nso leave it in place "
      "(moving it later means running `pellora setup` again).\n",
      exe));
  // The folder is what precedes the last slash: /opt/p/pellora gives /opt/p. It is compared with
  // the PATH entries as text, so another spelling of the same folder does not match.
  std::string dir = exe.substr(0, exe.rfind('/'));
  std::string path = getenvOr("PATH");
  if (!path.empty())
    for (const auto& piece : base::Split(path, ":"))
      if (piece == dir) return;
  // A zsh login shell reads ~/.zprofile and not ~/.profile, so the file depends on the shell.
  std::string profile = base::HasSuffix(getenvOr("SHELL"), "zsh") ? "~/.zprofile" : "~/.profile";
  std::string line = profileLine(dir);
  Print(base::Sprintf(
      "%s is not on your PATH, so typing `pellora` will not find it. Adding this line to %s fixes that:\n  %s\n", dir,
      profile, line));
  if (!confirm("Add it now?", true)) {
    remaining.push_back("put " + dir + " on your PATH (or type the full path)");
    return;
  }
  // No shell expands the ~ here, so ExpandHome does. Its failure and a failed append are folded
  // into one status and share the handling below.
  auto file = config::ExpandHome(profile);
  base::Status st = file ? base::AppendFile(*file, base::Sprintf("\n# Added by pellora setup\n%s\n", line), 0644)
                         : base::Status(base::Fail(file.error()));
  if (!st) {
    Print(base::Sprintf("Could not: %v\n", st.error()));
    remaining.push_back("put " + dir + " on your PATH");
    return;
  }
  Print("Added. New terminal windows will find `pellora`.\n");
}

// The places findClaude tries after the search path, in order of preference.
std::vector<std::string> claudeCandidates() {
  auto home = base::HomeDir();
  std::string h = home ? *home : "";
  auto under = [&](std::string_view rel) { return h.empty() ? std::string(rel) : base::Join({h, rel}); };
  return {under(".local/bin/claude"), under(".claude/local/claude"), "/opt/homebrew/bin/claude",
          "/usr/local/bin/claude"};
}

// Prefers the claude on the search path, then takes the first candidate that exists and is not a
// folder. An empty result means none was found, and callers test for that.
std::string findClaude() {
  if (auto p = base::LookPath("claude")) return *p;
  for (const auto& c : claudeCandidates()) {
    auto info = base::Stat(c);
    if (info && !info->is_dir) return c;
  }
  return "";
}

// Returns the path of claude, or an empty string if there is none. A missing login does not empty
// it, so the hooks and the login agent are still set up for a claude that is not logged in.
std::string setupRun::checkClaude() {
  heading("Claude Code");
  std::string claude = findClaude();
  if (claude.empty()) {
    Print(base::Sprintf(
        "Claude Code is not installed (no `claude` command found). Pellora briefs you about Claude Code\nsessions, "
        "and uses it to write each briefing. Install it (%s),\nlog in, then run `pellora setup` again.\n",
        kClaudeInstallPage));
    remaining.push_back("install Claude Code and log in, then run `pellora setup` again");
    return "";
  }
  Print(base::Sprintf("Found %s.\n", claude));
  base::RunOptions run;
  run.args = {claude, "auth", "status", "--json"};
  std::vector<std::string> env;
  // The child gets a copy of this process's environment with one variable added.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("PELLORA_INTERNAL=1");
  run.env = env;
  run.timeout = 20s;
  auto r = base::Run(run);
  std::optional<nlohmann::json> answer;
  if (r) {
    try {
      // With exceptions turned off, text that is not JSON yields a discarded value. The answer
      // then stays unset, which leads to the "Could not ask it" message below.
      auto v = nlohmann::json::parse(r->stdout_text, nullptr, false);
      if (!v.is_discarded() && v.is_object()) answer = v;
    } catch (...) {
    }
  }
  // Dereferences the answer, so it may be called only where one is known to exist, as in the
  // logged-in branch below. A missing or non-string member reads as empty.
  auto text = [&](const char* key) {
    auto it = answer->find(key);
    return it != answer->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Without an answer this iterator is only a placeholder. The condition below tests the answer
  // first, so the placeholder is never compared.
  auto logged = answer ? answer->find("loggedIn") : nlohmann::json::iterator{};
  if (!answer || logged == answer->end() || !logged->is_boolean()) {
    Print("Could not ask it whether it is logged in (an older Claude Code?). If briefings never come,\nrun `claude` "
          "once and log in.\n");
  } else if (logged->get<bool>()) {
    std::string email = text("email");
    Print(base::Sprintf("Logged in (%s).\n", email.empty() ? text("authMethod") : email));
  } else {
    Print("It is not logged in. Run `claude` once and log in: Pellora uses it to write every briefing.\n");
    remaining.push_back("log in to Claude Code: run `claude` once");
  }
  return claude;
}

// Takes the result of checkClaude. An empty path does not stop the installation; it only skips the
// change to PATH.
void setupRun::installHooks(const std::string& claude) {
  heading("Hooks and the MCP server");
  if (!claude.empty()) {
    // claude may have been found in a candidate folder outside PATH. Its folder is then put first
    // in this process's own PATH, so that later lookups of the name, here and in child programs,
    // reach the same one.
    auto found = base::LookPath("claude");
    if (!found || *found != claude) {
      std::string dir = claude.substr(0, claude.rfind('/'));
      ::setenv("PATH", (dir + ":" + getenvOr("PATH")).c_str(), 1);
    }
  }
  auto installer = install::For("claude");
  base::Status installed = installer ? (*installer)->Install() : base::Status(base::Fail(installer.error()));
  if (!installed) {
    Print(base::Sprintf("Could not install the hooks: %v\n", installed.error()));
    remaining.push_back("install the hooks: `pellora install`");
  }
  if (base::LookPath("codex"))
    Print("Codex is installed too; `pellora install --codex` briefs its sessions as well.\n");
}

// Returns the tailnet only if its address is already configured or has just been saved. Each path
// that returns nothing has first added a line to the remaining items.
std::optional<pairing::Tailnet> setupRun::network(const config::Resolved& cfg) {
  heading("Reaching Pellora from your phone");
  pairing::Tailnet t;
  auto ctx = base::Context::Background().WithTimeout(8s);
  if (!pairing::LookupTailnet(ctx, t)) {
    if (pairing::TailscaleBinary().empty()) {
      Print(base::Sprintf(
          "Tailscale is not installed. The iPhone app reaches Pellora over your tailnet, so install\nTailscale (%s) "
          "on this Mac and your phone, log both in, and run\n`pellora setup` again. The Mac app on this computer "
          "works without it.\n",
          kTailscaleDownload));
    } else {
      Print("Tailscale is installed but not connected. Connect it, then run `pellora setup` again for\nthe phone. "
            "The Mac app on this computer works without it.\n");
    }
    remaining.push_back("for the iPhone app: connect Tailscale and run `pellora setup` again");
    return std::nullopt;
  }
  std::string port = "8791";
  if (auto colon = cfg.ListenAddr.rfind(':'); colon != std::string::npos && colon + 1 < cfg.ListenAddr.size()) {
    std::string host = cfg.ListenAddr.substr(0, colon);
    bool bracketed = host.starts_with("[") && host.ends_with("]");
    if (bracketed || host.find(':') == std::string::npos) port = cfg.ListenAddr.substr(colon + 1);
  }
  // An IPv6 address needs brackets to set its own colons apart from the one before the port:
  // fd00::1 becomes [fd00::1]:8791.
  std::string addr = (t.IP.find(':') != std::string::npos ? "[" + t.IP + "]" : t.IP) + ":" + port;
  // Both settings must match. With the right address but no loopback listener the question is
  // still asked, as the Mac app connects over 127.0.0.1.
  if (cfg.ListenAddr == addr && cfg.ListenLoopback) {
    Print(base::Sprintf("Already listening on your tailnet as %s.\n", t.Name));
    return t;
  }
  Print(base::Sprintf(
      "Tailscale says this computer is %s (%s). Pellora can listen there, so your phone reaches it\nfrom anywhere "
      "on your tailnet, and on 127.0.0.1 for the Mac app. Only paired devices can act on\nyour sessions; anything "
      "on your tailnet can see them, so only do this on a tailnet of your own devices.\n",
      t.Name, t.IP));
  if (!confirm("Listen on your tailnet?", true)) {
    remaining.push_back("for the iPhone app: run `pellora setup` again and let it listen on your tailnet");
    return std::nullopt;
  }
  // Only these two members are set. The loaded `cfg` keeps its old values, and later steps see the
  // new ones by loading the file again.
  auto st = cfg.EditFile([&](json::Value& obj) {
    obj["listen_addr"] = addr;
    obj["listen_loopback"] = true;
  });
  if (!st) {
    Print(base::Sprintf("Could not save it: %v\n", st.error()));
    remaining.push_back("set listen_addr to " + addr + " in " + cfg.ConfigPath);
    return std::nullopt;
  }
  Print(base::Sprintf("Saved: listening on %s and 127.0.0.1:%s from the next start.\n", addr, port));
  return t;
}

void setupRun::voice() {
  heading("A voice");
  auto cfg = config::Load();
  // A configuration that cannot be loaded is treated like one with no voice chosen.
  bool ask_change = cfg && !cfg->Engine.empty();
  if (ask_change) {
    Print(base::Sprintf("Pellora speaks with %s now.\n", cfg->Engine));
    // The default is no, so a run with --yes keeps the voice already set.
    if (!confirm("Change it?", false)) return;
  } else {
    Print("Pellora needs something to speak with: your own OpenAI, Gemini or ElevenLabs key, or a speech\nmodel you "
          "run. Without one it uses the Mac's built-in voice, which works but is flat.\n");
    // --yes is tested on its own because confirm would return its default, yes, and start a
    // dialogue that nobody is there to answer.
    if (yes || !confirm("Choose one now?", true)) {
      remaining.push_back("choose a voice: `pellora setup voice`");
      return;
    }
  }
  if (auto st = runSetupFrom({}, in); !st) {
    Print(base::Sprintf("The voice was not set: %v\n", st.error()));
    remaining.push_back("choose a voice: `pellora setup voice`");
  }
}

void setupRun::zellijNote() {
  std::string saved_line;
  // The command is written only where none is set, so one the user has chosen is kept.
  if (auto cfg = config::Load(); cfg && cfg->NewSessions.Command.empty()) {
    std::vector<std::string> command = {"claude", "--dangerously-load-development-channels", "server:pellora"};
    auto st = cfg->EditFile([&](json::Value& obj) {
      // Starts from the existing object so that its other members, such as the session name,
      // survive the edit. A value that is not an object is replaced.
      json::Value ns = obj.contains("new_sessions") && obj["new_sessions"].is_object() ? obj["new_sessions"]
                                                                                       : json::Value::object();
      ns["command"] = command;
      obj["new_sessions"] = ns;
    });
    if (st)
      saved_line = base::Sprintf("Sessions Pellora starts for you will run `%s` (new_sessions.command in %s).\n",
                                 base::Join(command, " "), cfg->ConfigPath);
  }
  std::string zellij = "zellij";
  // A path of blanks counts as unset and leaves the plain name to be looked up.
  if (auto cfg = config::Load(); cfg && !base::TrimSpace(cfg->NewSessions.ZellijPath).empty())
    zellij = cfg->NewSessions.ZellijPath;
  if (!base::LookPath(zellij)) {
    heading("zellij");
    Print("zellij is not installed. That is fine: briefings, replies and answers do not need it. Only\nstarting new "
          "sessions from the app and typing slash commands into them do, and those say so.\n");
  } else {
    heading("Starting sessions");
    Print("zellij is installed, so Pellora can start sessions for you in the zellij session `main` "
          "(new_sessions.session in config.json names another).\n");
  }
  // Held back until now so that it appears under the heading just printed; it is empty if nothing
  // was saved.
  Print(saved_line);
}

// Polls /status until the daemon answers or `within` has passed. The time is checked only after a
// failed call, so there is at least one attempt, and the last can overrun: with 15s, a pause of
// 300ms and a call of 2s begun just before the limit end at about 17.3s.
bool waitForDaemon(const config::Resolved& cfg, base::Duration within) {
  auto until = base::SteadyNow() + within;
  auto c = client::Client::New(cfg.SocketPath, 2s);
  for (;;) {
    protocol::StatusResponse st;
    if (client::Call(c, base::Context::Background().WithTimeout(2s), "GET", "/status", client::NoBody{}, &st))
      return true;
    if (base::SteadyNow() > until) return false;
    std::this_thread::sleep_for(300ms);
  }
}

// Returns whether the daemon answers, not merely whether the agent was installed; the caller uses
// this to decide if pairing can go ahead.
bool setupRun::service(const std::string& claude) {
  heading("Running at login");
  // The daemon's search path starts with the folder of the claude found
  // here, so that its own model runs find the same one.
  std::vector<std::string> dirs;
  if (!claude.empty()) dirs.push_back(claude.substr(0, claude.rfind('/')));
  // Puts the text printed so far ahead of anything the installation writes by another route.
  std::fflush(stdout);
  if (auto st = install::ServiceInstallWith(dirs); !st) {
    Print(base::Sprintf("Could not install the login agent: %v\n", st.error()));
    remaining.push_back("run the daemon at login: `pellora service install`");
    return false;
  }
  // The agent may have moved the state folder: read the configuration anew.
  auto fresh = config::Load();
  if (!fresh) return false;
  if (waitForDaemon(*fresh, 15s)) {
    Print("The daemon is running.\n");
    return true;
  }
  std::string log = base::Join(fresh->StateDir, "launchd.log");
  Print(base::Sprintf("The daemon did not answer within 15 seconds; its log is %s.\n", log));
  remaining.push_back("check why the daemon is not running: " + log);
  return false;
}

// Runs the steps in a fixed order. It fails only if the configuration or the path of this program
// cannot be read; trouble within a step goes to the list at the end and the result is still
// success.
base::Status runTesterSetup(const Args& args, LineReader& in) {
  bool yes = false, skip_voice = false, no_service = false, no_pair = false;
  parseOptions("setup", args,
               {{"yes", "take every default without asking", &yes},
                {"skip-voice", "leave the voice as it is", &skip_voice},
                {"no-service", "do not install the login agent", &no_service},
                {"no-pair", "do not show a pairing code at the end", &no_pair}});
  setupRun run{in, yes, {}, base::SteadyNow()};
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  char buf[4096];
  // readlink does not add a terminating null, so the string below is built from the returned
  // length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Fail("cannot find executable path");
  std::string exe(buf, static_cast<std::size_t>(n));
  char host[256] = {};
  // A long name may be cut without a terminator. The zeroed buffer and the byte held back keep it
  // terminated, and a failure leaves it empty.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  Print(base::Sprintf("Setting up Pellora %s on %s. It keeps everything in %s.\n", kVersion, host, cfg->StateDir));

  run.checkBinary(exe);
  std::string claude = run.checkClaude();
  run.installHooks(claude);
  auto tailnet = run.network(*cfg);
  if (!skip_voice) run.voice();
  run.zellijNote();
  // With --no-service nothing is started, so 2 seconds suffice to see whether a daemon is already
  // running.
  bool up = no_service ? waitForDaemon(*cfg, 2s) : run.service(claude);

  if (!no_pair) {
    run.heading("Pairing the app");
    if (up) {
      Print("A device has to be paired before it can reply to or answer your sessions. Install Pellora from "
            "TestFlight on your iPhone (or open the Mac app), then:\n\n");
      auto c = client::Client::New(cfg->SocketPath, 90s);
      // With --yes, pairing neither asks questions nor waits, even on a terminal.
      bool terminal = !yes && isTerminal(stdin);
      if (auto st = pairDevices(in, terminal, c, !yes); !st) {
        Print(base::Sprintf("Pairing did not finish: %v\n", st.error()));
        run.remaining.push_back("pair the app: `pellora pair`");
      }
    } else {
      Print("The daemon is not running, so there is nothing to pair with yet. Once it is: `pellora pair`.\n");
      run.remaining.push_back("pair the app: `pellora pair`");
    }
  }

  run.heading("Done");
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(base::SteadyNow() - run.start);
  // Rounds to the nearest whole second: 83.6 seconds are shown as 84, where a plain duration_cast
  // would give 83.
  auto secs = std::chrono::seconds(static_cast<long long>(std::round(static_cast<double>(took.count()) / 1e9)));
  std::string out = base::Sprintf("Setup took %s.\n", base::FormatDuration(secs));
  if (!run.remaining.empty()) {
    out += "Still to do:\n";
    for (const auto& item : run.remaining) out += base::Sprintf("  - %s\n", item);
  }
  out += "\nStart a Claude Code session (a new one: sessions already open are not hooked) and finish a turn;\n"
         "Pellora briefs you about it. To reply to it from the app, start it with:\n"
         "  claude --dangerously-load-development-channels server:pellora\n";
  if (!tailnet)
    out += "\nWithout Tailscale only the Mac app on this computer can connect. `pellora setup` again after "
           "installing it adds the phone.\n";
  out += "`pellora status` shows what it sees; `pellora devices` what is paired.\n";
  Print(out);
  return {};
}

base::Status runSetupCommand(const Args& args) {
  // Standard input has a single reader, passed by reference to whichever path runs and on to its
  // prompts.
  static LineReader in(0);
  if (!args.empty() && args[0] == "voice") return runSetupFrom(Args(args.begin() + 1, args.end()), in);
  // Matches both `--url X` and `--url=X`; because of the '=', a longer option that merely begins
  // the same way does not match.
  for (const auto& a : args)
    for (const auto& opt : kVoiceOptions)
      if (a == opt || a.starts_with(opt + "=")) return runSetupFrom(args, in);
  return runTesterSetup(args, in);
}

}  // namespace pellora::cmd
