// The material of a question about how a feature works: search terms from
// the question, one search of the working tree, the files and the pieces of
// code around the hits ranked, and the model's choice of the pieces that
// tell the story in the order the flow runs (the ranking alone without it).
#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "json/record.h"
#include "walk/gather.h"
#include "walk/roles.h"
#include "walk/source.h"
#include "walk/text.h"

namespace pellora::walk {
namespace {

// Each limit narrows the one before: matching lines, then ranked files, then candidate pieces. The
// final number of pieces comes from flowPieceLimit.
constexpr std::size_t kFlowHits = 6000;
constexpr std::size_t kFlowFiles = 18;
constexpr std::size_t kFlowCandidates = 40;
constexpr int kFlowPieceLines = 90;
constexpr auto kPickLimit = std::chrono::seconds(60);

// The %d is filled with the piece limit. The keys "pick", "id" and "why" must match those the
// from_json functions read, and the ids are the ones flowCandidates hands out.
constexpr const char* kPickPrompt =
    "You help plan a spoken walkthrough of how a feature works in a codebase. You are given the question and "
    "candidate pieces of code found by searching, each with an id in square brackets.\n\n"
    "Choose up to %d pieces that together explain the flow, in the order the flow runs: where it starts (a route, "
    "a form, a command, an entry point), the core logic, and where it ends up (storage, a response, a side effect). "
    "Prefer the pieces that do the work over ones that merely mention the words. Leave out tests unless nothing "
    "else shows the behaviour. Use only ids from the list.\n\n"
    "Output one JSON object and nothing else, no fence:\n"
    "{\"pick\":[{\"id\":\"c3\",\"why\":\"at most 10 words\"}]}";

const std::map<std::string, std::vector<std::string>, std::less<>>& flowSynonyms() {
  // Built on the first call and never freed, so no destructor runs at exit and the returned
  // reference stays valid for the whole run.
  static const auto* const table = new std::map<std::string, std::vector<std::string>, std::less<>>{
      {"signin", {"signin", "sign_in", "signIn", "login", "log_in", "logIn", "auth", "session"}},
      {"login", {"login", "signin", "signIn", "auth", "session"}},
      {"signup", {"signup", "sign_up", "signUp", "register", "registration"}},
      {"logout", {"logout", "signout", "signOut", "sign_out"}},
      {"auth", {"auth", "login", "session", "token"}},
      {"payment", {"payment", "checkout", "stripe", "charge", "billing"}},
      {"payments", {"payment", "checkout", "stripe", "charge", "billing"}},
      {"upload", {"upload", "storage", "bucket"}},
      {"deploy", {"deploy", "release", "wrangler"}},
      {"migration", {"migration", "migrate"}},
      {"briefing", {"briefing", "brief", "summar"}},
      {"email", {"email", "mail", "send"}},
      {"search", {"search", "query", "index"}},
  };
  return *table;
}

// One file with its hits. The terms are lower-cased and held in a set, so a term repeated over
// many hits counts once in the score.
struct fileScore {
  std::string path;
  double score = 0;
  std::vector<hit> hits;
  std::set<std::string> terms;
};

// One piece of code that may be shown. Lines from and to count from 1 and are both included; hits
// holds up to three clipped matching lines for the prompt, and score is that of the whole file.
struct flowCand {
  std::string id;
  std::string path;
  std::string def;
  int from = 0;
  int to = 0;
  std::vector<std::string> hits;
  double score = 0;
};

struct flowPick {
  std::string ID;
  std::string Why;
};
void from_json(json::Reader& r, flowPick& v) {
  r.Read("id", v.ID);
  r.Read("why", v.Why);
}
struct flowPicks {
  std::vector<flowPick> Pick;
};
void from_json(json::Reader& r, flowPicks& v) { r.Read("pick", v.Pick); }

// The ranked files of the hits: code only, scored by the terms they hold,
// their hits and the terms in their paths, tests at a third.
std::vector<fileScore> rankFiles(const std::vector<hit>& hits, const std::vector<std::string>& terms) {
  std::vector<std::string> lowerTerms;
  for (const std::string& t : terms) lowerTerms.push_back(base::ToLower(t));
  std::vector<fileScore> files;
  std::map<std::string, std::size_t, std::less<>> byPath;
  for (const hit& h : hits) {
    if (isVendored(h.Path) || languageOf(h.Path).empty()) continue;
    const std::string role = roleOf(h.Path);
    if (role == "docs" || role == "generated") continue;
    // Stores an index rather than a pointer, because files may move its elements as it grows. The
    // value offered, files.size(), is the place a new entry is about to take.
    auto [it, added] = byPath.try_emplace(h.Path, files.size());
    if (added) files.push_back(fileScore{h.Path, 0, {}, {}});
    fileScore& f = files[it->second];
    f.hits.push_back(h);
    const std::string text = base::ToLower(h.Text);
    for (const std::string& t : lowerTerms) {
      if (text.find(t) != std::string::npos) f.terms.insert(t);
    }
  }
  for (fileScore& f : files) {
    // Distinct terms weigh more than repeated hits, which add at most 5. With 3 terms and 8 hits
    // the score is 9 + 2 = 11; one term in the path makes it 15, and a test file would then fall
    // to 5.
    f.score = 3.0 * static_cast<double>(f.terms.size()) + 0.25 * static_cast<double>(std::min<std::size_t>(f.hits.size(), 20));
    const std::string path = base::ToLower(f.path);
    for (const std::string& t : lowerTerms) {
      if (path.find(t) != std::string::npos) f.score += 4;
    }
    if (roleOf(f.path) == "test") f.score /= 3;
  }
  std::sort(files.begin(), files.end(), [](const fileScore& a, const fileScore& b) {
    // Equal scores are ordered by path, so the same hits give the same ranking from run to run.
    if (a.score != b.score) return a.score > b.score;
    return a.path < b.path;
  });
  if (files.size() > kFlowFiles) files.resize(kFlowFiles);
  return files;
}

// The pieces of code around the hits of the ranked files, best first, at
// most 40, numbered "c1" on.
std::vector<flowCand> flowCandidates(const base::Context& ctx, Source& source, const std::vector<fileScore>& files) {
  std::vector<flowCand> out;
  for (const fileScore& f : files) {
    const std::vector<std::string>& lines = source.Lines(ctx, f.path);
    if (lines.empty()) continue;
    const std::vector<Def> defs = outline(f.path, lines);
    const int last = static_cast<int>(lines.size());
    // Keyed by line range and renewed for each file, so several hits in one definition share a
    // candidate. The value is the candidate's index in out.
    std::map<std::pair<int, int>, std::size_t> seen;
    for (const hit& h : f.hits) {
      int from = 0, to = 0;
      std::string name;
      if (auto d = enclosing(defs, h.Line)) {
        from = d->Line;
        to = d->End;
        name = d->Name;
      } else {
        from = std::max(1, h.Line - 8);
        to = std::min(last, h.Line + 8);
      }
      if (to - from > 120) {
        from = std::max(from, h.Line - 15);
        to = std::min(to, h.Line + 25);
      }
      if (to < from) continue;  // a hit past the file's end: it changed since the search
      auto [it, added] = seen.try_emplace({from, to}, out.size());
      if (added) out.push_back(flowCand{"", f.path, name, from, to, {}, f.score});
      flowCand& c = out[it->second];
      if (c.hits.size() < 3) c.hits.push_back(clip(h.Text, 100));
    }
  }
  // Pieces of one file share its score, so the stable sort keeps them in the order of their hits.
  std::stable_sort(out.begin(), out.end(), [](const flowCand& a, const flowCand& b) { return a.score > b.score; });
  if (out.size() > kFlowCandidates) out.resize(kFlowCandidates);
  // Numbered after sorting and cutting, so "c1" is the best candidate and the ids the model sees
  // match this list.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].id = "c" + std::to_string(i + 1);
  return out;
}

}  // namespace

std::vector<std::string> flowTerms(std::string_view question, std::string_view project) {
  std::vector<std::string> terms;
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& t) {
    // Duplicates are judged without case and the first spelling wins. For "signin" the table
    // yields signin, sign_in, login, log_in, auth and session; signIn and logIn are dropped.
    if (t.size() < 3 || !seen.insert(base::ToLower(t)).second) return;
    terms.push_back(t);
  };
  const std::vector<std::string> words = contentWords(question, project);
  for (const std::string& w : words) {
    if (auto row = flowSynonyms().find(normalize(w)); row != flowSynonyms().end()) {
      for (const std::string& t : row->second) add(t);
    }
    add(base::Trim(w, "-"));
    // A hyphen cannot stand in most identifiers, so "rate-limit" is also searched as "ratelimit"
    // and "rate_limit".
    if (w.find('-') != std::string::npos) {
      add(base::ReplaceAll(w, "-", ""));
      add(base::ReplaceAll(w, "-", "_"));
    }
  }
  // A single word makes no phrase. Otherwise the first two or three words together are turned into
  // possible symbol names, added after the single terms.
  if (words.size() >= 2) {
    const std::size_t n = std::min<std::size_t>(words.size(), 3);
    const std::string phrase = base::Join(std::vector<std::string>(words.begin(), words.begin() + n), " ");
    for (const std::string& t : symbolCandidates(phrase)) add(t);
  }
  return terms;
}

