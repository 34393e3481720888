// The facts of one project that a catch-up starts from: the snapshot and its
// member records, and the gatherer's configuration. All records are plain
// values; a gathered snapshot is never written again, so any number of
// threads may read it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "catchup/runner.h"
#include "base/error.h"
#include "json/fwd.h"

namespace pellora::harness {
class Harness;
}

namespace pellora::catchup {

// A commit of the default branch.
struct Commit {
  std::string Short;    // abbreviated hash
  base::Time When;      // committer date; zero when it does not parse
  std::string Author;
  std::string Subject;
  bool Merge = false;   // more than one parent
};

// A local branch other than the default branch.
struct Branch {
  std::string Name;     // without refs/heads/
  base::Time When;      // committer date of the tip
  std::string Subject;  // of the tip commit
  int Ahead = 0;        // commits the default branch lacks
  int Behind = 0;       // commits of the default branch the branch lacks
  bool Merged = false;  // its work is in the default branch
  int PR = 0;           // the pull request whose head it is
};

// The uncommitted work of one worktree.
struct WIP {
  std::string Dir;
  std::string Branch;
  std::vector<std::string> Files;  // status paths exactly as git prints them
  base::Time When;                 // newest modification among the paths that exist
};

// An open or merged pull request, as gh gives it.
struct PR {
  int Number = 0;
  std::string Title;
  std::string Branch;  // head branch
  std::string URL;
  bool Draft = false;
  std::string Review;
  std::string Checks;  // "", "failing", "pending" or "passing"
  base::Time Updated;
  base::Time MergedAt;
  std::string Author;
};

// An open issue.
struct Issue {
  int Number = 0;
  std::string Title;
  std::string URL;
  std::string Milestone;
  std::vector<std::string> Labels;
  base::Time Updated;
  base::Time Created;
  int QAOpen = 0;
  int QATotal = 0;
  std::vector<std::string> Unchecked;  // scenario names of the first 8 open items
  std::string HasBranch;               // an unmerged local branch naming the issue
};

// A workflow run of the default branch.
struct Run {
  std::int64_t ID = 0;
  std::string Name;
  std::string Conclusion;
  std::string Status;
  base::Time When;
  std::string URL;
};

// One agent session of the project.
struct SessionNote {
  std::string ID;
  base::Time When;       // modification time of its transcript
  std::string Title;
  std::string First;     // first prompt, clipped to 400 characters
  std::string Ask;       // last turn's prompt, cleaned, clipped to 400
  std::string Answer;    // last turn's answer, clipped to 1200
  std::string Briefing;  // spoken briefing of the last answer, from the daemon
  bool Waiting = false;  // waits on the user, from the daemon
  std::string Branch;
};

// One fact that a spoken line may cite and a scene may show.
struct Evidence {
  std::string ID;
  std::string Kind;
  std::string Title;
  std::string Detail;
  base::Time When;
  std::string URL;
  int Number = 0;
};
void to_json(json::Value& j, const Evidence& v);
void from_json(json::Reader& r, Evidence& v);

struct Close;
struct Excerpt;
struct Glance;
struct Item;
struct ProjectRef;

// One unfinished thing of a project, a candidate for what to do next.
struct LooseEnd {
  std::string ID;  // of the evidence item it rests on
  std::string Kind;
  std::string Title;
  std::string Why;   // one clause, no final full stop
  int Score = 0;     // higher first
  bool NeedsYou = false;
  std::string Tone;  // "red", "amber", "accent" or "neutral"
};

// The gathered facts of one project directory.
struct Snapshot {
  std::string Project;
  std::string Dir;
  std::string Repo;           // "owner/name" on GitHub, else empty
  std::string DefaultBranch;
  base::Time GatheredAt;
  std::vector<Commit> Commits;
  std::vector<Branch> Branches;
  std::vector<catchup::WIP> WIP;
  std::vector<catchup::Evidence> Stashes;
  std::vector<PR> OpenPRs;
  std::vector<PR> MergedPRs;
  std::vector<Issue> Issues;
  std::vector<Run> Runs;
  std::vector<SessionNote> Sessions;
  base::Time LastActivity;
  std::vector<std::string> Missing;  // what could not be read, in the order noted
  base::Duration Elapsed{};
  std::map<std::string, base::Duration> Steps;
  std::string Fingerprint;

  // Every fact as an evidence item, by ID (a later item replaces an earlier
  // one of the same ID).
  std::map<std::string, catchup::Evidence> Evidence() const;
  // How long the project has been quiet at GatheredAt; zero without any
  // known activity.
  base::Duration Dormant() const;
  // The unfinished things, most pressing first (a stable order by score).
  std::vector<LooseEnd> LooseEnds() const;
};

// The evidence item of each kind of fact.
Evidence commitEvidence(const Commit& c);
Evidence prEvidence(const PR& p);
Evidence issueEvidence(const Issue& i);
Evidence branchEvidence(const Branch& b);
Evidence wipEvidence(int position, const WIP& w);
Evidence runEvidence(const Run& r);
Evidence sessionEvidence(const SessionNote& n);

// Whether an issue title reads like a bug report.
bool looksLikeBug(std::string_view title);
// Whether one of the labels is `name`, ignoring case.
bool hasLabel(const std::vector<std::string>& labels, std::string_view name);

// The configuration of gathering: built once, shared by every gather and
// never changed by them, so everything in it must be callable from many
// threads at once.
struct Gatherer {
  Runner Run;               // runs every git and gh command; must be set
  std::string Transcripts;  // root of the agent transcripts; empty: none read
  const harness::Harness* Harness = nullptr;  // unset: the standard default harness
  // The daemon's live sessions working in a directory; unset: none.
  std::function<std::vector<SessionNote>(const std::string& dir)> Registry;
  std::function<base::Time()> Now;  // unset: the system clock
  base::LogFunc Logf{base::LogFunc::Sink{}};  // discards by default

