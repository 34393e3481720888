/*
 * Turns one spoken request into the subject to walk through by trying one reading after another
 * and keeping the first that holds. Resolve settles project, folder and repository, then passes
 * the text to the pull-request, branch, session and code lookups. Each lookup works on its own
 * copy of the Subject and sets its kind, name and fingerprint, the last being a value that changes
 * when the described code does. A failed git or gh command often just means that a reading does
 * not fit, so the next one is tried.
 */
#include "walk/resolve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "catchup/text.h"
#include "json/parse.h"
#include "walk/code.h"
#include "walk/source.h"
#include "walk/tables.h"
#include "walk/text.h"

#include <nlohmann/json.hpp>

namespace pellora::walk {

namespace {

// The layout is spelled as a reference time, in the manner of Go's time package; a zero time comes
// out as 0001-01-01T00:00:00Z.
constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

// A group that took no part in the match has null data and reads as empty, so callers can join
// optional groups without testing each one.
std::string pieceText(const re2::StringPiece& p) { return p.data() == nullptr ? "" : std::string(p.data(), p.size()); }

// Zero stands for "no number": an empty text, trailing characters as in "12a" and a value too
// large for int all give it.
int positiveNumber(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

// The first match of the pattern in the text, with its submatches.
std::vector<re2::StringPiece> firstMatch(const re2::RE2& re, std::string_view text) {
  // Slot 0 holds the whole match, so the captures start at 1. The pieces point into `text`, which
  // must outlive them; an empty vector means no match.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, groups.data(), n)) {
    return {};
  }
  return groups;
}

std::string lastElement(const std::string& dir) { return base::Base(dir); }

// Local midnight of the day of `t`.
base::Time localMidnight(base::Time t) {
  const base::Time local = t.Local();
  // The clock reading is taken off as a duration: at 14:30:05 that is 14 hours, 30 minutes and 5
  // seconds.
  const auto since = std::chrono::hours(local.Hour()) + std::chrono::minutes(local.Minute()) +
                     std::chrono::seconds(local.Second()) + std::chrono::nanoseconds(local.Nanosecond());
  return local.Add(-std::chrono::duration_cast<base::Duration>(since));
}

// What the untracked files hold, for the tree fingerprint: each path and
// its content (regular files only; a link gives its target).
std::string untrackedContents(const std::string& dir, const std::string& listing) {
  // 64 MiB. A larger file is not read into memory and counts by its size alone.
  constexpr std::size_t kMaxDigested = std::size_t{64} << 20;
  std::string out;
  // The length is given because a plain "\0" would convert to an empty view. The listing ends with
  // a NUL, which leaves an empty last piece to skip.
  for (const std::string& rel : base::Split(listing, std::string_view("\0", 1))) {
    if (rel.empty()) continue;
    const std::string full = base::Join(dir, rel);
    out += rel;
    out.push_back('\0');
    struct stat st {};
    // lstat looks at a link itself, not at its target. A file that vanished since the listing
    // still counts by its path.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      if (auto target = base::Readlink(full)) out += *target;
    } else if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxDigested) {
      if (auto content = base::ReadFile(full)) out += *content;
    } else {
      out += std::to_string(st.st_size);
    }
    // The NULs after path and content keep a file "a" holding "bc" apart from a file "ab" holding
    // "c".
    out.push_back('\0');
  }
  return out;
}

}  // namespace

// The two general patterns go first and the first positive capture wins, so "pr 0" yields nothing
// there. Only then does a number right after the project's name count, as in "widgets 12".
int prNumberIn(std::string_view text, std::string_view project) {
  const Patterns& p = patterns();
  for (const re2::RE2* re : {p.prNumberRe.get(), p.reviewNumberRe.get()}) {
    const auto m = firstMatch(*re, text);
    for (std::size_t i = 1; i < m.size(); ++i) {
      if (int n = positiveNumber(pieceText(m[i])); n > 0) return n;
    }
  }
  if (project.empty()) return 0;
  // QuoteMeta makes the name literal: project "a+b" matches "a+b 5" but not "aab 5". At most six
  // digits are taken, and the word boundary turns down a longer run instead of cutting it.
  const re2::RE2 after("(?i)" + re2::RE2::QuoteMeta(re2::StringPiece(project.data(), project.size())) +
                       "(?:'s)?\\s+#?(\\d{1,6})\\b");
  if (!after.ok()) return 0;
  const auto m = firstMatch(after, text);
  return m.size() > 1 ? positiveNumber(pieceText(m[1])) : 0;
}