// Two more pieces than stops, up to nine: 5 stops allow 7 pieces, while 8 stops allow 9.
int flowPieceLimit(const Budget& budget) { return std::min(budget.Stops() + 2, 9); }

// Runs the steps in order: terms, search, ranked files, candidates, choice, then units and
// snippets. An empty result at the terms or the candidates is noted in Missing and ends the run.
// The progress callback is called without a check, so it must hold a function.
void Gatherer::flow(const base::Context& ctx, Material& m, const Budget& budget,
                    const std::function<void(const std::string&)>& progress) const {
  const Subject& s = m.Subject;
  auto source = std::make_shared<walk::Source>();
  source->Run = Run;
  source->Dir = s.Dir;
  m.Source = source;
  m.Title = s.Question;

  const std::vector<std::string> terms = flowTerms(s.Question, s.Project);
  // Stops before the search, since joining no terms would give an empty pattern.
  if (terms.empty()) {
    m.Missing.push_back("anything to search for");
    return;
  }
  std::vector<std::string> quoted;
  // Quoted one by one before the join, so that the bars put in by the join separate whole terms.
  for (const std::string& t : terms) quoted.push_back(quoteERE(t));
  const std::vector<hit> hits = source->grep(ctx, base::Join(quoted, "|"), true, kFlowHits);

  const std::vector<fileScore> files = rankFiles(hits, terms);
  // Counts the files left after ranking, so it is at most 18 even when more of them match.
  progress(base::Sprintf("Found %s that mention it", plural(static_cast<long long>(files.size()), "file")));
  const std::vector<flowCand> cands = flowCandidates(ctx, *source, files);
  // Can happen despite hits, for example when they all lie in documentation.
  if (cands.empty()) {
    m.Missing.push_back("any code that mentions " + s.Question);
    return;
  }

  const int limit = flowPieceLimit(budget);
  std::vector<const flowCand*> chosen;
  // The model is optional. Without one, or after any failure below, chosen stays empty and the
  // ranking decides.
  if (Model) {
    progress("Choosing the pieces that tell the story");
    std::string input = base::Sprintf("Project: %s\nThe question: %s\n\nCandidate pieces of code, found by searching for %s:\n",
                                      s.Project, s.Question, base::Join(terms, ", "));
    for (const flowCand& c : cands) {
      input += base::Sprintf("[%s] %s lines %d-%d", c.id, c.path, c.from, c.to);
      if (!c.def.empty()) input += ", in " + c.def;
      input += ". Matching lines: " + base::Join(c.hits, " | ") + "\n";
    }
    const base::Context call = ctx.WithTimeout(kPickLimit);
    auto reply = Model->Complete(call, base::Sprintf(kPickPrompt, limit), input, "walkthrough pick");
    call.Cancel();
    // A failed call is logged and does not end the run; a reply that cannot be decoded likewise
    // leaves chosen empty.
    if (!reply) {
      logf("walk: choosing the pieces of %q failed: %v", s.Question, reply.error());
    } else if (auto picks = json::Decode<flowPicks>(jsonObject(*reply))) {
      std::vector<std::string> reasons;
      for (const flowPick& p : picks->Pick) {
        if (static_cast<int>(chosen.size()) >= limit) break;
        const std::string id = base::TrimSpace(p.ID);
        auto c = std::find_if(cands.begin(), cands.end(), [&](const flowCand& x) { return x.id == id; });
        // An id that is not in the list, or one already chosen, is skipped without using up a
        // place.
        if (c == cands.end() || std::find(chosen.begin(), chosen.end(), &*c) != chosen.end()) continue;
        // Points into cands, which is const and outlives chosen. The order is that of the reply,
        // and so becomes the order of the snippets.
        chosen.push_back(&*c);
        reasons.push_back(base::Sprintf("%s (%s)", id, clip(p.Why, 80)));
      }
      m.Picked = base::Join(reasons, "; ");
    }
  }
  if (chosen.empty()) {
    // The candidates are already sorted, so this takes the best ones, up to the limit.
    for (std::size_t i = 0; i < cands.size() && static_cast<int>(i) < limit; ++i) chosen.push_back(&cands[i]);
  }

  std::set<std::string> paths;
  for (const flowCand* c : chosen) {
    const std::vector<std::string>& lines = source->Lines(ctx, c->path);
    const int end = std::min({c->to, c->from + kFlowPieceLines - 1, static_cast<int>(lines.size())});
    // Skipped before a unit is made, so each unit added below has its snippet.
    if (end < c->from) continue;
    const int count = end - c->from + 1;
    auto u = std::make_shared<Unit>();
    u->ID = "u" + std::to_string(m.Units.size() + 1);
    u->Path = c->path;
    u->Role = roleOf(c->path);
    u->Lang = languageOf(c->path);
    u->Lines = count;
    if (!c->def.empty()) u->Defs = {c->def};
    auto sn = std::make_shared<Snippet>();
    sn->ID = "x" + std::to_string(m.Snippets.size() + 1);
    sn->Unit = u->ID;
    sn->Path = c->path;
    sn->Lang = u->Lang;
    // The start is moved to an index from 0, while end serves as the exclusive bound, so line end
    // is still included. Rows keep the file's own numbers.
    sn->Rows = plainRows(std::vector<std::string>(lines.begin() + (c->from - 1), lines.begin() + end), c->from);
    sn->Def = c->def;
    // All rows count as code here, blanks and comments included.
    sn->code = count;
    m.Lines += count;
    // A set, so that two pieces from the same file count as one file in Stats.
    paths.insert(c->path);
    m.Units.push_back(std::move(u));
    m.Snippets.push_back(std::move(sn));
  }
  // The first two numbers describe what was kept, and the last how many ranked files the choice
  // was made from.
  m.Stats = base::Sprintf("%s in %s, from %s that mention it", plural(static_cast<long long>(m.Snippets.size()), "piece"),
                          plural(static_cast<long long>(paths.size()), "file"),
                          plural(static_cast<long long>(files.size()), "file"));
}

}  // namespace pellora::walk
