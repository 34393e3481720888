// Where code lives for a call: the walkthrough's code, a named project or
// repository, a session's project. Every command runs through the call's
// resolver under the caller's deadline, with no lock held.
#include <re2/re2.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/call/code.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/panes/projects.h"
#include "daemon/walk/livewalk.h"
#include "naming/naming.h"
#include "walk/prs.h"

namespace pellora::daemon {

namespace {

// Whether the text is a commit id: 7 to 40 hexadecimal digits.
bool isCommitID(std::string_view text) {
  // The length test comes first, so empty text is turned down here and headCommit needs no check
  // of its own for a lookup that gave nothing.
  if (text.size() < 7 || text.size() > 40) return false;
  for (char c : text) {
    // The cast is needed because isxdigit is undefined for negative values, which bytes above 127
    // have where char is signed.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The head commit of pull request `number` of owner/name, or "" when it
// cannot be read or what GitHub gave is no commit id: only a commit id
// ever reaches git or a place's revision.
std::string headCommit(const base::Context& ctx, walk::Resolver& r, const std::string& repo, int number) {
  std::string head = walk::PRHead(ctx, r.Run, repo, number);
  return isCommitID(head) ? head : std::string();
}

// The walkthrough's name in answers: the subject's project, else its
// repository.
std::string codeWalkName(const walk::Subject& s) { return base::TrimSpace(s.Project).empty() ? s.Repo : s.Project; }

// The first owner/name pair in the text, or "".
std::string ownerNameIn(std::string_view text) {
  // Both pieces only point into the caller's text, so the match is copied into a string before it
  // is returned.
  re2::StringPiece whole(text.data(), text.size()), found;
  // Unanchored, so a pair in the middle of a sentence is found too: "the acme/app one" gives
  // "acme/app".
  if (!tables().walkRepoPattern->Match(whole, 0, whole.size(), RE2::UNANCHORED, &found, 1)) return "";
  return std::string(found.data(), found.size());
}

// Builds the answer for a project that led to no single repository. Several candidates settle it
// at once. Otherwise the general refusal is adjusted: close matches replace "next", an unread list
// replaces "error", and both may apply since they touch different members.
json::Value projectRefusal(const std::string& project, const walk::RepoMatch& match) {
  if (!match.Candidates.empty()) {
    // The match's message has no closing full stop; it is added where the answer is built.
    std::string said = match.Err() ? match.Err()->Message() : std::string();
    return json::Value{{"found", false},
                       {"error", said + "."},
                       {"candidates", match.Candidates},
                       {"next",
                        "Ask Tavi which repository he means, then call show_code again with it as project "
                        "(owner/name)."}};
  }
  json::Value refusal{
      {"found", false},
      {"error", base::Sprintf("There is no project called %s on this computer, and no repository by that name "
                              "that Tavi can reach.",
                              project)},
      {"next",
       "Ask Tavi which project or repository he means, then call show_code again with it. Never tell him "
       "you can't show code."}};
  if (!match.Close.empty()) {
    refusal["close_matches"] = match.Close;
    refusal["next"] = "Ask Tavi whether he means one of the close matches, then call show_code again with it.";
  }
  if (match.Unindexed) {
    refusal["error"] = base::Sprintf(
        "There is no project called %s on this computer, and the list of repositories on GitHub could not be "
        "read just now.",
        project);
  }
  return refusal;
}

}  // namespace

// Trailing slashes go first, so "a/b/" gives "b" rather than "". Text that is empty or only
// slashes gives "", which liveWalkIsAbout relies on to skip a missing repository or directory.
std::string filepathBase(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Compares keys, not spellings: for a subject with Repo "acme/sorrelby", both "Sorrel-by" and
// "acme/sorrelby" match, the first through the repository's last element.
bool liveWalkIsAbout(Daemon&, liveWalk& live, const std::string& project) {
  std::optional<walk::Subject> subject;
  {
    // The subject is copied under the lock and compared after it is released.
    std::lock_guard lock(live.mu);
    subject = live.subject;
  }
  // A walkthrough still being resolved is about any project.
  if (!subject) return true;
  const std::string key = projectKey(project);
  for (const std::string& name :
       {subject->Project, subject->Repo, filepathBase(subject->Repo), filepathBase(subject->Dir)}) {
    // Blank names are passed over, so a subject without a project, repository or directory cannot
    // match through the empty field.
    if (!name.empty() && projectKey(name) == key) return true;
  }
  return false;
}

// Picks the place in a fixed order: the checkout the material came from, the pull request's
// repository, a local directory, then a bare repository. Gives nullopt while the subject is
// unresolved or when it names none of these.
std::optional<walk::CodePlace> liveWalkCodePlace(Daemon& d, const base::Context& ctx, liveWalk& live,
                                                 const std::string& current, int pr) {
  // Sharing ownership keeps the material alive after the lock is released, even if the walkthrough
  // takes on another one while commands run below.
  std::shared_ptr<const walk::Material> mat;
  std::optional<walk::Subject> subject;
  {
    std::lock_guard lock(live.mu);
    mat = live.mat;
    subject = live.subject;
  }
  if (!subject) return std::nullopt;
  walk::Resolver& r = walkResolver(d);
  walk::CodePlace place;
  place.Name = codeWalkName(*subject);
  place.Current = current;
  if (mat != nullptr) {
    for (const auto& unit : mat->Units) {
      // The paths of the walkthrough's own units become the preferred files. A unit pointer may be
      // null.
      if (unit != nullptr) place.Prefer.insert(unit->Path);
    }
  }
  if (mat != nullptr && mat->Source != nullptr && !mat->Source->Dir.empty()) {
    place.Dir = mat->Source->Dir;
    place.Rev = mat->Source->Rev;
  } else if (subject->Kind == "pr" && !subject->Repo.empty()) {
    place.Repo = subject->Repo;
    // A head that cannot be read leaves Ref empty; the place is still returned with its
    // repository.
    place.Ref = headCommit(ctx, r, subject->Repo, subject->Number);
  } else if (!subject->Dir.empty()) {
    place.Dir = subject->Dir;
    // Only a branch subject sets a revision here. For other kinds Branch is ignored and Rev stays
    // empty.
    if (subject->Kind == "branch") place.Rev = subject->Branch;
  } else if (!subject->Repo.empty()) {
    place.Repo = subject->Repo;
  } else {
    return std::nullopt;
  }
  // Only a place on GitHub can move to another pull request; a local place has no Repo and keeps
  // its revision. For a walkthrough of 12 asked about 30, Ref is replaced by the head of 30. Asked
  // about 12 again, the head already found is kept.
  if (pr > 0 && !place.Repo.empty() && pr != subject->Number) place.Ref = headCommit(ctx, r, place.Repo, pr);
  return place;
}

// Returns either a place or a refusal, never both. A project on this computer wins over the
// repository list, and a name found on the list is still read from a local clone when no pull
// request is asked for.
liveProjectPlace liveCodeProjectPlace(Daemon& d, const base::Context& ctx, const std::string& project, int pr) {
  walk::Resolver& r = walkResolver(d);
  if (std::optional<catchup::ProjectRef> local = catchUpProject(d, project)) {
    walk::CodePlace place;
    place.Dir = local->Dir;
    place.Name = local->Name;
    if (pr > 0) {
      const std::string repo = r.githubRepo(ctx, local->Dir);
      // A checkout with no GitHub repository skips the lookup, and an empty head leaves the place
      // as the plain checkout.
      const std::string head = repo.empty() ? std::string() : headCommit(ctx, r, repo, pr);
      if (!head.empty()) {
        // The -e flag only tests that the object exists, and ^{commit} demands that it be a
        // commit. The answer is in the exit status.
        if (r.Run(ctx, local->Dir, "git", {"cat-file", "-e", head + "^{commit}"}).ok()) {
          place.Rev = head;
        } else {
          // The checkout lacks the pull request's head: read it on GitHub.
          place = walk::CodePlace{};
          // The place was reset above so that Dir and Repo are not both set, which is why the name
          // has to be filled in again.
          place.Repo = repo;
          place.Ref = head;
          place.Name = local->Name;
        }
      }
    }
    return {std::move(place), std::nullopt};
  }

  walk::RepoMatch match;
  if (r.Repos != nullptr) {
    // While there is an index it alone decides. Picking a pair out of the text below is for a
    // resolver without one, and that pair is not checked against any list.
    match = r.Repos->Find(ctx, project, {});
  } else if (std::string pair = ownerNameIn(project); !pair.empty()) {
    match.Heard = project;
    match.Repo = pair;
    match.Verbatim = true;
  }
  if (match.Repo.empty()) return {std::nullopt, projectRefusal(project, match)};

  if (pr <= 0) {
    for (const catchup::ProjectRef& clone : catchUpProjects(d)) {
      // Compared without regard to case, as GitHub treats owner and repository names. The first
      // clone that matches is used.
      if (base::EqualFold(r.githubRepo(ctx, clone.Dir), match.Repo)) {
        walk::CodePlace place;
        place.Dir = clone.Dir;
        place.Name = clone.Name;
        return {std::move(place), std::nullopt};
      }
    }
  }
  walk::CodePlace place;
  place.Repo = match.Repo;
  place.Name = match.Repo;
  if (pr > 0) place.Ref = headCommit(ctx, r, match.Repo, pr);
  return {std::move(place), std::nullopt};
}

// Gives nullopt only when cwd lies in no repository. If git status fails, the place is still
// returned, just with no preferred files.
std::optional<walk::CodePlace> liveSessionCodePlace(Daemon& d, const base::Context& ctx, const std::string& cwd,
                                                    const std::string& label) {
  const std::string root = naming::RepoRoot(cwd);
  if (root.empty()) return std::nullopt;
  walk::CodePlace place;
  place.Dir = root;
  place.Name = label + " session's project";
  // The files the session changed and has not committed win when a name
  // fits several.
  catchup::Output status = walkResolver(d).Run(ctx, root, "git", {"status", "--porcelain"});
  if (!status.ok()) return place;
  for (const std::string& line : base::Split(status.out, "\n")) {
    // A porcelain line is two status characters, a blank and the path, so " M a.go" yields "a.go"
    // from index 3. Three characters or fewer hold no path; the empty piece after the last newline
    // is dropped here as well.
    if (line.size() <= 3) continue;
    std::string path = base::TrimSpace(std::string_view(line).substr(3));
    // A rename reads "old -> new" and only the new path still exists. The 4 is the length of the
    // arrow with its blanks.
    if (std::size_t arrow = path.find(" -> "); arrow != std::string::npos) path = path.substr(arrow + 4);
    if (!path.empty()) place.Prefer.insert(path);
  }
  return place;
}

// Finds the known project whose key is the longest one contained in the text's key. With "fixture"
// and "fixture-tools" both known, "Fixture Tools" contains both and the longer one wins.
std::optional<catchup::ProjectRef> projectNamedIn(Daemon& d, const std::string& text) {
  const std::string key = projectKey(text);
  std::optional<catchup::ProjectRef> best;
  std::size_t bestLength = 0;
  for (catchup::ProjectRef& p : catchUpProjects(d)) {
    const std::string name = projectKey(p.Name);
    // Names with keys under four characters are passed over, since they turn up too easily inside
    // other words. On equal length the earlier project stays.
    if (name.size() < 4 || name.size() <= bestLength || key.find(name) == std::string::npos) continue;
    bestLength = name.size();
    best = std::move(p);
  }
  // Tested after the loop, so a best match without a directory gives nothing instead of falling
  // back to a shorter name.
  if (best && best->Dir.empty()) return std::nullopt;
  return best;
}

}  // namespace pellora::daemon