// Tells Resolve whether the number stands right behind the project's name, which prNumberIn does
// not report: it returns the number without saying which pattern found it.
bool projectThenNumber(std::string_view text, std::string_view project) {
  if (project.empty()) return false;
  const re2::RE2 plain("(?i)" + re2::RE2::QuoteMeta(re2::StringPiece(project.data(), project.size())) +
                       "(?:'s)?\\s+#?\\d{1,6}\\b");
  return plain.ok() && Finds(plain, text);
}

// Every rune other than a letter, a digit or '-' becomes one '-', so "/x/my_app" gives
// "-x-my-app". The mapping cannot be undone: "/x/my-app" gives the same name.
std::string encodeProjectDir(std::string_view dir) {
  std::string out;
  while (!dir.empty()) {
    // Working by rune keeps "é" whole where bytes would turn it into dashes. The loop ends only if
    // DecodeRune reports a size of at least one for non-empty text.
    const base::DecodedRune d = base::DecodeRune(dir);
    if (base::IsLetter(d.rune) || base::IsDigit(d.rune) || d.rune == '-') {
      out.append(dir.substr(0, d.size));
    } else {
      out.push_back('-');
    }
    dir.remove_prefix(d.size);
  }
  return out;
}

// Looks only at what one read of up to 64 KiB returns, so long transcripts stay cheap to list. A
// line cut off at the end of the buffer does not parse and is skipped. With no usable timestamp
// the result is a zero time and an empty folder.
std::pair<base::Time, std::string> transcriptStart(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string buf(65536, '\0');
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  for (const std::string& line : base::Split(buf, "\n")) {
    auto parsed = json::Parse(line);
    if (!parsed || !parsed->is_object()) continue;
    auto ts = parsed->find("timestamp");
    if (ts == parsed->end() || !ts->is_string()) continue;
    auto when = base::ParseRFC3339(ts->get<std::string>());
    if (!when || when->IsZero()) continue;
    // The folder is taken from the same line as the time; later lines are not searched for one.
    std::string cwd;
    if (auto c = parsed->find("cwd"); c != parsed->end() && c->is_string()) cwd = c->get<std::string>();
    return {*when, cwd};
  }
  return {};
}

// Climbs from `dir` itself towards the root and stops before testing "/" or ".".
std::string repoRoot(const std::string& dir) {
  std::string d = dir;
  while (!d.empty() && d != "/" && d != ".") {
    // A ".git" that is a file counts as well, as in git worktrees. The link test also accepts a
    // link whose target is gone.
    if (base::Exists(d + "/.git") || std::filesystem::is_symlink(d + "/.git")) return d;
    d = base::Dir(d);
  }
  return "";
}

base::Time Resolver::now() const { return Now ? Now() : base::Time::Now(); }

catchup::Output Resolver::run(const base::Context& ctx, const std::string& dir, const std::string& program,
                              const std::vector<std::string>& args) const {
  // Calling an empty std::function would throw; an error output lets callers treat this like any
  // failed command.
  if (!Run) return {"", base::Error("no command runner")};
  return Run(ctx, dir, program, args);
}

// An empty result covers a folder without an origin remote as well as an origin that is not on
// GitHub, so callers cannot tell the two apart.
std::string Resolver::githubRepo(const base::Context& ctx, const std::string& dir) {
  catchup::Output o = run(ctx, dir, "git", {"remote", "get-url", "origin"});
  if (!o.ok()) return "";
  std::string owner, name;
  if (!re2::RE2::PartialMatch(base::TrimSpace(o.out), *patterns().githubRemoteRe, &owner, &name)) return "";
  return owner + "/" + name;
}

