/*
 * Turns a subject into the Material a walkthrough is planned from. Gather announces a step, runs
 * the routine for the subject's kind, trims the snippets of review kinds to the planner's row
 * limit, and only then derives groups and visuals from what is left. The branch routine shows the
 * usual path: git finds the merge base, the log becomes facts, and the diff goes through fromDiff
 * into units and snippets. Git commands here go through one helper, so a missing runner looks like
 * a failed command. The methods are const and write only to the Material they are given.
 */
#include "walk/gather.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "harness/set.h"
#include "walk/groups.h"
#include "walk/roles.h"
#include "walk/source.h"
#include "walk/text.h"
#include "walk/visuals.h"

namespace pellora::walk {
namespace {

// The last element of a path, trailing separators ignored.
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "src/walk/" gives "walk"; a path without a slash is
  // returned whole.
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Where a snippet stands when the planner's rows are shared out: code
// before other files before settings before tests.
int trimRank(std::string_view role) {
  if (role == "other") return 1;
  if (role == "config") return 2;
  if (role == "test") return 3;
  // A role not listed above, even an unknown one, ranks as code and is placed first.
  return 0;
}

}  // namespace

void silentProgress(const std::string&) {}

Material Gatherer::Gather(const base::Context& ctx, const Subject& subject, const Budget& budget,
                          const std::function<void(const std::string&)>& progress) const {
  const auto start = std::chrono::steady_clock::now();
  Material m;
  m.Subject = subject;
  // Replaces an empty callback, so the steps below need no check and flow gets the non-empty one
  // it requires.
  const std::function<void(const std::string&)> step = progress ? progress : silentProgress;
  const std::string_view kind = subject.Kind.value;
  if (kind == "pr") {
    step("Reading the pull request");
    pr(ctx, m);
  } else if (kind == "file") {
    step("Reading " + lastElement(subject.Path));
    file(ctx, m);
  } else if (kind == "flow") {
    step("Searching the code for " + subject.Question);
    flow(ctx, m, budget, step);
  } else if (kind == "repo") {
    step("Reading the layout of " + subject.Name);
    repo(ctx, m);
  } else if (kind == "branch") {
    step("Reading the branch");
    branch(ctx, m);
  } else if (kind == "symbol") {
    step("Finding " + subject.Symbol + " and its callers");
    symbol(ctx, m);
  } else if (kind == "session") {
    step("Reading what the session changed");
    session(ctx, m);
  }
  // Has to come before the groups and visuals, which are built from the material as it stands
  // after trimming.
  if (subject.Kind.Review()) trimForModel(m);
  m.Groups = defaultGroups(m);
  m.Visuals = buildVisuals(m);
  // Measured on the steady clock, so a change of the system time cannot distort it; trimming,
  // groups and visuals are included.
  m.Elapsed = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  return m;
}

convo::Parser Gatherer::parserFor(const std::string& path) const {
  if (ParserFor) return ParserFor(path);
  if (Harnesses) return Harnesses->ParserFor(path);
  return {};
}

void Gatherer::trimForModel(Material& m) const {
  int total = 0;
  for (const auto& s : m.Snippets) total += static_cast<int>(s->Rows.size());
  // At or under the limit nothing is reordered, dropped or logged.
  if (total <= kPlannerRows) return;

  std::map<std::string, std::string> roles;
  for (const auto& u : m.Units) roles.emplace(u->ID, u->Role);
  struct Ranked {
    std::size_t index;
    int rank;
  };
  std::vector<Ranked> order;
  for (std::size_t i = 0; i < m.Snippets.size(); ++i) {
    const auto role = roles.find(m.Snippets[i]->Unit);
    // A snippet of no known unit goes last.
    order.push_back({i, role == roles.end() ? 4 : trimRank(role->second)});
  }
  // Within a rank the larger code value goes first; the stable sort leaves equal ones in their
  // original order.
  std::stable_sort(order.begin(), order.end(), [&](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return m.Snippets[a.index]->code > m.Snippets[b.index]->code;
  });

  std::vector<bool> accepted(m.Snippets.size(), false);
  std::set<std::string> unitsTaken;
  int used = 0;
  // The first pass takes at most one snippet per unit, so one large file cannot crowd out the
  // others; the second fills the remaining rows. With A holding 600 and 300 rows and B holding
  // 400, pass one takes 600 and 400, and pass two skips the 300 because 1300 exceeds 1100.
  for (const bool onePerUnit : {true, false}) {
    for (const Ranked& r : order) {
      const Snippet& s = *m.Snippets[r.index];
      if (accepted[r.index] || (onePerUnit && unitsTaken.contains(s.Unit))) continue;
      const int rows = static_cast<int>(s.Rows.size());
      // Goes on instead of stopping, because a shorter snippet further down may still fit. The
      // unit is not marked as taken, so its next snippet can stand in during the first pass.
      if (used + rows > kPlannerRows) continue;
      accepted[r.index] = true;
      used += rows;
      unitsTaken.insert(s.Unit);
    }
  }
  const std::size_t before = m.Snippets.size();
  std::vector<std::shared_ptr<Snippet>> kept;
  // Walks the original indexes, so the survivors keep their old order and not the ranked one.
  for (std::size_t i = 0; i < before; ++i) {
    if (accepted[i]) kept.push_back(m.Snippets[i]);
  }
  m.Snippets = std::move(kept);
  logf("walk: %s: %d of %d snippets fit the planner (%d of %d lines)", m.Subject.Name, m.Snippets.size(), before,
       used, total);
}

catchup::Output Gatherer::git(const base::Context& ctx, const std::string& dir,
                              const std::vector<std::string>& args) const {
  if (!Run) return catchup::Output{"", base::Error("walk: no command runner")};
  return Run(ctx, dir, "git", args);
}

std::string Gatherer::defaultBranch(const base::Context& ctx, const std::string& dir) const {
  // Prints a remote-tracking name such as origin/main, which git accepts as a revision. Without
  // that reference, the local branches below are tried in turn.
  if (auto out = git(ctx, dir, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}); out.ok()) {
    return base::TrimSpace(out.out);
  }
  for (const char* name : {"main", "master", "develop"}) {
    if (git(ctx, dir, {"rev-parse", "--verify", "--quiet", std::string("refs/heads/") + name}).ok()) return name;
  }
  return "HEAD";
}

