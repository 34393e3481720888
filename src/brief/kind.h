// Briefing traits without a model: how long a text takes to speak, its
// sentences, its last question, and the first guess of a briefing's kind from
// its wording, its session's wait and its last test run. Pure functions over
// patterns compiled once and then only read: thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellora::brief {

// Compiles the wording patterns now instead of at their first use: the daemon
// does it as it starts; other roles, which never use them, never build them.
void compilePatterns();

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

}  // namespace pellora::brief