// Joins the output of five git commands and hashes it. Exit states are not looked at, so folders
// outside git, where the commands print nothing, share one value. The diff flags keep the user's
// colour and diff-tool settings out of the text.
std::string Resolver::treeFingerprint(const base::Context& ctx, const std::string& dir) {
  std::string all = run(ctx, dir, "git", {"rev-parse", "HEAD"}).out;
  all += run(ctx, dir, "git", {"status", "--porcelain"}).out;
  // The status names a modified file but not what changed in it, so the
  // changes themselves and the untracked files' contents count too: a second
  // edit of a file already modified is a new state of the code.
  all += run(ctx, dir, "git", {"diff", "HEAD", "--no-color", "--no-ext-diff"}).out;
  // With -z the paths come unquoted and NUL-separated, relative to `dir`, as untrackedContents
  // needs them. Ignored files are left out, so build output does not change the fingerprint.
  all += untrackedContents(dir, run(ctx, dir, "git", {"ls-files", "--others", "--exclude-standard", "-z"}).out);
  // Eight bytes of the digest make 16 hex digits.
  return base::HexEncode(base::Sha256(all).substr(0, 8));
}

std::string Resolver::revFingerprint(const base::Context& ctx, const std::string& dir, const std::string& rev) {
  // A name such as "--output=x" would be read by git as an option, so it is turned down before any
  // command runs.
  if (!safeRevision(rev)) return "";
  return base::TrimSpace(run(ctx, dir, "git", {"rev-parse", rev}).out);
}

Subject Resolver::Refingerprint(const base::Context& ctx, Subject s) {
  if (s.Dir.empty()) return s;
  const std::string_view k = s.Kind.value;
  // This fingerprint comes from gh, not from the local tree, so nothing here could renew it.
  if (k == "pr") return s;
  if (k == "branch") {
    s.Fingerprint = revFingerprint(ctx, s.Dir, s.Branch);
  } else if (k == "session") {
    // The part from the bar on is the session's last activity, set by session(); only the tree
    // part before it is renewed, so "old|T" becomes "new|T".
    const auto bar = s.Fingerprint.find('|');
    s.Fingerprint = treeFingerprint(ctx, s.Dir) + (bar == std::string::npos ? "" : s.Fingerprint.substr(bar));
  } else {
    s.Fingerprint = treeFingerprint(ctx, s.Dir);
  }
  return s;
}

// The list is kept per folder and holds as long as HEAD stays the same, so a file that is added
// but not committed can be absent until the next commit. The lock is taken twice to leave it free
// while git runs; two callers may both list the files, and the later one's entry stays.
std::vector<std::string> Resolver::trackedFiles(const base::Context& ctx, const std::string& dir) {
  catchup::Output h = run(ctx, dir, "git", {"rev-parse", "HEAD"});
  const std::string head = h.ok() ? base::TrimSpace(h.out) : std::string();
  {
    std::lock_guard lock(mu);
    // In a repository without commits `head` is empty; such an entry is stored but never used.
    if (auto it = files.find(dir); it != files.end() && !head.empty() && it->second.head == head) {
      return it->second.paths;
    }
  }
  catchup::Output o = run(ctx, dir, "git", {"ls-files"});
  if (!o.ok()) return {};
  std::vector<std::string> paths = lines(o.out);
  std::lock_guard lock(mu);
  // HEAD was read before the listing. If a commit lands in between, the entry carries the old
  // commit and the next call lists again.
  files[dir] = fileIndex{head, paths};
  return paths;
}

