// Briefing traits without a model: how long a text takes to speak, its
// sentences, its last question, the first guess of a briefing's kind from its
// wording, its session's wait and its last test run, a one-line gist and a
// shorter spoken form. Beside them the model's labelling of a briefing
// (SortInput, ParseSortResult) and the grounding checks that test what the
// model wrote against the briefing (QuoteIn, Ungrounded). Pure functions over
// patterns and tables built once, on first use, and then only read:
// thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "brief/roles.h"

namespace pellora::brief {

// Compiles the wording patterns now instead of at their first use: the daemon
// does it as it starts; other roles, which never use them, never build them.
void compilePatterns();
// Builds the grounding checks' tables now (compilePatterns does it too).
void compileGroundingTables();

// Seconds the text takes to speak at 15.5 characters a second, rounded up;
// at least 1 for a text that is not blank, 0 for a blank one.
int SpokenSeconds(std::string_view text);

// The sentences of the text, white space collapsed: a ".", "?" or "!" ends
// one when it is last or a space follows it.
std::vector<std::string> sentences(std::string_view text);
// The last sentence that ends with "?", or empty.
std::string lastAsk(std::string_view text);
// "decision" for an ask that wants a yes, a no or a choice; else "question".
std::string askKind(std::string_view sentence);

// A briefing's kind, where the kind came from ("waiting", "needs_input",
// "wording", "tests") and the words that showed it.
struct KindGuess {
  std::string Kind;
  std::string From;
  std::string Evidence;
};
// `wait_kind` is the kind of the session's current wait ("question",
// "permission", "peer_message") or empty; `failed_test` the name of the
// session's last test run when it failed, else empty.
KindGuess CheapKind(std::string_view text, std::string_view wait_kind, bool needs_input,
                    std::string_view failed_test);

// A one-line gist of a briefing for the phone's list, and whether it is a
// whole sentence of the briefing (at most 12 words) rather than a cut one.
struct Gist {
  std::string Text;
  bool Whole = false;
};
Gist CheapGist(std::string_view text);

// A shorter spoken form of the text that fits in `max_seconds`, keeping its
// last question; empty when the text fits whole or nothing could be left out.
// `prepare` (may be empty) is applied before every length measurement, so
// that what is measured is what will be spoken.
using Prepare = std::function<std::string(const std::string&)>;
std::string CheapShort(std::string_view text, int max_seconds, const Prepare& prepare = nullptr);

// The system prompt of the labelling of a briefing.
extern const std::string_view kSortSystemPrompt;
// The model's JSON answer read into a label: the text from its first "{" to
// its last "}" as one object, keys matched without regard to case; a value
// that is not a string is refused.
base::Result<SortResult> ParseSortResult(std::string_view text);

// Grounding checks for what a model wrote about a briefing.

// Lower-cased, reduced to letters, digits and single spaces; apostrophes
// vanish ("don't" becomes "dont").
std::string normalise(std::string_view text);
// The word without one of the suffixes "ing", "ed" or "s".
std::string stem(std::string_view word);
// Whether the word is made only of common words.
bool commonStart(std::string_view word);
// Whether the word carries a fact (a name, a number, a path...); `opens`
// tells that it starts a sentence.
bool factToken(std::string_view word, bool opens);
// Whether the quote is two or more whole words of the text in a row,
// regardless of case and punctuation.
bool QuoteIn(std::string_view quote, std::string_view text);
// The fact words of `text` that no source grounds, in text order, trimmed of
// surrounding punctuation; empty when everything is grounded.
std::vector<std::string> Ungrounded(std::string_view text, const std::vector<std::string>& sources);

}  // namespace pellora::brief
