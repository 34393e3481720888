// walk::Resolver turns one walkthrough request into its subject: a pull
// request, branch, session, the whole repository, a file or folder, one
// definition, or a flow. Every outside command goes through Run. Several
// requests may be resolved at once: only the tracked-files cache changes,
// under mu, which is never held while a command runs.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catchup/runner.h"
#include "walk/lookup.h"
#include "walk/prs.h"
#include "walk/repos.h"
#include "walk/subject.h"

namespace pellora::walk {

// One coding session as the resolver sees it.
struct SessionRef {
  std::string ID, Name, Project, Cwd, Transcript;
  base::Time First, Last;
};

// One entry of the tracked-files cache.
struct fileIndex {
  std::string head;
  std::vector<std::string> paths;
};

class Resolver {
 public:
  catchup::Runner Run;
  std::function<std::vector<SessionRef>()> Sessions;  // may be empty
  std::string Transcripts;  // folder of per-project transcript folders; empty: none
  std::function<base::Time()> Now;  // may be empty: the system clock
  std::optional<base::LogFunc> Logf;
  RepoIndex* Repos = nullptr;  // may be null

  // The subject of a request, or an error whose text is spoken as it stands.
  base::Result<Subject> Resolve(const base::Context& ctx, const Request& req);
  // The subject with a fresh fingerprint.
  Subject Refingerprint(const base::Context& ctx, Subject s);
  // The pull requests of a heard repository for a spoken question. The
  // error is worded to be spoken; the list then still carries the match.
  std::pair<PRList, std::optional<base::Error>> FindPRs(const base::Context& ctx, const PRQuery& q);
  // The code a spoken request names in a local clone or on GitHub; never
  // an error: nothing found names the place searched.
  CodeFound FindCode(const base::Context& ctx, const CodePlace& place, const CodeQuery& query);
  // The GitHub repository (owner/name) of the clone in `dir`, or "".
  std::string GitHubRepo(const base::Context& ctx, const std::string& dir);

  // Parts, public for the package's other users and for tests.
  std::string githubRepo(const base::Context& ctx, const std::string& dir);
  base::Result<std::vector<FoundPR>> listPRs(const base::Context& ctx, const std::vector<std::string>& args);
  std::vector<std::string> trackedFiles(const base::Context& ctx, const std::string& dir);
  std::string treeFingerprint(const base::Context& ctx, const std::string& dir);
  std::string revFingerprint(const base::Context& ctx, const std::string& dir, const std::string& rev);
  base::Result<Subject> prOn(const base::Context& ctx, Subject s, int n, const RepoMatch* match);
  int searchPR(const base::Context& ctx, const Subject& s, const std::string& text);
  std::optional<Subject> namedBranch(const base::Context& ctx, const Subject& s, const std::string& text);
  std::string branchRef(const base::Context& ctx, const std::string& dir, const std::string& name);
  Subject repo(const base::Context& ctx, Subject s);
  std::optional<Subject> session(const base::Context& ctx, const Subject& s, const std::string& text);
  std::vector<SessionRef> transcriptSessions(const std::string& dir);
  std::optional<Subject> codeNamed(const base::Context& ctx, const Subject& s, const std::string& phrase);
  Subject file(const base::Context& ctx, Subject s, const std::string& path, const std::string& phrase);

 private:
  base::Time now() const;
  template <class... Args>
  void logf(std::string_view format, const Args&... args) const {
    if (Logf) (*Logf)(format, args...);
  }
  catchup::Output run(const base::Context& ctx, const std::string& dir, const std::string& program,
                      const std::vector<std::string>& args) const;

  std::mutex mu;
  std::map<std::string, fileIndex> files;
};

// The pull-request number a text names, or 0.
int prNumberIn(std::string_view text, std::string_view project);
// Whether the text has the project's name followed by a number.
bool projectThenNumber(std::string_view text, std::string_view project);
// The name of a folder's transcript folder.
std::string encodeProjectDir(std::string_view dir);
// The start time and working folder recorded at the top of a transcript.
std::pair<base::Time, std::string> transcriptStart(const std::string& path);
// The nearest enclosing folder holding a ".git" entry, or "".
std::string repoRoot(const std::string& dir);

}  // namespace pellora::walk
