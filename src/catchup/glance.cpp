/*
 * Condenses each local project's git, GitHub and session state into one record, then renders that
 * record as tags or as text for a model. Glances runs glance for several projects at once and
 * sorts the results by latest activity. Within glance, the git log step decides whether the
 * project is kept at all; the later steps add to the same record, and when one fails the record is
 * still returned. Tags and GlanceFacts work on finished records and the time passed in, and run no
 * commands.
 */
#include "catchup/glance.h"

#include <algorithm>
#include <mutex>
#include <semaphore>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "catchup/github.h"
#include "catchup/tasks.h"
#include "catchup/text.h"
#include "harness/harness.h"
#include "harnesses/harnesses.h"
#include "json/record.h"

namespace pellora::catchup {

namespace {

// gh lists labels as objects, so the name needs a struct of its own to be read into.
struct glanceLabel {
  std::string Name;
};
void from_json(json::Reader& r, glanceLabel& v) { r.Read("name", v.Name); }

// Matches the title,body,labels list that glance passes to --json; a field added here must be
// added there too or it stays empty.
struct glanceIssue {
  std::string Title, Body;
  std::vector<glanceLabel> Labels;
};
void from_json(json::Reader& r, glanceIssue& v) {
  r.Read("title", v.Title);
  r.Read("body", v.Body);
  r.Read("labels", v.Labels);
}

}  // namespace

// The flag is false only when git log fails, as it does outside a repository. A repository without
// commits succeeds with no output and is kept with a zero LastActivity.
std::pair<Glance, bool> Gatherer::glance(const base::Context& ctx, const ProjectRef& project) const {
  const std::string& dir = project.Dir;
  Glance g{.Name = project.Name, .Dir = dir};
  // Prints the committer date, a tab and the subject. With --all, a commit on a branch that is not
  // checked out can be the newest too.
  Output head = Run(ctx, dir, "git", {"log", "-1", "--all", "--format=%cI%x09%s"});
  if (!head.ok()) return {std::move(g), false};
  base::CutResult cut = base::Cut(base::TrimSpace(head.out), "\t");
  if (cut.found) {
    base::Result<base::Time> when = base::ParseRFC3339(cut.before);
    g.LastActivity = when ? *when : base::Time();
    g.LastCommit = cut.after;
  }
  g.Repo = githubRepo(ctx, dir);
  const std::string base_branch = defaultBranch(ctx, dir);

  Output unmerged = Run(ctx, dir, "git", {"branch", "--no-merged", base_branch, "--format=%(refname:short)"});
  if (unmerged.ok()) {
    for (const std::string& branch : lines(unmerged.out)) {
      // Counts the branch's own commits without merges. A branch that has only merged the base
      // into itself gives 0 and is left out; if the count fails, the branch still counts as
      // unmerged.
      Output count = Run(ctx, dir, "git", {"rev-list", "--no-merges", "--count", base_branch + ".." + branch});
      if (!(count.ok() && base::TrimSpace(count.out) == "0")) ++g.Unmerged;
    }
  }

  Output status = Run(ctx, dir, "git", {"status", "--porcelain=v1", "--untracked-files=normal"});
  if (status.ok()) {
    const std::vector<std::string> entries = lines(status.out);
    g.WIP = static_cast<int>(entries.size());
    // WIP covers every entry, but just the first 50 files have their times read, which limits the
    // work in a very dirty tree.
    for (std::size_t i = 0; i < entries.size() && i < 50; ++i) {
      if (entries[i].size() < 4) break;
      // Porcelain v1 puts two status letters and a space before the path.
      std::string path = base::TrimSpace(std::string_view(entries[i]).substr(3));
      // A rename reads "old -> new", and only the new path exists on disk.
      if (std::size_t arrow = path.rfind(" -> "); arrow != std::string::npos) path = path.substr(arrow + 4);
      path = base::Trim(path, "\"");
      base::Result<base::Time> modified = statTime(base::Join(dir, path));
      // A deleted file has no time to read and so changes nothing.
      if (modified && modified->After(g.LastActivity)) g.LastActivity = *modified;
    }
  }

  if (!Transcripts.empty()) {
    const harness::Harness& h = Harness != nullptr ? *Harness : harnesses::Standard().Default();
    for (const harness::PastSession& past : h.PastSessions(Transcripts, dir, 4)) {
      // Sessions marked Automated are passed over entirely, so they do not move LastActivity
      // either.
      if (past.Automated) continue;
      g.LastSession = base::TrimSpace(past.Title).empty() ? clip(past.First, 400) : past.Title;
      if (base::Result<base::Time> when = statTime(past.Path)) {
        g.SessionWhen = *when;
        if (when->After(g.LastActivity)) g.LastActivity = *when;
      }
      break;
    }
  }

  // Without a GitHub repository the glance is complete here, and gh is not run.
  if (g.Repo.empty()) return {std::move(g), true};
  std::vector<ghPR> prs;
  // The two listings fail independently: after an error here the issues are still read, but
  // Missing marks the whole GitHub part as incomplete.
  if (gh(ctx, dir, prs,
             {"pr", "list", "--repo", g.Repo, "--state", "open", "--limit", "20", "--json",
              "number,isDraft,statusCheckRollup"})) {
    g.OpenPRs = static_cast<int>(prs.size());
    g.FailingPRs = static_cast<int>(std::count_if(prs.begin(), prs.end(), [](const ghPR& p) { return checks(p) == "failing"; }));
  } else {
    g.Missing = true;
  }
  std::vector<glanceIssue> issues;
  if (gh(ctx, dir, issues,
             {"issue", "list", "--repo", g.Repo, "--state", "open", "--limit", "40", "--json", "title,body,labels"})) {
    g.Issues = static_cast<int>(issues.size());
    for (const glanceIssue& issue : issues) {
      // The title must begin with QA: "  qa pass" counts, "Fix QA" does not.
      if (base::HasPrefix(base::ToUpper(base::TrimSpace(issue.Title)), "QA")) {
        for (const TaskItem& item : TaskItems(issue.Body)) {
          if (!item.Checked) ++g.QAOpen;
        }
      }
      for (const glanceLabel& label : issue.Labels) {
        if (base::EqualFold(label.Name, "bug")) ++g.BugIssues;
      }
    }
  } else {
    g.Missing = true;
  }
  return {std::move(g), true};
}

// Workers append in whatever order they finish, so the order of the result comes from the sort
// alone.
std::vector<Glance> Gatherer::Glances(const base::Context& ctx, const std::vector<ProjectRef>& projects) const {
  std::vector<Glance> out;
  std::mutex mu;
  // At most twelve projects run their commands at the same time, however many are passed in.
  std::counting_semaphore<12> slots(12);
  {
    base::TaskGroup tasks;
    for (const ProjectRef& project : projects) {
      // The project is copied, the rest is captured by reference; tasks.Wait has to return before
      // the sort touches out or these locals end.
      auto one = [&, project] {
        slots.acquire();
        auto [g, ok] = glance(ctx, project);
        // Given back before taking the lock, so a worker waiting to append does not hold up
        // another project.
        slots.release();
        if (!ok) return;
        std::lock_guard lock(mu);
        out.push_back(std::move(g));
      };
      // If the group does not take the task, it runs on this thread, so the project is not lost.
      if (!tasks.Go(one)) one();
    }
    tasks.Wait();
  }
  // Equal times go by name, so the same projects give the same order.
  std::sort(out.begin(), out.end(), [](const Glance& a, const Glance& b) {
    // Zero times sort last, because no zero time is after a real one.
    if (a.LastActivity != b.LastActivity) return a.LastActivity.After(b.LastActivity);
    return a.Name < b.Name;
  });
  return out;
}

// Tags are pushed in order of importance, since the limit of four cuts from the end.
std::vector<Tag> Glance::Tags(base::Time now) const {
  std::vector<Tag> tags;
  // The limit is inclusive: exactly 72 hours gives "quiet 3 days", 71 hours gives no tag.
  if (!LastActivity.IsZero() && now.Sub(LastActivity) >= std::chrono::hours(72)) {
    tags.push_back({"quiet " + base::TrimSuffix(Ago(now.Sub(LastActivity)), " ago"), "amber"});
  }
  if (FailingPRs > 0) {
    // Replaces the open count: with 2 of 5 failing, the tag says "2 PRs failing" and the 5 is not
    // shown.
    tags.push_back({plural(FailingPRs, "PR") + " failing", "red"});
  } else if (OpenPRs > 0) {
    tags.push_back({plural(OpenPRs, "PR") + " open", "accent"});
  }
  if (Unmerged > 0) tags.push_back({plural(Unmerged, "branch") + " unmerged", ""});
  if (WIP > 0) tags.push_back({"uncommitted", "amber"});
  if (QAOpen > 0 && tags.size() < 4) tags.push_back({base::Sprintf("QA %d left", QAOpen), ""});
  if (tags.size() > 4) tags.resize(4);
  return tags;
}

// The heading promises the most recent first, but nothing is sorted here; pass the list as Glances
// returns it.
std::string GlanceFacts(base::Time now, const std::vector<Glance>& glances) {
  std::string out = base::Sprintf("Today: %s\n\nProjects, most recently active first:\n",
                                  now.Local().Format("Monday January 2 2006, 15:04"));
  for (const Glance& g : glances) {
    std::vector<std::string> parts;
    if (!g.LastActivity.IsZero()) parts.push_back("last active " + Ago(now.Sub(g.LastActivity)));
    // %q escapes quotes and line breaks, so a subject can't break the one line per project.
    if (!g.LastCommit.empty()) parts.push_back(base::Sprintf("last commit %q", clip(g.LastCommit, 90)));
    // With Missing set, the issue counts are left out too, even if that listing worked, so a zero
    // from a failed read is never told as a fact.
    const bool github = !g.Repo.empty() && !g.Missing;
    if (g.Repo.empty()) {
      parts.push_back("no GitHub repository");
    } else if (g.Missing) {
      parts.push_back("GitHub could not be read");
    } else {
      parts.push_back(base::Sprintf("%s open (%d with failing checks)", plural(g.OpenPRs, "pull request"), g.FailingPRs));
    }
    if (github) {
      parts.push_back(plural(g.Issues, "open issue"));
      if (g.BugIssues > 0) parts.push_back(plural(g.BugIssues, "labelled bug"));
      if (g.QAOpen > 0) parts.push_back(base::Sprintf("%d QA scenarios unchecked", g.QAOpen));
    }
    parts.push_back(plural(g.Unmerged, "unmerged local branch"));
    if (g.WIP > 0) parts.push_back(plural(g.WIP, "uncommitted file"));
    if (!g.LastSession.empty()) {
      parts.push_back(base::Sprintf("its last session (%s) was asked: %q", Ago(now.Sub(g.SessionWhen)),
                                    clip(g.LastSession, 160)));
    }
    out += base::Sprintf("[project:%s] ", g.Name) + base::Join(parts, "; ") + "\n";
  }
  return out;
}

}  // namespace pellora::catchup