// `match` is set when the repository was looked up by a heard name; it only changes the wording of
// a failure. A reply that does not decode still gives a subject, with the fingerprint
// "@0001-01-01T00:00:00Z".
base::Result<Subject> Resolver::prOn(const base::Context& ctx, Subject s, int n, const RepoMatch* match) {
  s.Kind = "pr";
  s.Number = n;
  s.Name = base::Sprintf("pull request %d", n);
  std::vector<std::string> args = {"pr", "view", std::to_string(n), "--json", "headRefOid,updatedAt,title"};
  // Without -R gh works out the repository from the folder it runs in, which serves clones whose
  // origin githubRepo did not recognise.
  if (!s.Repo.empty()) {
    args.push_back("-R");
    args.push_back(s.Repo);
  }
  catchup::Output o = run(ctx, s.Dir.empty() ? ghDir() : s.Dir, "gh", args);
  if (!o.ok()) {
    if (match != nullptr) {
      logf("walk: pull request %d on %s: %v", n, match->Tried(), *o.err);
      return base::Fail(base::Sprintf("I could not find pull request %d on %s", n, match->Tried()));
    }
    return base::Fail(base::Sprintf("I could not find pull request %d%s", n, onRepo(s.Repo)));
  }
  std::string head;
  base::Time updated;
  if (auto parsed = json::Parse(o.out); parsed && parsed->is_object()) {
    auto h = parsed->find("headRefOid");
    auto u = parsed->find("updatedAt");
    // One field of the wrong type discards both: a numeric updatedAt also drops a good headRefOid.
    const bool ok = (h == parsed->end() || h->is_string() || h->is_null()) &&
                    (u == parsed->end() || u->is_string() || u->is_null());
    if (ok) {
      if (h != parsed->end() && h->is_string()) head = h->get<std::string>();
      if (u != parsed->end() && u->is_string()) {
        if (auto t = base::ParseRFC3339(u->get<std::string>())) {
          updated = *t;
        } else {
          // An unreadable date drops the commit too, so the fingerprint does not mix a real commit
          // with a zero time.
          head.clear();
        }
      }
    }
  }
  s.Fingerprint = head + "@" + updated.Format(kRFC3339);
  return s;
}

// Has gh search with the content words, then ranks its up to eight answers by title. Returns 0
// when there are no words, the command fails, the reply is malformed or no entry scores.
int Resolver::searchPR(const base::Context& ctx, const Subject& s, const std::string& text) {
  const std::vector<std::string> words = contentWords(text, s.Project);
  if (words.empty()) return 0;
  std::vector<std::string> args = {"pr",       "list", "--state", "all", "--limit", "8", "--search",
                                   base::Join(words, " "), "--json", "number,title,state"};
  if (!s.Repo.empty()) {
    args.push_back("-R");
    args.push_back(s.Repo);
  }
  catchup::Output o = run(ctx, s.Dir.empty() ? ghDir() : s.Dir, "gh", args);
  if (!o.ok()) return 0;
  auto parsed = json::Parse(o.out);
  if (!parsed || !parsed->is_array()) return 0;
  int best = 0, bestScore = 0;
  for (const auto& pr : *parsed) {
    if (!pr.is_object()) return 0;
    int number = 0;
    std::string title, state;
    if (auto it = pr.find("number"); it != pr.end() && it->is_number_integer()) number = it->get<int>();
    if (auto it = pr.find("title"); it != pr.end() && it->is_string()) title = base::ToLower(it->get<std::string>());
    if (auto it = pr.find("state"); it != pr.end() && it->is_string()) state = it->get<std::string>();
    int score = 0;
    // Two points for each word found anywhere in the title, so "log" also counts in "login". The
    // single point for an open request settles ties but cannot outweigh a word.
    for (const std::string& w : words) score += title.find(base::ToLower(w)) != std::string::npos ? 2 : 0;
    if (state == "OPEN") score += 1;
    // The strict comparison keeps the earlier entry of gh's order on equal scores.
    if (score > bestScore) {
      bestScore = score;
      best = number;
    }
  }
  return bestScore > 0 ? best : 0;
}

std::string Resolver::branchRef(const base::Context& ctx, const std::string& dir, const std::string& name) {
  // Full ref names keep a tag or commit of the same name from passing as a branch, and a name
  // starting with '-' from being read as an option. A local branch wins over the one on origin.
  for (const std::string prefix : {"refs/heads/", "refs/remotes/origin/"}) {
    const std::string ref = prefix + name;
    if (!run(ctx, dir, "git", {"rev-parse", "--verify", "--quiet", ref}).ok()) continue;
    // The result is the short form git understands: "refs/remotes/origin/login" becomes
    // "origin/login".
    return base::TrimPrefix(base::TrimPrefix(ref, "refs/heads/"), "refs/remotes/");
  }
  return "";
}

