// Slash commands and skills for Codex sessions, on three roads: "/compact",
// "/review" and "/rename" as calls on the session's thread of the shared
// app-server; skills as a skill turn there; everything else typed into
// the session's pane (typing.cpp). Also the list of commands a Codex
// session offers, with the app-server's skills in place of those on disk.
#include <re2/re2.h>

#include <map>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "codex/appserver/appserver.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/codexdriver/driver.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/panes/slashcommand.h"
#include "harness/harness.h"

namespace pellora::daemon {

namespace {

// Bounds each request for the skill list, both when listing commands and before starting a skill.
constexpr auto kCodexSkillsWait = std::chrono::seconds(3);
constexpr std::size_t kSkillDescriptionRunes = 240;
// A name added here also needs its own branch in runCodexServerCommand, which treats whatever
// isn't /rename or /review as /compact.
const std::vector<std::string> kCodexServerCommands = {"/compact", "/review", "/rename"};
constexpr const char* kRenameNeedsName = "/rename needs the new name after it, such as /rename tidy up the parser";

bool codexServerCommand(const std::string& name) {
  return std::find(kCodexServerCommands.begin(), kCodexServerCommands.end(), name) != kCodexServerCommands.end();
}

}  // namespace

harness::SlashCommandResult codexDriver::RunSlashCommand(const base::Context& ctx,
                                                         const protocol::SlashCommand& command) {
  return d.runCodexSlashCommand(ctx, command);
}

// Turns an app-server skill into a list entry. Line breaks and runs of blanks in the description
// become single spaces, which keeps it on one line.
protocol::CommandInfo codexSkillInfo(const appserver::Skill& skill) {
  protocol::CommandInfo c;
  c.name = "/" + skill.Name;
  c.description = base::Join(base::Fields(skill.Description), " ");
  if (base::RuneCount(c.description) > kSkillDescriptionRunes) {
    // The ellipsis counts towards the limit: a description of 300 runes is cut to 239 plus "…", at
    // most 240.
    c.description = base::TrimSpace(base::FirstRunes(c.description, kSkillDescriptionRunes - 1)) + "…";
  }
  // A plugin's skill counts as "plugin" whatever its scope. The plugin's name is the part before
  // "@", or the whole id if it has none.
  if (!skill.PluginID.empty()) {
    c.source = "plugin";
    c.plugin = skill.PluginID.substr(0, skill.PluginID.find('@'));
  } else if (skill.Scope == "repo") {
    c.source = "project";
  } else if (skill.Scope == "system" || skill.Scope == "admin") {
    c.source = "builtin";
  } else {
    c.source = "user";
  }
  c.skill = true;
  return c;
}

// Null unless the service, its client and the connection are all there. The service keeps
// ownership of the client.
appserver::Client* Daemon::connectedCodexClient() {
  appserver::Service* service = CodexAppServer();
  if (service == nullptr || !service->Client_ || !service->Client_->Connected()) return nullptr;
  return service->Client_.get();
}

// Gives the client and the thread together or neither, so callers may test the thread alone and
// then use the client. The session must be marked "shared" or have been announced, and the client
// must hold its thread.
std::pair<appserver::Client*, std::optional<appserver::Thread>> Daemon::codexSlashThread(const registry::Session& s) {
  appserver::Client* client = connectedCodexClient();
  if (client == nullptr) return {nullptr, std::nullopt};
  if (s.AppServer != "shared" && !codexThreadShared(s.SessionID)) return {nullptr, std::nullopt};
  std::optional<appserver::Thread> thread = client->ThreadOf(s.SessionID);
  if (!thread) return {nullptr, std::nullopt};
  return {client, std::move(thread)};
}

// Without a connection, or if the skills can't be fetched within 3 s, the list comes back as it
// was given, skills from disk included.
std::vector<protocol::CommandInfo> Daemon::codexSessionCommands(const registry::Session& s,
                                                                std::vector<protocol::CommandInfo> list) {
  appserver::Client* client = connectedCodexClient();
  if (client == nullptr) return list;
  auto limit = base::Context::Background().WithTimeout(kCodexSkillsWait);
  auto skills = client->Skills(limit, s.Cwd);
  limit.Cancel();
  if (!skills) {
    logf("slash command: asking the Codex app-server for the skills in %s: %v; listing the ones on disk", s.Cwd,
         skills.error());
    return list;
  }
  // By name in byte order; the built-ins win over skills of their name,
  // and the app-server's skills replace those found on disk.
  std::map<std::string, protocol::CommandInfo> byName;
  for (auto& c : list) {
    if (!c.skill) byName[c.name] = std::move(c);
  }
  for (const auto& skill : *skills) {
    const std::string name = "/" + skill.Name;
    // Skills that are switched off or whose names don't fit the command pattern are left out, so
    // runCodexSlashCommand doesn't find them in the list either.
    if (!skill.Enabled || !RE2::FullMatch(name, *tables().slashCommandNameRe)) continue;
    byName.try_emplace(name, codexSkillInfo(skill));
  }
  // With a thread at hand, /review goes to the app-server and needs no picker, so it is offered as
  // an ordinary command. This has to agree with runCodexSlashCommand, which takes the same road on
  // the same test.
  if (codexSlashThread(s).second) {
    if (auto it = byName.find("/review"); it != byName.end()) {
      it->second.interactive = false;
      it->second.menu_only_without_args = false;
    }
  }
  std::vector<protocol::CommandInfo> out;
  out.reserve(byName.size());
  for (auto& [name, c] : byName) out.push_back(std::move(c));
  return out;
}

// Adds to a refusal what still works without the pane. An empty refusal is passed through, and so
// is one for a session on another host, one no longer listed, or one without a thread to call.
std::string Daemon::codexUnavailable(const registry::Session& s, const std::string& refusal) {
  if (refusal.empty()) return refusal;
  if (!hostOf(s).empty() || !listed(s) || !codexSlashThread(s).second) return refusal;
  return refusal + ". Skills, /compact, /review and /rename still reach it through Codex's app-server";
}

// Returns a result for the log or a refusal for the user, with the other left empty. A busy thread
// refuses /review and /compact at once, while /rename goes through during a turn.
std::pair<std::string, std::string> Daemon::runCodexServerCommand(const base::Context& ctx, appserver::Client& client,
                                                                  const std::string& name, const std::string& args,
                                                                  const appserver::Thread& thread) {
  if (name != "/rename" && thread.Status.Active()) {
    return {"", base::Sprintf("Codex is working, and %s has to wait until it's done", name)};
  }
  base::Status st;
  std::string result;
  if (name == "/rename") {
    st = client.SetThreadName(ctx, thread.ID, args);
    result = base::Sprintf("named %q", args);
  } else if (name == "/review") {
    auto turn = client.StartReview(ctx, thread.ID, args);
    if (turn) {
      // Without arguments the result reads "review turn T, of the uncommitted changes"; with them
      // the ending is left off.
      result = "review turn " + slashOrDash(*turn) + (args.empty() ? ", of the uncommitted changes" : "");
    } else {
      st = base::Fail(turn.error());
    }
  } else {
    st = client.CompactThread(ctx, thread.ID);
    // Says no more than that compaction began; its end isn't waited for.
    result = "compaction started";
  }
  if (!st) {
    logf("slash command: %s through the Codex app-server: %v", name, st.error());
    return {"", base::Sprintf("Codex's app-server refused %s: %v", name, st.error())};
  }
  return {result, ""};
}

// Starts a skill as a turn. The skills are fetched anew, since StartSkillTurn needs the
// app-server's own record of the skill and the list may have changed. The second value is the
// refusal, empty on success.
std::pair<protocol::SlashCommandStatus, std::string> Daemon::runCodexSkill(const base::Context& ctx,
                                                                          appserver::Client& client,
                                                                          const appserver::Thread& thread,
                                                                          const registry::Session& s,
                                                                          const std::string& skill,
                                                                          const std::string& args) {
  protocol::SlashCommandStatus status;
  if (thread.Status.Active()) {
    return {status, base::Sprintf("Codex is working, so the %s skill has to wait until it's done", skill)};
  }
  auto limit = ctx.WithTimeout(kCodexSkillsWait);
  auto skills = client.Skills(limit, s.Cwd);
  limit.Cancel();
  if (!skills) {
    logf("slash command: listing the Codex skills in %s: %v", s.Cwd, skills.error());
    return {status, base::Sprintf("I couldn't ask Codex which skills it has: %v", skills.error())};
  }
  auto found = std::find_if(skills->begin(), skills->end(), [&](const appserver::Skill& k) { return k.Name == skill; });
  if (found == skills->end()) {
    return {status, base::Sprintf("Codex has no skill or command called %s in this session", skill)};
  }
  if (!found->Enabled) return {status, base::Sprintf("The %s skill is switched off in Codex", skill)};
  auto turn = client.StartSkillTurn(ctx, thread.ID, args, *found);
  if (!turn) {
    logf("slash command: starting the %s skill through the Codex app-server: %v", skill, turn.error());
    return {status, base::Sprintf("Codex's app-server refused the %s skill: %v", skill, turn.error())};
  }
  logf("slash command: skill %s is turn %s of thread %s", skill, slashOrDash(*turn), thread.ID.substr(0, 8));
  status.ok = true;
  // Written with "/" even if the user typed "$": skill "tidy" with "src" gives "/tidy src".
  status.command = "/" + skill + (args.empty() ? "" : " " + args);
  return {status, ""};
}

// Settles everything that needs no lock first: the syntax, the session, its host and whether it
// still runs. Then it takes slashMu, picks the road, and either answers at once or hands the
// command to typeCodexCommand.
harness::SlashCommandResult Daemon::runCodexSlashCommand(const base::Context& ctx,
                                                         const protocol::SlashCommand& command) {
  const std::string typed = base::TrimSpace(command.text);
  slashAnswer answer(logf, command, typed);
  harness::SlashCommandResult& result = answer.result;
  const base::SteadyTime began = answer.began;
  logf("slash command: %q for Codex session %s asked for (request %s)", typed, slashShortID(command.session_id),
       slashOrDash(command.request_id));
  auto fail = [&](const std::string& sentence) { return answer.refuse(sentence); };

  const bool dollar = base::HasPrefix(typed, "$");
  // "$tidy src" is parsed as "/tidy src", so both spellings follow the same name rules; dollar
  // remembers which one was used.
  const parsedSlashCommand parsed = parseSlashCommand(dollar ? "/" + typed.substr(1) : typed);
  if (!parsed.error.empty()) return fail(parsed.error);
  auto found = reg->Get(continuedTarget(command.session_id));
  if (!found) return fail("Pellora doesn't know that session");
  const registry::Session s = *found;
  const std::string label = slashDisplayName(s);
  if (std::string host = hostOf(s); !host.empty()) {
    return fail(base::Sprintf("%s is on %s, and commands can only be sent to sessions on this machine", label, host));
  }
  if (!listed(s)) return fail(base::Sprintf("%s isn't running any more", label));

  auto home = base::HomeDir();
  const std::vector<protocol::CommandInfo> commands =
      codexSessionCommands(s, harnessOf(s).Commands(home ? *home : "", s.Cwd));
  const std::string& name = parsed.name;
  const std::string& args = parsed.args;
  auto entry = std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c.name == name; });
  const bool known = entry != commands.end();
  // With "$" the name is taken as a skill even if it is unknown or also a command. Without it,
  // only a listed skill counts as one.
  const bool skill = dollar || (known && entry->skill);

  // Held from here on; a typed command's follow-up takes it over and lets
  // it go when the read-back ends.
  slashMu.acquire();
  auto hold = std::make_shared<slashHold>(slashMu);
  // Looked up after the lock is taken, so time spent waiting for another command doesn't leave a
  // stale thread status for the busy checks.
  auto [client, thread] = codexSlashThread(s);

  if (!skill) {
    // An empty hint marks a command that takes no arguments. A command not in the list isn't held
    // to this and goes on to the pane.
    if (known && !args.empty() && entry->argument_hint.empty()) {
      return fail(base::Sprintf("Codex ignores anything after %s, so I didn't send it. Send %s on its own", name, name));
    }
    // Checked before the road is chosen, so a bare /rename is refused for the app-server and the
    // pane alike.
    if (name == "/rename" && args.empty()) return fail(kRenameNeedsName);
    // Comes before the picker check below, which would otherwise stop commands that open a picker
    // in the pane but need none here.
    if (thread && codexServerCommand(name)) {
      auto [done, refusal] = runCodexServerCommand(ctx, *client, name, args, *thread);
      if (!refusal.empty()) return fail(refusal);
      result.status.ok = true;
      result.status.command = typed;
      logf("slash command: %s for %s (%s) through the app-server after %s: %s", name, label,
           slashShortID(s.SessionID), slashElapsed(began), done);
      return result;
    }
    // Commands that open a picker are refused, except those that do so only when sent alone: these
    // pass if they have arguments, and otherwise the refusal names the hint.
    if (known && entry->interactive) {
      if (!entry->menu_only_without_args) {
        return fail(base::Sprintf(
            "%s opens a picker in Codex's terminal, which only someone at the terminal can use, so I didn't send it",
            name));
      }
      if (args.empty()) {
        return fail(base::Sprintf("%s on its own opens a picker in Codex's terminal, which only someone at the "
                                  "terminal can use, so I didn't send it. With %s after it, it runs from here",
                                  name, slashOrDash(entry->argument_hint)));
      }
    }
    // Commands missing from the list are typed too, which leaves it to Codex to judge them.
    return typeCodexCommand(ctx, command, s, typed, name, false, hold);
  }

  const std::string skillName = name.substr(1);
  // Once there is a thread, its answer is final: a refused skill isn't typed into the pane
  // instead.
  if (thread) {
    auto [status, refusal] = runCodexSkill(ctx, *client, *thread, s, skillName, args);
    if (!refusal.empty()) return fail(refusal);
    result.status.ok = true;
    result.status.command = status.command;
    logf("slash command: started skill %s in %s (%s) through the app-server after %s", skillName, label,
         slashShortID(s.SessionID), slashElapsed(began));
    return result;
  }
  // Trimming removes the blank left by empty arguments, then exactly one is put at the end: "$tidy
  // " without arguments, "$tidy src " with them.
  const std::string skillText = base::TrimSpace("$" + skillName + " " + args) + " ";
  return typeCodexCommand(ctx, command, s, skillText, name, true, hold);
}

}  // namespace pellora::daemon
