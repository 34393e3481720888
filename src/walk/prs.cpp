// Pull-request lists: the heard repository matched against the index, the
// listing with `gh pr list`, and the ranking of titles by topic words.
#include "walk/prs.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "json/record.h"
#include "walk/resolve.h"
#include "walk/tables.h"
#include "walk/text.h"

namespace pellora::walk {
namespace {

constexpr int kPRDefaultLimit = 10;
constexpr int kPRMaxLimit = 20;
// Ranking happens here and not in gh, so with topic words this many titles are fetched whatever
// the limit. A match further down the list is reached only through the --search fallback in
// FindPRs.
constexpr int kPRRankedFetch = 100;

// One record of `gh pr list --json number,title,author,state,updatedAt,isDraft`.
struct ghPRAuthor {
  std::string login;
};
void from_json(json::Reader& r, ghPRAuthor& v) { r.Read("login", v.login); }

// Holds gh's own spelling, with the state in upper case ("OPEN"); listPRs lower-cases it when it
// builds the FoundPR.
struct ghPRRecord {
  int number = 0;
  std::string title;
  std::string state;
  ghPRAuthor author;
  base::Time updatedAt;
  bool isDraft = false;
};
void from_json(json::Reader& r, ghPRRecord& v) {
  r.Read("number", v.number);
  r.Read("title", v.title);
  r.Read("state", v.state);
  r.Read("author", v.author);
  r.Read("updatedAt", v.updatedAt);
  r.Read("isDraft", v.isDraft);
}

// The number breaks ties, so pull requests updated at the same instant still have a fixed order.
// Equal records compare false both ways, as the sort requires.
bool laterPR(const FoundPR& a, const FoundPR& b) {
  if (a.Updated != b.Updated) return a.Updated > b.Updated;
  return a.Number > b.Number;
}

}  // namespace

void to_json(json::Value& j, const FoundPR& v) {
  json::Writer w(j);
  w.Always("number", v.Number);
  w.Always("title", v.Title);
  w.Always("author", v.Author);
  w.Always("state", v.State);
  w.Always("updated", v.Updated);
  w.OmitEmpty("draft", v.Draft);
}

// The parameter must stay unsigned: as a signed char the bytes of "é" would be negative and would
// cut the word. Upper-case letters count as separators, so the title has to be lower-cased first.
bool titleSeparator(unsigned char c) { return !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c > 127); }

// "Fix: OAuth2 login flow" has four words and gives nine grams: the four alone, three pairs such
// as "loginflow" and two triples such as "oauth2loginflow". The joined forms let one spoken word
// match a name that the title writes in parts.
std::set<std::string> titleGrams(std::string_view title) {
  const std::string lower = base::ToLower(title);
  std::vector<std::string> words;
  std::string word;
  for (unsigned char c : lower) {
    if (titleSeparator(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is collected.
      word.clear();
    } else {
      word.push_back(static_cast<char>(c));
    }
  }
  // The last word has no separator after it and would be lost without this.
  if (!word.empty()) words.push_back(std::move(word));
  std::set<std::string> grams;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string joined;
    for (std::size_t k = i; k < words.size() && k < i + 3; ++k) {
      joined += words[k];
      // A word of signs alone normalises to nothing, which names nothing.
      if (std::string g = normalize(joined); !g.empty()) grams.insert(std::move(g));
    }
  }
  return grams;
}

void newestFirst(std::vector<FoundPR>& prs) { std::stable_sort(prs.begin(), prs.end(), laterPR); }

// A topic word adds at most one to a title's count, however often the title holds it. {"login",
// "darkmode"} gives "Login and dark mode" a 2 and "Add login page" a 1; titles with 0 are dropped.
std::vector<FoundPR> rankByTitle(const std::vector<FoundPR>& prs, const std::vector<std::string>& topic) {
  std::vector<scored> kept;
  for (const FoundPR& pr : prs) {
    const std::set<std::string> grams = titleGrams(pr.Title);
    int n = 0;
    for (const std::string& t : topic) {
      const std::string w = normalize(t);
      if (w.empty()) continue;
      // Plurals match both ways: "login" finds "logins", and "logins" finds "login". The s is
      // taken off only from four letters up, so "bus" does not match "bu".
      if (grams.contains(w) || grams.contains(w + "s") ||
          (w.size() >= 4 && w.ends_with('s') && grams.contains(w.substr(0, w.size() - 1)))) {
        ++n;
      }
    }
    if (n > 0) kept.push_back(scored{pr, n});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const scored& a, const scored& b) {
    if (a.n != b.n) return a.n > b.n;
    return laterPR(a.pr, b.pr);
  });
  std::vector<FoundPR> out;
  out.reserve(kept.size());
  for (scored& s : kept) out.push_back(std::move(s.pr));
  return out;
}