// A name from a branch phrase is tried before words that merely look like branches. Each candidate
// costs up to two git commands, and only one that git confirms is accepted.
std::optional<Subject> Resolver::namedBranch(const base::Context& ctx, const Subject& s, const std::string& text) {
  if (s.Dir.empty()) return std::nullopt;
  const Patterns& p = patterns();
  std::vector<std::string> candidates;
  if (const auto m = firstMatch(*p.branchPhraseRe, text); !m.empty()) {
    // Trailing punctuation belongs to the sentence: "feature/login." is looked up as
    // "feature/login".
    candidates.push_back(base::TrimRight(pieceText(m[1]) + pieceText(m[2]), "./-"));
  }
  for (std::string_view token : allMatches(*p.branchShapeRe, text)) candidates.push_back(base::TrimRight(token, "./-"));
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    const std::string branch = branchRef(ctx, s.Dir, c);
    if (branch.empty()) continue;
    Subject b = s;
    b.Kind = "branch";
    b.Branch = branch;
    b.Name = "the branch " + c;
    b.Fingerprint = revFingerprint(ctx, s.Dir, branch);
    return b;
  }
  return std::nullopt;
}

Subject Resolver::repo(const base::Context& ctx, Subject s) {
  s.Kind = "repo";
  s.Name = catchup::orStr(s.Project, lastElement(s.Dir));
  s.Fingerprint = treeFingerprint(ctx, s.Dir);
  return s;
}

// Collects transcripts for `dir` and for folders whose encoded name continues it after a dash.
// "/x/app" thus takes in "-x-app-web", and also "-x-app-2", since the encoding cannot tell a
// subfolder from a sibling.
std::vector<SessionRef> Resolver::transcriptSessions(const std::string& dir) {
  if (Transcripts.empty() || dir.empty()) return {};
  const std::string want = encodeProjectDir(dir);
  auto entries = base::ReadDir(Transcripts);
  if (!entries) return {};
  std::vector<SessionRef> out;
  for (const auto& e : *entries) {
    const std::string folder = base::Join(Transcripts, e.name);
    if (!std::filesystem::is_directory(folder)) continue;
    if (e.name != want && !e.name.starts_with(want + "-")) continue;
    auto inner = base::ReadDir(folder);
    if (!inner) continue;
    for (const auto& f : *inner) {
      if (!f.name.ends_with(".jsonl")) continue;
      const std::string path = base::Join(folder, f.name);
      auto info = base::Stat(path);
      if (!info) continue;
      auto [first, cwd] = transcriptStart(path);
      SessionRef ref;
      // Six is the length of ".jsonl".
      ref.ID = f.name.substr(0, f.name.size() - 6);
      ref.Cwd = cwd.empty() ? dir : cwd;
      ref.Name = lastElement(ref.Cwd);
      ref.Project = lastElement(dir);
      ref.Transcript = path;
      ref.First = first;
      // The file's modification time stands for the last activity, which spares reading to its
      // end.
      ref.Last = base::Time::FromSystem(info->mod_time);
      out.push_back(std::move(ref));
    }
  }
  // Sorting must come before the cut to 20, or the newest sessions could be lost.
  std::stable_sort(out.begin(), out.end(), [](const SessionRef& a, const SessionRef& b) { return a.Last > b.Last; });
  if (out.size() > 20) out.resize(20);
  return out;
}

