/*
 * Builds the request for a turn briefing and makes the model call. Turn::Compose joins the ask,
 * the steps, a failure note and the answer, each long text cut by clip to its own share, and ends
 * with LengthGuide. ClaudeCLI::Summarize sends the result with kBriefingSystemPrompt, and
 * SummarizeWithRetry runs a Summarizer under withRetry.
 */
#include "brief/turn.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pellora::brief {

namespace {

constexpr base::Duration kSummarizeAttempt = base::seconds(20);
constexpr int kStepBudget = 200;

}  // namespace

// The prompt says the length is given at the end of the input, so Compose has to keep the length
// guide last.
const std::string_view kBriefingSystemPrompt = R"(You are briefing someone who is not looking at their screen.

They are running several coding agents at once and cannot read the terminals. Your words are read
aloud by a speech synthesiser. What you say is the only thing they will know about this turn.

Include only the highest-level details, as though you are briefing the CEO of a company. A briefing
exists to be much shorter than the answer it summarises, so its length is set by that answer, given
at the end of what you are handed; keep within it. A short answer gets a single sentence; only a
long, many-paragraph answer earns a full paragraph. Never more than one paragraph.

Use plain, spoken English: no headings, no lists, no markdown, no code, no file paths read
character by character. Say "the login route" rather than the path to it. Define any unavoidable
term in half a sentence.

Lead with the bottom line: what was accomplished, what it means for the project, and any immediate
decision or blocker requiring attention. No recap of the steps in chronological order, and never a
play-by-play of tool invocations or internal mechanics.

Name what was touched without explaining each one, so they know what there is to ask about. A name
is enough to make something askable.

Be concrete on outcomes. If the turn claims something works, state what shows it. If it was not
verified, say so plainly.

Never invent anything. If the turn did not say whether something was verified, do not say it was.
Output only the briefing itself: no preamble, no sign-off, no quotation marks around it.)";

// The bounds are inclusive: 150 words allow 30, 151 allow 50. An empty answer counts 0 words and
// gets one sentence. Shape views a string literal, so it outlives the call.
Length LengthBudget(std::string_view answer) {
  const std::size_t words = base::Fields(answer).size();
  if (words <= 40) return {18, "one sentence"};
  if (words <= 150) return {30, "two sentences"};
  if (words <= 400) return {50, "three sentences"};
  return {80, "one paragraph"};
}

std::string LengthGuide(std::string_view answer) {
  const Length length = LengthBudget(answer);
  return base::Sprintf("Length: the session's answer is %d words. Write at most %s and at most %d words.",
                       base::Fields(answer).size(), length.Shape, length.Cap);
}

std::string clip(std::string_view text, int max) {
  std::string trimmed = base::TrimSpace(text);
  if (max <= 0 || trimmed.size() <= static_cast<std::size_t>(max)) return trimmed;
  std::size_t cut = static_cast<std::size_t>(max);
  // The text is longer than max here, so index max is valid; a space exactly there keeps the full
  // max bytes. Without a break, cut stays at max. Index 0 needs no test, as trimmed text does not
  // start with a space.
  for (std::size_t i = cut; i >= 1; --i) {
    if (trimmed[i] == ' ' || trimmed[i] == '\n') {
      cut = i;
      break;
    }
  }
  // A cut inside a word still keeps whole characters.
  return base::CutBytes(trimmed, cut) + "\n[...truncated...]";
}

// With max 12000 the ask may take 3000 bytes and the answer 6000; each step has 200 whatever max
// is.
std::string Turn::Compose(int max) const {
  std::string out;
  if (!Ask.empty()) out += "They asked:\n" + clip(Ask, max / 4) + "\n\n";
  if (!Did.empty()) {
    out += "What the session did, in order:\n";
    for (const std::string& step : Did) out += "- " + clip(step, kStepBudget) + "\n";
    out += "\n";
  }
  if (Failed) out += "Something in this turn failed.\n\n";
  out += "How it signed off:\n" + clip(Answer, max / 2) + "\n\n";
  // Measures the whole answer, not the clipped one, so a long answer still earns its full length.
  out += LengthGuide(Answer);
  return out;
}

base::Result<std::string> ClaudeCLI::Summarize(const base::Context& ctx, const Turn& turn) {
  return run(ctx, std::string(kBriefingSystemPrompt), turn.Compose(kBriefingBudget), "briefing");
}

RetryOutcome SummarizeWithRetry(const base::Context& ctx, Summarizer& summarizer, const Turn& turn) {
  return withRetry(ctx, kSummarizeAttempt,
                   [&](const base::Context& attempt) { return summarizer.Summarize(attempt, turn); });
}

}  // namespace pellora::brief
