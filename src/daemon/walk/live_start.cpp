// Starting a live walk: picking up one the daemon holds for the same
// words, or settling where the code lives, making the walk, starting its
// planning task and answering within 2.5 seconds with its status.
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/call/code.h"
#include "daemon/call/tools.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/walk/livewalk.h"
#include "daemon/walk/walk.h"
#include "walk/brain.h"

namespace pellora::daemon {

namespace {

// Turns a request for a walkthrough into a status answer for the call. liveWalkStart reduces
// subject and project to a key, and pickUp looks for a kept walk under it before anything new is
// planned. Otherwise the project is settled, from the local projects first and GitHub second, the
// walk is published in the registry, and a background task plans it. The caller then waits on the
// walk's change signal for at most this long, so a slow plan still gets an answer, with the status
// "planning".
constexpr base::Duration kStartWait = std::chrono::milliseconds(2500);

// A partial match, so a reference anywhere in the text counts.
bool namesPR(const std::string& text) { return RE2::PartialMatch(text, *tables().walkPRPattern); }

json::Value noSuchProject(const std::string& project, const walk::RepoMatch& match) {
  json::Value out{
      {"error",
       match.Unindexed
           ? base::Sprintf("There is no project called %s on this computer, and the list of repositories on GitHub "
                           "could not be read just now.",
                           project)
           : base::Sprintf("There is no project called %s on this computer, and no repository by that name that "
                           "Tavi can reach.",
                           project)},
      {"next",
       "If Tavi named a repository on GitHub, call walk_start again with the subject as owner/repo #N (for example "
       "tavibrenek/pellora #652) and no project, or find it with find_prs. Otherwise ask him which project it is "
       "in."}};
  if (!match.Close.empty()) out["close_matches"] = match.Close;
  return out;
}

// The walk the key picks up among the kept ones, newest first, made the
// conversation's; none when none fits.
std::shared_ptr<liveWalk> pickUp(Daemon& d, const std::string& conv, const std::string& key) {
  liveWalkState& reg = liveWalks(d);
  std::shared_ptr<liveWalk> taken;
  {
    std::lock_guard lock(reg.mu);
    // For words in the same-words table the newest kept walk is taken whatever it is about;
    // otherwise the key must equal the walk's norm. norm never changes after publishing, so it is
    // read here without the walk's own mu.
    const bool current = tables().liveWalkSameWords.contains(key);
    for (auto it = reg.walks.rbegin(); it != reg.walks.rend() && taken == nullptr; ++it) {
      if (current || (*it)->norm == key) taken = *it;
    }
    if (taken == nullptr) return nullptr;
    // Only this conversation's entry is set, so another conversation that was on the walk stays on
    // it too.
    reg.active[conv] = taken;
    reg.stageTaken[conv] = false;
  }
  // The registry's mu was released with the block above, because the two locks are never held
  // together; the shared_ptr keeps the walk alive in between.
  std::lock_guard lock(taken->mu);
  taken->conv = conv;
  taken->stopped = false;
  return taken;
}

}  // namespace

json::Value liveWalkStart(Daemon& d, const std::string& conv, const std::string& subjectArg,
                          const std::string& projectArg) {
  const std::string subject = liveWalkSubject(base::TrimSpace(subjectArg));
  const std::string askedProject = base::TrimSpace(projectArg);
  const bool subjectNamesPR = namesPR(subject);
  // A subject that names a pull request by itself is looked up without the project argument;
  // askedProject keeps that argument for the fallback further down.
  const std::string project = subjectNamesPR ? std::string() : projectArg;
  const std::string trimmed = base::TrimSpace(project);
  const bool given = !trimmed.empty();
  std::string text = subject;
  // "PR 12" with project "widgets" becomes "widgets PR 12", while "the Widgets retry" stays as it
  // is, since case is ignored and the project is already in it.
  if (given && !base::Contains(base::ToLower(subject), base::ToLower(trimmed))) {
    text = base::TrimSpace(trimmed + " " + subject);
  }
  const std::string key = liveWalkNorm(text);

  // Tried before the brain is asked for, so a kept walk can be picked up even when model calls are
  // turned off.
  if (auto taken = pickUp(d, conv, key)) {
    d.logf("voice-openai: %s walk_start(%q): picking up walkthrough %s", walkOrDash(conv), text, taken->id);
    return liveWalkStatusWith(d, *taken, true);
  }
  // With these words pickUp takes any kept walk, so getting here means none is kept, and the words
  // name no subject to plan.
  if (tables().liveWalkSameWords.contains(key)) {
    return json::Value{{"error", "There is no walkthrough to pick up. Ask Tavi what he wants walked through."}};
  }
  std::shared_ptr<walk::Brain> brain = walkBrain(d);
  if (brain == nullptr) {
    return json::Value{{"error", "Walkthroughs need model calls, which are turned off on this computer."}};
  }

  walk::Request req;
  req.Text = text;
  if (given) {
    if (auto local = catchUpProject(d, project)) {
      req.Project = local->Name;
      req.Dir = local->Dir;
    } else if (!namesPR(text)) {
      liveWalkRepo repo = liveWalkRepoFor(d, project, true);
      if (repo.answer) {
        d.logf("voice-openai: %s walk_start(%q): project %q: %v", walkOrDash(conv), text, project,
               (*repo.answer)["error"].get<std::string>());
        return std::move(*repo.answer);
      }
      if (!repo.settled) {
        d.logf("voice-openai: %s walk_start(%q): no project or repository %q (close: %v)", walkOrDash(conv), text,
               project, repo.match.Close);
        return noSuchProject(project, repo.match);
      }
      d.logf("voice-openai: %s walk_start(%q): project %q is %s on GitHub", walkOrDash(conv), text, project,
             repo.match.Repo);
      req.Project = project;
    }
  } else {
    if (auto named = projectNamedIn(d, text)) {
      req.Project = named->Name;
      req.Dir = named->Dir;
    } else if (!namesPR(text)) {
      if (openaiFound found = openaiFind(d, text, false); found.found) {
        if (auto local = catchUpProject(d, found.candidate.Project)) {
          req.Project = local->Name;
          req.Dir = local->Dir;
        }
      }
      // A find whose project is not local leaves the folder empty too, so the whole text is then
      // tried as the name of a repository.
      if (req.Dir.empty()) {
        liveWalkRepo repo = liveWalkRepoFor(d, text, false);
        if (repo.answer) return std::move(*repo.answer);
        if (!repo.settled) {
          return json::Value{{"error", "Which project is that in? Ask Tavi, then call walk_start again with it."}};
        }
        d.logf("voice-openai: %s walk_start(%q): names %s on GitHub", walkOrDash(conv), text, repo.match.Repo);
        req.Project.clear();
        req.Dir.clear();
      }
    }
  }
  // Covers a pull request for which no local project was settled: the branches above skip the
  // repository lookup for it, and the project as asked is passed on.
  if (req.Project.empty() && req.Dir.empty() && !askedProject.empty() && namesPR(text)) req.Project = askedProject;

  std::shared_ptr<liveWalk> w = liveWalkMake(d, conv, text, newWalkHost(d, brain));
  d.logf("voice-openai: %s walk_start(%q): walkthrough %s planning (project %s)", walkOrDash(conv), text, w->id,
         walkOrDash(req.Project));
  // The task can outlive this call, so it holds its own pointers to the brain and the walk and a
  // copy of the request. The daemon is captured by reference and must outlive the task.
  auto started = d.background->Go([&d, brain, w, req] { liveWalkPlan(d, *brain, w, req); });
  if (!started) {
    // The walk is already published, so the failed start is recorded as the end of its planning;
    // otherwise it would stay "planning" with no task at work on it.
    liveWalkPlanned(d, w, req, base::Result<std::shared_ptr<walk::Tour>>(std::unexpected(started.error())));
  }
  // waitFor calls this with the walk's mu held, so it reads the fields directly and must not lock.
  // The result is ignored because the status is right for either outcome.
  w->waitFor(kStartWait, [&] { return w->subject.has_value() || w->failed.has_value(); });
  return liveWalkStatusWith(d, *w, false);
}

}  // namespace pellora::daemon