// Gathers running and recorded sessions and picks one by spoken name or, without a name, by
// folder. No match gives nullopt, and Resolve goes on with other readings.
std::optional<Subject> Resolver::session(const base::Context& ctx, const Subject& s, const std::string& text) {
  std::vector<SessionRef> candidates;
  if (Sessions) candidates = Sessions();
  for (SessionRef& r : transcriptSessions(s.Dir)) candidates.push_back(std::move(r));

  std::string wanted;
  if (const auto m = firstMatch(*patterns().sessionNameRe, text); !m.empty()) {
    std::string name = base::ToLower(pieceText(m[1]));
    // Digits replace number words that follow a space, so "api two" becomes "api 2" and can equal
    // a session called "API-2" once both are normalized.
    for (const auto& [word, digit] : words().numberWords) name = base::ReplaceAll(name, " " + word, " " + digit);
    wanted = normalize(name);
  }
  const std::string project = normalize(s.Project);
  // Points into `candidates`, which must not change from here on.
  const SessionRef* best = nullptr;
  for (const SessionRef& c : candidates) {
    const bool named = !wanted.empty() && (wanted == normalize(c.Name) || wanted == normalize(c.Project));
    // The added slash keeps "/x/app-2" out of "/x/app". This also drops sibling sessions that
    // transcriptSessions let in, provided their own folder was recorded.
    const bool inFolder = !s.Dir.empty() && !c.Cwd.empty() && (c.Cwd == s.Dir || c.Cwd.starts_with(s.Dir + "/"));
    const bool considered =
        named || (inFolder && (wanted.empty() || wanted == project || wanted == "that" || wanted == "this" ||
                               wanted == "last"));
    if (!considered) continue;
    // The newest session wins, but one that matches the wanted name can displace a newer one that
    // was found only through its project.
    if (best == nullptr || c.Last > best->Last || (named && normalize(best->Name) != wanted)) {
      best = &c;
    }
  }
  if (best == nullptr) return std::nullopt;
  Subject out = s;
  out.Kind = "session";
  out.SessionID = best->ID;
  const std::string root = repoRoot(best->Cwd);
  out.Dir = root.empty() ? best->Cwd : root;
  out.Since = best->First;
  if (Finds(*patterns().todayRe, text)) {
    const base::Time midnight = localMidnight(now());
    // "Today" can only shorten the span: a session begun after midnight keeps its own start.
    if (best->First.Before(midnight)) out.Since = midnight;
  }
  out.Path = best->Transcript;
  out.Name = "what " + (base::TrimSpace(best->Name).empty() ? std::string("that session") : best->Name) + " changed";
  // The last activity is part of the value, so a session that goes on counts as changed even where
  // the tree is the same.
  out.Fingerprint = treeFingerprint(ctx, out.Dir) + "|" + best->Last.Format(kRFC3339);
  return out;
}

// Serves folders too: codeNamed passes either kind of path, and both get the kind "file".
Subject Resolver::file(const base::Context& ctx, Subject s, const std::string& path, const std::string& phrase) {
  s.Kind = "file";
  s.Path = path;
  const std::string name = base::TrimSpace(phrase);
  s.Name = name.empty() ? path : name;
  s.Fingerprint = treeFingerprint(ctx, s.Dir);
  return s;
}