  base::Time now() const { return Now ? Now() : base::Time::Now(); }

  // The snapshot of one project directory: the origin and default-branch
  // lookups, then the seven steps side by side ("git", "wip", "gh prs",
  // "gh merged", "gh issues", "gh runs", "sessions"; the four gh steps only
  // for a GitHub repository), each timed. Never fails: what cannot be read
  // is named in Missing and logged. Every command runs under `ctx`.
  Snapshot Gather(const base::Context& ctx, const std::string& project, const std::string& dir) const;

  // Git facts. None fails: a failed command gives the empty or next result.
  // "owner/name" of the origin remote on GitHub, else empty.
  std::string githubRepo(const base::Context& ctx, const std::string& dir) const;
  // The branch the project treats as its main line; never one that begins
  // with "-", so it can stand in an argument list.
  std::string defaultBranch(const base::Context& ctx, const std::string& dir) const;
  // The 15 newest local branches but the default one, from the branch
  // listing, with their distance from the default branch.
  std::vector<Branch> branches(const base::Context& ctx, const std::string& dir, const std::string& default_branch,
                               std::string_view listing) const;
  // Up to 40 commits of `branch`, newest first, 21 days back from the newest.
  std::vector<Commit> commits(const base::Context& ctx, const std::string& dir, const std::string& branch) const;
  // The uncommitted work of the project and its other worktrees; each
  // successful status listing goes to `record` first.
  std::vector<catchup::WIP> wip(const base::Context& ctx, const std::string& dir,
                                const std::function<void(std::string)>& record) const;

  // GitHub facts, read with gh for the snapshot's Repo; each appends to its
  // own list of the snapshot and returns the command's or the decoder's
  // error.
  base::Status openPRs(const base::Context& ctx, const std::string& dir, Snapshot& s) const;
  base::Status mergedPRs(const base::Context& ctx, const std::string& dir, Snapshot& s) const;
  base::Status issues(const base::Context& ctx, const std::string& dir, Snapshot& s) const;
  base::Status runs(const base::Context& ctx, const std::string& dir, Snapshot& s) const;
  // The project's last agent sessions, at most 3, newest first (equal
  // times by session id), from the transcripts and the daemon's registry.
  std::vector<SessionNote> sessions(const std::string& dir) const;

  // At most `n` code excerpts of the snapshot's recent commits (merges
  // passed over, at most 6 commits tried), newest first. See excerpt.h.
  std::vector<Excerpt> Excerpts(const base::Context& ctx, const Snapshot& s, int n) const;

  // The close look at one suggestion of a catch-up of `s`: its pull
  // request, issue, branch, uncommitted work, CI log, stash or session read
  // afresh (at most two commands, under `ctx`). Never fails: what cannot be
  // read is said in a fact. See detail.h.
  std::shared_ptr<Close> Look(const base::Context& ctx, const Snapshot& s, Item suggestion) const;

  // One glance per project that is a git repository, at most 12 gathered
  // at once, most recently active first (equal times by name). See
  // glance.h.
  std::vector<Glance> Glances(const base::Context& ctx, const std::vector<ProjectRef>& projects) const;
  // The glance of one project; false when it is to be left out.
  std::pair<Glance, bool> glance(const base::Context& ctx, const ProjectRef& project) const;

  // Runs gh with `args` in `dir` and keeps its standard output, parsed as
  // JSON, in `into`.
  base::Status ghJSON(const base::Context& ctx, const std::string& dir, json::Value& into,
                      const std::vector<std::string>& args) const;
  // The same, decoded into a record or a list of them (defined in
  // github.h): the command's error, or the decoder's.
  template <class T>
  base::Status gh(const base::Context& ctx, const std::string& dir, T& into, const std::vector<std::string>& args) const;
};

// 16 hexadecimal digits of SHA-256 over the facts that matter: the sorted
// fingerprint texts (listings of branches, stashes, worktree statuses,
// session times), the default branch, pull requests, issue updates, runs,
// session briefings and Missing. Sorts `texts`.
std::string fingerprint(const Snapshot& s, std::vector<std::string>& texts);
// The modification time of a path.
base::Result<base::Time> statTime(const std::string& path);

// A turn's prompt as it may be quoted: tags made blanks, on one line; empty
// for a slash command, its output or a system reminder.
std::string cleanAsk(std::string_view text);
// The newest time of the snapshot's commits, branches, uncommitted work,
// sessions and open pull requests, never after GatheredAt.
base::Time latest(const Snapshot& s);
// The issue number a branch name begins with ("123-x", "feat/123-x").
std::optional<int> issueNumberOf(std::string_view branch);

}  // namespace pellora::catchup
