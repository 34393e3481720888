/*
 * Judges a briefing without asking a model: it splits the text into sentences and matches them
 * against regular expressions to get a kind, a one-line gist and a shortened form. The splitter
 * feeds all of these, so they agree on where a sentence ends and can compare sentences as plain
 * strings. The last question gets special treatment: it steers the kind, is the first choice for
 * the gist and is kept when the text is shortened. The compiled patterns are shared state, built
 * once and then only read.
 */
#include "brief/kind.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "base/spaces.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pellora::brief {

namespace {

struct Patterns {
  re2::RE2 decisionWording{
      R"re((?i)^(should|shall|can|could|may) (i|we)\b|\bdecisions?\b|\bwhether (to|i|we)\b|\b(want|like) me to\b|^(ok|okay|good|fine|safe) to\b|\b(go ahead|approve|sign off)\b|^(merge|apply|ship|deploy|publish|start|run|push|restart|delete|release)\b)re"};
  re2::RE2 snagWording{
      R"re((?i)\b(fail(s|ed|ing|ure|ures)?|broke|broken|breaks|errors?|crash(es|ed|ing)?|stuck|blocked|can'?t|cannot|couldn'?t|unable|won'?t (start|build|run|work)|didn'?t work|doesn'?t work|isn'?t working|timed out|times out|regress(ed|ion|ions)?|rejected|refused|denied|missing)\b)re"};
  re2::RE2 needsYouWording{
      R"re((?i)\b(ready for your|your (review|call|decision|go-ahead|approval|notes|input|answer)|decisions? (is|are) (still )?yours|decisions? from you|(say|tell me|let me know) (if|which|whether|what|when|how)|i need (you|your|the|a)\b|needs? (you|your)\b|waiting (on|for) you|up to you|please (try|check|review|confirm|test|paste|run|approve|decide)|either .+ or\b))re"};
  re2::RE2 fixedWording{
      R"re((?i)\b(no (errors?|failures?)|fix(ed|es)?|resolved|solved|repaired|now (pass|passes|works|builds)|passing|green|no longer|nothing'?s lost|nothing is lost|without)\b)re"};
  re2::RE2 doneWording{
      R"re((?i)\b(merged|shipped|deployed|released|landed|closed|finished|done|completed?|all (the )?tests pass(ed)?|is live|went live)\b)re"};
  // The n't outside the group is needed for words like "haven't": there the n follows a letter, so
  // the leading \b cannot match.
  re2::RE2 notYetWording{
      R"re((?i)\b(not|n't|never|nothing|yet|still|until|before|once|unmerged|pending|waiting|remaining)\b|n't\b)re"};
  // A colon needs white space after it and a hyphen a space on both sides, so "10:30" and
  // "go-ahead" are not split.
  re2::RE2 clauseBreak{R"re(\s*(;|:\s|\x{2014}|\x{2013}| - |, (and|but|so|which|because|while) ))re"};

  // RE2 reports a bad pattern through ok() instead of throwing, so each member must be listed here
  // or a typo would show only as a pattern that does not match.
  Patterns() {
    for (const re2::RE2* re : {&decisionWording, &snagWording, &needsYouWording, &fixedWording, &doneWording,
                               &notYetWording, &clauseBreak}) {
      if (!re->ok()) {
        base::Logf("brief: pattern %q does not compile: %s", re->pattern(), re->error());
        std::abort();
      }
    }
  }
};

// Compiled by the first call that needs them, so that the short-lived roles,
// which never do, do not pay for them.
const Patterns& patterns() {
  static const Patterns kPatterns;
  return kPatterns;
}

bool Finds(const re2::RE2& re, std::string_view text) { return re2::RE2::PartialMatch(text, re); }


constexpr std::size_t kGistWords = 12;
// Must not exceed kGistWords, since CheapGist shortens a longer word list with resize(), which
// would pad a shorter one with empty words.
constexpr std::size_t kCutGistWords = 10;
constexpr std::size_t kMinClauseWords = 3;

std::size_t WordCount(std::string_view text) { return base::Fields(text).size(); }

}  // namespace

void compilePatterns() {
  (void)patterns();
  compileGroundingTables();
}

int SpokenSeconds(std::string_view text) {
  const std::size_t n = base::RuneCount(base::CollapseSpace(text));
  if (n == 0) return 0;
  // In integers: 31 characters give 92 / 31 = 2, and 32 give 94 / 31 = 3.
  return static_cast<int>((2 * n + 30) / 31);  // n / 15.5, rounded up
}