// Tries a literal path, then a definition if the phrase is shaped like code, then a source file's
// stem, then a folder. A short plain phrase gets a last try as a definition.
std::optional<Subject> Resolver::codeNamed(const base::Context& ctx, const Subject& s, const std::string& phrase) {
  const std::vector<std::string> tracked = trackedFiles(ctx, s.Dir);
  const std::string stripped = stripKindWords(phrase);
  const std::string wanted = normalize(stripped);
  if (wanted.empty()) return std::nullopt;
  const bool looksLikeCode = Finds(*patterns().identifierShapeRe, phrase);

  if (phrase.find('/') != std::string::npos || phrase.find('.') != std::string::npos) {
    const std::vector<std::string> fields = base::Fields(phrase);
    const std::string word = fields.empty() ? std::string() : base::Trim(fields[0], "`'\"");
    if (!word.empty()) {
      for (const std::string& p : tracked) {
        // The slash makes whole path parts match: "config.go" finds "src/config.go" but not
        // "src/myconfig.go". The first tracked path that fits is taken.
        if (p == word || p.ends_with("/" + word)) return file(ctx, s, p, phrase);
      }
    }
  }

  std::string bestFile;
  for (const std::string& p : tracked) {
    std::string stem = base::Base(p);
    if (auto dot = stem.rfind('.'); dot != std::string::npos) stem = stem.substr(0, dot);
    if (normalize(stem) != wanted || languageOf(p).empty() || isVendored(p)) continue;
    // The shortest path wins: "lib/ConfigLoader.ts" (19 characters) goes before
    // "web/src/deep/config-loader.js" (29).
    if (bestFile.empty() || p.size() < bestFile.size()) bestFile = p;
  }
  std::string bestFolder;
  {
    std::set<std::string> seen;
    for (const std::string& p : tracked) {
      for (std::string d = base::Dir(p); d != "." && d != "/" && !d.empty(); d = base::Dir(d)) {
        // A folder seen before had its parents visited in the same climb, so the rest can be
        // skipped.
        if (!seen.insert(d).second) break;
        if (normalize(base::Base(d)) != wanted || isVendored(d + "/")) continue;
        if (bestFolder.empty() || d.size() < bestFolder.size()) bestFolder = d;
      }
    }
  }
  // Kept as a lambda because the search is run at one of two points below, or not at all. The
  // order of `names` decides, and the first definition of a name is used.
  const auto definition = [&]() -> std::optional<Subject> {
    const std::vector<std::string> names = symbolCandidates(stripped);
    if (names.empty()) return std::nullopt;
    Source src{Run, s.Dir, ""};
    auto defs = src.Definitions(ctx, names, {});
    for (const std::string& n : names) {
      auto it = defs.find(n);
      if (it == defs.end() || it->second.empty()) continue;
      const Def& d = it->second.front();
      Subject sym = s;
      sym.Kind = "symbol";
      sym.Symbol = d.Name;
      sym.Name = d.Name;
      sym.Path = d.Path;
      sym.Line = d.Line;
      sym.Fingerprint = treeFingerprint(ctx, s.Dir);
      return sym;
    }
    return std::nullopt;
  };
  if (looksLikeCode) {
    if (auto d = definition()) return d;
  }
  if (!bestFile.empty()) return file(ctx, s, bestFile, phrase);
  if (!bestFolder.empty()) return file(ctx, s, bestFolder, phrase);
  if (!looksLikeCode && base::Fields(phrase).size() <= 3) return definition();
  return std::nullopt;
}

