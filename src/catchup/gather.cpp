// Gathering one project's snapshot: seven steps side by side, what could not
// be read, each step's time, the links between branches, pull requests and
// issues, and the fingerprint of the facts.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "catchup/snapshot.h"
#include "catchup/text.h"
#include "json/marshal.h"
#include "json/record.h"

namespace pellora::catchup {

namespace {

json::Value timeValue(const base::Time& t) { return t.FormatRFC3339Nano(); }

// The pull requests as they enter the fingerprint: a change in one of these fields changes the
// print. An empty list becomes null, as in stringsValue and in the issue and run lists of
// fingerprint.
json::Value prsValue(const std::vector<PR>& prs) {
  if (prs.empty()) return nullptr;
  json::Value out = json::Value::array();
  for (const PR& p : prs) {
    json::Value j = json::Value::object();
    j["Number"] = p.Number;
    j["Title"] = p.Title;
    j["Branch"] = p.Branch;
    j["URL"] = p.URL;
    j["Draft"] = p.Draft;
    j["Review"] = p.Review;
    j["Checks"] = p.Checks;
    j["Updated"] = timeValue(p.Updated);
    j["MergedAt"] = timeValue(p.MergedAt);
    j["Author"] = p.Author;
    out.push_back(std::move(j));
  }
  return out;
}

json::Value stringsValue(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return json::Value(list);
}

std::string sessionStamp(const base::Time& t) { return t.FormatRFC3339Nano(); }

}  // namespace

// Hashes the facts into 16 hex digits, so that equal facts give equal prints. Times of gathering,
// step durations and Elapsed are left out because they differ on each run. Reorders the caller's
// texts.
std::string fingerprint(const Snapshot& s, std::vector<std::string>& texts) {
  // The steps add their texts in whatever order they finish, so the list is sorted to keep that
  // order out of the hash.
  std::sort(texts.begin(), texts.end());
  json::Value record = json::Value::object();
  record["Raw"] = stringsValue(texts);
  record["Default"] = s.DefaultBranch;
  record["Open"] = prsValue(s.OpenPRs);
  record["Merged"] = prsValue(s.MergedPRs);
  // Starts as null and turns into an array at the first push_back.
  json::Value issues = nullptr;
  for (const Issue& i : s.Issues) {
    json::Value key = json::Value::object();
    key["N"] = i.Number;
    key["U"] = timeValue(i.Updated);
    key["QA"] = i.QAOpen;
    issues.push_back(std::move(key));
  }
  record["Issues"] = std::move(issues);
  json::Value runs = nullptr;
  for (const Run& r : s.Runs) {
    json::Value j = json::Value::object();
    j["ID"] = r.ID;
    j["Name"] = r.Name;
    j["Conclusion"] = r.Conclusion;
    j["Status"] = r.Status;
    j["When"] = timeValue(r.When);
    j["URL"] = r.URL;
    runs.push_back(std::move(j));
  }
  record["Runs"] = std::move(runs);
  std::vector<std::string> sessions;
  // The briefing enters the print only here; the sessions step adds just the ID and time to the
  // texts.
  for (const SessionNote& n : s.Sessions) sessions.push_back(n.ID + sessionStamp(n.When) + n.Briefing);
  record["Sessions"] = stringsValue(sessions);
  record["Missing"] = stringsValue(s.Missing);
  base::Result<std::string> text = json::Marshal(record);
  return base::Sha256Hex(text ? *text : "").substr(0, 16);
}

// Passes on the error of Stat, so a file that is not there is a failure and not a zero time.
base::Result<base::Time> statTime(const std::string& path) {
  base::Result<base::FileInfo> info = base::Stat(path);
  if (!info) return base::Fail(info.error());
  return base::Time::FromSystem(info->mod_time);
}

// Reads the repository name and default branch first, runs the steps side by side, waits for them,
// and only then links branches, pull requests and issues. A step that fails leaves its part of the
// snapshot empty and does not stop the others.
Snapshot Gatherer::Gather(const base::Context& ctx, const std::string& project, const std::string& dir) const {
  Snapshot s;
  s.GatheredAt = now();
  // A steady clock measures the durations, apart from now(), which a test may hold still.
  const auto start = std::chrono::steady_clock::now();
  s.Project = project;
  s.Dir = dir;

  // The other fields of the snapshot are written without a lock, so each step has to keep to
  // fields that no other running step reads or writes.
  std::mutex facts_mu;  // Steps and Missing
  std::mutex texts_mu;  // the fingerprint texts
  std::vector<std::string> texts;
  std::vector<Branch> branch_list;
  // Several GitHub steps can fail with the same word, which is kept once.
  const auto note_missing = [&](const std::string& what) {
    std::lock_guard lock(facts_mu);
    if (std::find(s.Missing.begin(), s.Missing.end(), what) == s.Missing.end()) s.Missing.push_back(what);
  };
  const auto add_text = [&](std::string text) {
    std::lock_guard lock(texts_mu);
    texts.push_back(std::move(text));
  };

  // Both are read before the steps start, since the steps use them without waiting for each other.
  s.Repo = githubRepo(ctx, dir);
  s.DefaultBranch = defaultBranch(ctx, dir);

  {
    base::TaskGroup tasks;
    const auto step = [&](const char* name, std::function<void()> work) {
      auto timed = [&facts_mu, &s, name, work = std::move(work)] {
        const auto began = std::chrono::steady_clock::now();
        work();
        const base::Duration took = std::chrono::steady_clock::now() - began;
        // Locked only after the work is done: the work may call note_missing, which takes the same
        // mutex, and would otherwise deadlock.
        std::lock_guard lock(facts_mu);
        s.Steps[name] = took;
      };
      // If the group does not take the task, the step runs here and now, so it is still done and
      // timed. That is why timed is not moved into Go.
      if (!tasks.Go(timed)) timed();
    };
    step("git", [&] {
      Output listing = Run(ctx, dir, "git",
                           {"for-each-ref", "--sort=-committerdate",
                            "--format=%(refname)%09%(objectname:short)%09%(committerdate:iso-strict)%09%(subject)",
                            "refs/heads"});
      if (!listing.ok()) {
        note_missing("the git history");
        Logf("catchup: %s: %v", project, *listing.err);
        return;
      }
      // The whole listing counts for the fingerprint, so a new commit on a side branch changes it
      // even if the default branch stands still.
      add_text(listing.out);
      branch_list = branches(ctx, dir, s.DefaultBranch, listing.out);
      s.Commits = commits(ctx, dir, s.DefaultBranch);
    });
    step("wip", [&] {
      s.WIP = wip(ctx, dir, add_text);
      Output stashes = Run(ctx, dir, "git", {"stash", "list", "--format=%gd%x09%cI%x09%s"});
      // Failing to list stashes costs only the stashes: it is neither logged nor noted as missing.
      if (!stashes.ok()) return;
      add_text(stashes.out);
      for (const std::string& line : lines(stashes.out)) {
        // At most three parts, so a tab inside the subject stays in the title.
        std::vector<std::string> parts = base::SplitN(line, "\t", 3);
        if (parts.size() < 3) continue;
        base::Result<base::Time> when = base::ParseRFC3339(parts[1]);
        // Trim strips these characters from both ends, which turns "stash@{0}" into "0" and the ID
        // into "stash:0". A date that does not parse leaves the stash in, with a zero time.
        s.Stashes.push_back(Evidence{.ID = "stash:" + base::Trim(parts[0], "stah@{}"),
                                     .Kind = "stash",
                                     .Title = parts[2],
                                     .Detail = parts[0],
                                     .When = when ? *when : base::Time()});
      }
    });
    // A project without a GitHub repository has no such steps, and GitHub is not noted as missing.
    if (!s.Repo.empty()) {
      const auto github = [&](const char* name, base::Status (Gatherer::*read)(const base::Context&, const std::string&,
                                                                               Snapshot&) const) {
        // read is copied because the step may run after this lambda has returned and its parameter
        // is gone.
        step(name, [&, read] {
          if (base::Status st = (this->*read)(ctx, dir, s); !st) {
            note_missing("GitHub");
            Logf("catchup: %s: %v", project, st.error());
          }
        });
      };
      github("gh prs", &Gatherer::openPRs);
      github("gh merged", &Gatherer::mergedPRs);
      github("gh issues", &Gatherer::issues);
      step("gh runs", [&] {
        // Unread runs are only logged and do not make GitHub count as missing.
        if (base::Status st = runs(ctx, dir, s); !st) Logf("catchup: %s: runs: %v", project, st.error());
      });
    }
    step("sessions", [&] {
      s.Sessions = sessions(dir);
      for (const SessionNote& n : s.Sessions) add_text(n.ID + n.When.FormatRFC3339Nano());
    });
    // From here on no step is running, so the snapshot and branch_list can be used without locks.
    tasks.Wait();
  }

  std::map<std::string, int> merged_heads, open_heads;
  for (const PR& p : s.MergedPRs) merged_heads[p.Branch] = p.Number;
  for (const PR& p : s.OpenPRs) open_heads[p.Branch] = p.Number;
  for (Branch& b : branch_list) {
    // Merged heads are applied first and open ones after, so a branch with both keeps Merged but
    // gets the open number: with 19 merged and 21 open, PR is 21.
    if (auto it = merged_heads.find(b.Name); it != merged_heads.end()) {
      b.Merged = true;
      b.PR = it->second;
    }
    if (auto it = open_heads.find(b.Name); it != open_heads.end()) b.PR = it->second;
  }
  s.Branches = std::move(branch_list);

  std::map<int, std::size_t> issue_at;
  for (std::size_t i = 0; i < s.Issues.size(); ++i) issue_at[s.Issues[i].Number] = i;
  for (const Branch& b : s.Branches) {
    if (b.Merged) continue;
    std::optional<int> number = issueNumberOf(b.Name);
    if (!number) continue;
    auto it = issue_at.find(*number);
    if (it == issue_at.end()) continue;
    Issue& issue = s.Issues[it->second];
    // The first unmerged branch keeps the issue. The listing is sorted by newest commit, so that
    // is the branch worked on last.
    if (issue.HasBranch.empty()) issue.HasBranch = b.Name;
  }

  s.LastActivity = latest(s);
  // Needs the texts of all the steps, so it has to come after the wait.
  s.Fingerprint = fingerprint(s, texts);
  s.Elapsed = std::chrono::steady_clock::now() - start;
  return s;
}

}  // namespace pellora::catchup