void Gatherer::branch(const base::Context& ctx, Material& m) const {
  const Subject& s = m.Subject;
  const std::string base = defaultBranch(ctx, s.Dir);
  // A branch name shaped like an option would be read as one by git.
  catchup::Output mergeBase;
  if (safeRevision(s.Branch) && safeRevision(base)) mergeBase = git(ctx, s.Dir, {"merge-base", base, s.Branch});
  else mergeBase.err = base::Error("not a revision");
  if (!mergeBase.ok()) {
    m.Missing.push_back("where the branch started");
    return;
  }
  // Git ends its output with a newline, which would otherwise become part of the revision range.
  const std::string from = base::TrimSpace(mergeBase.out);
  auto source = std::make_shared<walk::Source>();
  source->Run = Run;
  source->Dir = s.Dir;
  source->Rev = s.Branch;
  m.Source = source;

  if (auto log = git(ctx, s.Dir, {"log", "--format=%h%x09%cI%x09%s", from + ".." + s.Branch}); log.ok()) {
    int seen = 0;
    for (const std::string& line : lines(log.out)) {
      // At most three parts, so a tab inside the commit subject stays in the subject.
      const auto parts = base::SplitN(line, "\t", 3);
      if (parts.size() < 3) continue;
      // Git lists the newest commits first, so the latest 15 become facts.
      if (++seen > 15) break;
      const auto when = base::ParseRFC3339(parts[1]);
      m.Facts.push_back(Fact{"c:" + parts[0], base::Sprintf("Commit %s, %s: %s", parts[0],
                                                               day(when ? *when : base::Time{}), parts[2])});
    }
  }
  // Compares with the merge base and not the tip of the default branch, so later work there does
  // not show up as changes of this branch. Color and external diff tools are turned off because
  // parseDiff reads the plain format.
  const auto diff = git(ctx, s.Dir, {"diff", "-U6", "--no-color", "--no-ext-diff", "-M", from, s.Branch});
  m.Title = "The branch " + s.Branch;
  fromDiff(m, diff.ok() ? diff.out : "");
  // Comes after fromDiff, which fills the units counted here.
  m.Stats = base::Sprintf("%s ahead of %s \u00b7 %s \u00b7 +%d \u2212%d", plural(countCommits(m.Facts), "commit"), base,
                          plural(static_cast<long long>(m.Units.size()), "file"), sumAdd(m.Units), sumDel(m.Units));
}

void Gatherer::fromDiff(Material& m, std::string_view diff) const {
  for (const fileDiff& f : parseDiff(diff)) addFileDiff(m, f);
  // Keeps a count that is already set; otherwise 30 added and 12 deleted lines give 42, with
  // context lines left out.
  if (m.Lines == 0) m.Lines = sumAdd(m.Units) + sumDel(m.Units);
}

}  // namespace pellora::walk
