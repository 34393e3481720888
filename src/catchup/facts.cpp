// The facts text of a project: what the catch-up model is told, every piece
// of evidence with the id it may mark it with.
#include "base/format.h"
#include "base/strings.h"
#include "catchup/compose.h"
#include "catchup/text.h"

namespace pellora::catchup {

namespace {

// "Tue Mar 4" in local time, or "unknown date" for the unset time.
std::string factsDay(const base::Time& t) {
  // Without this check an unset time would be printed as if it were a real day.
  if (t.IsZero()) return "unknown date";
  return t.Local().Format("Mon Jan 2");
}

// Joins what is known in a fixed order: a draft with review "CHANGES_REQUESTED" and checks
// "failing" gives "draft, review changes requested, checks failing". With none of the three set it
// says "no review yet".
std::string prState(const PR& p) {
  std::vector<std::string> parts;
  if (p.Draft) parts.push_back("draft");
  if (!p.Review.empty()) parts.push_back("review " + base::ToLower(base::ReplaceAll(p.Review, "_", " ")));
  if (!p.Checks.empty()) parts.push_back("checks " + p.Checks);
  std::string state = base::Join(parts, ", ");
  return base::TrimSpace(state).empty() ? "no review yet" : state;
}

// The result brings its own leading space and brackets, or is empty, so the caller can put it
// straight after a date without a stray space.
std::string issueNotes(const Issue& i) {
  std::vector<std::string> parts;
  if (!i.Milestone.empty()) parts.push_back("milestone " + i.Milestone);
  if (!i.Labels.empty()) parts.push_back("labels " + base::Join(i.Labels, ", "));
  // A total of 0 means there is no checklist. A finished one is still mentioned, as 0 unchecked.
  if (i.QATotal > 0) parts.push_back(base::Sprintf("QA checklist, %d of %d scenarios unchecked", i.QAOpen, i.QATotal));
  if (!i.HasBranch.empty()) parts.push_back("unmerged branch " + i.HasBranch);
  return parts.empty() ? "" : " (" + base::Join(parts, "; ") + ")";
}

// An exact match, so it depends on the spelling used by whatever fills Missing.
bool missingGitHub(const Snapshot& s) {
  for (const std::string& m : s.Missing) {
    if (m == "GitHub") return true;
  }
  return false;
}

}  // namespace

// Single lines lose the dash: {25, 27} and {30, 30} become "25-27, 30".
std::string rangesText(const std::vector<std::pair<int, int>>& ranges) {
  std::vector<std::string> parts;
  for (const auto& [first, last] : ranges) {
    parts.push_back(first == last ? base::Sprintf("%d", first) : base::Sprintf("%d-%d", first, last));
  }
  return base::Join(parts, ", ");
}

// Builds the text section by section and changes nothing in its arguments. The ids in square
// brackets have the form of the keys of Snapshot::Evidence(), so a mark taken from this text can
// be looked up there; change the two together.
std::string Facts(const Snapshot& s, const std::vector<LooseEnd>& loose, const std::vector<Excerpt>& excerpts) {
  std::string b;
  b += base::Sprintf("Project: %s\nToday: %s\n", s.Project, s.GatheredAt.Local().Format("Monday January 2 2006, 15:04"));
  if (!s.Repo.empty()) b += base::Sprintf("GitHub: %s\n", s.Repo);
  b += base::Sprintf("Default branch: %s\n", s.DefaultBranch);
  // An unset time is left out, since its distance from GatheredAt would mean nothing.
  if (!s.LastActivity.IsZero()) {
    b += base::Sprintf("Last activity of any kind: %s (%s)\n", factsDay(s.LastActivity),
                       Ago(s.GatheredAt.Sub(s.LastActivity)));
  }
  if (!s.Missing.empty()) {
    b += base::Sprintf("Could not read: %s. Say you could not check these if they matter.\n", base::Join(s.Missing, ", "));
  }
  // The "none" lines only where GitHub was there to be read.
  const bool github_read = !s.Repo.empty() && !missingGitHub(s);

  if (!s.MergedPRs.empty()) {
    b += "\nPull requests merged recently, newest first:\n";
    for (const PR& p : s.MergedPRs) {
      b += base::Sprintf("[pr:%d] merged %s, from branch %s: %s\n", p.Number, factsDay(p.MergedAt), p.Branch, p.Title);
    }
  }
  if (!s.Commits.empty()) {
    b += "\nCommits on the default branch, newest first (merge commits marked):\n";
    // Keeps the text bounded. The list is newest first, so the oldest commits are the ones cut.
    for (std::size_t i = 0; i < s.Commits.size() && i < 25; ++i) {
      const Commit& c = s.Commits[i];
      b += base::Sprintf("[c:%s] %s%s: %s\n", c.Short, factsDay(c.When), c.Merge ? " (merge)" : "", c.Subject);
    }
  }
  if (!s.OpenPRs.empty()) {
    b += "\nOpen pull requests:\n";
    for (const PR& p : s.OpenPRs) {
      b += base::Sprintf("[pr:%d] updated %s, branch %s, %s: %s\n", p.Number, factsDay(p.Updated), p.Branch, prState(p),
                         p.Title);
    }
  } else if (github_read) {
    b += "\nOpen pull requests: none.\n";
  }

  // Collected first because the heading depends on whether anything is left. The pointers refer
  // into s.Branches, which stays unchanged throughout the call.
  std::vector<const Branch*> unmerged;
  for (const Branch& br : s.Branches) {
    if (!br.Merged && br.Ahead >= 1) unmerged.push_back(&br);
  }
  if (!unmerged.empty()) {
    b += "\nLocal branches with commits not in the default branch:\n";
    for (const Branch* br : unmerged) {
      b += base::Sprintf("[branch:%s] last commit %s, %s ahead, %s; last: %s\n", br->Name, factsDay(br->When),
                         plural(br->Ahead, "commit"),
                         br->PR != 0 ? base::Sprintf("pull request #%d", br->PR) : std::string("no pull request"),
                         br->Subject);
    }
  } else {
    b += "\nEvery local branch is merged into the default branch.\n";
  }

  // The id is the position in s.WIP, as in the evidence table. Skipping or sorting entries here
  // would make an id name another working tree.
  for (std::size_t i = 0; i < s.WIP.size(); ++i) {
    const WIP& w = s.WIP[i];
    b += base::Sprintf("\n[wip:%d] Uncommitted changes in %s on branch %s, last touched %s: %s\n", static_cast<int>(i),
                       w.Dir, w.Branch, factsDay(w.When), clip(base::Join(w.Files, ", "), 300));
  }
  for (const Evidence& st : s.Stashes) {
    // The stash ID already carries its prefix, as in "stash:0", so none is added.
    b += base::Sprintf("[%s] Stashed %s: %s\n", st.ID, factsDay(st.When), st.Title);
  }
  if (!s.Runs.empty()) {
    const Run& r = s.Runs.front();
    // A run that has not finished has no conclusion yet: with a blank Conclusion and Status
    // "IN_PROGRESS" the line ends in "in_progress".
    const std::string result = base::TrimSpace(r.Conclusion).empty() ? r.Status : r.Conclusion;
    b += base::Sprintf("\n[ci:%d] Latest CI run on %s (%s), %s: %s\n", r.ID, s.DefaultBranch, r.Name, factsDay(r.When),
                       base::ToLower(result));
  }

  if (!s.Issues.empty()) {
    b += "\nOpen issues, most recently touched first:\n";
    for (std::size_t i = 0; i < s.Issues.size() && i < 30; ++i) {
      const Issue& is = s.Issues[i];
      // No space before the notes in the format, because issueNotes supplies it.
      b += base::Sprintf("[issue:%d] opened %s, updated %s%s: %s\n", is.Number, factsDay(is.Created),
                         factsDay(is.Updated), issueNotes(is), is.Title);
    }
  } else if (github_read) {
    b += "\nOpen issues: none.\n";
  }

  if (!s.Sessions.empty()) {
    b += "\nThe last coding sessions on this project, newest first:\n";
    for (const SessionNote& n : s.Sessions) {
      // Must shorten the ID just as the evidence key does, or the mark would find no entry.
      b += base::Sprintf("[session:%s] last active %s", shortID(n.ID), factsDay(n.When));
      if (!n.Title.empty()) b += base::Sprintf(", titled %q", n.Title);
      if (!n.Branch.empty()) b += base::Sprintf(", started on branch %s", n.Branch);
      b += "\n";
      if (!n.First.empty()) b += base::Sprintf("  It was first asked: %s\n", clip(n.First, 300));
      // A session with a single request has the same text in both fields; the comparison keeps it
      // from being printed twice.
      if (!n.Ask.empty() && n.Ask != n.First) b += base::Sprintf("  It was last asked: %s\n", clip(n.Ask, 300));
      // One of the two at most is printed, the briefing first. Both are put on one line before
      // clipping, so the limit applies to the flattened text and a line break cannot start a false
      // entry.
      if (!n.Briefing.empty()) {
        b += base::Sprintf("  Pellora's briefing of its last turn: %s\n", clip(oneLine(n.Briefing), 500));
      } else if (!n.Answer.empty()) {
        b += base::Sprintf("  Its last turn ended: %s\n", clip(oneLine(n.Answer), 700));
      }
      if (n.Waiting) b += "  It ended asking the person something.\n";
    }
  }

  if (!loose.empty()) {
    b += "\nCandidate loose ends, in a rough starting order (the facts behind each are above):\n";
    // Takes the first 12 in the order given, so the caller must pass the list already ranked.
    for (std::size_t i = 0; i < loose.size() && i < 12; ++i) {
      const LooseEnd& e = loose[i];
      // The full stops are added here, which is why Why texts such as "Open issue" come without
      // one.
      b += base::Sprintf("[%s] %s. %s.%s\n", e.ID, e.Title, e.Why, e.NeedsYou ? " Only the person can close it." : "");
    }
  } else {
    b += "\nNo loose ends were found: nothing open, nothing unmerged, nothing uncommitted.\n";
  }

  for (const Excerpt& x : excerpts) {
    b += base::Sprintf("\nCode excerpt [%s], from commit [c:%s] (%s), file %s, lines %d onward. Lines the commit added: %s\n",
                       x.ID, x.Commit, x.Subject, x.Path, x.First, rangesText(x.Added));
    // Counting up from First gives the right numbers because Source holds consecutive lines of the
    // new version, without the removed ones. They therefore agree with the added ranges printed
    // just above.
    int line = x.First;
    for (const std::string& piece : base::Split(x.Source, "\n")) b += base::Sprintf("%4d  %s\n", line++, piece);
  }
  return b;
}

}  // namespace pellora::catchup
