// The close look at one suggestion: by the kind of its evidence, the pull
// request, issue, branch, uncommitted work, failed CI log, stash or session
// read afresh with git and gh, written out as facts, a text for the model
// and sub-items the phone can show.
#include <charconv>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "catchup/detail.h"
#include "catchup/github.h"
#include "catchup/patterns.h"
#include "catchup/tasks.h"
#include "catchup/text.h"
#include "json/record.h"

namespace pellora::catchup {

namespace {

// Each from_json here picks out its members by key. A key the reply lacks leaves its member at the
// initial value, so an issue without `labels` or `comments` decodes to empty vectors.
struct lookFile {
  std::string Path;
  int Additions = 0, Deletions = 0;
};
void from_json(json::Reader& r, lookFile& v) {
  r.Read("path", v.Path);
  r.Read("additions", v.Additions);
  r.Read("deletions", v.Deletions);
}
struct lookCheck {
  std::string Name, Conclusion;
};
void from_json(json::Reader& r, lookCheck& v) {
  r.Read("name", v.Name);
  r.Read("conclusion", v.Conclusion);
}
// `gh pr view --json` of the fields the look asks for.
struct lookPR {
  std::string Title, Body, State, ReviewDecision;
  bool IsDraft = false;
  base::Time UpdatedAt;
  std::vector<lookFile> Files;
  std::vector<lookCheck> StatusCheckRollup;
};
void from_json(json::Reader& r, lookPR& v) {
  r.Read("title", v.Title);
  r.Read("body", v.Body);
  r.Read("state", v.State);
  r.Read("isDraft", v.IsDraft);
  r.Read("reviewDecision", v.ReviewDecision);
  r.Read("updatedAt", v.UpdatedAt);
  r.Read("files", v.Files);
  r.Read("statusCheckRollup", v.StatusCheckRollup);
}
struct lookAuthor {
  std::string Login;
};
void from_json(json::Reader& r, lookAuthor& v) { r.Read("login", v.Login); }
struct lookComment {
  std::string Body;
  base::Time CreatedAt;
  lookAuthor Author;
};
void from_json(json::Reader& r, lookComment& v) {
  r.Read("body", v.Body);
  r.Read("createdAt", v.CreatedAt);
  r.Read("author", v.Author);
}
struct lookLabel {
  std::string Name;
};
void from_json(json::Reader& r, lookLabel& v) { r.Read("name", v.Name); }
// `gh issue view --json` of the fields the look asks for.
struct lookIssue {
  std::string Title, Body;
  base::Time CreatedAt, UpdatedAt;
  std::vector<lookLabel> Labels;
  std::vector<lookComment> Comments;
};
void from_json(json::Reader& r, lookIssue& v) {
  r.Read("title", v.Title);
  r.Read("body", v.Body);
  r.Read("createdAt", v.CreatedAt);
  r.Read("updatedAt", v.UpdatedAt);
  r.Read("labels", v.Labels);
  r.Read("comments", v.Comments);
}

// "Mar 7": the day text of every date the look writes.
std::string lookDay(const base::Time& t) { return t.Local().Format("Jan 2"); }

// The text with its first byte upper-cased.
std::string upperFirstByte(std::string s) {
  // Only the ASCII letters a to z change, so "draft" becomes "Draft". An empty text or one that
  // opens with a multi-byte character comes back as it was.
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// On a failed read it adds one fact and leaves Text and Points empty, which makes Look fill in its
// one-line text.
void lookPullRequest(const Gatherer& g, const base::Context& ctx, const Snapshot& s, Close& look) {
  const Evidence& e = look.Item.Evidence;
  lookPR pr;
  base::Status st = g.gh(ctx, s.Dir, pr,
                         {"pr", "view", base::Sprintf("%d", e.Number), "--repo", s.Repo, "--json",
                          "title,body,state,isDraft,reviewDecision,updatedAt,files,statusCheckRollup"});
  if (!st) {
    look.Facts.push_back("Could not read the pull request from GitHub just now.");
    return;
  }
  // The draft flag wins over the state: an open draft arrives as state "OPEN" with isDraft set and
  // is reported as "draft".
  const std::string state = pr.IsDraft ? "draft" : base::ToLower(pr.State);
  look.Facts.push_back(base::Sprintf("%s, updated %s, %s changed", upperFirstByte(state), lookDay(pr.UpdatedAt),
                                     plural(static_cast<long long>(pr.Files.size()), "file")));
  std::vector<std::string> failing;
  for (const lookCheck& c : pr.StatusCheckRollup) {
    // Only the conclusion "failure", in either letter case, counts. Cancelled checks and checks
    // with an empty conclusion are not listed.
    if (base::EqualFold(c.Conclusion, "failure")) failing.push_back(c.Name);
  }
  if (!failing.empty()) look.Facts.push_back("Failing checks: " + base::Join(failing, ", "));
  // The description is cut at 4000, but the file list that follows is not cut.
  look.Text = base::Sprintf("Pull request #%d (%s): %s\n\n%s\n\nFiles:\n", e.Number, state, pr.Title, clip(pr.Body, 4000));
  for (const lookFile& f : pr.Files) {
    look.Text += base::Sprintf("%s (+%d -%d)\n", f.Path, f.Additions, f.Deletions);
    // Every file goes into the text, but only the first six become points. The id is taken from
    // the size before the push, so the first file is "f1" and the sixth "f6".
    if (look.Points.size() < 6) {
      look.Points.push_back(Point{base::Sprintf("f%d", static_cast<int>(look.Points.size()) + 1), f.Path,
                                  base::Sprintf("+%d \u2212%d", f.Additions, f.Deletions)});
    }
  }
}

// It fills the quote, facts and text for every issue, and goes on to the checklist points only for
// a title that opens with "QA".
void lookIssueOf(const Gatherer& g, const base::Context& ctx, const Snapshot& s, Close& look) {
  const Evidence& e = look.Item.Evidence;
  lookIssue is;
  base::Status st = g.gh(ctx, s.Dir, is,
                         {"issue", "view", base::Sprintf("%d", e.Number), "--repo", s.Repo, "--json",
                          "title,body,createdAt,updatedAt,labels,comments"});
  if (!st) {
    look.Facts.push_back("Could not read the issue from GitHub just now.");
    return;
  }
  look.Quote = firstParagraph(is.Body);
  std::string opened = base::Sprintf("Opened %s, updated %s", lookDay(is.CreatedAt), lookDay(is.UpdatedAt));
  if (!is.Comments.empty()) opened += ", " + plural(static_cast<long long>(is.Comments.size()), "comment");
  look.Facts.push_back(std::move(opened));
  if (!is.Labels.empty()) {
    std::vector<std::string> names;
    for (const lookLabel& l : is.Labels) names.push_back(l.Name);
    look.Facts.push_back("Labels: " + base::Join(names, ", "));
  }
  look.Text = base::Sprintf("Issue #%d: %s\n\n%s\n", e.Number, is.Title, clip(is.Body, 5000));
  // Only the last three comments enter the text: with five, from is 2 and the third to fifth are
  // written. The size is compared first because subtracting 3 from a smaller unsigned size would
  // wrap round.
  const std::size_t from = is.Comments.size() > 3 ? is.Comments.size() - 3 : 0;
  for (std::size_t i = from; i < is.Comments.size(); ++i) {
    const lookComment& c = is.Comments[i];
    look.Text += base::Sprintf("\nComment by %s on %s:\n%s\n", c.Author.Login, lookDay(c.CreatedAt), clip(c.Body, 1500));
  }
  // Blanks and letter case are ignored, so " qa: uploads" counts too. Other issues end here and
  // keep the Kind that Close starts with.
  if (!base::HasPrefix(base::ToUpper(base::TrimSpace(is.Title)), "QA")) return;
  look.Kind = "checklist";
  for (const TaskItem& t : TaskItems(is.Body)) {
    // The limit counts points, not tasks, so ticked tasks use up none of the six places: one
    // ticked and seven open tasks give q1 to q6 from the first six open ones.
    if (look.Points.size() == 6) break;
    if (t.Checked) continue;
    auto [name, detail] = scenarioName(t.Text);
    look.Points.push_back(Point{base::Sprintf("q%d", static_cast<int>(look.Points.size()) + 1), name, detail});
  }
}

void lookBranch(const Gatherer& g, const base::Context& ctx, const Snapshot& s, Close& look) {
  const Evidence& e = look.Item.Evidence;
  const std::string name = base::TrimPrefix(e.ID, "branch:");
  // Two dots select the commits reachable from the branch but not from the default branch. The
  // closing "--" makes git take the range as a revision and never as a path. The format puts tabs
  // (%x09) between hash, date and subject.
  Output log = g.Run(ctx, s.Dir, "git",
                     {"log", s.DefaultBranch + ".." + name, "-n", "12", "--format=%h%x09%cI%x09%s", "--"});
  if (log.ok()) {
    look.Text = base::Sprintf("Branch %s, commits not in %s, newest first:\n", name, s.DefaultBranch);
    for (const std::string& line : lines(log.out)) {
      // Splitting into at most three parts keeps any tab inside the subject. A line with fewer
      // than three parts is dropped.
      std::vector<std::string> f = base::SplitN(line, "\t", 3);
      if (f.size() < 3) continue;
      base::Result<base::Time> when = base::ParseRFC3339(f[1]);
      // A date that does not parse falls back to the zero time, so the commit is still listed.
      const std::string day = lookDay(when ? *when : base::Time());
      // The bracketed id is the same "c:" plus hash that the point below carries, so a commit in
      // the text can be matched to its point.
      look.Text += base::Sprintf("[c:%s] %s: %s\n", f[0], day, f[2]);
      if (look.Points.size() < 6) look.Points.push_back(Point{"c:" + f[0], f[2], day});
    }
  }
  // Three dots compare the branch with its merge base, so later work on the default branch stays
  // out of the stat. This runs even when the log failed; if both fail, Text stays empty for Look
  // to fill.
  Output stat = g.Run(ctx, s.Dir, "git", {"diff", "--stat", s.DefaultBranch + "..." + name, "--"});
  if (stat.ok()) look.Text += "\n" + clip(stat.out, 2000);
  // This day comes from the evidence, not from git, so the fact is there even when both commands
  // failed.
  look.Facts.push_back("Last commit " + lookDay(e.When));
}

// The number after "wip:" is a position in s.WIP, so the snapshot passed in must hold its entries
// in the order the id was made from. An id that names no entry leaves everything to Look's
// one-line text.
void lookWIP(const Gatherer& g, const base::Context& ctx, const Snapshot& s, Close& look) {
  const std::string pos = base::TrimPrefix(look.Item.Evidence.ID, "wip:");
  int n = -1;
  auto [end, ec] = std::from_chars(pos.data(), pos.data() + pos.size(), n);
  // The whole text must be a number within range: "x" fails to parse, "2x" stops before the end,
  // "-1" parses but is negative, and "3" is past the end of a two-entry list.
  if (ec != std::errc() || end != pos.data() + pos.size() || pos.empty() || n < 0 ||
      static_cast<std::size_t>(n) >= s.WIP.size()) {
    return;
  }
  const WIP& w = s.WIP[static_cast<std::size_t>(n)];
  // The command runs in the directory of that work, which may be another one than the snapshot's.
  Output stat = g.Run(ctx, w.Dir, "git", {"diff", "--stat", "--"});
  look.Text = base::Sprintf("Uncommitted changes in %s on branch %s:\n%s\n%s", w.Dir, w.Branch,
                            base::Join(w.Files, "\n"), clip(stat.out, 2000));
  for (const std::string& f : w.Files) {
    if (look.Points.size() == 6) break;
    look.Points.push_back(Point{base::Sprintf("f%d", static_cast<int>(look.Points.size()) + 1), f, ""});
  }
  look.Facts.push_back(base::Sprintf("On %s, last touched %s", w.Branch, lookDay(w.When)));
}

void lookRun(const Gatherer& g, const base::Context& ctx, const Snapshot& s, Close& look) {
  const Evidence& e = look.Item.Evidence;
  Output log = g.Run(ctx, s.Dir, "gh", {"run", "view", base::TrimPrefix(e.ID, "ci:"), "--repo", s.Repo, "--log-failed"});
  if (log.ok()) {
    std::vector<std::string> all = lines(log.out);
    // The last 40 lines are kept, or all when there are fewer: of 100 lines, 61 to 100. The end
    // iterator minus 40 is valid only because the size is checked first.
    std::vector<std::string> tail(all.size() > 40 ? all.end() - 40 : all.begin(), all.end());
    look.Text = "The end of the failed CI run's log:\n" + base::Join(tail, "\n");
  }
  look.Facts.push_back("Run " + lookDay(e.When));
}

void lookStash(const Gatherer& g, const base::Context& ctx, const Snapshot& s, Close& look) {
  const Evidence& e = look.Item.Evidence;
  const std::string ref = "stash@{" + base::TrimPrefix(e.ID, "stash:") + "}";
  // The result is not checked and whatever was printed is used. The text is never empty, so Look's
  // one-line text does not apply to stashes.
  Output stat = g.Run(ctx, s.Dir, "git", {"stash", "show", "--stat", ref});
  look.Text = base::Sprintf("Stash %s: %s\n%s", e.Detail, e.Title, clip(stat.out, 2000));
}

void lookSession(const Snapshot& s, Close& look) {
  for (const SessionNote& n : s.Sessions) {
    // The loop does not stop at a match: when sessions share a short id, each adds its fact and
    // the last one's text stands.
    if (look.Item.Evidence.ID != "session:" + shortID(n.ID)) continue;
    look.Text = base::Sprintf("A coding session, last active %s.\nIt was first asked: %s\nIt was last asked: %s\n"
                              "Its last turn ended:\n%s\n",
                              lookDay(n.When), n.First, n.Ask, n.Answer);
    look.Facts.push_back("Last active " + lookDay(n.When));
  }
}

}  // namespace

// The result is never null. Failed reads show up only as facts or as missing parts, and a kind
// with no branch here runs no command.
std::shared_ptr<Close> Gatherer::Look(const base::Context& ctx, const Snapshot& s, Item suggestion) const {
  auto look = std::make_shared<Close>();
  look->Item = std::move(suggestion);
  // Bound after the move, because it must refer to the item now held by look and not to the
  // moved-from argument.
  const Evidence& e = look->Item.Evidence;
  if (e.Kind == "pr") {
    lookPullRequest(*this, ctx, s, *look);
  } else if (e.Kind == "issue") {
    lookIssueOf(*this, ctx, s, *look);
  } else if (e.Kind == "branch") {
    lookBranch(*this, ctx, s, *look);
  } else if (e.Kind == "wip") {
    lookWIP(*this, ctx, s, *look);
  } else if (e.Kind == "ci") {
    lookRun(*this, ctx, s, *look);
  } else if (e.Kind == "stash") {
    lookStash(*this, ctx, s, *look);
  } else if (e.Kind == "session") {
    lookSession(s, *look);
  }
  // The evidence's own words stand in when nothing was read, as in "thing: Its title. its detail".
  if (look->Text.empty()) look->Text = base::Sprintf("%s: %s. %s", e.Kind, e.Title, e.Detail);
  return look;
}

// Returns the first block between blank lines that reads as prose, cleaned and cut to 260, or an
// empty text when none qualifies.
std::string firstParagraph(std::string_view markdown) {
  // Without this, a blank line written as "\r\n\r\n" would not split paragraphs.
  const std::string text = base::ReplaceAll(markdown, "\r\n", "\n");
  static constexpr std::string_view kSkipped[] = {"#", "-", "*", "|", ">", "```", "<", "1."};
  for (const std::string& raw : base::Split(text, "\n\n")) {
    std::string p = base::TrimSpace(raw);
    // The length is in bytes and is measured before markdown is removed, so the returned text can
    // be shorter than 60.
    if (p.size() < 60) continue;
    bool skip = false;
    for (std::string_view prefix : kSkipped) skip = skip || base::HasPrefix(p, prefix);
    if (skip) continue;
    // Links are reduced to their label before the rest of the markdown is cleaned and the lines
    // are joined.
    RE2::GlobalReplace(&p, patterns().mdLinkRe, "\\1");
    return clip(oneLine(cleanMarkdown(p)), 260);
  }
  return "";
}

}  // namespace pellora::catchup
