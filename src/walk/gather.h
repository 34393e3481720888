// walk::Gatherer reads the material of one walkthrough subject: a spoken
// progress step, the routine of the subject's kind, the snippets of a
// change trimmed to what the planner can take. It never fails: what it
// cannot read is named in the material's Missing list. Its fields are set
// once; Gather may then run on many threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "catchup/model.h"
#include "catchup/runner.h"
#include "convo/entry.h"
#include "walk/diff.h"
#include "walk/records.h"
#include "walk/subject.h"

namespace pellora::harness {
class Harness;
class Set;
}

namespace pellora::walk {

// The planner is given at most this many snippet rows of a change.
inline constexpr int kPlannerRows = 1100;

struct Source;
struct hit;

// The definitions not nested in an earlier kept one, in file order.
std::vector<Def> topLevel(const std::vector<Def>& defs);
// Lines as plain rows numbered from `first`.
std::vector<Row> plainRows(const std::vector<std::string>& lines, int first);

// The definition with the fewest lines that holds `line` (the first of
// equal ones), and whether there is one.
std::optional<Def> enclosing(const std::vector<Def>& defs, int line);
// How many hits are not in `path` between `first` and `last`, both included.
int countOutside(const std::vector<hit>& hits, const std::string& path, int first, int last);

// A cheap test on a raw transcript line: false means the line is not parsed.
using LineTest = std::function<bool(std::string_view line)>;
// The harness's own conversation test when it has one; otherwise (and for
// no harness) a test that takes every line.
LineTest filterOf(const harness::Harness* h);

// What a session's transcript says: the paths its edit tools wrote to,
// relative to the project, and the first request the user typed.
struct sessionEdits {
  std::set<std::string> Paths;
  std::string Request;
};
// Reads the transcript at `path` once, line by line, parsing the lines
// `keep` takes with `parse`. Side chains are passed over; edits count from
// `since` (all of them when it is zero), the request from anywhere. A file
// that cannot be opened gives nothing.
sessionEdits transcriptEdits(const convo::Parser& parse, const LineTest& keep, const std::string& path,
                             const base::Time& since, const std::string& dir);

// The search terms of a flow question, distinct ignoring case: each content
// word's synonyms and spellings, then identifier forms of the first three.
std::vector<std::string> flowTerms(std::string_view question, std::string_view project);
// How many pieces a flow material may hold for the budget: 4 to 9.
int flowPieceLimit(const Budget& budget);

// A progress callback that hears nothing, for callers that give none.
void silentProgress(const std::string& step);

// New files are shown up to this size.
inline constexpr std::size_t kMaxNewFile = 409600;

class Gatherer {
 public:
  catchup::Runner Run;
  std::shared_ptr<catchup::Model> Model;  // may be null
  std::optional<base::LogFunc> Logf;
  // How a session's transcript is parsed; when empty, the harness set below
  // (the one the process registers at start-up) is asked.
  std::function<convo::Parser(const std::string& path)> ParserFor;
  std::shared_ptr<const harness::Set> Harnesses;  // may be null

  // The material of `subject`; `progress` (may be empty) hears each step.
  Material Gather(const base::Context& ctx, const Subject& subject, const Budget& budget,
                  const std::function<void(const std::string&)>& progress) const;

  // Parts, public for the package's other users and for tests.
  convo::Parser parserFor(const std::string& path) const;
  // The line test of the harness that owns the transcript.
  LineTest lineFilterFor(const std::string& path) const;
  void trimForModel(Material& m) const;
  std::string defaultBranch(const base::Context& ctx, const std::string& dir) const;
  void branch(const base::Context& ctx, Material& m) const;
  void fromDiff(Material& m, std::string_view diff) const;
  void pr(const base::Context& ctx, Material& m) const;
  void file(const base::Context& ctx, Material& m) const;
  void module(const base::Context& ctx, Material& m, Source& source) const;
  void symbol(const base::Context& ctx, Material& m) const;
  void repo(const base::Context& ctx, Material& m) const;
  void session(const base::Context& ctx, Material& m) const;
  // `progress` must not be empty.
  void flow(const base::Context& ctx, Material& m, const Budget& budget,
            const std::function<void(const std::string&)>& progress) const;
  void codePieces(Material& m, const std::string& path, const std::vector<std::string>& lines,
                  const std::vector<Def>& defs, const std::string& note) const;
  // Whether the repository in `dir` has the commit `rev`; only a
  // hexadecimal commit id is asked about.
  bool has(const base::Context& ctx, const std::string& dir, const std::string& rev) const;

  template <class... Args>
  void logf(std::string_view format, const Args&... args) const {
    if (Logf) (*Logf)(format, args...);
  }

 private:
  catchup::Output git(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args) const;
};

}  // namespace pellora::walk
