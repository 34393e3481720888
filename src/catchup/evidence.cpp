// The evidence items of a snapshot and its loose ends.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "catchup/snapshot.h"
#include "catchup/text.h"

namespace pellora::catchup {

Evidence commitEvidence(const Commit& c) {
  return Evidence{.ID = "c:" + c.Short, .Kind = "commit", .Title = c.Subject, .Detail = "commit " + c.Short, .When = c.When};
}

Evidence prEvidence(const PR& p) {
  // The merge time is tested first, so a merged pull request reads "merged" even if its draft flag
  // is set. When follows the same test: merge time if there is one, else the last update.
  const char* state = !p.MergedAt.IsZero() ? "merged" : p.Draft ? "draft" : "open";
  return Evidence{.ID = base::Sprintf("pr:%d", p.Number),
                  .Kind = "pr",
                  .Title = p.Title,
                  .Detail = base::Sprintf("pull request #%d, %s", p.Number, state),
                  .When = !p.MergedAt.IsZero() ? p.MergedAt : p.Updated,
                  .URL = p.URL,
                  .Number = p.Number};
}

Evidence issueEvidence(const Issue& i) {
  std::string detail = base::Sprintf("issue #%d", i.Number);
  // The count appears only for issues with a checklist; 2 open of 5 adds ", 2 of 5 QA scenarios
  // unchecked".
  if (i.QATotal > 0) detail += base::Sprintf(", %d of %d QA scenarios unchecked", i.QAOpen, i.QATotal);
  return Evidence{.ID = base::Sprintf("issue:%d", i.Number),
                  .Kind = "issue",
                  .Title = i.Title,
                  .Detail = std::move(detail),
                  .When = i.Updated,
                  .URL = i.URL,
                  .Number = i.Number};
}

Evidence branchEvidence(const Branch& b) {
  return Evidence{.ID = "branch:" + b.Name,
                  .Kind = "branch",
                  .Title = b.Name,
                  .Detail = base::Sprintf("%d commits not in the default branch; last: %s", b.Ahead, b.Subject),
                  .When = b.When};
}

// The position is the zero-based index in the snapshot's WIP list. LooseEnds forms its ids from
// the same index, so both must walk that list in the same order.
Evidence wipEvidence(int position, const WIP& w) {
  return Evidence{.ID = base::Sprintf("wip:%d", position),
                  .Kind = "wip",
                  .Title = base::Sprintf("Uncommitted changes on %s", w.Branch),
                  .Detail = base::Sprintf("%d files changed in %s", static_cast<int>(w.Files.size()), w.Dir),
                  .When = w.When};
}

Evidence runEvidence(const Run& r) {
  return Evidence{.ID = base::Sprintf("ci:%d", r.ID),
                  .Kind = "ci",
                  .Title = r.Name,
                  .Detail = "CI run " + base::ToLower(orStr(r.Conclusion, r.Status)),
                  .When = r.When,
                  .URL = r.URL};
}

Evidence sessionEvidence(const SessionNote& n) {
  // The text is made one line before it is clipped, so the limits of 120 and 300 apply to the
  // joined text. LooseEnds builds the same id but a different title for a session.
  return Evidence{.ID = "session:" + shortID(n.ID),
                  .Kind = "session",
                  .Title = clip(oneLine(orStr(n.Title, orStr(n.First, n.Ask))), 120),
                  .Detail = clip(oneLine(orStr(n.Briefing, n.Answer)), 300),
                  .When = n.When};
}

// Inside this class the name Evidence means this method, so the type has to be written as
// catchup::Evidence.
std::map<std::string, Evidence> Snapshot::Evidence() const {
  std::map<std::string, catchup::Evidence> table;
  const auto add = [&table](catchup::Evidence e) {
    // The key is copied out first because e, which holds it, is moved into the table by the same
    // call. insert_or_assign lets a later entry replace an earlier one with the same id.
    std::string id = e.ID;
    table.insert_or_assign(std::move(id), std::move(e));
  };
  for (const Commit& c : Commits) add(commitEvidence(c));
  for (const PR& p : MergedPRs) add(prEvidence(p));
  // Open pull requests come after merged ones, so a number found in both lists ends up with its
  // open entry.
  for (const PR& p : OpenPRs) add(prEvidence(p));
  for (const Issue& i : Issues) add(issueEvidence(i));
  for (const Branch& b : Branches) add(branchEvidence(b));
  for (std::size_t i = 0; i < WIP.size(); ++i) add(wipEvidence(static_cast<int>(i), WIP[i]));
  for (const catchup::Evidence& e : Stashes) add(e);
  for (const Run& r : Runs) add(runEvidence(r));
  for (const SessionNote& n : Sessions) add(sessionEvidence(n));
  return table;
}

base::Duration Snapshot::Dormant() const {
  // Without a known last activity the result is zero, so a caller cannot tell that case from
  // activity at the very moment of gathering.
  if (LastActivity.IsZero()) return base::Duration::zero();
  return GatheredAt.Sub(LastActivity);
}

bool looksLikeBug(std::string_view title) {
  const std::string lower = base::ToLower(title);
  // Words match anywhere in the lowered title, so "crash" also finds "Crashes on start". The space
  // in "never " requires something to follow it.
  for (const char* word : {"bug", "broken", "fails", "failing", "crash", "never ", "missing", "wrong", "clips", "flaky",
                           "regression", "error"}) {
    if (base::Contains(lower, word)) return true;
  }
  return false;
}

bool hasLabel(const std::vector<std::string>& labels, std::string_view name) {
  // The whole label is compared without regard to case: "Bug" matches "bug", but "bugfix" does
  // not.
  return std::any_of(labels.begin(), labels.end(), [name](const std::string& l) { return base::EqualFold(l, name); });
}

// Scores each kind of unfinished work separately and sorts at the end. The ids follow the same
// patterns as those in Snapshot::Evidence, so a loose end can be looked up in that table; a change
// to one pattern must be made in both places.
std::vector<LooseEnd> Snapshot::LooseEnds() const {
  std::vector<LooseEnd> out;
  const auto recent = [this](const base::Time& t, base::Duration span) {
    // An unset time is never recent, and the limit itself is excluded: something exactly 7 days
    // old fails a 7-day test.
    return !t.IsZero() && GatheredAt.Sub(t) < span;
  };
  const auto days = [](int n) { return base::Duration(std::chrono::hours(24 * n)); };
  for (const PR& p : OpenPRs) {
    LooseEnd e{.ID = base::Sprintf("pr:%d", p.Number), .Kind = "pr", .Title = p.Title};
    // The first match decides. An approved pull request with failing checks is reported as failing
    // with 90, not as ready to merge with 85, and a draft is reported as a draft only when neither
    // applies.
    if (p.Checks == "failing") {
      e.Why = base::Sprintf("Pull request #%d is open and its checks are failing", p.Number);
      e.Score = 90, e.Tone = "red";
    } else if (p.Review == "APPROVED") {
      e.Why = base::Sprintf("Pull request #%d is approved and waiting to be merged", p.Number);
      e.Score = 85, e.NeedsYou = true, e.Tone = "accent";
    } else if (p.Draft) {
      e.Why = base::Sprintf("Pull request #%d is still a draft", p.Number);
      e.Score = 50, e.Tone = "accent";
    } else {
      e.Why = base::Sprintf("Pull request #%d is open, waiting on a review or a merge", p.Number);
      e.Score = 82, e.NeedsYou = true, e.Tone = "accent";
    }
    out.push_back(std::move(e));
  }
  // Only the first run is considered, and the text below calls it the last one, so Runs has to be
  // ordered newest first. The empty check must precede front(), which is undefined on an empty
  // vector.
  if (!Runs.empty() && base::EqualFold(Runs.front().Conclusion, "failure")) {
    const Run& r = Runs.front();
    out.push_back(LooseEnd{.ID = base::Sprintf("ci:%d", r.ID),
                           .Kind = "ci",
                           .Title = r.Name,
                           .Why = base::Sprintf("The last %s run on %s failed", r.Name, DefaultBranch),
                           .Score = 88,
                           .Tone = "red"});
  }
  for (std::size_t i = 0; i < WIP.size(); ++i) {
    // Changes touched within 7 days score 74, older or undated ones 62.
    const catchup::WIP& w = WIP[i];
    out.push_back(LooseEnd{.ID = base::Sprintf("wip:%d", static_cast<int>(i)),
                           .Kind = "wip",
                           .Title = base::Sprintf("Uncommitted work on %s", w.Branch),
                           .Why = base::Sprintf("%d files changed and never committed in %s",
                                                static_cast<int>(w.Files.size()), w.Dir),
                           .Score = recent(w.When, days(7)) ? 74 : 62,
                           .Tone = "amber"});
  }
  for (const catchup::Evidence& st : Stashes) {
    out.push_back(LooseEnd{.ID = st.ID,
                           .Kind = "stash",
                           .Title = st.Title,
                           .Why = "Work set aside in a stash and never picked back up",
                           .Score = 40,
                           .Tone = "amber"});
  }
  for (const Branch& b : Branches) {
    // Each condition skips a branch the sentence below would not fit: already merged, nothing
    // ahead, or linked to a pull request by a number other than 0.
    if (b.Merged || b.Ahead <= 0 || b.PR != 0) continue;
    out.push_back(LooseEnd{.ID = "branch:" + b.Name,
                           .Kind = "branch",
                           .Title = b.Name,
                           .Why = base::Sprintf("Branch %s has %s not in %s and no pull request", b.Name,
                                                plural(b.Ahead, "commit"), DefaultBranch),
                           .Score = recent(b.When, days(14)) ? 76 : 45,
                           .Tone = "amber"});
  }
  for (const SessionNote& n : Sessions) {
    // A question older than 14 days, or one without a date, is no longer raised.
    if (!n.Waiting || !recent(n.When, days(14))) continue;
    out.push_back(LooseEnd{.ID = "session:" + shortID(n.ID),
                           .Kind = "session",
                           .Title = clip(oneLine(orStr(n.First, n.Ask)), 90),
                           .Why = "The last session ended asking you something",
                           .Score = 78,
                           .NeedsYou = true,
                           .Tone = "amber"});
  }
  for (const Issue& i : Issues) {
    LooseEnd e{.ID = base::Sprintf("issue:%d", i.Number), .Kind = "issue", .Title = i.Title, .Tone = "neutral"};
    // A checklist with every scenario tried has QAOpen at 0 and falls through to be judged like an
    // ordinary issue.
    if (i.QATotal > 0 && i.QAOpen > 0) {
      e.Why = base::Sprintf("QA checklist with %d of %d scenarios still to try", i.QAOpen, i.QATotal);
      e.Score = 55, e.NeedsYou = true, e.Tone = "amber";
    } else if (!i.HasBranch.empty()) {
      e.Why = base::Sprintf("Started on branch %s but not finished", i.HasBranch);
      e.Score = 72;
    } else {
      // The points add up: an issue updated 3 days ago, in a milestone and labelled as a bug gets
      // 40 + 15 + 8 + 10 = 73, one above an issue already started on a branch.
      e.Score = 40;
      e.Why = "Open issue";
      if (recent(i.Updated, days(7))) {
        e.Score += 15;
        e.Why = "Open issue, touched in the last week";
      } else if (!i.Updated.IsZero()) {
        // An issue without an update time keeps the plain "Open issue", as no age can be given.
        e.Why = base::Sprintf("Open issue, last touched %s", Ago(GatheredAt.Sub(i.Updated)));
      }
      if (!i.Milestone.empty()) {
        e.Score += 8;
        // The milestone is appended, so this must come after the age wording, which replaces Why
        // as a whole.
        e.Why += ", in milestone " + i.Milestone;
      }
      // Label and title together count once: either is enough for the 10 points, and both add no
      // more.
      if (hasLabel(i.Labels, "bug") || looksLikeBug(i.Title)) {
        e.Score += 10;
        e.Tone = "red";
      }
    }
    out.push_back(std::move(e));
  }
  // The stable sort keeps equal scores in the order they were added, so a stash at 40 stays ahead
  // of a plain issue at 40. The comparison must stay strict, as the sort requires.
  std::stable_sort(out.begin(), out.end(), [](const LooseEnd& a, const LooseEnd& b) { return a.Score > b.Score; });
  return out;
}

}  // namespace pellora::catchup