// Each step either returns or leaves `s` for the next, so the order decides what an ambiguous
// request means. An error ends the request, and its text is spoken to the user.
base::Result<Subject> Resolver::Resolve(const base::Context& ctx, const Request& req) {
  const Patterns& p = patterns();
  const std::string text = base::TrimSpace(req.Text);
  Subject s;
  s.Project = req.Project;
  s.Dir = req.Dir;
  if (!req.Dir.empty()) s.Repo = githubRepo(ctx, req.Dir);
  const std::string dirRepo = s.Repo;

  // Owner/name and a number.
  if (const auto m = firstMatch(*p.ownerNamePRRe, text); !m.empty() && pieceText(m[1]).find('.') == std::string::npos) {
    // Texts with a dot in the first part do not get here, since GitHub account names have none;
    // "docs.v2/notes 3" reads as a path.
    const int n = positiveNumber(pieceText(m[3]));
    std::string name = pieceText(m[1]) + "/" + pieceText(m[2]);
    std::optional<RepoMatch> match;
    // The folder's own repository needs no lookup. Names are compared in lower case because GitHub
    // ignores case in them.
    if (Repos != nullptr && (s.Repo.empty() || base::ToLower(s.Repo) != base::ToLower(name))) {
      std::vector<std::string> hints;
      if (!req.Project.empty() && req.Dir.empty()) hints.push_back(req.Project);
      match = Repos->Find(ctx, name, hints);
      if (auto err = match->Err()) {
        logf("walk: %q names no repository: %v", name, *err);
        return base::Fail(*err);
      }
      if (!match->Verbatim) logf("walk: %q heard as %s", name, match->Repo);
      name = match->Repo;
    }
    if (s.Repo.empty() || base::ToLower(s.Repo) != base::ToLower(name)) {
      bool dropped = false;
      // The folder is a clone of something else, so it is let go, and with it the project name
      // that described it.
      if (base::ToLower(dirRepo) != base::ToLower(name) || dirRepo.empty()) {
        dropped = !s.Dir.empty();
        s.Dir.clear();
      }
      s.Repo = name;
      if (req.Project.empty() || dropped) s.Project = repoName(name);
    }
    return prOn(ctx, s, n, match ? &*match : nullptr);
  }

  // A project named in the request.
  std::optional<RepoMatch> named;
  if (s.Dir.empty() && s.Repo.empty() && Repos != nullptr) {
    RepoMatch m;
    if (!req.Project.empty()) m = Repos->Find(ctx, req.Project, {});
    if (m.Repo.empty() && m.Candidates.empty()) m = Repos->Named(ctx, text);
    // Several candidates, or a given project that fits nothing, end the request here. With no
    // project given, an empty answer falls through to the general refusal below.
    if (!m.Candidates.empty() || (m.Repo.empty() && !req.Project.empty())) {
      const base::Error err = m.Err().value_or(base::Error("no repository"));
      logf("walk: %q names no one repository: %v", catchup::orStr(req.Project, text), err);
      return base::Fail(err);
    }
    if (!m.Repo.empty()) {
      logf("walk: %q is %s", catchup::orStr(req.Project, text), m.Repo);
      s.Repo = m.Repo;
      s.Project = repoName(m.Repo);
      named = m;
    }
  }
  if (s.Dir.empty() && s.Repo.empty()) return base::Fail("I could not tell which project that is in");

  // Comes before the number checks, so a branch name that contains a number is taken as a branch
  // once git confirms it.
  if (auto b = namedBranch(ctx, s, text)) return *b;

  if (const int n = prNumberIn(text, s.Project); n > 0) {
    // A number alone is not enough. It needs a pull-request word, the review form, a '#', the
    // project's name before it, or a repository found through the index with no local folder.
    if (Finds(*p.prWordRe, text) || Finds(*p.reviewNumberRe, text) || text.find('#') != std::string::npos ||
        projectThenNumber(text, s.Project) || (named && s.Dir.empty())) {
      return prOn(ctx, s, n, named ? &*named : nullptr);
    }
  }
  if (Finds(*p.prWordRe, text) && !s.Repo.empty()) {
    if (const int n = searchPR(ctx, s, text); n > 0) return prOn(ctx, s, n, nullptr);
  }
  if (Finds(*p.sessionWordRe, text) && Finds(*p.changeWordRe, text)) {
    if (auto found = session(ctx, s, text)) return *found;
  }
  // Everything below reads local files. Repo is set whenever Dir is empty here, as the check above
  // refused requests with neither.
  if (s.Dir.empty()) return base::Fail(base::Sprintf("there is no copy of %s here to read", s.Repo));
  if (Finds(*p.overviewRe, text)) return repo(ctx, s);
  const std::string phrase = subjectPhrase(text, s.Project);
  if (phrase.empty()) return repo(ctx, s);

  std::string q = base::TrimRight(base::TrimSpace(text), "?.! ");
  re2::RE2::GlobalReplace(&q, *p.walkWakeRe, "");
  // "How does billing work?" asks for a flow even if a billing folder exists, while "How does
  // parseConfig work" holds a code-shaped word and is looked up first.
  const bool flowFirst = Finds(*p.howQuestionRe, q) && !Finds(*p.codeShapeRe, phrase);
  if (!flowFirst) {
    if (auto code = codeNamed(ctx, s, phrase)) return *code;
  }
  // The last resort: whatever named no code becomes a question about the repository, so a request
  // with a folder still gets a subject.
  s.Kind = "flow";
  s.Question = phrase;
  s.Name = phrase;
  s.Fingerprint = treeFingerprint(ctx, s.Dir);
  return s;
}

}  // namespace pellora::walk
