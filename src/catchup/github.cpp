// The GitHub facts of a project, read with gh: open and merged pull
// requests, open issues with their QA checklists, and workflow runs.
#include "catchup/github.h"

#include <algorithm>

#include "base/strings.h"
#include "catchup/snapshot.h"
#include "catchup/tasks.h"
#include "json/record.h"

namespace pellora::catchup {

void from_json(json::Reader& r, ghCheck& v) {
  r.Read("conclusion", v.Conclusion);
  r.Read("state", v.State);
  r.Read("status", v.Status);
}

namespace {

// gh nests the author as an object with a login. This type exists only to reach that one string,
// as ghName does for labels and ghMilestone for milestones.
struct ghLogin {
  std::string Login;
};
void from_json(json::Reader& r, ghLogin& v) { r.Read("login", v.Login); }

struct ghName {
  std::string Name;
};
void from_json(json::Reader& r, ghName& v) { r.Read("name", v.Name); }

struct ghMilestone {
  std::string Title;
};
void from_json(json::Reader& r, ghMilestone& v) { r.Read("title", v.Title); }

// The fields match those that issues() asks for with --json; a new field has to be added here, in
// from_json and in that list. Milestone is optional because an issue may have none.
struct ghIssue {
  int Number = 0;
  std::string Title, URL, Body;
  base::Time UpdatedAt, CreatedAt;
  std::optional<ghMilestone> Milestone;
  std::vector<ghName> Labels;
};
void from_json(json::Reader& r, ghIssue& v) {
  r.Read("number", v.Number);
  r.Read("title", v.Title);
  r.Read("url", v.URL);
  r.Read("body", v.Body);
  r.Read("updatedAt", v.UpdatedAt);
  r.Read("createdAt", v.CreatedAt);
  r.Read("milestone", v.Milestone);
  r.Read("labels", v.Labels);
}

struct ghRun {
  // 64 bits, because GitHub's run ids have outgrown a 32-bit int.
  std::int64_t DatabaseID = 0;
  std::string Name, Conclusion, Status, URL;
  base::Time CreatedAt;
};
void from_json(json::Reader& r, ghRun& v) {
  r.Read("databaseId", v.DatabaseID);
  r.Read("name", v.Name);
  r.Read("conclusion", v.Conclusion);
  r.Read("status", v.Status);
  r.Read("createdAt", v.CreatedAt);
  r.Read("url", v.URL);
}

// Runs gh and decodes its reply into `into`.
template <class T>
base::Status ghInto(const Gatherer& g, const base::Context& ctx, const std::string& dir, T& into,
                    const std::vector<std::string>& args) {
  json::Value reply;
  // A failure to run gh or to parse its output returns here, with `into` untouched. Only valid
  // JSON goes on to be read into the caller's type, which can fail in its own right.
  if (base::Status st = g.ghJSON(ctx, dir, reply, args); !st) return st;
  return json::ReadValue(reply, into);
}

}  // namespace

// Open and merged pull requests share this type, but each query asks for its own fields: openPRs
// does not request mergedAt, and mergedPRs does not request the draft flag, the review or the
// checks.
void from_json(json::Reader& r, ghPR& v) {
  r.Read("number", v.Number);
  r.Read("title", v.Title);
  r.Read("isDraft", v.IsDraft);
  r.Read("reviewDecision", v.ReviewDecision);
  r.Read("headRefName", v.HeadRefName);
  r.Read("updatedAt", v.UpdatedAt);
  r.Read("mergedAt", v.MergedAt);
  r.Read("url", v.URL);
  // The nested author object is read into a local and flattened to its login.
  ghLogin author;
  r.Read("author", author);
  v.AuthorLogin = author.Login;
  r.Read("statusCheckRollup", v.StatusCheckRollup);
}

// The worst result wins. A failing check returns at once, a pending one is only remembered because
// a later check may still fail, and "passing" is what remains. So SUCCESS, PENDING, FAILURE gives
// "failing", and SUCCESS, PENDING gives "pending".
std::string checks(const ghPR& pr) {
  // No checks at all is kept apart from "passing".
  if (pr.StatusCheckRollup.empty()) return "";
  bool pending = false;
  for (const ghCheck& c : pr.StatusCheckRollup) {
    // GitHub's check runs carry a conclusion and its commit statuses a state, so State stands in
    // when the conclusion is blank. A check run still under way has neither, and the empty value
    // counts as pending below. Upper case makes the comparisons independent of the reply's
    // spelling.
    const std::string value = base::ToUpper(base::TrimSpace(c.Conclusion).empty() ? c.State : c.Conclusion);
    if (value == "FAILURE" || value == "ERROR" || value == "CANCELLED" || value == "TIMED_OUT" ||
        value == "ACTION_REQUIRED") {
      return "failing";
    }
    if (value == "PENDING" || value == "QUEUED" || value == "IN_PROGRESS" || value == "EXPECTED" || value.empty()) {
      pending = true;
    }
  }
  return pending ? "pending" : "passing";
}

// `into` is assigned only after the whole output has parsed, so on an error the caller's value is
// unchanged.
base::Status Gatherer::ghJSON(const base::Context& ctx, const std::string& dir, json::Value& into,
                              const std::vector<std::string>& args) const {
  Output got = Run(ctx, dir, "gh", args);
  if (!got.ok()) return base::Fail(*got.err);
  base::Result<json::Value> parsed = json::Parse(got.out);
  if (!parsed) return base::Fail(parsed.error());
  into = std::move(*parsed);
  return {};
}

// s.Repo must be set before the call. Results are added to s only after the full reply has been
// decoded, so a failure leaves s as it was. The order is the one gh returned.
base::Status Gatherer::openPRs(const base::Context& ctx, const std::string& dir, Snapshot& s) const {
  std::vector<ghPR> reply;
  if (base::Status st = ghInto(*this, ctx, dir, reply,
                               {"pr", "list", "--repo", s.Repo, "--state", "open", "--limit", "20", "--json",
                                "number,title,isDraft,reviewDecision,headRefName,updatedAt,url,author,statusCheckRollup"});
      !st) {
    return st;
  }
  for (const ghPR& p : reply) {
    s.OpenPRs.push_back(PR{.Number = p.Number,
                           .Title = p.Title,
                           .Branch = p.HeadRefName,
                           .URL = p.URL,
                           .Draft = p.IsDraft,
                           .Review = p.ReviewDecision,
                           .Checks = checks(p),
                           .Updated = p.UpdatedAt,
                           .Author = p.AuthorLogin});
  }
  return {};
}

// Needs both s.Repo and s.DefaultBranch, the second for the filter below.
base::Status Gatherer::mergedPRs(const base::Context& ctx, const std::string& dir, Snapshot& s) const {
  std::vector<ghPR> reply;
  if (base::Status st = ghInto(*this, ctx, dir, reply,
                               {"pr", "list", "--repo", s.Repo, "--state", "merged", "--limit", "20", "--json",
                                "number,title,headRefName,mergedAt,url,author"});
      !st) {
    return st;
  }
  // The newest merge is found in a pass of its own because the reply is not taken to be in merge
  // order. The window is then measured from that merge, not from today.
  base::Time newest;
  for (const ghPR& p : reply) {
    if (p.MergedAt.After(newest)) newest = p.MergedAt;
  }
  for (const ghPR& p : reply) {
    // Skips and does not stop, since a later entry may still be recent. With the newest merge on
    // day 30, one from day 9 is exactly 21 days older and stays, while one from day 8 goes.
    if (newest.Sub(p.MergedAt) > std::chrono::hours(21 * 24)) continue;
    // Drops pull requests that merge the default branch into some other branch. They have already
    // counted towards `newest` above.
    if (p.HeadRefName == s.DefaultBranch) continue;
    s.MergedPRs.push_back(PR{.Number = p.Number,
                             .Title = p.Title,
                             .Branch = p.HeadRefName,
                             .URL = p.URL,
                             .MergedAt = p.MergedAt,
                             .Author = p.AuthorLogin});
  }
  // Stable, so pull requests merged at the same moment keep gh's order.
  std::stable_sort(s.MergedPRs.begin(), s.MergedPRs.end(),
                   [](const PR& a, const PR& b) { return a.MergedAt.After(b.MergedAt); });
  return {};
}

base::Status Gatherer::issues(const base::Context& ctx, const std::string& dir, Snapshot& s) const {
  std::vector<ghIssue> reply;
  if (base::Status st = ghInto(*this, ctx, dir, reply,
                               {"issue", "list", "--repo", s.Repo, "--state", "open", "--limit", "40", "--json",
                                "number,title,url,body,updatedAt,createdAt,milestone,labels"});
      !st) {
    return st;
  }
  for (const ghIssue& i : reply) {
    // An issue without a milestone gets an empty title here.
    Issue issue{.Number = i.Number,
                .Title = i.Title,
                .URL = i.URL,
                .Milestone = i.Milestone ? i.Milestone->Title : "",
                .Updated = i.UpdatedAt,
                .Created = i.CreatedAt};
    for (const ghName& l : i.Labels) issue.Labels.push_back(l.Name);
    // Only the start of the title decides, with outer blanks and case ignored: " qa checkout" has
    // its checklist counted. Other issues keep their QA counts untouched, even if their body holds
    // tasks.
    if (base::HasPrefix(base::ToUpper(base::TrimSpace(i.Title)), "QA")) {
      for (const TaskItem& item : TaskItems(i.Body)) {
        ++issue.QATotal;
        if (item.Checked) continue;
        ++issue.QAOpen;
        // Only the list of names stops at eight; the counts go on. A checklist of 12 with 10
        // unchecked gives QATotal 12, QAOpen 10 and eight names.
        if (issue.Unchecked.size() < 8) issue.Unchecked.push_back(scenarioName(item.Text).first);
      }
    }
    s.Issues.push_back(std::move(issue));
  }
  // Most recently updated first; issues with equal times keep gh's order.
  std::stable_sort(s.Issues.begin(), s.Issues.end(),
                   [](const Issue& a, const Issue& b) { return a.Updated.After(b.Updated); });
  return {};
}

// s.DefaultBranch must be known before this call, because it goes to gh as the branch filter. At
// most three runs come back, and they are added in gh's order.
base::Status Gatherer::runs(const base::Context& ctx, const std::string& dir, Snapshot& s) const {
  std::vector<ghRun> reply;
  if (base::Status st = ghInto(*this, ctx, dir, reply,
                               {"run", "list", "--repo", s.Repo, "--branch", s.DefaultBranch, "--limit", "3", "--json",
                                "databaseId,name,conclusion,status,createdAt,url"});
      !st) {
    return st;
  }
  for (const ghRun& r : reply) {
    // The type needs its namespace here, because inside Gatherer the plain name Run means the
    // member that runs commands.
    s.Runs.push_back(catchup::Run{.ID = r.DatabaseID,
                                  .Name = r.Name,
                                  .Conclusion = r.Conclusion,
                                  .Status = r.Status,
                                  .When = r.CreatedAt,
                                  .URL = r.URL});
  }
  return {};
}

}  // namespace pellora::catchup
