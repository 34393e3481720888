// Slash commands for Antigravity sessions: the checks that refuse a command
// before anything is locked, then, under slashMu, one of two roads: agy's
// language-server API for "/rename", skills and the turn-starting built-ins
// where the API reaches the session (falling back to typing when the server
// lacks the command or takes no token), or typing into the pane
// (typing.cpp). Also the session's command list with the server's skills in
// place of those on disk, and the reason shown when none can be typed.
#include <re2/re2.h>

#include <map>

#include "antigravity/commands.h"
#include "antigravity/lsapi/service.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "daemon/antigravitydriver/driver.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/panes/slashcommand.h"
#include "harness/harness.h"

namespace pellora::daemon {

namespace {

// This limit covers one call, not a whole command. A skill that goes through the API makes three
// calls under slashMu (command list, conversation list, sending), so it can hold the lock for
// about nine seconds; /rename makes two.
constexpr auto kAgyAPICall = std::chrono::seconds(3);
constexpr std::string_view kAgySkillType = "SLASH_COMMAND_TYPE_SKILL";

// A context limited to one language-server call, cancelled when it goes.
struct agyCallContext {
  explicit agyCallContext(const base::Context& parent) : ctx(parent.WithTimeout(kAgyAPICall)) {}
  ~agyCallContext() { ctx.Cancel(); }
  // Not copyable, because the destructor cancels the context: a copy going out of scope would end
  // a call that is still using it.
  agyCallContext(const agyCallContext&) = delete;
  agyCallContext& operator=(const agyCallContext&) = delete;
  base::Context ctx;
};

}  // namespace

harness::SlashCommandResult antigravityDriver::RunSlashCommand(const base::Context& ctx,
                                                               const protocol::SlashCommand& command) {
  return d.runAgySlashCommand(ctx, command);
}

// The last value says whether the other two can be used; when it is false they are empty, so check
// it first. It needs a running service, a session on this machine, a client that holds a token,
// and a cascade config for the conversation.
std::tuple<lsapi::Client, lsapi::RawJSON, bool> Daemon::agyAPIFor(const registry::Session& s) {
  lsapi::Service* service = AntigravityAPI();
  if (service == nullptr || !hostOf(s).empty()) return {{}, {}, false};
  auto client = service->ClientFor(s.SessionID);
  if (!client || client->Token.empty()) return {{}, {}, false};
  auto config = service->CascadeConfigFor(s.SessionID);
  if (!config) return {{}, {}, false};
  return {std::move(*client), std::move(*config), true};
}

// Fetches the list afresh each time and keeps nothing, so every caller pays for one call of up to
// kAgyAPICall.
base::Result<std::vector<lsapi::SlashCommand>> Daemon::agyServerCommands(const base::Context& ctx,
                                                                         const lsapi::Client& client,
                                                                         const lsapi::RawJSON& config,
                                                                         const registry::Session& s) {
  agyCallContext call(ctx);
  return client.GetSlashCommands(call.ctx, s.SessionID, config);
}

// Takes the list read from disk and hands it back unchanged when the API can't be reached or the
// call fails, so a caller gets a usable list either way. There is no caller's context here, so
// only the call's own time limit ends the wait.
std::vector<protocol::CommandInfo> Daemon::agySessionCommands(const registry::Session& s,
                                                              std::vector<protocol::CommandInfo> list) {
  auto [client, config, reached] = agyAPIFor(s);
  if (!reached) return list;
  auto listed = agyServerCommands(base::Context::Background(), client, config, s);
  if (!listed) {
    logf("slash command: asking agy's API for the commands of %s: %v; listing the skills on disk",
         slashShortID(s.SessionID), listed.error());
    return list;
  }
  // By name in byte order; the built-ins win over skills of their name,
  // and the server's skills replace those found on disk.
  std::map<std::string, protocol::CommandInfo> byName;
  for (auto& c : list) {
    // std::move is only a cast, so c.name is still whole when the key is read; the entry is moved
    // out in the assignment that follows. If a name occurs twice, the later entry stays.
    if (!c.skill) byName[c.name] = std::move(c);
  }
  for (const auto& c : *listed) {
    // The server gives names without the slash and the disk list has them with it, so "plan" has
    // to become "/plan" before the two can be compared.
    const std::string name = "/" + c.info.name;
    if (c.info.type != kAgySkillType || !RE2::FullMatch(name, *tables().slashCommandNameRe)) continue;
    // Built-ins are already in the map by now, so this one test both lets them win and keeps the
    // first of two skills with the same name.
    if (byName.contains(name)) continue;
    auto origin = antigravity::SkillSource(c.info.definitionPath);
    byName.emplace(name, antigravity::SkillCommand(name, c.description, origin.source, origin.plugin));
  }
  std::vector<protocol::CommandInfo> out;
  out.reserve(byName.size());
  int skills = 0;
  for (auto& [name, c] : byName) {
    skills += c.skill ? 1 : 0;
    out.push_back(std::move(c));
  }
  logf("slash command: %d skills for %s from Antigravity's API", skills, slashShortID(s.SessionID));
  return out;
}

// Adds to a refusal that already exists and never makes one: an empty refusal comes back empty.
// The added text starts with a full stop, so the refusal passed in should not end with one. The
// hint is left out for sessions on another host, unlisted ones and those the API can't reach.
std::string Daemon::agyUnavailable(const registry::Session& s, const std::string& refusal) {
  if (refusal.empty() || !hostOf(s).empty() || !listed(s)) return refusal;
  if (!std::get<2>(agyAPIFor(s))) return refusal;
  return refusal + ". Skills, /plan, /goal and /rename still reach it through Antigravity's API";
}

// Asks for all conversations and picks this one out by its id.
base::Result<bool> Daemon::agyWorking(const base::Context& ctx, const lsapi::Client& client,
                                      const registry::Session& s) {
  agyCallContext call(ctx);
  auto all = client.GetAllCascadeTrajectories(call.ctx);
  if (!all) return base::Fail(all.error());
  auto it = all->find(s.SessionID);
  if (it == all->end()) {
    // A conversation that isn't listed is an error and not "idle"; otherwise a command could be
    // sent without knowing whether a turn is running.
    return base::Fail(base::Sprintf("conversation %s is not in its process's list", slashShortID(s.SessionID)));
  }
  return it->second.status == lsapi::kRunning;
}

// Returns status, refusal and "type it instead", and only one of them counts: a non-empty refusal
// means the command was turned down, a true last value sends the caller to typing, and otherwise
// the status is the answer. The caller must hold slashMu.
std::tuple<protocol::SlashCommandStatus, std::string, bool> Daemon::runAgyAPICommand(
    const base::Context& ctx, const lsapi::Client& client, const lsapi::RawJSON& config, const std::string& name,
    const registry::Session& s, const std::string& args) {
  protocol::SlashCommandStatus status;
  status.ok = true;
  const std::string sid = slashShortID(s.SessionID);
  auto refuse = [&](const std::string& sentence) {
    return std::tuple<protocol::SlashCommandStatus, std::string, bool>{{}, sentence, false};
  };
  auto fallBack = [] { return std::tuple<protocol::SlashCommandStatus, std::string, bool>{{}, "", true}; };
  // A failed call: the server lacks it or took no token (typed instead),
  // or it refused (told).
  auto failed = [&](std::string_view doing, const base::Error& err) {
    // Both signs mean the server doesn't offer this call, so nothing was carried out and typing
    // the command can't run it twice.
    if (auto e = lsapi::AsError(err); e && (e->HTTPStatus == 404 || e->Code == "unimplemented")) {
      logf("slash command: Antigravity's API has no %s any more (%v); typing %s instead", doing, err, name);
      return fallBack();
    }
    if (lsapi::Is(err, lsapi::ErrNoToken()) || lsapi::Is(err, lsapi::ErrTokenRefused())) {
      logf("slash command: Antigravity's API refused %s for %s (%v); typing it instead", doing, sid, err);
      return fallBack();
    }
    // Any other failure, such as a timeout, is told and not typed. The server may have acted on
    // the call before it failed, and typing the command as well could run it a second time.
    logf("slash command: %s through Antigravity's API for %s: %v", name, sid, err);
    return refuse(base::Sprintf("Antigravity's API refused %s: %v", name, err));
  };

  // /rename is settled before the command list is fetched, because it sets the title with a call
  // of its own and starts no turn.
  if (name == "/rename") {
    auto working = agyWorking(ctx, client, s);
    if (!working) return failed("conversation list", working.error());
    if (*working) return refuse("Antigravity is working, so /rename has to wait until it's done");
    agyCallContext call(ctx);
    if (auto named = client.SetTitle(call.ctx, s.SessionID, args); !named) {
      return failed("conversation title", named.error());
    }
    logf("slash command: named %s %q through Antigravity's API", sid, args);
    return {status, "", false};
  }

  // The list is asked for before the busy check, so a command the server doesn't know goes to
  // typing without being refused here for a running turn.
  auto listed = agyServerCommands(ctx, client, config, s);
  if (!listed) return failed("command list", listed.error());
  const std::string bare = name.substr(1);
  auto found = std::find_if(listed->begin(), listed->end(),
                            [&](const lsapi::SlashCommand& c) { return c.info.name == bare; });
  if (found == listed->end()) {
    logf("slash command: Antigravity's API lists no %s for %s; typing it", name, sid);
    return fallBack();
  }
  auto working = agyWorking(ctx, client, s);
  if (!working) return failed("conversation list", working.error());
  if (*working) {
    const std::string told = found->info.type == kAgySkillType ? "the " + bare + " skill" : name;
    return refuse(base::Sprintf("Antigravity is working, so %s has to wait until it's done", told));
  }
  agyCallContext call(ctx);
  // found points into listed, so the list has to live until this call returns. The server gets
  // back its own record of the command rather than one built from the name.
  if (auto sent = client.SendSlashCommand(call.ctx, s.SessionID, args, found->info, config); !sent) {
    return failed("message sending", sent.error());
  }
  logf("slash command: started %s (%s) in %s through Antigravity's API", name, found->info.type, sid);
  return {status, "", false};
}

// Each check returns through fail with a sentence for the user, and they all run before slashMu is
// taken, so a refused command never waits for another one to finish.
harness::SlashCommandResult Daemon::runAgySlashCommand(const base::Context& ctx,
                                                       const protocol::SlashCommand& command) {
  const std::string text = base::TrimSpace(command.text);
  slashAnswer answer(logf, command, text);
  harness::SlashCommandResult& result = answer.result;
  const base::SteadyTime began = answer.began;
  logf("slash command: %q for Antigravity session %s asked for (request %s)", text, slashShortID(command.session_id),
       slashOrDash(command.request_id));
  auto fail = [&](const std::string& sentence) { return answer.refuse(sentence); };

  const parsedSlashCommand parsed = parseSlashCommand(text);
  if (!parsed.error.empty()) return fail(parsed.error);
  const std::string& name = parsed.name;
  const std::string& args = parsed.args;
  // The id is passed through continuedTarget first, so s.SessionID may differ from the id in the
  // command. Use s for the work and the command's ids for the answer.
  auto found = reg->Get(continuedTarget(command.session_id));
  if (!found) return fail("Pellora doesn't know that session");
  const registry::Session s = *found;
  const std::string label = slashDisplayName(s);
  if (std::string host = hostOf(s); !host.empty()) {
    return fail(base::Sprintf("%s is on %s, and commands can only be sent to sessions on this machine", label, host));
  }
  if (!listed(s)) return fail(base::Sprintf("%s isn't running any more", label));
  // Tested before the command list is built, which spares a call to the server for a command that
  // can't be sent anyway.
  if (antigravity::TerminalOnly(name)) {
    return fail(base::Sprintf("%s only works at Antigravity's terminal, so I didn't send it", name));
  }

  auto home = base::HomeDir();
  const std::vector<protocol::CommandInfo> commands =
      agySessionCommands(s, harnessOf(s).Commands(home ? *home : "", s.Cwd));
  // Lookups and rules use the canonical name, while messages repeat the name as it was typed.
  const std::string canonical = antigravity::CanonicalCommand(name);
  auto entry = std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c.name == canonical; });
  const bool known = entry != commands.end();
  // An unknown command is not refused here: it goes on with a default info, and its arguments are
  // left alone because the next check applies to known commands only.
  const protocol::CommandInfo info = known ? *entry : protocol::CommandInfo{};
  // Chooses the API road below, and is passed on to the typing road as well.
  const bool server = info.skill || antigravity::IsServerCommand(canonical);

  // An empty argument hint is taken to mean that the command takes no arguments. Skills are
  // exempt, since they can take text without a hint.
  if (known && !args.empty() && info.argument_hint.empty() && !info.skill) {
    return fail(
        base::Sprintf("Antigravity ignores anything after %s, so I didn't send it. Send %s on its own", name, name));
  }
  if (name == "/rename" && args.empty()) {
    return fail("/rename needs the new name after it, such as /rename tidy up the parser");
  }
  if (canonical == "/logout") {
    return fail(
        "/logout would sign Antigravity out, and only someone at a terminal can sign it back in, so I didn't send it");
  }
  if (info.interactive) {
    // There are two kinds of interactive command. One always opens a picker and is refused
    // outright; the other does so only without arguments, so with arguments it passes both tests
    // and goes on.
    if (!info.menu_only_without_args) {
      return fail(base::Sprintf("%s opens a picker in Antigravity's terminal, which only someone at the terminal can "
                                "use, so I didn't send it",
                                name));
    }
    if (args.empty()) {
      return fail(base::Sprintf("%s on its own opens a picker in Antigravity's terminal, which only someone at the "
                                "terminal can use, so I didn't send it. With %s after it, it runs from here",
                                name, slashOrDash(info.argument_hint)));
    }
  }

  // Held from here on and given back on every return, unless a typed
  // command's follow-up took it over; that one gives it back when its
  // reading ends.
  slashMu.acquire();
  // Shared, so that the lock can outlive this function: typeAgyCommand gets a copy and may keep it
  // for its follow-up.
  auto hold = std::make_shared<slashHold>(slashMu);

  if (server || name == "/rename") {
    if (auto [client, config, reached] = agyAPIFor(s); reached) {
      auto [status, refusal, typeIt] = runAgyAPICommand(ctx, client, config, name, s, args);
      // The refusal must be looked at before typeIt, which is false for a refusal too; the other
      // way round, a refused command would be reported as done.
      if (!refusal.empty()) return fail(refusal);
      if (!typeIt) {
        result.status = std::move(status);
        result.status.request_id = command.request_id;
        // The answer carries the id the caller asked with, not s.SessionID, so that the caller can
        // match it to its request.
        result.status.session_id = command.session_id;
        result.status.command = text;
        logf("slash command: %s for %s (%s) through Antigravity's API after %s", name, label,
             slashShortID(s.SessionID), slashElapsed(began));
        return result;
      }
    }
  }
  // Reached by commands that aren't for the server, by sessions the API can't reach, and by those
  // the API handed back for typing. The lock is still held in all three cases.
  return typeAgyCommand(ctx, text, name, args, command, s, info, server, hold);
}

}  // namespace pellora::daemon
