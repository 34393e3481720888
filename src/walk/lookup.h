// Code lookup: a spoken request to see some code (CodeQuery), where to look
// (CodePlace) and what was found (CodeFound). The request is answered from
// the walkthrough on screen (FindCodeInTour, pure) or from a project through
// a code source (codeRepo: a local clone read with git, or a GitHub
// repository read with gh) by Resolver::FindCode. The lookup reports no
// error: a failure is nothing found, naming the place searched.
//
// The free functions are pure and thread-safe. A code source belongs to the
// one search that made it; githubCode guards its caches with its own lock so
// that its prefetch may fill them from several tasks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "catchup/runner.h"
#include "json/fwd.h"
#include "walk/code.h"
#include "walk/records.h"
#include "walk/source.h"

namespace pellora::walk {

class Resolver;

// What the user asked to see.
struct CodeQuery {
  std::string Text;  // in the user's words
  int Line = 0;      // a line named; 0 when none
  std::string File;  // a file picked or named separately; may be empty
};

// Where to look.
struct CodePlace {
  std::string Dir;   // a local clone; when set, Repo and Ref are ignored
  std::string Rev;   // revision of the clone to read; empty: the working tree
  std::string Repo;  // owner/name on GitHub, searched when Dir is empty
  std::string Ref;   // GitHub ref to read
  std::string Name;  // the project's name as the user knows it
  std::set<std::string> Prefer;  // paths that win when a name matches several files
  std::string Current;           // the file being talked about
};

// One possible match.
struct CodeCandidate {
  std::string Name;
  std::string Path;
  int Line = 0;  // 0 for a whole file
  friend bool operator==(const CodeCandidate&, const CodeCandidate&) = default;
};
void to_json(json::Value& j, const CodeCandidate& v);

// What was found.
struct CodeFound {
  std::shared_ptr<walk::Stop> Stop;  // the view; none when nothing is shown
  std::string Name;
  std::string What;  // "definition", "file", "lines", "words", "stop"; empty when nothing is shown
  std::vector<std::string> Outline;
  std::vector<CodeCandidate> Candidates;
  std::vector<CodeCandidate> Also;
  std::string Searched;
  std::string Phrase;
  std::string Ref;

  // Whether something is shown: a stop with at least one row.
  bool Found() const;
};

// ---- Reading the request and lighting lines --------------------------------

struct codePhraseParts {
  std::string phrase;
  int from = 0;
  int to = 0;
};
// The thing named in a spoken request and a line range said in it.
codePhraseParts codePhrase(std::string_view text);
// Up to five stemmed content words describing what is wanted.
std::vector<std::string> describedWords(std::string_view text);
// The word without one of the suffixes ing, ed, es, s (tried in that order)
// when at least four letters remain.
std::string stemWord(std::string_view word);
// A file path said in the text, or "".
std::string saidPath(std::string_view text);
// Whether `path` is `said` or ends with "/" and it.
bool pathIs(std::string_view path, std::string_view said);
// A highlight on `line`, spanning to `to` (at most 200 lines).
Highlight lineHighlight(std::string id, int line, int to);
// Where to point when a whole stop or file is shown.
Highlight firstChange(const walk::Stop& stop);
// At most three lines that best match the words.
std::vector<Highlight> wordHighlights(const std::vector<Row>& rows, const std::vector<std::string>& words);
// How many of n described words a place must gather.
int wordsNeeded(int n);
// The finished answer for one stop of the tour.
CodeFound showPiece(const walk::Stop& stop, std::string name, std::string what, const std::vector<Highlight>& lights);
// A file of known language, or a configuration file.
bool searchable(std::string_view path);
// The lower-cased pieces of an identifier: parseJSONBody is parse, jsonbody.
std::vector<std::string> splitName(std::string_view text);

// The code on screen or elsewhere in the walkthrough that the request
// names; no commands run.
CodeFound FindCodeInTour(const Material* material, const Tour* tour, int onScreen, const CodeQuery& query);

// ---- Code sources -------------------------------------------------------------

// How the code search reads a project.
class codeRepo {
 public:
  virtual ~codeRepo() = default;
  // Where the names are defined.
  virtual std::map<std::string, std::vector<Def>> definitions(const base::Context& ctx,
                                                              const std::vector<std::string>& names,
                                                              const std::set<std::string>& prefer) = 0;
  // The repository's file paths.
  virtual std::vector<std::string> files(const base::Context& ctx) = 0;
  // A file's lines; none when it cannot be read.
  virtual std::vector<std::string> lines(const base::Context& ctx, const std::string& path) = 0;
  // The revision read; may be empty.
  virtual std::string ref() = 0;
  // A short label of the place searched.
  virtual std::string where() = 0;
  // Where the words occur: path to line numbers.
  virtual std::map<std::string, std::vector<int>> words(const base::Context& ctx,
                                                        const std::vector<std::string>& words) = 0;
};

// A clone on this machine, read with git.
class localCode : public codeRepo {
 public:
  localCode(Resolver* r, std::string dir, std::string rev, std::string name);

