/*
 * Reduces spoken requests to comparable names, content words, candidate identifiers and a subject
 * phrase, and joins lists back into spoken form. normalize is the common measure for recognising
 * the project's name, used by contentWords and subjectPhrase. Those two and stripKindWords read
 * the shared tables through words() and patterns(), so the first call may build them.
 * subjectPhrase is a chain of removals whose order matters, because several patterns match only at
 * the start or end of what the earlier steps left.
 */
#include "walk/text.h"

#include <set>

#include "base/strings.h"
#include "base/utf8.h"
#include "walk/tables.h"

namespace pellora::walk {

// Drops separators as well as case, so "login-handler", "login_handler" and "LoginHandler" all
// become "loginhandler". Text without letters or digits gives "".
std::string normalize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    s.remove_prefix(d.size);
    const char32_t r = base::ToLowerRune(d.rune);
    if (base::IsLetter(r) || base::IsDigit(r)) base::EncodeRune(out, r);
  }
  return out;
}

std::vector<std::string> lines(std::string_view out) {
  std::vector<std::string> result;
  // The carriage returns go before the empty test, so "a\r\n\r\nb" gives "a" and "b". A line
  // holding only spaces is kept.
  for (std::string& line : base::Split(out, "\n")) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) result.push_back(std::move(line));
  }
  return result;
}

// With the project "ledger", "Show me the parser's retries in Ledger" gives "parser" and
// "retries": the rest are stop words, too short or the project itself.
std::vector<std::string> contentWords(std::string_view text, std::string_view project) {
  const std::string wantProject = project.empty() ? std::string() : normalize(project);
  const auto& stop = words().stopWords;
  std::vector<std::string> out;
  std::set<std::string, std::less<>> taken;
  for (const std::string& field : base::Fields(base::ToLower(text))) {
    std::string w = base::Trim(field, ".,;:!?'\"()#");
    // Runs after the punctuation is trimmed, so that "parser's," also ends in "'s" here.
    if (w.ends_with("'s")) w.resize(w.size() - 2);
    // The length is in bytes, so a two-letter word in a non-Latin script can pass.
    if (w.size() < 3 || stop.contains(w)) continue;
    if (!project.empty() && normalize(w) == wantProject) continue;
    if (!taken.insert(w).second) continue;
    out.push_back(std::move(w));
  }
  return out;
}

// Only the outer spaces are trimmed: "login function code" keeps two spaces in the middle.
std::string stripKindWords(std::string_view text) {
  std::string s(text);
  re2::RE2::GlobalReplace(&s, *patterns().kindWordsRe, "");
  return base::TrimSpace(s);
}

// A single word keeps its case and loses its qualifier: "Server.handleLogin()" gives
// "handleLogin". Several words give four forms: "rate limiter" becomes rateLimiter, RateLimiter,
// rate_limiter and RATE_LIMITER.
std::vector<std::string> symbolCandidates(std::string_view phrase) {
  std::string s = base::Trim(base::TrimSpace(phrase), "()`'\"");
  std::vector<std::string> fields = base::Fields(s);
  if (fields.size() == 1) {
    std::string w = fields[0];
    if (w.ends_with("()")) w.resize(w.size() - 2);
    if (auto at = w.find_last_of(".#"); at != std::string::npos) w = w.substr(at + 1);
    return {w};
  }
  std::vector<std::string> parts;
  for (const std::string& f : fields) {
    std::string w = base::Trim(f, ",.;:()");
    if (!w.empty()) parts.push_back(base::ToLower(w));
  }
  // More than four words are taken as a description, not a name, and give no candidates.
  if (parts.empty() || parts.size() > 4) return {};
  auto upperFirst = [](const std::string& w) {
    const base::DecodedRune d = base::DecodeRune(w);
    std::string out;
    base::EncodeRune(out, base::ToUpperRune(d.rune));
    return out + w.substr(d.size);
  };
  std::string camel = parts[0], pascal = upperFirst(parts[0]), snake = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) {
    camel += upperFirst(parts[i]);
    pascal += upperFirst(parts[i]);
    snake += "_" + parts[i];
  }
  return {camel, pascal, snake, base::ToUpper(snake)};
}

