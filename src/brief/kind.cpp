#include "brief/kind.h"

#include <re2/re2.h>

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
  re2::RE2 notYetWording{
      R"re((?i)\b(not|n't|never|nothing|yet|still|until|before|once|unmerged|pending|waiting|remaining)\b|n't\b)re"};

  Patterns() {
    for (const re2::RE2* re : {&decisionWording, &snagWording, &needsYouWording, &fixedWording, &doneWording,
                               &notYetWording}) {
      if (!re->ok()) {
        base::Logf("brief: pattern %q does not compile: %s", re->pattern(), re->error());
        std::abort();
      }
    }
  }
};

const Patterns& patterns() {
  static const Patterns kPatterns;
  return kPatterns;
}

bool Finds(const re2::RE2& re, std::string_view text) { return re2::RE2::PartialMatch(text, re); }


}  // namespace

void compilePatterns() { (void)patterns(); }

int SpokenSeconds(std::string_view text) {
  const std::size_t n = base::RuneCount(base::CollapseSpace(text));
  if (n == 0) return 0;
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
  if (!failed_test.empty()) return {"snag", "tests", "tests failed: " + std::string(failed_test)};
  for (const std::string& s : all) {
    if (Finds(p.snagWording, s) && !Finds(p.fixedWording, s)) return {"snag", "wording", s};
  }
  for (const std::string& s : all) {
    if (Finds(p.doneWording, s) && !Finds(p.notYetWording, s)) return {"done", "wording", s};
  }
  return {"progress", "wording", ""};
}

}  // namespace pellora::brief