  std::map<std::string, std::vector<Def>> definitions(const base::Context& ctx, const std::vector<std::string>& names,
                                                      const std::set<std::string>& prefer) override;
  std::vector<std::string> files(const base::Context& ctx) override;
  std::vector<std::string> lines(const base::Context& ctx, const std::string& path) override;
  std::string ref() override;
  std::string where() override;
  std::map<std::string, std::vector<int>> words(const base::Context& ctx,
                                                const std::vector<std::string>& words) override;

 private:
  Resolver* r;
  std::string dir, rev, name;
  Source src;
};

// A repository on GitHub, read through `gh api` and `gh search code`.
class githubCode : public codeRepo {
 public:
  githubCode(catchup::Runner run, std::string repo, std::string rev, std::string name);

  std::map<std::string, std::vector<Def>> definitions(const base::Context& ctx, const std::vector<std::string>& names,
                                                      const std::set<std::string>& prefer) override;
  std::vector<std::string> files(const base::Context& ctx) override;
  std::vector<std::string> lines(const base::Context& ctx, const std::string& path) override;
  std::string ref() override;
  std::string where() override;
  std::map<std::string, std::vector<int>> words(const base::Context& ctx,
                                                const std::vector<std::string>& words) override;

  // Fetches the files at once, one task each, and returns when all ended.
  void prefetch(const base::Context& ctx, const std::vector<std::string>& paths);
  // Paths GitHub's code search finds in the repository, each once.
  std::vector<std::string> search(const base::Context& ctx, const std::string& query, int limit);

 private:
  std::string resolve(const base::Context& ctx);
  catchup::Output gh(const base::Context& ctx, const std::vector<std::string>& args) const;
  // Reads up to eight usable files of the list for definitions of wanted names.
  void scanForDefs(const base::Context& ctx, const std::vector<std::string>& paths, const std::set<std::string>& wanted,
                   std::map<std::string, std::vector<Def>>& out);

  catchup::Runner run;
  std::string repo, name;
  std::mutex mu;  // guards the four below
  std::string rev;
  bool resolved = false;
  std::optional<std::vector<std::string>> tree;
  std::map<std::string, std::vector<std::string>> cache;
};

// Asks a GitHub source to fetch the files ahead; nothing for another source.
void prefetch(const base::Context& ctx, codeRepo& source, const std::vector<std::string>& paths);

// Go's url.PathEscape and url.QueryEscape.
std::string urlPathEscape(std::string_view s);
std::string urlQueryEscape(std::string_view s);

// ---- Showing a found place ------------------------------------------------------

CodeFound showSpan(const std::string& path, const std::vector<std::string>& lines, int from, int to);
CodeFound showLines(const std::string& path, const std::vector<std::string>& lines, int from, int to);
CodeFound showDef(const Def& def, const std::vector<std::string>& lines, int from, int to);
CodeFound showFile(const base::Context& ctx, codeRepo& source, const std::string& path, int from, int to);
// The one path to take without asking, if any.
std::optional<std::string> onePath(const std::vector<std::string>& paths, const std::set<std::string>& prefer);

struct oneDefResult {
  std::optional<Def> chosen;
  std::vector<Def> others;
};
// The one definition to take without asking, if any, and the others.
oneDefResult oneDef(const std::vector<Def>& defs, const std::set<std::string>& prefer);
// One definition of the names shown, or candidates, or no answer.
std::optional<CodeFound> defAttempt(const base::Context& ctx, codeRepo& source, const std::vector<std::string>& names,
                                    const std::string& hint, const std::set<std::string>& prefer, int from, int to,
                                    const CodeFound& empty);
// Whether a path, or a definition's path, is outside the tests.
bool notTestPath(std::string_view path);
bool notTestDef(const Def& def);

// ---- Finding code by described words and in a project ---------------------------

// One scored place of the search by described words.
struct window {
  std::string path;
  int line = 0;
  int words = 0;
  int dense = 0;
  bool notTest = false;
};
// Whether place a is better than place b.
bool betterWindow(const window& a, const window& b);

// The last step of the search: where the described words come together.
// `tried` holds names whose definitions were already looked for without an
// answer, so that the same lookup does not run twice.
CodeFound findByWords(const base::Context& ctx, const std::string& phrase, bool symbolLike,
                      const std::vector<std::string>& files, codeRepo& source, const std::set<std::string>& prefer,
                      const CodeFound& empty, const std::string& hint, int from, int to,
                      const std::vector<std::string>& tried = {});
// The search over one code source.
CodeFound findCode(const base::Context& ctx, codeRepo& source, const CodeQuery& query, const CodePlace& place);

// ---- Drawing found code -----------------------------------------------------------

// The scene of one found stop under `title`, with `eyebrow` above its code;
// `material` (may be null) is the walkthrough's, when the code came from one.
json::Value CodeScene(const walk::Stop& stop, const Material* material, std::string_view title,
                      std::string_view eyebrow);

}  // namespace pellora::walk
