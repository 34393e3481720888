// The material of a pull request: `gh pr view` and `gh pr diff` at once,
// the local diff from the merge base instead when the clone has both ends.
#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "json/record.h"
#include "walk/gather.h"
#include "walk/roles.h"
#include "walk/source.h"
#include "walk/text.h"

namespace pellora::walk {
namespace {

// gh prints only the fields named here, so a field added to ghPRView must be added to this list
// and to its from_json as well.
constexpr const char* kPRFields =
    "number,title,body,state,isDraft,url,createdAt,mergedAt,updatedAt,baseRefName,headRefName,baseRefOid,"
    "headRefOid,additions,deletions,author,files,commits,comments,reviews";

struct ghLogin {
  std::string Login;
};
void from_json(json::Reader& r, ghLogin& v) { r.Read("login", v.Login); }

struct ghFile {
  std::string Path;
};
void from_json(json::Reader& r, ghFile& v) { r.Read("path", v.Path); }

struct ghCommit {
  std::string Oid, MessageHeadline, CommittedDate;
};
void from_json(json::Reader& r, ghCommit& v) {
  r.Read("oid", v.Oid);
  r.Read("messageHeadline", v.MessageHeadline);
  r.Read("committedDate", v.CommittedDate);
}

// One shape for both comments and reviews: pr() uses the date only for comments and the state only
// for reviews.
struct ghComment {
  ghLogin Author;
  std::string Body, CreatedAt, State;
};
void from_json(json::Reader& r, ghComment& v) {
  r.Read("author", v.Author);
  r.Read("body", v.Body);
  r.Read("createdAt", v.CreatedAt);
  r.Read("state", v.State);
}

// What `gh pr view --json` prints for the fields asked. Dates are kept as
// text: gh may leave one empty, which is then spoken as unknown.
struct ghPRView {
  int Number = 0;
  std::string Title, Body, State;
  bool IsDraft = false;
  std::string URL, CreatedAt, MergedAt, UpdatedAt;
  std::string BaseRefName, HeadRefName, BaseRefOid, HeadRefOid;
  int Additions = 0, Deletions = 0;
  ghLogin Author;
  std::vector<ghFile> Files;
  std::vector<ghCommit> Commits;
  std::vector<ghComment> Comments;
  std::vector<ghComment> Reviews;
};
void from_json(json::Reader& r, ghPRView& v) {
  r.Read("number", v.Number);
  r.Read("title", v.Title);
  r.Read("body", v.Body);
  r.Read("state", v.State);
  r.Read("isDraft", v.IsDraft);
  r.Read("url", v.URL);
  r.Read("createdAt", v.CreatedAt);
  r.Read("mergedAt", v.MergedAt);
  r.Read("updatedAt", v.UpdatedAt);
  r.Read("baseRefName", v.BaseRefName);
  r.Read("headRefName", v.HeadRefName);
  r.Read("baseRefOid", v.BaseRefOid);
  r.Read("headRefOid", v.HeadRefOid);
  r.Read("additions", v.Additions);
  r.Read("deletions", v.Deletions);
  r.Read("author", v.Author);
  r.Read("files", v.Files);
  r.Read("commits", v.Commits);
  r.Read("comments", v.Comments);
  r.Read("reviews", v.Reviews);
}

// Empty or unreadable text gives the default Time instead of an error, so one bad date does not
// cost the whole pull request.
base::Time timeOf(const std::string& text) {
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::Time{};
}

// A commit id cut to seven characters.
std::string shortID(const std::string& id) { return id.substr(0, std::min<std::size_t>(id.size(), 7)); }

// The empty check is needed because all_of is true for an empty range. Length is not checked:
// "abc" passes, "--all" and "main" do not.
bool isHexID(std::string_view rev) {
  if (rev.empty()) return false;
  return std::all_of(rev.begin(), rev.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The clone's folder when there is one, else a temporary folder, since gh has to run somewhere. A
// TMPDIR that is set but empty counts as unset.
std::string ghFolder(const Subject& s) {
  if (!s.Dir.empty()) return s.Dir;
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace

bool Gatherer::has(const base::Context& ctx, const std::string& dir, const std::string& rev) const {
  // Only a commit id goes to git: anything else, an option among them, is
  // taken as absent.
  if (!isHexID(rev)) return false;
  // The suffix ^{commit} makes git resolve the id to a commit, so the id of a file or tree that
  // exists still counts as absent.
  return git(ctx, dir, {"cat-file", "-e", rev + "^{commit}"}).ok();
}

// Fills the material in place and reports trouble through m.Missing rather than a result. Without
// the view nothing else is added; without a diff the title, facts and counts are still there.
void Gatherer::pr(const base::Context& ctx, Material& m) const {
  const Subject s = m.Subject;
  const std::string folder = ghFolder(s);
  std::vector<std::string> viewArgs = {"pr", "view", std::to_string(s.Number), "--json", kPRFields};
  std::vector<std::string> diffArgs = {"pr", "diff", std::to_string(s.Number)};
  // Without a named repository gh works it out from the folder it runs in.
  if (!s.Repo.empty()) {
    for (auto* args : {&viewArgs, &diffArgs}) {
      args->push_back("-R");
      args->push_back(s.Repo);
    }
  }
  // Called from two threads at once, so Run must allow concurrent calls. An unset Run becomes an
  // ordinary failed output, where calling the empty function would throw.
  auto gh = [&](const std::vector<std::string>& args) {
    if (!Run) return catchup::Output{"", base::Error("walk: no command runner")};
    return Run(ctx, folder, "gh", args);
  };
  ghPRView view;
  std::optional<base::Error> viewErr;
  catchup::Output diff;
  {
    // Both threads are joined at the end of this block, so nothing below may move into it. Until
    // then each writes only its own variables: this one view and viewErr, the other diff.
    std::jthread viewTask([&] {
      auto out = gh(viewArgs);
      if (!out.ok()) {
        viewErr = out.err;
        return;
      }
      auto decoded = json::Decode<ghPRView>(out.out);
      if (!decoded) viewErr = decoded.error();
      else view = std::move(*decoded);
    });
    std::jthread diffTask([&] { diff = gh(diffArgs); });
  }
  if (viewErr) {
    m.Missing.push_back("the pull request");
    logf("walk: pull request %d: %v", s.Number, *viewErr);
    return;
  }
  m.Title = view.Title;
  m.URL = view.URL;

  // The head commit alone is enough to read source from the clone; the local diff needs the base
  // commit too.
  if (!s.Dir.empty() && has(ctx, s.Dir, view.HeadRefOid)) {
    auto source = std::make_shared<walk::Source>();
    source->Run = Run;
    source->Dir = s.Dir;
    source->Rev = view.HeadRefOid;
    m.Source = source;
    if (has(ctx, s.Dir, view.BaseRefOid)) {
      // Diffing from the merge base leaves out what the base branch gained after the two parted,
      // which would otherwise show up as changes undone by this pull request.
      if (auto mb = git(ctx, s.Dir, {"merge-base", view.BaseRefOid, view.HeadRefOid}); mb.ok()) {
        // The merge base is trimmed because git ends its output with a newline. --no-color and
        // --no-ext-diff keep the user's git settings from changing the format that fromDiff reads.
        auto local = git(ctx, s.Dir, {"diff", "-U6", "--no-color", "--no-ext-diff", "-M", base::TrimSpace(mb.out),
                                      view.HeadRefOid});
        // Only a successful local diff replaces gh's. It can also make up for a failed `gh pr
        // diff`, which is why a missing diff is reported only afterwards.
        if (local.ok()) diff = std::move(local);
      }
    }
  }
  if (!diff.ok()) m.Missing.push_back("the diff");

  std::string status;
  // The first match wins, so a merge date outranks both the draft flag and the state.
  if (!view.MergedAt.empty()) status = "Merged " + day(timeOf(view.MergedAt));
  else if (view.IsDraft) status = "Draft, opened " + day(timeOf(view.CreatedAt));
  else if (base::ToLower(view.State) == "closed") status = "Closed, opened " + day(timeOf(view.CreatedAt));
  else status = "Open since " + day(timeOf(view.CreatedAt));
  const std::string files = plural(static_cast<long long>(view.Files.size()), "file");
  m.Stats = base::Sprintf("%s \u00b7 %s \u00b7 +%d \u2212%d", status, files, view.Additions, view.Deletions);
  // The first field is the id that spoken text cites: a gist marker [[pr:12]] refers to this fact
  // for pull request 12.
  m.Facts.push_back(Fact{"pr:" + std::to_string(s.Number),
                         base::Sprintf("Pull request #%d%s by %s, %s: %q. %s, %s, +%d -%d. Branch %s into %s.",
                                       s.Number, onRepo(s.Repo), view.Author.Login, base::ToLower(status), view.Title,
                                       base::ToLower(view.State), files, view.Additions, view.Deletions,
                                       view.HeadRefName, view.BaseRefName)});
  // Cleaned before it is clipped, so markup does not use up the 1800; a body with nothing left
  // after cleaning adds no fact.
  if (const std::string body = cleanMarkdown(view.Body); !body.empty()) {
    m.Facts.push_back(Fact{"body", "Its description: " + clip(body, 1800)});
  }
  for (std::size_t i = 0; i < view.Commits.size() && i < 12; ++i) {
    const ghCommit& c = view.Commits[i];
    m.Facts.push_back(Fact{"c:" + shortID(c.Oid), base::Sprintf("Commit %s, %s: %s", shortID(c.Oid),
                                                                day(timeOf(c.CommittedDate)), c.MessageHeadline)});
  }
  // `counter` runs on through the reviews while `comments` only enforces the limit of eight. With
  // two comments kept, the first review is "review:3".
  int counter = 0, comments = 0;
  for (const ghComment& c : view.Comments) {
    // Blank comments are passed over before counting, so they use up neither a number nor one of
    // the eight places.
    if (comments >= 8 || base::TrimSpace(c.Body).empty()) continue;
    ++comments;
    ++counter;
    m.Facts.push_back(Fact{"comment:" + std::to_string(counter),
                           base::Sprintf("Comment by %s, %s: %s", c.Author.Login, day(timeOf(c.CreatedAt)),
                                         clip(cleanMarkdown(c.Body), 500))});
  }
  for (const ghComment& r : view.Reviews) {
    // A review without text is still worth telling when its state is a verdict such as APPROVED; a
    // bare COMMENTED says nothing.
    if (base::TrimSpace(r.Body).empty() && r.State == "COMMENTED") continue;
    ++counter;
    m.Facts.push_back(Fact{"review:" + std::to_string(counter),
                           base::Sprintf("Review by %s (%s): %s", r.Author.Login, base::ToLower(r.State),
                                         clip(cleanMarkdown(r.Body), 400))});
  }
  // Goes by what gh listed, not by the facts made above, so a pull request with only skipped
  // reviews is not said to have none.
  if (view.Reviews.empty()) m.Facts.push_back(Fact{"reviews", "No reviews yet."});
  // What a failed run printed may be cut off anywhere: only a diff read
  // whole is toured.
  if (diff.ok()) fromDiff(m, diff.out);
  // Taken from gh's own totals, so it is set even when no diff could be read: +10 and -4 give 14.
  m.Lines = view.Additions + view.Deletions;
}

}  // namespace pellora::walk
