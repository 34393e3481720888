// Pull-request lists for a spoken question: the request (PRQuery), the
// answer (PRList with FoundPR records) and the ranking of titles by topic
// words. Resolver::FindPRs (resolve.h) lists them with `gh`; the helpers
// here are pure functions: thread-safe.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "catchup/runner.h"
#include "json/fwd.h"
#include "walk/repos.h"

namespace pellora::walk {

// What the user asked for, as heard.
struct PRQuery {
  std::string Repo;    // owner/name or a spoken name
  std::string Words;   // what they should be about; may be empty
  std::string Author;  // a word for the user, a login, or empty for anyone
  std::string State;   // a spoken state; empty means open
  int Limit = 0;       // 0 or less: 10; at most 20
};

// One pull request.
struct FoundPR {
  int Number = 0;
  std::string Title;
  std::string Author;  // login
  std::string State;   // lower case: open, closed, merged
  base::Time Updated;
  bool Draft = false;
};
void to_json(json::Value& j, const FoundPR& v);

// The answer: the matched repository and its pull requests, best first.
struct PRList {
  std::string Repo;
  RepoMatch Match;
  std::string State;  // "open", "closed", "merged" or "all"
  std::vector<FoundPR> PRs;
  bool More = false;  // more qualified than PRs holds
};

// A pull request with the number of topic words its title holds.
struct scored {
  FoundPR pr;
  int n = 0;
};

// The pull requests whose titles hold at least one topic word, most words
// first, then newest first.
std::vector<FoundPR> rankByTitle(const std::vector<FoundPR>& prs, const std::vector<std::string>& topic);
// Each word of the title alone and joined with the next one and two,
// normalised.
std::set<std::string> titleGrams(std::string_view title);
// Whether a byte of a lower-cased title separates words: anything but a to
// z, 0 to 9 and the bytes of non-ASCII characters.
bool titleSeparator(unsigned char c);
// Later updates first; for the same instant the higher number first. Stable.
void newestFirst(std::vector<FoundPR>& prs);

// The head commit of pull request `number` of owner/name, or "" on any
// failure.
std::string PRHead(const base::Context& ctx, const catchup::Runner& run, const std::string& repo, int number);

}  // namespace pellora::walk
