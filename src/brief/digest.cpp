/*
 * Turns waiting briefings, or a question about one briefed turn, into prompt text and passes it to
 * the model with a fixed system prompt. The retry functions wrap a Digester or Explainer call in a
 * lambda, so each attempt runs under a context of its own. ClaudeCLI's two methods call Compose on
 * the input first and then run, and Compose splits the byte budget among the quoted texts. Nothing
 * is kept between calls: what a prompt says depends on its input alone.
 */
#include "brief/digest.h"

#include "base/format.h"
#include "brief/turn.h"

namespace pellora::brief {

namespace {

constexpr base::Duration kDigestAttempt = base::seconds(20);
constexpr base::Duration kExplainAttempt = base::seconds(60);
constexpr int kQuotedBudget = 2000;  // the briefing heard and the question

}  // namespace

// Rule 1 leans on the "Status: BLOCKED / NEEDS USER INPUT" line and rule 3 on the "Item" line that
// DigestInput::Compose writes, so a change to that wording should be matched here.
const std::string_view kDigestSystemPrompt =
    R"(You are summarizing a backlog of missed briefings for someone returning to their machine.

They run several coding agents at once and were away. Several briefings arrived while they were
gone. Your words will be read aloud by a speech synthesiser.

Aim for about eighty words. Never more than one hundred and twenty words. Strictly one paragraph.
Include only the highest-level details, as though you are briefing the CEO of a company. Use plain
spoken English: no headings, no bullet points, no markdown, no code, no raw file paths.

Rules:
1. If any session needs input or is blocked on the user, lead with that immediately in the first sentence. Say clearly which session or project needs attention and why.
2. Keep strictly to the highest-level strategic outcomes and decisions across projects, not internal mechanics or step-by-step recaps of tools.
3. Name each session or project covered so nothing is silently omitted.
4. Say plainly what happened across the other sessions and what it amounts to.
5. End with what they can do next: hear the individual briefings, or reply to any session.
6. Output only the digest itself: no preamble, no quotation marks.)";

// The three things promised here, briefing, record and question, are the sections
// ExplainInput::Compose writes, in the same order.
const std::string_view kExplainSystemPrompt =
    R"(You are answering a spoken question about work a coding agent has already finished.

Your answer is read aloud by a speech synthesiser to someone who is not looking at a screen and may
be walking around. You are given the short briefing they were told at the time, the full record of
the turn it described, and the question they have now asked.

Answer the question they actually asked. If they ask about one part of the work, answer about that
part and leave the rest out. If they ask for the whole thing in more depth, give them the whole
thing in more depth.

Length follows the question. A narrow question deserves a short answer. A request for the full
picture can run to two hundred words. Never pad to fill space, and never repeat the briefing back:
they have already heard it, and saying it again is the one thing that makes this feature worthless.

Use plain spoken English, one paragraph: no headings, no bullet points, no markdown, no code blocks,
no file paths read out character by character. Say "the login route" rather than the path to it.
Define any unavoidable term in half a sentence.

If the record does not contain the answer, say so plainly in one sentence and say what it does
contain. Never guess at what a session did. A confident wrong answer about work they cannot see is
worse than an admission.

Output only the answer itself: no preamble, no quotation marks.)";

// The casts cut toward zero and the tests run from smallest to largest, so each return can rely on
// the ones before it. 59 seconds is 0 minutes, "just now"; 119 minutes is 1 hour, "1 hour"; 150
// minutes gives "2 hours". A negative age also ends at the first test.
std::string formatAge(base::Duration age) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(age).count();
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(age).count();
  if (minutes < 1) return "just now";
  if (minutes < 2) return "1 minute";
  if (hours < 1) return base::Sprintf("%d minutes", minutes);
  if (hours < 2) return "1 hour";
  return base::Sprintf("%d hours", hours);
}

std::string DigestInput::Compose(int max) const {
  std::string out = "Here are the waiting briefings from while the user was away:\n\n";
  // Each briefing gets an equal part of max: 12000 over 4 items is 3000 each, and what a short one
  // leaves is not passed on. The empty check prevents a division by zero. Headings and status
  // lines are not counted in max.
  const int share = Items.empty() ? max : max / static_cast<int>(Items.size());
  int n = 0;
  for (const DigestItem& item : Items) {
    // Items are numbered from 1. One without a session name goes under its project, so it still
    // has a name to be spoken.
    out += base::Sprintf("Item %d: %s (project: %s)\n", ++n, item.Session.empty() ? item.Project : item.Session,
                         item.Project);
    if (item.NeedsInput) out += "Status: BLOCKED / NEEDS USER INPUT\n";
    // A zero or negative age leaves the arrival line out altogether, while a positive one under a
    // minute still says "just now".
    if (item.Age > base::Duration::zero()) {
      const std::string age = formatAge(item.Age);
      // "Arrived: just now", not "just now ago".
      out += age == "just now" ? "Arrived: just now\n" : base::Sprintf("Arrived: %s ago\n", age);
    }
    out += "Briefing text:\n" + clip(item.Text, share) + "\n\n";
  }
  return out;
}

std::string ExplainInput::Compose(int max) const {
  // Falls back from session to project to a fixed phrase, so the opening sentence is never left
  // without a subject.
  const std::string name = !Session.empty() ? Session : !Project.empty() ? Project : "a session";
  std::string out = base::Sprintf("The question is about %s", name);
  // Skipped when the project already served as the name, or the sentence would say it twice.
  // Session "login" in project "gorsk" gives "The question is about login, working on gorsk."
  if (!Project.empty() && Project != name) out += base::Sprintf(", working on %s", Project);
  out += ".\n\n";
  if (!Briefing.empty()) out += "They were told this at the time:\n" + clip(Briefing, kQuotedBudget) + "\n\n";
  // max is spent on the turn alone. The briefing and the question are clipped against
  // kQuotedBudget each, so the whole prompt can be longer than max.
  out += "This is the turn it described.\n\n" + Turn.Compose(max);
  out += "\n\nTheir question:\n" + clip(Question, kQuotedBudget);
  return out;
}

base::Result<std::string> ClaudeCLI::Digest(const base::Context& ctx, const DigestInput& input) {
  return run(ctx, std::string(kDigestSystemPrompt), input.Compose(kDigestBudget), "digest");
}

base::Result<std::string> ClaudeCLI::Explain(const base::Context& ctx, const ExplainInput& input) {
  return run(ctx, std::string(kExplainSystemPrompt), input.Compose(kFollowUpBudget), "explanation");
}

RetryOutcome DigestWithRetry(const base::Context& ctx, Digester& digester, const DigestInput& input) {
  // The lambda must pass on attempt, not ctx, for the limit of the single attempt to reach the
  // model call. It holds digester and input by reference, so it must not outlive this function.
  return withRetry(ctx, kDigestAttempt,
                   [&](const base::Context& attempt) { return digester.Digest(attempt, input); });
}

RetryOutcome ExplainWithRetry(const base::Context& ctx, Explainer& explainer, const ExplainInput& input) {
  return withRetry(ctx, kExplainAttempt,
                   [&](const base::Context& attempt) { return explainer.Explain(attempt, input); });
}

}  // namespace pellora::brief