// Traced for the project "ledger": "Hey, can you explain how does the login flow work in ledger?"
// loses its question mark, then " in ledger", then the opening up to "explain"; the question
// pattern keeps "the login flow" and the article goes, leaving "login flow".
std::string subjectPhrase(std::string_view text, std::string_view project) {
  const Patterns& p = patterns();
  std::string s = base::TrimRight(base::TrimSpace(text), "?.! ");
  if (!project.empty()) {
    // Quoted so that a dot or plus sign in a project name is matched literally.
    const std::string q = re2::RE2::QuoteMeta(re2::StringPiece(project.data(), project.size()));
    const re2::RE2 place("(?i)\\s+(?:in|on|for|from|of|inside|within)\\s+(?:the\\s+)?" + q +
                         "(?:\\s+(?:repo|repository|project|codebase|code))?\\b");
    const re2::RE2 possessive("(?i)\\b" + q + "'s\\s+");
    const re2::RE2 address("(?i)^" + q + "[:,]?\\s+");
    for (const re2::RE2* re : {&place, &possessive, &address}) {
      if (re->ok()) re2::RE2::GlobalReplace(&s, *re, "");
    }
  }
  // Must come before howQuestionRe, which matches only at the start of the text.
  re2::RE2::Replace(&s, *p.walkWakeRe, "");
  // These pieces point into s, so each branch copies its piece into a new string before s is
  // overwritten.
  re2::StringPiece g[4];
  if (re2::RE2::PartialMatch(s, *p.howQuestionRe, &g[0], &g[1], &g[2], &g[3])) {
    if (!g[0].empty()) {
      s = std::string(g[0].data(), g[0].size());
    } else if (!g[1].empty()) {
      s = std::string(g[1].data(), g[1].size());
    } else if (!g[2].empty()) {
      // The opening is put back because the rest alone would not read as a subject: "what happens
      // if the token expires" becomes "what happens when the token expires".
      s = "what happens when " + std::string(g[2].data(), g[2].size());
    } else if (!g[3].empty()) {
      s = std::string(g[3].data(), g[3].size());
    }
  }
  re2::RE2::Replace(&s, *p.trailingVerbRe, "");
  // leadingArticleRe is anchored at the start, so leading spaces have to go first.
  s = base::TrimSpace(s);
  re2::RE2::Replace(&s, *p.leadingArticleRe, "");
  s = base::TrimSpace(base::Trim(s, "`'\""));
  if (!project.empty() && normalize(s) == normalize(project)) return "";
  static const std::set<std::string, std::less<>> kNothingInParticular = {
      "",        "it",      "code",       "repo",        "that",         "this",          "project",
      "codebase", "the code", "the repo", "everything", "the project", "the codebase", "the whole thing"};
  // Lower-cased for the comparison only; the returned phrase keeps its case.
  if (kNothingInParticular.contains(base::ToLower(s))) return "";
  return s;
}

std::string repoName(std::string_view repo) {
  if (auto slash = repo.find('/'); slash != std::string_view::npos) return std::string(repo.substr(slash + 1));
  return std::string(repo);
}

// The leading space lets the result be appended directly to a sentence.
std::string onRepo(std::string_view repo) { return repo.empty() ? std::string() : " on " + std::string(repo); }

std::string joinWords(const std::vector<std::string>& items, std::string_view conjunction) {
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  std::string out;
  // Stops before the last item, which follows the conjunction without a comma: two items give "a
  // or b".
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out + " " + std::string(conjunction) + " " + items.back();
}

std::string orList(const std::vector<std::string>& items) { return joinWords(items, "or"); }

std::string joinAnd(const std::vector<std::string>& items) { return joinWords(items, "and"); }

}  // namespace pellora::walk
