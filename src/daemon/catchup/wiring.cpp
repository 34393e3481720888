// The catch-up brain of a daemon run, the registry's sessions as notes for
// its gatherer, and the projects a catch-up can be about as the router and
// an utterance name them.
#include <re2/re2.h>

#include "base/path.h"
#include "base/strings.h"
#include "brief/claude.h"
#include "catchup/claudemodel.h"
#include "catchup/runner.h"
#include "config/config.h"
#include "daemon/call/code.h"
#include "daemon/catchup/catchup.h"
#include "daemon/daemon.h"
#include "daemon/panes/projects.h"
#include "daemon/scenes/scenes.h"
#include "naming/naming.h"
#include "registry/registry.h"

namespace pellora::daemon {

// Null means model calls are off, and callers must check for it. Otherwise the brain is built on
// the first call, and callers arriving at the same time wait for that one build. The daemon's
// catch-up state owns it, so the pointer must not be kept beyond the daemon.
catchup::Brain* catchupBrain(Daemon& d) {
  if (!d.router) return nullptr;
  catchupState& st = *d.catchups;
  std::call_once(st.once, [&d, &st] {
    auto home = base::HomeDir();
    auto cli = std::make_shared<brief::ClaudeCLI>();
    cli->Binary = d.cfg.SummarizeCommand;
    cli->Model = d.cfg.RouteModel;
    cli->NoThinking = true;
    cli->Dir = neutralDir(d);
    auto gatherer = std::make_shared<catchup::Gatherer>();
    gatherer->Run = catchup::ExecRunner;
    gatherer->Transcripts = base::Join(home ? *home : "", ".claude", "projects");
    gatherer->Registry = [&d](const std::string& root) { return catchUpRegistry(d, root); };
    gatherer->Logf = d.logf;
    st.brain = std::make_unique<catchup::Brain>(std::move(gatherer),
                                                std::make_shared<catchup::ClaudeModel>(std::move(cli)), d.logf);
  });
  return st.brain.get();
}

// Sessions on another host, nested ones and those without a working directory are passed over. The
// rest match by their repository root: one in /w/app/src of a repository at /w/app counts for
// /w/app. Outside a repository the working directory itself must equal root.
std::vector<catchup::SessionNote> catchUpRegistry(Daemon& d, const std::string& root) {
  std::vector<catchup::SessionNote> notes;
  for (const registry::Session& s : d.reg->All()) {
    if (!s.Host.empty() || s.Nested || s.Cwd.empty()) continue;
    std::string at = naming::RepoRoot(s.Cwd);
    if ((at.empty() ? s.Cwd : at) != root) continue;
    catchup::SessionNote note;
    note.ID = s.SessionID;
    note.When = s.LastSeen;
    if (s.LastAnswer) note.Briefing = s.LastAnswer->spoken;
    note.Waiting = !s.Waiting.kind.empty() || (s.LastAnswer && s.LastAnswer->needs_input);
    notes.push_back(std::move(note));
  }
  return notes;
}

std::vector<std::string> routeProjectNames(Daemon& d) {
  std::vector<std::string> names = d.routeProjects();
  if (!names.empty()) return names;
  for (const catchup::ProjectRef& p : catchUpProjects(d)) names.push_back(p.Name);
  return names;
}

// Finds names by plain substring, without word boundaries, so keys under 4 bytes are skipped as
// too likely to turn up inside other words. The longest key wins: if both "widgets" and
// "widgetsmith" are found, the second is taken. On equal length the earlier project stays.
std::optional<catchup::ProjectRef> namedProjectIn(Daemon& d, const std::string& text) {
  const std::string said = projectKey(text);
  std::optional<catchup::ProjectRef> best;
  std::size_t bestLength = 0;
  for (catchup::ProjectRef& p : catchUpProjects(d)) {
    const std::string key = projectKey(p.Name);
    if (key.size() < 4 || !base::Contains(said, key) || key.size() <= bestLength) continue;
    bestLength = key.size();
    best = std::move(p);
  }
  return best;
}

// True only when the name follows one of the listed prepositions, with an optional "the" between.
// For my-app the pieces "my" and "app" may be joined by hyphens, underscores, spaces or nothing,
// so "on the my app project" matches while "my app: where were we" does not.
bool namesAsSubject(const std::string& text, const std::string& project) {
  static const RE2 separators(R"([-_\s]+)");
  std::vector<std::string> parts;
  std::string split = project;
  RE2::GlobalReplace(&split, separators, "\x1f");
  // Each piece is quoted so that its punctuation is literal: a.b must not match "axb".
  for (const std::string& piece : base::Split(split, "\x1f")) parts.push_back(RE2::QuoteMeta(piece));
  const RE2 re(R"((?i)\b(on|about|with|for|in|of)\s+(the\s+)?)" + base::Join(parts, R"([-_\s]*)") + R"(\b)");
  return re.ok() && RE2::PartialMatch(text, re);
}

std::optional<std::pair<std::string, std::string>> Daemon::namedProject(const std::string& text) {
  auto p = namedProjectIn(*this, text);
  if (!p) return std::nullopt;
  return std::make_pair(p->Name, p->Dir);
}

}  // namespace pellora::daemon