std::vector<std::string> sentences(std::string_view text) {
  const std::string flat = base::CollapseSpace(text);
  std::vector<std::string> out;
  auto add = [&](std::string_view s) {
    std::string trimmed = base::TrimSpace(s);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  };
  std::size_t begin = 0;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    const char c = flat[i];
    // The dot in "1.2" has no space after it and ends nothing, while the last one in "e.g. " does
    // end a sentence.
    if ((c == '.' || c == '?' || c == '!') && (i + 1 == flat.size() || flat[i + 1] == ' ')) {
      add(std::string_view(flat).substr(begin, i + 1 - begin));
      begin = i + 1;
    }
  }
  add(std::string_view(flat).substr(begin));
  return out;
}

std::string lastAsk(std::string_view text) {
  std::vector<std::string> all = sentences(text);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->back() == '?') return *it;
  }
  return "";
}

std::string askKind(std::string_view sentence) {
  return Finds(patterns().decisionWording, base::TrimSpace(sentence)) ? "decision" : "question";
}

KindGuess CheapKind(std::string_view text, std::string_view wait_kind, bool needs_input,
                    std::string_view failed_test) {
  const Patterns& p = patterns();
  const std::string ask = lastAsk(text);
  if (wait_kind == "question") return {"question", "waiting", "waiting on a question"};
  if (wait_kind == "permission") return {"decision", "waiting", "waiting on a permission prompt"};
  if (wait_kind == "peer_message") return {"decision", "waiting", "waiting on a message from another session"};
  if (needs_input) return {ask.empty() ? "question" : askKind(ask), "needs_input", ask};
  if (!ask.empty()) return {askKind(ask), "wording", ask};

  const std::vector<std::string> all = sentences(text);
  for (const std::string& s : all) {
    if (Finds(p.needsYouWording, s)) return {askKind(s), "wording", s};
  }
  // Placed after the asks and before the wording checks, so "Merged the branch." with a failed
  // test is a snag, but a question in the text still wins.
  if (!failed_test.empty()) return {"snag", "tests", "tests failed: " + std::string(failed_test)};
  for (const std::string& s : all) {
    if (Finds(p.snagWording, s) && !Finds(p.fixedWording, s)) return {"snag", "wording", s};
  }
  for (const std::string& s : all) {
    if (Finds(p.doneWording, s) && !Finds(p.notYetWording, s)) return {"done", "wording", s};
  }
  return {"progress", "wording", ""};
}

Gist CheapGist(std::string_view text) {
  const std::vector<std::string> all = sentences(text);
  if (all.empty()) return {"", false};
  const std::string ask = lastAsk(text);
  if (!ask.empty() && WordCount(ask) <= kGistWords) return {ask, true};
  const std::string& first = all.front();
  if (WordCount(first) <= kGistWords) return {base::TrimRight(first, "."), true};

  re2::StringPiece found;
  // found points into first, so the pointer difference is the byte offset of the break. Only the
  // first break is tried; if its head does not fit, the word cut below applies.
  if (patterns().clauseBreak.Match(first, 0, first.size(), re2::RE2::UNANCHORED, &found, 1)) {
    const std::string_view head = std::string_view(first).substr(0, static_cast<std::size_t>(found.data() - first.data()));
    const std::size_t words = WordCount(head);
    if (words >= kMinClauseWords && words <= kGistWords) return {base::TrimSpace(head), false};
  }
  std::vector<std::string> words = base::Fields(first);
  words.resize(kCutGistWords);
  return {base::TrimRight(base::Join(words, " "), ",;:") + "\u2026", false};
}

std::string CheapShort(std::string_view text, int max_seconds, const Prepare& prepare) {
  auto seconds = [&](const std::string& s) { return SpokenSeconds(prepare ? prepare(s) : s); };
  if (seconds(std::string(text)) <= max_seconds) return "";
  const std::string ask = lastAsk(text);
  const std::vector<std::string> all = sentences(text);
  auto holds = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  std::vector<std::string> kept;
  for (const std::string& s : all) {
    std::vector<std::string> candidate = kept;
    candidate.push_back(s);
    std::vector<std::string> tested = candidate;
    // Leaves room for the last question: at 4 s, or 62 characters, a 27-character sentence and a
    // 14-character question fit, but a further 26-character sentence makes 69 and ends the loop.
    if (!ask.empty() && !holds(candidate, ask)) tested.push_back(ask);
    if (seconds(base::Join(tested, " ")) > max_seconds) break;
    kept = std::move(candidate);
  }
  // The question is added even when it alone is over the limit.
  if (!ask.empty() && !holds(kept, ask)) kept.push_back(ask);
  // Without a question, a first sentence that is itself too long is returned whole, over the
  // limit.
  if (kept.empty() && !all.empty()) return all.front();
  if (kept.size() >= all.size()) return "";
  return base::Join(kept, " ");
}

}  // namespace pellora::brief
