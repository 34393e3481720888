// The git facts of a project: its GitHub name, default branch, branches,
// commits and uncommitted work.
#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "catchup/patterns.h"
#include "catchup/snapshot.h"
#include "catchup/text.h"

namespace pellora::catchup {

namespace {

// A date that does not parse becomes a default-constructed Time, so callers get no error to
// handle.
base::Time parseGitTime(std::string_view text) {
  base::Result<base::Time> t = base::ParseRFC3339(text);
  return t ? *t : base::Time();
}

// A decimal count; 0 for anything else.
int countOf(const std::string& word) {
  // Nine digits is the cap because the largest such number, 999999999, still fits an int, while
  // ten digits could overflow in atoi, which is undefined.
  if (word.empty() || word.size() > 9 || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  return std::atoi(word.c_str());
}

}  // namespace

std::string Gatherer::githubRepo(const base::Context& ctx, const std::string& dir) const {
  Output got = Run(ctx, dir, "git", {"remote", "get-url", "origin"});
  if (!got.ok()) return "";
  std::string owner, name;
  if (!RE2::PartialMatch(base::TrimSpace(got.out), patterns().githubRemoteRe, &owner, &name)) return "";
  return owner + "/" + name;
}

std::string Gatherer::defaultBranch(const base::Context& ctx, const std::string& dir) const {
  // A name that begins with "-" would be read as an option where it stands
  // first in an argument (git log <branch>, rev-list <branch>...): the
  // origin's HEAD comes from the remote, so such a name is never taken.
  const auto usable = [](const std::string& name) { return !name.empty() && name[0] != '-'; };
  // Git prints the short form, such as "origin/trunk", which the trim below turns into "trunk".
  Output head = Run(ctx, dir, "git", {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
  if (head.ok()) {
    std::string name = base::TrimPrefix(base::TrimSpace(head.out), "origin/");
    if (usable(name)) return name;
  }
  // The full refs/heads/ path keeps a tag or remote branch of the same name from matching. The
  // order of the list decides when several exist.
  for (const char* name : {"develop", "main", "master"}) {
    if (Run(ctx, dir, "git", {"rev-parse", "--verify", "--quiet", std::string("refs/heads/") + name}).ok()) return name;
  }
  std::string current = base::TrimSpace(Run(ctx, dir, "git", {"rev-parse", "--abbrev-ref", "HEAD"}).out);
  return usable(current) ? current : "";
}

std::vector<Branch> Gatherer::branches(const base::Context& ctx, const std::string& dir,
                                       const std::string& default_branch, std::string_view listing) const {
  std::vector<Branch> out;
  for (const std::string& line : lines(listing)) {
    std::vector<std::string> parts = base::SplitN(line, "\t", 4);
    if (parts.size() < 4) continue;
    std::string name = base::TrimPrefix(parts[0], "refs/heads/");
    // Skipped before the cap below is checked, so the default branch does not use up one of the 15
    // places.
    if (name == default_branch) continue;
    out.push_back(Branch{.Name = std::move(name), .When = parseGitTime(parts[2]), .Subject = parts[3]});
    if (out.size() == 15) break;
  }
  // With three dots, the left count is commits only on the default branch and the right count
  // those only on b: output "1 2" gives Behind 1, Ahead 2. A failed count returns early and leaves
  // b's counts as they were.
  const auto measure = [&](Branch& b) {
    Output counts = Run(ctx, dir, "git", {"rev-list", "--left-right", "--count", default_branch + "..." + b.Name});
    if (!counts.ok()) return;
    std::vector<std::string> words = base::Fields(counts.out);
    if (words.size() == 2) {
      b.Behind = countOf(words[0]);
      b.Ahead = countOf(words[1]);
      b.Merged = b.Ahead == 0;
    }
    // A branch that only merged the default branch into itself is ahead by merge commits alone.
    // Leaving those out gives 0, so it counts as merged.
    if (!b.Merged) {
      Output plain = Run(ctx, dir, "git", {"rev-list", "--no-merges", "--count", default_branch + ".." + b.Name});
      if (plain.ok() && base::TrimSpace(plain.out) == "0") b.Merged = true;
    }
  };
  {
    // Tasks hold references into `out`, so it must not grow or move before Wait returns. Each task
    // writes only its own Branch, so no lock is needed. Where Go refuses a task, the work runs
    // here instead.
    base::TaskGroup tasks;
    for (Branch& b : out) {
      if (!tasks.Go([&measure, &b] { measure(b); })) measure(b);
    }
    tasks.Wait();
  }
  return out;
}

std::vector<Commit> Gatherer::commits(const base::Context& ctx, const std::string& dir,
                                      const std::string& branch) const {
  std::vector<Commit> out;
  // The closing "--" makes git read the branch as a revision, not as a file path.
  Output log = Run(ctx, dir, "git", {"log", branch, "-n", "40", "--format=%h%x09%cI%x09%an%x09%P%x09%s", "--"});
  if (!log.ok()) return out;
  base::Time newest;
  for (const std::string& line : lines(log.out)) {
    std::vector<std::string> parts = base::SplitN(line, "\t", 5);
    if (parts.size() < 5) continue;
    // %P lists the parent hashes separated by blanks, so more than one word means a merge.
    Commit c{.Short = parts[0],
             .When = parseGitTime(parts[1]),
             .Author = parts[2],
             .Subject = parts[4],
             .Merge = base::Fields(parts[3]).size() > 1};
    // The window runs back from the first commit listed, not from today, so a project long at rest
    // still shows its last work. The first commit past 21 days ends the list, whatever follows it.
    if (out.empty()) {
      newest = c.When;
    } else if (newest.Sub(c.When) > std::chrono::hours(21 * 24)) {
      break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<WIP> Gatherer::wip(const base::Context& ctx, const std::string& dir,
                               const std::function<void(std::string)>& record) const {
  std::vector<std::string> dirs{dir};
  Output trees = Run(ctx, dir, "git", {"worktree", "list", "--porcelain"});
  if (trees.ok()) {
    for (const std::string& line : lines(trees.out)) {
      if (!base::HasPrefix(line, "worktree ")) continue;
      // Nine is the length of "worktree ". Git lists the main worktree too, so `dir` is compared
      // to keep it from being read twice.
      std::string path = line.substr(9);
      if (path != dir) dirs.push_back(std::move(path));
    }
  }
  std::vector<catchup::WIP> out;
  for (const std::string& tree : dirs) {
    Output status = Run(ctx, tree, "git", {"status", "--porcelain=v1", "--branch", "--untracked-files=normal"});
    if (!status.ok()) continue;
    // Recorded before the check for changes, so worktrees without any are recorded as well.
    if (record) record(tree + "\n" + status.out);
    catchup::WIP w{.Dir = tree};
    for (const std::string& line : lines(status.out)) {
      // "## side...origin/side [ahead 1]" is cut at the dots to "side". Without an upstream there
      // are no dots, and find returns npos, which keeps the whole text.
      if (base::HasPrefix(line, "## ")) {
        std::string branch = line.substr(3);
        branch = branch.substr(0, branch.find("..."));
        w.Branch = branch.substr(0, branch.find(' '));
      } else if (line.size() > 3) {
        // Two status letters and a blank come before the path: " M a.txt" gives "a.txt".
        w.Files.push_back(base::TrimSpace(std::string_view(line).substr(3)));
      }
    }
    if (w.Files.empty()) continue;
    for (const std::string& file : w.Files) {
      // Deleted files, and renames shown as "old -> new", name no existing path and are passed
      // over. If no path can be read, When keeps its initial value.
      base::Result<base::FileInfo> info = base::Stat(base::Join(tree, base::Trim(file, "\"")));
      if (!info) continue;
      const base::Time modified = base::Time::FromSystem(info->mod_time);
      if (modified.After(w.When)) w.When = modified;
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace pellora::catchup