// A failed command and output that does not decode as a list both come back as errors. An empty
// list is a success.
base::Result<std::vector<FoundPR>> Resolver::listPRs(const base::Context& ctx, const std::vector<std::string>& args) {
  catchup::Output o = run(ctx, ghDir(), "gh", args);
  if (!o.ok()) return base::Fail(*o.err);
  auto records = json::Decode<std::vector<ghPRRecord>>(o.out);
  if (!records) return base::Fail(base::Errorf("gh pr list gave no list: %v", records.error()));
  std::vector<FoundPR> out;
  out.reserve(records->size());
  for (ghPRRecord& r : *records) {
    out.push_back(FoundPR{r.number, std::move(r.title), std::move(r.author.login), base::ToLower(r.state), r.updatedAt,
                          r.isDraft});
  }
  return out;
}

// The error is the second half of the pair, and the list beside it is still filled as far as the
// work got: Match once a name was looked up, Repo and State once it was matched.
std::pair<PRList, std::optional<base::Error>> Resolver::FindPRs(const base::Context& ctx, const PRQuery& q) {
  const std::string heard = base::TrimSpace(q.Repo);
  if (heard.empty()) return {PRList{}, base::Error("which repository? Ask Tavi")};

  RepoMatch match = Find(Repos, ctx, heard, {});
  // Named reads the phrase as a sentence and is tried only when Find gave neither a repository nor
  // candidates, so it cannot override an ambiguous name.
  if (match.Repo.empty() && match.Candidates.empty() && Repos != nullptr) {
    RepoMatch named = Repos->Named(ctx, heard);
    if (!named.Repo.empty() || !named.Candidates.empty()) {
      named.Heard = heard;
      match = std::move(named);
    }
  }
  if (auto err = match.Err()) {
    logf("walk: find_prs %q: %v", heard, *err);
    PRList list;
    list.Match = std::move(match);
    return {std::move(list), std::move(err)};
  }

  PRList list;
  list.Repo = match.Repo;
  list.Match = match;
  const auto& states = words().prStates;
  const auto state = states.find(base::ToLower(base::TrimSpace(q.State)));
  // A state that is not in the table, such as "draftish", falls back to open instead of failing.
  list.State = state != states.end() ? state->second : "open";

  // The repository's own name is passed so that its words are left out: for ledger-api, "the
  // ledger-api login" leaves just "login".
  const std::vector<std::string> topic = contentWords(q.Words, repoName(match.Repo));
  const int limit = q.Limit <= 0 ? kPRDefaultLimit : std::min(q.Limit, kPRMaxLimit);
  // One more than the limit is asked for, so that a surplus record shows there are more: limit 10
  // fetches 11.
  const int fetch = topic.empty() ? limit + 1 : kPRRankedFetch;
  std::vector<std::string> args = {"pr",      "list", "-R",  match.Repo, "--state", list.State, "--limit",
                                   std::to_string(fetch), "--json", "number,title,author,state,updatedAt,isDraft"};
  if (const std::string author = base::ToLower(base::TrimSpace(q.Author)); !author.empty()) {
    std::string login;
    if (words().userWords.contains(author)) {
      login = "@me";
    } else {
      // Blanks inside the spoken login are dropped but its case is kept, since this reads q.Author
      // and not the lower-cased copy: "Octo Cat" becomes OctoCat.
      for (const std::string& part : base::Fields(q.Author)) login += part;
    }
    args.push_back("--author");
    args.push_back(login);
  }

  auto listed = listPRs(ctx, args);
  if (!listed) {
    logf("walk: find_prs on %s: %v", match.Tried(), listed.error());
    return {std::move(list), base::Error(base::Sprintf("I could not list the pull requests on %s", match.Tried()))};
  }

  std::vector<FoundPR> result;
  const std::string joined = base::Join(topic, " ");
  if (!topic.empty()) {
    result = rankByTitle(*listed, topic);
    if (result.empty()) {
      std::vector<std::string> search = args;
      search.push_back("--search");
      search.push_back(joined);
      // Search results are not ranked by title again, since no fetched title held a word. If the
      // search fails the result stays empty and no error is returned.
      if (auto found = listPRs(ctx, search)) {
        result = std::move(*found);
        newestFirst(result);
      }
    }
  } else {
    result = std::move(*listed);
    newestFirst(result);
  }
  if (static_cast<int>(result.size()) > limit) {
    result.resize(static_cast<std::size_t>(limit));
    list.More = true;
  }
  list.PRs = std::move(result);
  // The count is read from list.PRs because `result` has just been moved from.
  logf("walk: find_prs on %s (%s, words %q): %d", match.Tried(), list.State, joined, list.PRs.size());
  return {std::move(list), std::nullopt};
}

std::string Resolver::GitHubRepo(const base::Context& ctx, const std::string& dir) { return githubRepo(ctx, dir); }

// An unset runner, a failed command and empty output all give "", so callers must take "" as
// unknown. The --jq filter makes gh print the bare id, and trimming removes its newline.
std::string PRHead(const base::Context& ctx, const catchup::Runner& run, const std::string& repo, int number) {
  if (!run) return "";
  catchup::Output o = run(ctx, ghDir(), "gh",
                          {"pr", "view", std::to_string(number), "-R", repo, "--json", "headRefOid", "--jq", ".headRefOid"});
  if (!o.ok()) return "";
  return base::TrimSpace(o.out);
}

}  // namespace pellora::walk
